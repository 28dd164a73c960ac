// Time on the processor and the platform: the Count frequency measured at
// boot against the 27 MHz wake-up timer, the per-CPU "MIPS" clock-event
// device on Count/Compare, the "wktmr" clock source, the persistent clock
// and the CPU clock divider.
#pragma once

#include <varnu/irq.h>
#include <varnu/percpu.h>
#include <varnu/types.h>

namespace varnu {

struct clock_event_device;
struct clocksource;
struct timespec;

// Count increments per second, measured at boot.
extern u32 mips_hpt_frequency;
// The CPU clock divider (1, 2, 4 or 8), initially 1.
extern int cpu_div;
// The timer's CPU line, its Cause pending-bit shift and the performance
// counters' line (-1: none), set by the per-CPU trap set-up.
extern int cp0_compare_irq;
extern int cp0_compare_irq_shift;
extern int cp0_perfcount_irq;
// The timer action has been installed (by the first CPU).
extern int cp0_timer_irq_installed;
// The performance-counter hook of the timer interrupt: handled (1) or not.
extern int (*perf_irq)();

// Each CPU's "MIPS" clock-event device.
DECLARE_PER_CPU(clock_event_device, mips_clockevent_device);

// The wake-up timer as a clock source ("wktmr", 27 MHz).
extern clocksource clocksource_wktmr;

// The minimum programmable delta: 5 series of 5 Compare-write samples.
constexpr unsigned MIN_DELTA_SERIES = 5;
constexpr unsigned MIN_DELTA_SAMPLES = 5;
constexpr u32 MIN_DELTA_FLOOR = 0x300;
constexpr u32 MAX_DELTA = 0x7fffffff;
// Twice the median of the series' 75th percentiles, at least 0x300.
u32 min_delta_from_samples(const u32 (&samples)[MIN_DELTA_SERIES][MIN_DELTA_SAMPLES]);
// The minimum delta measured on this CPU's Count/Compare.
u32 calculate_min_delta();

void plat_time_init();
int r4k_clockevent_init();
int c0_compare_int_usable();
int get_c0_compare_int();
int mips_next_event(unsigned long delta, clock_event_device *evt);
irqreturn_t c0_compare_interrupt(int irq, void *dev_id);
// The static action of the timer line (setup_irq).
extern irqaction c0_compare_irqaction;

// A delta in full-speed Count ticks as current ticks (fixup_ticks_ratio,
// 16.16; 0: unchanged).
u32 zzr_fixup_ticks(u32 delta);

// A wake-up timer reading as one 27 MHz tick count, and as seconds and
// nanoseconds (37 ns per tick) for the persistent clock.
struct wktmr_time;
u64 wktmr_ticks(const wktmr_time &t);
void wktmr_to_timespec(const wktmr_time &t, timespec *ts);

void read_persistent_clock(timespec *ts);
int update_persistent_clock(timespec now);
int rtc_mips_set_mmss(unsigned long nowtime);
int rtc_mips_set_time(unsigned long sec);
u64 wktmr_cs_read(clocksource *cs);

// The `cpu_div` attribute's operations.
ssize_t zzr_pm_show_cpu_div(char *buf);
ssize_t zzr_pm_store_cpu_div(const char *buf, size_t count);

}  // namespace varnu
