// make bench: the host cost of arming and disarming a wheel timer (a
// mod_timer/del_timer pair, near and far expiries, and a re-arm into the
// same bucket), and of raising a softirq and running it at bh-enable,
// against a reference loop of the same length (an empty indirect call).
// Built with the sanitizers like every host test, so the ratios mean more
// than the figures.  Prints "bench:" lines; never fails on time.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "host/test.h"

#include "kernel/sched/sched_harness.h"

#include <varnu/interrupt.h>
#include <varnu/timer.h>

namespace {

using namespace varnu;
using namespace varnu::test;
using clock_type = std::chrono::steady_clock;

constexpr int OPS = 20000;

template <typename F>
double best_ns(F &&f) {
  double best = 1e30;
  for (int round = 0; round < 3; round++) {
    auto t0 = clock_type::now();
    for (int i = 0; i < OPS; i++) f(i);
    auto t1 = clock_type::now();
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / OPS;
    if (ns < best) best = ns;
  }
  return best;
}

void nop_fn(unsigned long) {}
unsigned runs;
void count_fn(softirq_action *) { runs++; }
void (*volatile ref_call)(unsigned long) = nop_fn;

TEST(TimerBench, ArmDisarmAndSoftirq) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  double ref = best_ns([](int i) { ref_call(static_cast<unsigned long>(i)); });
  timer_list t;
  setup_timer(&t, nop_fn, 0);
  double near = best_ns([&](int i) {
    mod_timer(&t, jiffies + 1 + (i & 31));
    del_timer(&t);
  });
  double far = best_ns([&](int i) {
    mod_timer(&t, jiffies + 100000 + i);
    del_timer(&t);
  });
  mod_timer(&t, jiffies + 10);
  double same_bucket = best_ns([&](int i) { mod_timer(&t, jiffies + 10 + (i & 1)); });
  del_timer(&t);
  open_softirq(NET_TX_SOFTIRQ, count_fn);
  runs = 0;
  double softirq = best_ns([](int) {
    local_bh_disable();
    raise_softirq(NET_TX_SOFTIRQ);
    local_bh_enable();
  });
  open_softirq(NET_TX_SOFTIRQ, nullptr);
  EXPECT_EQ(runs, 3u * OPS);
  printf("bench: reference indirect call: %.1f ns\n", ref);
  printf("bench: mod_timer + del_timer, level 0: %.0f ns (%.1fx reference)\n", near, near / ref);
  printf("bench: mod_timer + del_timer, level 5: %.0f ns (%.1fx reference)\n", far, far / ref);
  printf("bench: mod_timer into the same bucket: %.0f ns (%.1fx reference)\n", same_bucket, same_bucket / ref);
  printf("bench: raise_softirq + run at local_bh_enable: %.0f ns (%.1fx reference)\n", softirq, softirq / ref);
}

}  // namespace
