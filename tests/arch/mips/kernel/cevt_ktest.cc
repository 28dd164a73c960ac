// The processor's clocks on the simulator: the Count frequency measured
// against the wake-up timer (the scenario checks the messages against the
// simulator's --clock), the check that Compare raises the timer line, the
// measured minimum delta, and one-shot events through mips_next_event.
#include "host/ktest.h"

#include <asm/mipsregs.h>
#include <asm/time.h>
#include <asm/vazudav.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>

namespace {

using namespace varnu;

bool timer_pending() { return read_c0_cause() & (1UL << (8 + cp0_compare_irq_shift)); }

// The simulator's CPU clock (--clock, MHz) as the scenario passes it: the
// measurement must land within 0.1 % of it.
KTEST_F(ClockEvents, CounterFrequencyAgainstTheWakeUpTimer, 0) {
  unsigned long flags;
  local_irq_save(flags);
  plat_time_init();
  local_irq_restore(flags);
  const u32 khz = static_cast<u32>(zzr_cpu_khz);
  KTEST_EXPECT_EQ(mips_hpt_frequency / 500, khz);  // the CPU clock is twice the Count rate
  KTEST_EXPECT_GT(khz, 100000u);
  KTEST_EXPECT_LT(khz, 2000000u);
}

KTEST_F(ClockEvents, CompareRaisesTheTimerLine, 0) {
  unsigned long flags;
  local_irq_save(flags);
  KTEST_EXPECT_EQ(c0_compare_int_usable(), 1);
  KTEST_EXPECT_EQ(get_c0_compare_int(), 136);
  local_irq_restore(flags);
}

KTEST_F(ClockEvents, MinimumDeltaIsMeasured, 0) {
  unsigned long flags;
  local_irq_save(flags);
  const u32 d = calculate_min_delta();
  local_irq_restore(flags);
  KTEST_EXPECT_GE(d, MIN_DELTA_FLOOR);
  KTEST_EXPECT_LT(d, 0x10000u);
}

KTEST_F(ClockEvents, NextEventFiresOrReportsThePast, 0) {
  unsigned long flags;
  local_irq_save(flags);
  const unsigned long saved_ratio = fixup_ticks_ratio;
  fixup_ticks_ratio = 0;
  // A delta of 0 has passed by the time Compare is written.
  KTEST_EXPECT_EQ(mips_next_event(0, nullptr), -ETIME);
  write_c0_compare(read_c0_count());  // acknowledge
  // A delta in the future: not pending until Count gets there.
  KTEST_EXPECT_EQ(mips_next_event(20000, nullptr), 0);
  KTEST_EXPECT_FALSE(timer_pending());
  const u32 target = static_cast<u32>(read_c0_compare());
  while (static_cast<s32>(static_cast<u32>(read_c0_count()) - target) < 0) {
  }
  u32 spins = 0;
  while (!timer_pending() && spins < 1000) spins++;
  KTEST_EXPECT_TRUE(timer_pending());
  write_c0_compare(read_c0_compare());  // acknowledge
  KTEST_EXPECT_FALSE(timer_pending());
  // At half speed the delta is halved.
  fixup_ticks_ratio = 0x8000;
  const u32 before = static_cast<u32>(read_c0_count());
  KTEST_EXPECT_EQ(mips_next_event(0x100000, nullptr), 0);
  const u32 programmed = static_cast<u32>(read_c0_compare()) - before;
  KTEST_EXPECT_GE(programmed, 0x80000u);
  KTEST_EXPECT_LT(programmed, 0x80000u + 100);
  write_c0_compare(read_c0_count());
  fixup_ticks_ratio = saved_ratio;
  local_irq_restore(flags);
}


}  // namespace
