// The scheduler clock: the default binding to jiffies, registration of a
// faster counter without a jump, the rate rule, and suspend.
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/sched_clock.h>

namespace {

using namespace varnu;

// Tests set this 32-bit value by hand, and counter_read widens it to u64, so a registered 32-bit
// counter sees each wrap at 2^32.
u32 counter;
u64 counter_read() { return counter; }

struct SchedClock : ::testing::Test {
  host::machine m{1};
  // Captured when the fixture is built, before SetUp, so that TearDown can undo any jiffies a test
  // adds.
  unsigned long saved_jiffies = jiffies;
  void SetUp() override {
    sched_clock_reset_for_test();
    local_irq_disable();
    host::printk_clear();
  }
  void TearDown() override {
    jiffies = saved_jiffies;
    sched_clock_reset_for_test();
  }
};

TEST_F(SchedClock, ReadsZeroUntilStartUpThenCountsTicks) {
  EXPECT_EQ(sched_clock(), 0u);
  jiffies += 7;
  EXPECT_EQ(sched_clock(), 0u);
  sched_clock_postinit();
  EXPECT_TRUE(host::printk_contains(
      "sched_clock: 32 bits at 1kHz, resolution 1000000ns, wraps every 2147483647500000ns\n"));
  // Counting starts from the jiffies at start-up, so the 7 earlier ticks are lost; afterwards 5
  // ticks at 1 kHz give 5 × 1,000,000 = 5,000,000 ns.
  EXPECT_EQ(sched_clock(), 0u);
  jiffies += 5;
  EXPECT_EQ(sched_clock(), 5000000u);
}

TEST_F(SchedClock, FasterCounterContinuesWithoutAJump) {
  sched_clock_postinit();
  jiffies += 3;
  u64 before = sched_clock();
  counter = 0xfffff000u;  // about to wrap its 32 bits
  sched_clock_register(counter_read, 32, 27000000);
  EXPECT_TRUE(host::printk_contains("sched_clock: 32 bits at 27MHz, resolution 37ns, wraps every "));
  EXPECT_EQ(sched_clock(), before);
  // At 27 MHz, 27000 cycles are 1 ms; the 1 ns tolerance allows for rounding in the
  // cycle-to-nanosecond scaling.
  counter += 27000;  // 1 ms, across the wrap
  EXPECT_NEAR(static_cast<double>(sched_clock() - before), 1000000.0, 1.0);
  // A slower counter than the current one is ignored.
  host::printk_clear();
  u64 now = sched_clock();
  sched_clock_register([]() -> u64 { return 12345; }, 32, 1000);
  EXPECT_EQ(host::printk_log().size(), 0u);
  EXPECT_EQ(sched_clock(), now);
  // The epoch update keeps the time.
  update_sched_clock();
  EXPECT_EQ(sched_clock(), now);
}

TEST_F(SchedClock, StandsStillWhileSuspended) {
  sched_clock_postinit();
  sched_clock_register(counter_read, 32, 1000000);
  counter += 1000;
  u64 at_suspend = sched_clock();
  EXPECT_EQ(sched_clock_suspend(), 0);
  // These 5,000,000 counts, 5 s at 1 MHz, pass while suspended and must never show up in the
  // clock.
  counter += 5000000;
  EXPECT_EQ(sched_clock(), at_suspend);
  sched_clock_resume();
  EXPECT_EQ(sched_clock(), at_suspend);
  counter += 10;
  // At 1 MHz each count is 1000 ns, so 10 counts add 10,000 ns.
  EXPECT_EQ(sched_clock(), at_suspend + 10000);
}

TEST_F(SchedClock, RateUnits) {
  // The printed rate is truncated, not rounded: 3,999,999 Hz shows as 3999kHz.
  struct {
    unsigned long rate;
    const char *text;
  } const cases[] = {
      {999, "sched_clock: 16 bits at 999 Hz, "},
      {3999999, "sched_clock: 16 bits at 3999kHz, "},
      {4000000, "sched_clock: 16 bits at 4MHz, "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rate);
    // The reset ensures no case is compared with the previous case's counter, which the rule
    // ignoring slower counters would otherwise do.
    sched_clock_reset_for_test();
    host::printk_clear();
    sched_clock_register(counter_read, 16, c.rate);
    EXPECT_TRUE(host::printk_contains(c.text)) << (host::printk_log().empty() ? "" : host::printk_log()[0].text);
  }
}

}  // namespace
