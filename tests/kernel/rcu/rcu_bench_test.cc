// make bench: the host cost of a read-side section (rcu_read_lock/unlock
// pairs, plain and sched: compiler barriers in this non-preemptible
// kernel), of queueing a callback with
// call_rcu, and of a grace period that invokes a batch of them, against a
// reference loop of the same length (an empty indirect call).  Built with
// the sanitizers like every host test, so the ratios mean more than the
// figures.  Prints "bench:" lines; never fails on time.
#include <chrono>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/interrupt.h>
#include <varnu/rcutree.h>

namespace {

using namespace varnu;
using clock_type = std::chrono::steady_clock;

constexpr int OPS = 20000;

template <typename F>
double best_ns(F &&f, int ops = OPS) {
  double best = 1e30;
  for (int round = 0; round < 3; round++) {
    auto t0 = clock_type::now();
    for (int i = 0; i < ops; i++) f(i);
    auto t1 = clock_type::now();
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / ops;
    if (ns < best) best = ns;
  }
  return best;
}

void nop_fn(unsigned long) {}
void (*volatile ref_call)(unsigned long) = nop_fn;
unsigned long invoked;
void count_cb(rcu_callback *) { invoked++; }

TEST(RcuBench, ReadSideAndCallRcu) {
  host::machine m(1);
  double ref = best_ns([](int i) { ref_call(static_cast<unsigned long>(i)); });
  double rd = best_ns([](int) {
    rcu_read_lock();
    rcu_read_unlock();
  });
  double rd_sched = best_ns([](int) {
    rcu_read_lock_sched();
    rcu_read_unlock_sched();
  });
  std::vector<rcu_callback> cbs(OPS);
  invoked = 0;
  double queue = 0, gp = 0;
  for (int round = 0; round < 3; round++) {
    auto t0 = clock_type::now();
    for (int i = 0; i < OPS; i++) call_rcu(&cbs[i], count_cb);
    auto t1 = clock_type::now();
    host::rcu_grace_period();
    auto t2 = clock_type::now();
    double q = std::chrono::duration<double, std::nano>(t1 - t0).count() / OPS;
    double g = std::chrono::duration<double, std::nano>(t2 - t1).count() / OPS;
    if (round == 0 || q < queue) queue = q;
    if (round == 0 || g < gp) gp = g;
  }
  EXPECT_EQ(invoked, 3ul * OPS);
  printf("bench: reference indirect call: %.1f ns\n", ref);
  printf("bench: rcu_read_lock + rcu_read_unlock: %.1f ns (%.1fx reference)\n", rd, rd / ref);
  printf("bench: rcu_read_lock_sched + rcu_read_unlock_sched: %.1f ns (%.1fx reference)\n", rd_sched,
         rd_sched / ref);
  printf("bench: call_rcu: %.0f ns (%.1fx reference)\n", queue, queue / ref);
  printf("bench: grace period + invocation, per callback of %d: %.0f ns (%.1fx reference)\n", OPS, gp, gp / ref);
}

}  // namespace
