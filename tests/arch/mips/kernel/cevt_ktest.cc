// The processor's clocks on the simulator: the Count frequency measured
// against the wake-up timer at boot (the scenario checks the messages
// against the simulator's --clock), the tick's Compare interrupts, the
// check that Compare raises the timer line, the measured minimum delta,
// one-shot events through mips_next_event and the CPU clock divider.
#include "host/ktest.h"
#include "ktest/testdev.h"

#include <mips/mipsregs.h>
#include <mips/time.h>
#include <mips/vazudav.h>
#include <varnu/calibrate.h>
#include <varnu/clockchips.h>
#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/irqflags.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

// The tests below write Compare themselves: afterwards the tick's pending
// event is programmed again.
void restore_tick() {
  clock_event_device *cd = this_cpu_ptr(&mips_clockevent_device);
  if (cd->event_handler) clockevents_program_event(cd, cd->next_event, true);
}

bool timer_pending() { return read_c0_cause() & (1UL << (8 + cp0_compare_irq_shift)); }

// The boot measured the Count frequency: the CPU clock is twice the Count
// rate, and it agrees within 0.1 % with the instructions the simulator's
// test device counts over 20 ms of the wake-up timer (one instruction per
// clock cycle while one hardware thread runs at divider 1).
KTEST_F(ClockEvents, CounterFrequencyAgainstTheWakeUpTimer, 0) {
  const u32 khz = static_cast<u32>(zzr_cpu_khz);
  KTEST_EXPECT_EQ(mips_hpt_frequency / 500, khz);
  unsigned long flags;
  local_irq_save(flags);
  wktmr_time start;
  wktmr_read(&start);
  const u32 i0 = ktest_dev::read(ktest_dev::ICOUNT);
  while (wktmr_elapsed(&start) < 540000) {
  }
  const u32 insns = ktest_dev::read(ktest_dev::ICOUNT) - i0;
  restore_tick();
  local_irq_restore(flags);
  const u32 sim_khz = insns / 20;  // instructions in 20 ms, as kHz
  KTEST_EXPECT_LT(khz > sim_khz ? khz - sim_khz : sim_khz - khz, sim_khz / 1000);
}

// The tick runs on the "MIPS" device: about 1000 Compare interrupts in a
// virtual second, counted over 100 ms of the wake-up timer.
KTEST_F(ClockEvents, TimerInterruptsAtTheTickRate, 0) {
  irq_desc *desc = irq_to_desc(static_cast<unsigned>(get_c0_compare_int()));
  KTEST_EXPECT_TRUE(desc && desc->action);
  if (!desc || !desc->action) return;
  KTEST_EXPECT_EQ(cp0_timer_irq_installed, 1);
  local_irq_enable();
  const unsigned before = kstat_irqs(desc->irq_data.irq);
  wktmr_time start;
  wktmr_read(&start);
  while (wktmr_elapsed(&start) < 27000000 / 10) {
  }
  const unsigned n = kstat_irqs(desc->irq_data.irq) - before;
  KTEST_EXPECT_GE(n, 90u);
  KTEST_EXPECT_LE(n, 110u);
}

// The boot measured the delay loop against the tick (no "lpj=" here): two
// instructions per pass at one instruction per clock cycle, so a tick
// holds the CPU clock / 2000 passes; the measurement keeps 8 bits of
// precision and never overshoots.
KTEST_F(ClockEvents, DelayLoopCalibratedAgainstTheTick, 0) {
  KTEST_EXPECT_EQ(preset_lpj, 0ul);
  const unsigned long want = mips_hpt_frequency / 1000;  // Count runs at half the CPU clock
  KTEST_EXPECT_LE(loops_per_jiffy, want);
  KTEST_EXPECT_GE(loops_per_jiffy, want - want / 128);
}

KTEST_F(ClockEvents, CompareRaisesTheTimerLine, 0) {
  unsigned long flags;
  local_irq_save(flags);
  KTEST_EXPECT_EQ(c0_compare_int_usable(), 1);
  KTEST_EXPECT_EQ(get_c0_compare_int(), 136);
  restore_tick();
  local_irq_restore(flags);
}

KTEST_F(ClockEvents, MinimumDeltaIsMeasured, 0) {
  unsigned long flags;
  local_irq_save(flags);
  const u32 d = calculate_min_delta();
  restore_tick();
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
  restore_tick();
  local_irq_restore(flags);
}

// The `cpu_div` attribute: bad values are refused, a good one runs the
// speed change (old divider 1, new 4) and reads back.
KTEST_F(ClockEvents, CpuDividerAttribute, 0) {
  char buf[16];
  KTEST_EXPECT_EQ(zzr_pm_store_cpu_div("3", 1), -EINVAL);
  KTEST_EXPECT_EQ(zzr_pm_store_cpu_div("x", 1), -EINVAL);
  KTEST_EXPECT_EQ(zzr_pm_show_cpu_div(buf), 2);
  KTEST_EXPECT_EQ(varnu::memcmp(buf, "1\n", 2), 0);
  KTEST_EXPECT_EQ(zzr_pm_store_cpu_div("4\n", 2), 2);
  KTEST_EXPECT_EQ(zzr_pm_show_cpu_div(buf), 2);
  KTEST_EXPECT_EQ(varnu::memcmp(buf, "4\n", 2), 0);
  KTEST_EXPECT_EQ(zzr_adj_cpu_khz, zzr_cpu_khz);
  // Count keeps its rate when the core decouples it from the CPU clock;
  // otherwise deltas are quartered.
  KTEST_EXPECT_EQ(fixup_ticks_ratio, fixed_counter_freq ? 0u : 0x4000u);
  KTEST_EXPECT_EQ(zzr_pm_store_cpu_div("1", 1), 1);
  KTEST_EXPECT_EQ(fixup_ticks_ratio, 0u);
  KTEST_EXPECT_EQ(zzr_pm_show_cpu_div(buf), 2);
  KTEST_EXPECT_EQ(varnu::memcmp(buf, "1\n", 2), 0);
}

}  // namespace
