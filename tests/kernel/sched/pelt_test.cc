// Per-entity load tracking: the decay and contribution arithmetic against
// the host's floating point, the averages of a record that runs or sleeps,
// and a new task's start values on the host port's machine.
#include <cmath>
#include <random>
#include <gtest/gtest.h>

#include "host/test.h"

#include "sched_harness.h"

namespace {

using namespace varnu;
using namespace varnu::test;

// y^32 = 1/2.
const double y = std::pow(0.5, 1.0 / 32);

TEST(Pelt, Contributions) {
  struct c {
    u64 n;
    u32 want;
  };
  constexpr c cases[] = {
      {0, 0}, {1, 1002}, {2, 1982}, {31, 22859}, {32, 23371}, {33, 0},
      {64, 35056}, {344, 0}, {345, 47742}, {100000, 47742},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(k.n);
    u32 got = __compute_runnable_contrib(k.n);
    if (k.want)
      EXPECT_EQ(got, k.want);
    // sum_{i=1..n} 1024 y^i, which the truncating tables approach from
    // below (a few per cent under it after many periods).
    double exact = 1024 * y * (1 - std::pow(y, static_cast<double>(k.n))) / (1 - y);
    if (k.n < 345) {
      EXPECT_LE(got, exact + 1);
      EXPECT_GE(got, exact * 0.97 - 1);
    }
  }
  // Never decreasing, and bounded by the maximum.
  u32 prev = 0;
  for (u64 n = 0; n < 400; n++) {
    u32 v = __compute_runnable_contrib(n);
    ASSERT_GE(v, prev) << n;
    ASSERT_LE(v, LOAD_AVG_MAX) << n;
    prev = v;
  }
}

TEST(Pelt, DecayHalvesEvery32Periods) {
  struct c {
    u64 val, n, want;
  };
  constexpr c cases[] = {
      {47742, 0, 47741},  // y^0 is held as 2^32 - 1
      {1u << 20, 32, 1u << 19},
      {1u << 20, 64, 1u << 18},
      {1000000, 32 * 63, 0},  // shifted out
      {~0ull, 32 * 63 + 1, 0},
      {~0ull, 32 * 62, 3},
  };
  for (const c &k : cases) {
    SCOPED_TRACE(testing::Message() << k.val << " by " << k.n);
    u64 got = decay_load(k.val, k.n);
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(k.want), 1.0);
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; i++) {
    u64 val = rng() % 100000000;
    u64 n = rng() % 200;
    double exact = static_cast<double>(val) * std::pow(y, static_cast<double>(n));
    u64 got = decay_load(val, n);
    ASSERT_LE(static_cast<double>(got), exact + 1) << val << " by " << n;
    ASSERT_GE(static_cast<double>(got), exact * (1 - 1e-6) - 2) << val << " by " << n;
  }
}

// A record that runs all the time approaches the full weight and full
// utilisation; one that then sleeps loses half of it in 32 periods.
TEST(Pelt, RunningAndSleepingRecords) {
  load_track sa{};
  sa.last_update = 0;
  u64 now = 0;
  // 400 periods of 1024 x 1024 ns, updated every 0.1 ms.
  while (now < 400ull * 1024 * 1024) {
    now += 100000;
    __update_load_avg(now, &sa, 1024, true, nullptr);
  }
  EXPECT_NEAR(sa.load_avg, 1024, 25);
  EXPECT_NEAR(sa.util_avg, 1024, 25);
  u32 before = sa.load_avg;
  u64 start = now;
  while (now < start + 32ull * 1024 * 1024) {
    now += 100000;
    __update_load_avg(now, &sa, 0, false, nullptr);
  }
  EXPECT_NEAR(sa.load_avg, before / 2.0, 20);
  EXPECT_NEAR(sa.util_avg, before / 2.0, 20);
  // Time going backwards only moves the stamp.
  load_track b = sa;
  EXPECT_EQ(__update_load_avg(now - 5000, &b, 1024, true, nullptr), 0);
  EXPECT_EQ(b.load_decayed_sum, sa.load_decayed_sum);
  EXPECT_EQ(b.last_update, now - 5000);
  // Less than a unit (1024 ns) changes nothing.
  load_track c = sa;
  EXPECT_EQ(__update_load_avg(now + 1023, &c, 1024, true, nullptr), 0);
  EXPECT_EQ(c.last_update, now);
}

// A new task counts its full weight, and gets half the spare utilisation
// of its CPU: 512 on an idle one.
TEST(Pelt, NewTaskStartValues) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = true, .tick = false, .stoppers = false});
  bool started = false;
  ktask *k = h.spawn("new", [&] { started = true; }, 1, false);
  EXPECT_EQ(k->t.se.avg.load_avg, 1024u);
  EXPECT_EQ(k->t.se.avg.load_decayed_sum, 1024ull * LOAD_AVG_MAX);
  EXPECT_EQ(cpu_rq(1)->cfs.avg.util_avg, 0u);
  wake_up_new_task(&k->t);
  EXPECT_NEAR(k->t.se.avg.util_avg, 512u, 1);
  EXPECT_TRUE(h.run_until([&] { return k->released; }, 10 * MS));
  EXPECT_TRUE(started);
}

}  // namespace
