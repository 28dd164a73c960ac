// High-resolution mode on the boot CPU: once timekeeping runs on the
// wake-up timer (a clock source good for high resolution) the next tick
// switches the "MIPS" device to the high-resolution timers, and the
// emulated tick keeps 1000 jiffies per second of virtual time measured on
// the wake-up timer.  make bench: guest instructions per timer start and
// cancel, and per high-resolution interrupt with one timer due.
#include "host/ktest.h"
#include "ktest/ticks.h"
#include "ktest/boot_initcalls.h"
#include "ktest/testdev.h"

#include <mips/time.h>
#include <mips/vazudav.h>
#include <varnu/clockchips.h>
#include <varnu/hrtimer.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/sprintf.h>
#include <varnu/timekeeping.h>

namespace {

using namespace varnu;

using ktest_ticks::next_jiffy;
using ktest_ticks::WKTMR_HZ;

KTEST_F(HrtimerTick, HighResolutionThousandPerVirtualSecond, KTEST_NEEDS_INTERRUPTS) {
  ktest_boot_initcalls();
  local_irq_enable();
  // The switch happens at a tick after the clock source changed.
  next_jiffy();
  next_jiffy();
  const clock_event_device *cd = this_cpu_ptr(&mips_clockevent_device);
  KTEST_EXPECT_TRUE(hrtimer_hres_active());
  KTEST_EXPECT_EQ(hrtimer_resolution, 1u);
  KTEST_EXPECT_TRUE(cd->event_handler == hrtimer_interrupt);
  static const u32 seconds[] = {1, 3};
  for (u32 s : seconds) {
    const unsigned long j0 = next_jiffy();
    wktmr_time start;
    wktmr_read(&start);
    while (wktmr_elapsed(&start) < WKTMR_HZ * s) __asm__ volatile("wait" ::: "memory");
    const long ticks = static_cast<long>(READ_ONCE(jiffies) - j0);
    KTEST_EXPECT_GE(ticks, static_cast<long>(1000 * s) - 1);
    KTEST_EXPECT_LE(ticks, static_cast<long>(1000 * s) + 1);
  }
}

// Straight to the console: the bench lines must start the line.
void line(const char *text) {
  for (const char *p = text; *p; p++) {
    if (*p == '\n') prom_putchar('\r');
    prom_putchar(*p);
  }
}

hrtimer_restart bench_fn(hrtimer *) { return HRTIMER_NORESTART; }

KTEST_F(HrtimerBench, StartCancelAndInterrupt, KTEST_NEEDS_INTERRUPTS | KTEST_EXPLICIT) {
  ktest_boot_initcalls();
  local_irq_enable();
  next_jiffy();
  next_jiffy();
  KTEST_EXPECT_TRUE(hrtimer_hres_active());
  if (!hrtimer_hres_active()) return;
  clock_event_device *cd = this_cpu_ptr(&mips_clockevent_device);
  hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  t.function = bench_fn;
  u32 best_sc = ~0u, best_irq = ~0u;
  for (int round = 0; round < 20; round++) {
    next_jiffy();
    unsigned long flags;
    local_irq_save(flags);
    // Start + cancel of a timer 500 µs away (earlier than the next tick:
    // both reprogram the device).
    ktime when = ktime_get() + 500000;
    u32 a = ktest_dev::read(ktest_dev::ICOUNT);
    hrtimer_start(&t, when, HRTIMER_MODE_ABS);
    hrtimer_cancel(&t);
    u32 b = ktest_dev::read(ktest_dev::ICOUNT);
    if (b - a < best_sc) best_sc = b - a;
    // The interrupt with this timer due now (the tick is not).
    hrtimer_start(&t, ktime_get(), HRTIMER_MODE_ABS);
    a = ktest_dev::read(ktest_dev::ICOUNT);
    hrtimer_interrupt(cd);
    b = ktest_dev::read(ktest_dev::ICOUNT);
    if (b - a < best_irq) best_irq = b - a;
    KTEST_EXPECT_FALSE(hrtimer_active(&t));
    local_irq_restore(flags);
  }
  char text[200];
  snprintf(text, sizeof(text), "bench: hrtimer start + cancel: %u guest instructions (least of 20)\n", best_sc);
  line(text);
  snprintf(text, sizeof(text),
           "bench: hrtimer_interrupt with one timer due: %u guest instructions (least of 20)\n", best_irq);
  line(text);
}

}  // namespace
