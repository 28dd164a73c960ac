// Shared by the clock-event and tick code.
#pragma once

#include <varnu/clockchips.h>
#include <varnu/hrtimer.h>
#include <varnu/spinlock.h>
#include <varnu/tick.h>

namespace varnu {

// The tick-emulation record: the timer that emulates the tick in
// high-resolution mode and the check-clocks bit word (there is no idle
// tick mode here and the tick never stops).
struct tick_sched {
  hrtimer sched_timer;
  unsigned long check_clocks;
};

// Monotonic time of the last `jiffies` advance in high-resolution mode.
extern ktime last_jiffies_update;
extern int sched_skew_tick;

tick_sched *tick_get_tick_sched(int cpu);
hrtimer_restart tick_sched_timer(hrtimer *timer);

extern tick_device tick_cpu_device[NR_CPUS];
extern tick_sched tick_cpu_sched[NR_CPUS];

// Guards the device lists and every CPU's tick device (interrupts off).
extern spinlock clockevents_lock;

void tick_check_new_device(clock_event_device *dev);
bool tick_check_replacement(clock_event_device *curdev, clock_event_device *newdev);
void tick_install_replacement(clock_event_device *dev);
void tick_setup_periodic(clock_event_device *dev, int broadcast);
void tick_handle_periodic(clock_event_device *dev);
void tick_setup_oneshot(clock_event_device *newdev, void (*handler)(clock_event_device *), ktime next_event);
int clockevents_program_min_delta(clock_event_device *dev);
int __clockevents_switch_state(clock_event_device *dev, clock_event_state state);
u64 cev_delta2ns(unsigned long latch, clock_event_device *evt, bool ismax);
bool clockevents_try_get_owner(clock_event_device *dev);

// The per-tick work of every CPU (the timer wheel's side).
void update_process_times(int user_tick);

// Host tests: forget every CPU's tick device and the jiffies duty.
void tick_reset_for_test();

}  // namespace varnu
