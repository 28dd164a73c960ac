// The processor's time code on the host: the Count frequency measured
// against a fake wake-up timer, the minimum programmable delta from the
// Compare-write samples (the Part's cases, plus seeded random samples
// against a sort-based reference), and the rescaling of Count deltas while
// the CPU clock is divided, and the wake-up timer as a clock source and as
// the persistent clock.
#include <algorithm>
#include <random>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/mmio.h"
#include "host/standins.h"

#include <mips/time.h>
#include <mips/vazudav.h>
#include <varnu/errno.h>
#include <varnu/ktime.h>

using namespace varnu;

namespace {

using samples_t = u32[MIN_DELTA_SERIES][MIN_DELTA_SAMPLES];

void fill(samples_t &s, u32 v) {
  for (auto &series : s)
    for (u32 &x : series) x = v;
}

// The reference: sort each series, take the 4th smallest; sort those,
// take the 3rd smallest; twice it, at least 0x300.
u32 reference(const samples_t &s) {
  std::vector<u32> values;
  for (const auto &series : s) {
    std::vector<u32> v(std::begin(series), std::end(series));
    std::sort(v.begin(), v.end());
    values.push_back(v[3]);
  }
  std::sort(values.begin(), values.end());
  return std::max<u32>(2 * values[2], 0x300);
}

TEST(MinDelta, PartCases) {
  samples_t s;
  fill(s, 0x100);
  EXPECT_EQ(min_delta_from_samples(s), 0x300u);
  fill(s, 0x200);
  EXPECT_EQ(min_delta_from_samples(s), 0x400u);
}

// Each row is one series; the outliers (the largest sample of a series,
// the two largest series values) do not count.
struct min_delta_case {
  const char *name;
  u32 s[5][5];
  u32 want;
};
constexpr min_delta_case min_delta_cases[] = {
    {"one slow sample per series",
     {{0x200, 0x210, 0x220, 0x230, 0x9000},
      {0x9000, 0x200, 0x210, 0x220, 0x230},
      {0x230, 0x9000, 0x220, 0x210, 0x200},
      {0x200, 0x210, 0x9000, 0x230, 0x220},
      {0x220, 0x200, 0x230, 0x9000, 0x210}},
     0x460},
    {"two slow series",
     {{0x180, 0x190, 0x1a0, 0x1b0, 0x1c0},
      {0x5000, 0x5000, 0x5000, 0x5000, 0x5000},
      {0x280, 0x290, 0x2a0, 0x2b0, 0x2c0},
      {0x6000, 0x6000, 0x6000, 0x6000, 0x6000},
      {0x300, 0x310, 0x320, 0x330, 0x340}},
     0x660},
    {"below the floor", {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}}, 0x300},
};

TEST(MinDelta, OutliersDoNotCount) {
  for (const min_delta_case &c : min_delta_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(min_delta_from_samples(c.s), c.want);
    EXPECT_EQ(reference(c.s), c.want);
  }
}

TEST(MinDelta, SeededSamplesAgainstTheReference) {
  std::mt19937 rng(0x5eed);
  for (int iter = 0; iter < 2000; iter++) {
    samples_t s;
    const u32 range = iter % 2 ? 0x800 : 0x40000;
    for (auto &series : s)
      for (u32 &x : series) x = rng() % range;
    ASSERT_EQ(min_delta_from_samples(s), reference(s)) << "iteration " << iter;
  }
}

// zzr_fixup_ticks: bits 47..16 of delta x ratio; ratio 0 leaves the delta.
struct fixup_case {
  const char *name;
  unsigned long ratio;
  u32 delta, want;
};
constexpr fixup_case fixup_cases[] = {
    {"no conversion", 0, 1000, 1000},
    {"half speed", 0x8000, 1000, 500},
    {"full speed", 0x10000, 123456, 123456},
    {"quarter speed", 0x4000, 1001, 250},
    {"eighth speed", 0x2000, 0x7fffffff, 0x0fffffff},
    {"double: the product's bits 47..16", 0x20000, 0x7fffffff, 0xfffffffe},
    {"truncated to 32 bits", 0x30000, 0xffffffff, 0xfffffffd},
};

TEST(FixupTicks, Table) {
  const unsigned long saved_ratio = fixup_ticks_ratio, saved_khz = zzr_cpu_khz, saved_adj = zzr_adj_cpu_khz;
  zzr_cpu_khz = 750000;
  for (const fixup_case &c : fixup_cases) {
    SCOPED_TRACE(c.name);
    fixup_ticks_ratio = c.ratio;
    zzr_adj_cpu_khz = 0;
    EXPECT_EQ(zzr_fixup_ticks(c.delta), c.want);
    // The first use defaults the adjusted clock to the measured one.
    EXPECT_EQ(zzr_adj_cpu_khz, 750000u);
  }
  zzr_adj_cpu_khz = 375000;  // set by a divider change: kept
  EXPECT_EQ(zzr_fixup_ticks(10), 10u * fixup_ticks_ratio / 0x10000);
  EXPECT_EQ(zzr_adj_cpu_khz, 375000u);
  fixup_ticks_ratio = saved_ratio;
  zzr_cpu_khz = saved_khz;
  zzr_adj_cpu_khz = saved_adj;
}

// The frequency measurement: Count advances 270000 ticks while the wake-up
// timer runs 540000 ticks (20 ms).
struct fake_wake_up_timer {
  host::register_bank aon{0x1000};
  host::mmio_window window{0x10408000, 0x1000, &aon};
  u32 ticks = 1;
  explicit fake_wake_up_timer(u32 step) {
    aon.reg(0xe84) = 7;  // seconds
    // Each read of the prescaler sees the timer `step` ticks further.
    aon.on_read(0xe90, [this, step](u32) {
      ticks += step;
      return 27000000 - ticks;
    });
  }
};

TEST(PlatTimeInit, CountAgainstTheWakeUpTimer) {
  const unsigned long saved_khz = zzr_cpu_khz;
  fake_wake_up_timer wktmr(100000);
  host::cp0_on_read(9, 0, [](unsigned, u32) { return 270000u; });
  host::printk_clear();
  plat_time_init();
  EXPECT_EQ(mips_hpt_frequency, 13500000u);
  EXPECT_EQ(zzr_cpu_khz, 27000u);
  EXPECT_TRUE(host::printk_contains("Measuring MIPS counter frequency..."));
  EXPECT_TRUE(host::printk_contains("Detected MIPS clock frequency: 27 MHz (13.500 MHz counter)"));
  // The measurement waited for 540000 ticks of the wake-up timer.
  EXPECT_GE(wktmr.ticks, 540000u + 1);
  EXPECT_LT(wktmr.ticks, 540000u + 1 + 3 * 100000);
  zzr_cpu_khz = saved_khz;
}

// The wake-up timer as one 64-bit tick count.
struct wktmr_case {
  const char *name;
  u32 sec, ticks;
  u64 want;
};
constexpr wktmr_case wktmr_cases[] = {
    {"start", 0, 1, 1},
    {"half a second", 3, 13500000, 3ULL * 27000000 + 13500000},
    {"last tick of a second", 10, 26999999, 10ULL * 27000000 + 26999999},
    {"beyond 32 bits", 200, 5, 200ULL * 27000000 + 5},
};

TEST(WakeUpTimerClockSource, TickCounts) {
  for (const wktmr_case &c : wktmr_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wktmr_ticks(wktmr_time{c.sec, c.ticks}), c.want);
  }
}

// The persistent clock: the seconds count, and the ticks into the second
// times 37 ns.
struct persistent_case {
  u32 sec, ticks;
  long want_ns;
};
constexpr persistent_case persistent_cases[] = {
    {7, 13500000, 499500000},
    {0, 1, 37},
    {9, 26999999, 998999963},
};

TEST(PersistentClock, WakeUpTimerAsSecondsAndNanoseconds) {
  for (const persistent_case &c : persistent_cases) {
    SCOPED_TRACE(c.ticks);
    varnu::timespec ts = {-1, -1};
    wktmr_to_timespec(wktmr_time{c.sec, c.ticks}, &ts);
    EXPECT_EQ(ts.tv_sec, static_cast<long>(c.sec));
    EXPECT_EQ(ts.tv_nsec, c.want_ns);
  }
}

}  // namespace
