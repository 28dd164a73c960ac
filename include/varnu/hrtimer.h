// High-resolution timers.
//
// PLACEHOLDER: the interface of the high-resolution timers that the
// scheduler's classes use (the deadline replenishment timer, the
// real-time period timer, the precise tick), backed by one time-ordered
// list per CPU that `hrtimer_run_queues` runs from the tick, on the
// scheduler clock.  The interrupts-and-time issue builds the real timers
// (four clock bases per CPU, high-resolution mode, nanosleep) and replaces
// this header and kernel/sched/timer_standin.cc.
#pragma once

#include <varnu/ktime.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {


enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

enum hrtimer_mode : int {
  HRTIMER_MODE_ABS = 0,
  HRTIMER_MODE_REL = 1,
  HRTIMER_MODE_PINNED = 2,
  HRTIMER_MODE_ABS_PINNED = 2,
  HRTIMER_MODE_REL_PINNED = 3,
};

constexpr int CLOCK_REALTIME = 0;
constexpr int CLOCK_MONOTONIC = 1;

struct hrtimer {
  list_link node;  // on its CPU's queue while queued
  ktime_t expires;
  ktime_t soft_expires;
  hrtimer_restart (*function)(hrtimer *timer);
  int cpu;  // the CPU whose queue holds it
  u8 state;  // bit 0: queued
};

// The clock these timers run on: the scheduler clock (the real timers
// use the monotonic clock of the timekeeping code).
ktime_t hrtimer_standin_now();

void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode);
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 range_ns, hrtimer_mode mode);
inline void hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode) {
  hrtimer_start_range_ns(timer, tim, 0, mode);
}
inline void hrtimer_start_expires(hrtimer *timer, hrtimer_mode mode) {
  hrtimer_start_range_ns(timer, timer->soft_expires, static_cast<u64>(timer->expires - timer->soft_expires),
                         mode);
}
// 0 not active, 1 dequeued, -1 its callback runs.
int hrtimer_try_to_cancel(hrtimer *timer);
int hrtimer_cancel(hrtimer *timer);
bool hrtimer_active(const hrtimer *timer);
inline bool hrtimer_is_queued(const hrtimer *timer) { return timer->state & 1; }
// Moves a timer that is not queued forward past now by whole intervals;
// returns the number of intervals.
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval);
inline ktime_t hrtimer_cb_get_time(hrtimer *) { return hrtimer_standin_now(); }
inline ktime_t hrtimer_get_expires(const hrtimer *timer) { return timer->expires; }
inline void hrtimer_set_expires(hrtimer *timer, ktime_t t) { timer->expires = timer->soft_expires = t; }
inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime_t t, u64 delta) {
  timer->soft_expires = t;
  timer->expires = t + static_cast<ktime_t>(delta);
}
// Runs this CPU's expired timers (from the tick, in interrupt context).
void hrtimer_run_queues();

// Sleeps in the state the caller set until the time given (relative or
// absolute) or a wake-up: 0 when the time passed, -EINTR when woken.
int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode);

// Host tests: forget every queued timer (between tests).
void hrtimer_standin_reset();

}  // namespace varnu
