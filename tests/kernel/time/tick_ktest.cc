// The tick on the boot CPU, driven by the "MIPS" clock-event device: once
// the image's initcalls have switched timekeeping to the wake-up timer,
// jiffies advances by 1000 per second of the simulator's virtual time,
// measured on the wake-up timer (27 MHz, derived from virtual time
// independently of the Count/Compare pair that raises the tick).  Only
// CPU 0: the second CPU is not brought up by the image yet.
#include "host/ktest.h"
#include "ktest/ticks.h"
#include "ktest/boot_initcalls.h"

#include <mips/time.h>
#include <mips/vazudav.h>
#include <varnu/clockchips.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/string.h>
#include <varnu/tick.h>

#include "../../../kernel/time/tick_internal.h"

namespace {

using namespace varnu;

using ktest_ticks::next_jiffy;
using ktest_ticks::WKTMR_HZ;

KTEST_F(TimeTick, ThousandPerVirtualSecondOnTheBootCpu, KTEST_NEEDS_INTERRUPTS) {
  // clocksource_done_booting (an initcall) installs the wake-up timer.
  ktest_boot_initcalls();
  const clock_event_device *cd = this_cpu_ptr(&mips_clockevent_device);
  KTEST_EXPECT_EQ(strcmp(cd->name, "MIPS"), 0);
  // The periodic handler, or the high-resolution timers' once the tick
  // switched (hrtimer_ktest.cc checks that switch).
  KTEST_EXPECT_TRUE(cd->event_handler == tick_handle_periodic || cd->event_handler == hrtimer_interrupt);
  KTEST_EXPECT_EQ(tick_do_timer_cpu, 0);
  local_irq_enable();
  // One and then three virtual seconds: the count may be off by one at
  // the edges of the window, never by a drift that grows with its length.
  static const u32 seconds[] = {1, 3};
  for (u32 s : seconds) {
    const unsigned long j0 = next_jiffy();
    wktmr_time start;
    wktmr_read(&start);
    // Waiting for interrupts lets the simulator skip to each tick.
    while (wktmr_elapsed(&start) < WKTMR_HZ * s) __asm__ volatile("wait" ::: "memory");
    const long ticks = static_cast<long>(READ_ONCE(jiffies) - j0);
    KTEST_EXPECT_GE(ticks, static_cast<long>(1000 * s) - 1);
    KTEST_EXPECT_LE(ticks, static_cast<long>(1000 * s) + 1);
  }
}

}  // namespace
