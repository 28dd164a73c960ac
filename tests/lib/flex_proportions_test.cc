// Floating proportions: the counts and fractions before and after a new
// period in both flavours, how much a new period removes, a domain without
// events, a type left alone for many periods, the per-CPU type batch, the
// fraction limit of __fprop_inc_percpu_max, and events on both CPUs.
#include <functional>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <mips/thread_info.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/flex_proportions.h>

namespace {

using namespace varnu;

struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

struct Fprop : ::testing::Test {
  fprop_global g{};
  fprop_local_single s{};
  fprop_local_percpu pc{}, other{};
  void SetUp() override {
    ASSERT_EQ(fprop_global_init(&g, GFP_KERNEL), 0);
    ASSERT_EQ(fprop_local_init_single(&s), 0);
    ASSERT_EQ(fprop_local_init_percpu(&pc, GFP_KERNEL), 0);
    ASSERT_EQ(fprop_local_init_percpu(&other, GFP_KERNEL), 0);
  }
  void TearDown() override {
    fprop_local_destroy_percpu(&other);
    fprop_local_destroy_percpu(&pc);
    fprop_local_destroy_single(&s);
    fprop_global_destroy(&g);
  }
  s64 total() { return percpu_counter_sum(&g.events); }
  std::pair<unsigned long, unsigned long> single() {
    unsigned long n = 99, d = 99;
    fprop_fraction_single(&g, &s, &n, &d);
    return {n, d};
  }
  std::pair<unsigned long, unsigned long> percpu(fprop_local_percpu *l) {
    unsigned long n = 99, d = 99;
    fprop_fraction_percpu(&g, l, &n, &d);
    return {n, d};
  }
};

using frac = std::pair<unsigned long, unsigned long>;

TEST_F(Fprop, TenOfElevenThenHalvedToFiveOfFive) {
  for (int i = 0; i < 10; i++) __fprop_inc_single(&g, &s);
  EXPECT_EQ(s.events, 10u);
  EXPECT_EQ(total(), 11) << "the domain started at 1";
  // The fraction reads the domain's rough count: the ten events are still
  // in this CPU's delta (batch 32), so 1 is clamped up to the numerator.
  EXPECT_EQ(single(), frac(10, 10));
  EXPECT_TRUE(fprop_new_period(&g, 1));
  EXPECT_EQ(g.period, 1u);
  EXPECT_EQ(total(), 5) << "11 halved, rounding down";
  EXPECT_EQ(single(), frac(5, 5));
  EXPECT_EQ(s.events, 5u);
  EXPECT_EQ(s.period, 1u);
}

// Enough events for every counter to fold, so the rough reads are exact.
TEST_F(Fprop, PerCpuFractionAfterFoldsAndAging) {
  for (int i = 0; i < 64; i++) {
    __fprop_inc_percpu(&g, &pc);
    __fprop_inc_percpu(&g, &other);
  }
  EXPECT_EQ(percpu(&pc), frac(64, 129));
  EXPECT_TRUE(fprop_new_period(&g, 1));
  EXPECT_EQ(total(), 64);
  EXPECT_EQ(percpu(&pc), frac(32, 64));
  EXPECT_EQ(percpu_counter_sum(&pc.events), 32);
  EXPECT_EQ(pc.period, 1u);
  EXPECT_EQ(other.period, 0u) << "aged only when touched";
}

// A small count is mostly per-CPU delta: aging takes the exact sum.
TEST_F(Fprop, PerCpuAgingOfASmallCountUsesTheExactSum) {
  for (int i = 0; i < 15; i++) __fprop_inc_percpu(&g, &pc);
  EXPECT_EQ(percpu_counter_read(&pc.events), 0) << "the type batch is 16 on two CPUs";
  __fprop_inc_percpu(&g, &pc);
  EXPECT_EQ(percpu_counter_read(&pc.events), 16);
  for (int i = 0; i < 4; i++) __fprop_inc_percpu(&g, &pc);
  EXPECT_TRUE(fprop_new_period(&g, 2));
  percpu(&pc);  // reading ages the type
  EXPECT_EQ(percpu_counter_sum(&pc.events), 5) << "20 >> 2, not 16 >> 2 plus the delta";
}

TEST_F(Fprop, ANewPeriodKeepsEventsShiftedByThePeriods) {
  struct {
    int events;  // in the domain, with its starting 1
    int periods;
    s64 after;
  } const cases[] = {
      {11, 1, 5}, {100, 3, 12}, {2, 1, 1}, {100, 31, 0}, {100, 63, 0}, {100, 64, 0}, {100, 1000, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.events << " >> " << c.periods);
    percpu_counter_set(&g.events, c.events);
    const unsigned int period = g.period;
    EXPECT_TRUE(fprop_new_period(&g, c.periods));
    EXPECT_EQ(total(), c.after);
    EXPECT_EQ(g.period, period + static_cast<unsigned>(c.periods));
  }
}

TEST_F(Fprop, ADomainWithoutEventsHasNoNewPeriod) {
  EXPECT_FALSE(fprop_new_period(&g, 1));
  EXPECT_EQ(g.period, 0u);
  EXPECT_EQ(total(), 1);
  EXPECT_EQ(single(), frac(0, 1));
  EXPECT_EQ(percpu(&pc), frac(0, 1));
  // Aged down to one event: again nothing to do.
  __fprop_inc_single(&g, &s);
  EXPECT_TRUE(fprop_new_period(&g, 1));
  EXPECT_EQ(total(), 1);
  EXPECT_FALSE(fprop_new_period(&g, 1));
  EXPECT_EQ(g.period, 1u);
}

TEST_F(Fprop, ATypeLeftAloneForFortyPeriodsHasNothing) {
  for (int i = 0; i < 100; i++) {
    __fprop_inc_single(&g, &s);
    __fprop_inc_percpu(&g, &pc);
  }
  EXPECT_EQ(single().first, 100u);
  for (int i = 0; i < 40; i++) {
    __fprop_inc_percpu(&g, &other);
    EXPECT_TRUE(fprop_new_period(&g, 1));
  }
  EXPECT_EQ(g.period, 40u);
  const frac a = single(), b = percpu(&pc);
  EXPECT_EQ(a.first, 0u);
  EXPECT_GE(a.second, 1u);
  EXPECT_EQ(b.first, 0u);
  EXPECT_GE(b.second, 1u);
  EXPECT_EQ(percpu_counter_sum(&pc.events), 0);
  // One jump of 40 periods clears as well.
  for (int i = 0; i < 100; i++) __fprop_inc_single(&g, &s);
  EXPECT_TRUE(fprop_new_period(&g, 40));
  EXPECT_EQ(single().first, 0u);
}

// A type limited to half of the events stops being counted once it holds
// more than half; an unlimited one counts every event.
TEST_F(Fprop, TheFractionLimitStopsCountingAtHalf) {
  for (int i = 0; i < 200; i++) __fprop_inc_percpu(&g, &other);
  for (int i = 0; i < 1000; i++) __fprop_inc_percpu_max(&g, &pc, 512);
  const s64 limited = percpu_counter_sum(&pc.events);
  EXPECT_LT(limited, 1000);
  EXPECT_GT(limited, 150) << "counted while at most half";
  // Within the rough reads' error (a type batch and a domain batch).
  EXPECT_LE(2 * limited, total() + 2 * (16 + 32)) << limited << " of " << total();
  const frac f = percpu(&pc);
  EXPECT_LE(f.first, (f.second * 512 >> 10) + 16);

  const s64 before = total();
  for (int i = 0; i < 50; i++) __fprop_inc_percpu_max(&g, &other, FPROP_FRAC_BASE);
  EXPECT_EQ(percpu_counter_sum(&other.events), 250);
  EXPECT_EQ(total(), before + 50);
}

TEST_F(Fprop, BothCpusCountIntoOneType) {
  const unsigned long saved = __cpu_online_mask.bits[0];
  __cpu_online_mask.bits[0] = 3;
  for (u32 seed : host::seeds(3)) {
    host::machine m(seed);
    percpu_counter_set(&g.events, 1);
    percpu_counter_set(&pc.events, 0);
    second_cpu cpu1(m, [&] {
      for (int i = 0; i < 100; i++) __fprop_inc_percpu(&g, &pc);
    });
    for (int i = 0; i < 70; i++) __fprop_inc_percpu(&g, &pc);
    cpu1.join();
    EXPECT_EQ(percpu_counter_sum(&pc.events), 170) << host::seed_line(seed);
    EXPECT_EQ(total(), 171) << host::seed_line(seed);
    const frac f = percpu(&pc);
    EXPECT_LE(f.first, f.second);
    EXPECT_GE(f.first + 2 * 16, 170u) << host::seed_line(seed);
  }
  __cpu_online_mask.bits[0] = saved;
}

TEST(FpropInit, AllocationFailures) {
  fprop_global g{};
  fprop_local_percpu l{};
  host::fail_allocations(0, 2);
  EXPECT_EQ(fprop_global_init(&g, GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(fprop_local_init_percpu(&l, GFP_KERNEL), -ENOMEM);
  host::stop_failing_allocations();
  fprop_local_destroy_percpu(&l);
  fprop_global_destroy(&g);
}

}  // namespace
