// make bench: the host cost of an uncontended mutex lock/unlock pair, an
// rwsem read lock/unlock pair, a semaphore down/up pair and a per-CPU
// rwsem read pair, against a spin lock/unlock pair measured in the same
// run.  Built with the sanitizers like every host test and run under
// emulation, so only the ratios mean something.  Prints "bench:" lines;
// never fails on time.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "host/test.h"

#include "lock_harness.h"

#include <varnu/mutex.h>
#include <varnu/percpu-rwsem.h>
#include <varnu/rwsem.h>
#include <varnu/semaphore.h>

namespace {

using namespace varnu;
using namespace varnu::test;
using clock_type = std::chrono::steady_clock;

constexpr int N = 20000;

template <typename F>
double best_ns(F run) {
  double best = 1e30;
  for (int r = 0; r < 3; r++) {
    auto t0 = clock_type::now();
    run();
    auto t1 = clock_type::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / N);
  }
  return best;
}

TEST(SleepingLocksBench, UncontendedPairs) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = false, .stoppers = false});
  DEFINE_SPINLOCK(sl);
  DEFINE_MUTEX(mx);
  DECLARE_RWSEM(rw);
  DEFINE_SEMAPHORE(sem);
  percpu_rwsem prw;
  ASSERT_EQ(percpu_init_rwsem(&prw), 0);

  double spin = best_ns([&] {
    for (int i = 0; i < N; i++) {
      spin_lock(&sl);
      spin_unlock(&sl);
    }
  });
  double mutex = best_ns([&] {
    for (int i = 0; i < N; i++) {
      mutex_lock(&mx);
      mutex_unlock(&mx);
    }
  });
  double rwsem_read = best_ns([&] {
    for (int i = 0; i < N; i++) {
      down_read(&rw);
      up_read(&rw);
    }
  });
  double sema = best_ns([&] {
    for (int i = 0; i < N; i++) {
      down(&sem);
      up(&sem);
    }
  });
  double pcpu_read = best_ns([&] {
    for (int i = 0; i < N; i++) {
      percpu_down_read(&prw);
      percpu_up_read(&prw);
    }
  });
  EXPECT_EQ(mx.owner, 0u);
  EXPECT_EQ(rw.activity, 0);
  std::printf("bench: spin_lock+spin_unlock %.0f ns/pair (reference)\n", spin);
  std::printf("bench: mutex_lock+mutex_unlock uncontended %.0f ns/pair, ratio to spin lock %.2f\n", mutex,
              mutex / spin);
  std::printf("bench: down_read+up_read uncontended %.0f ns/pair, ratio to spin lock %.2f\n", rwsem_read,
              rwsem_read / spin);
  std::printf("bench: down+up uncontended %.0f ns/pair, ratio to spin lock %.2f\n", sema, sema / spin);
  std::printf("bench: percpu_down_read+percpu_up_read %.0f ns/pair, ratio to spin lock %.2f\n", pcpu_read,
              pcpu_read / spin);
  percpu_free_rwsem(&prw);
}

}  // namespace
