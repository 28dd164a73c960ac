// High-resolution timers: callbacks at a nanosecond expiry on one of four
// clocks (monotonic, real time, boot time, TAI), kept per CPU in one
// time-ordered queue per clock.  A timer has a soft expiry (it may run from
// then on) and a hard one (it must run by then), so that near timers share
// one interrupt.  Until a CPU switches to high-resolution mode its timers
// run once per tick; afterwards from the clock-event interrupt.
#pragma once

#include <varnu/cpumask.h>
#include <varnu/ktime.h>
#include <varnu/spinlock.h>
#include <varnu/timerqueue.h>
#include <varnu/types.h>

#define __user  // marks a user-space address

namespace varnu {

struct clock_event_device;
struct task_struct;
struct hrtimer_clock_base;
struct hrtimer_cpu_base;

enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

enum hrtimer_mode : int {
  HRTIMER_MODE_ABS = 0,
  HRTIMER_MODE_REL = 1,
  HRTIMER_MODE_PINNED = 2,
  HRTIMER_MODE_ABS_PINNED = 2,
  HRTIMER_MODE_REL_PINNED = 3,
};

// Clock ids.
constexpr int CLOCK_REALTIME = 0;
constexpr int CLOCK_MONOTONIC = 1;
constexpr int CLOCK_BOOTTIME = 7;
constexpr int CLOCK_TAI = 11;

// Timer states.
constexpr u8 HRTIMER_STATE_INACTIVE = 0;
constexpr u8 HRTIMER_STATE_ENQUEUED = 1;

struct hrtimer {
  timerqueue_entry node;  // node.expires is the hard expiry
  ktime _softexpires;
  hrtimer_restart (*function)(hrtimer *timer);
  hrtimer_clock_base *base;
  u8 state;
};

// A timer that wakes a task: a cleared task field tells the sleeper the
// timer fired.
struct hrtimer_sleeper {
  hrtimer timer;
  task_struct *task;
};

enum hrtimer_base_type : int {
  HRTIMER_BASE_MONOTONIC = 0,
  HRTIMER_BASE_REALTIME = 1,
  HRTIMER_BASE_BOOTTIME = 2,
  HRTIMER_BASE_TAI = 3,
  HRTIMER_MAX_CLOCK_BASES = 4,
};

struct hrtimer_clock_base {
  hrtimer_cpu_base *cpu_base;
  int index;
  int clockid;
  timerqueue active;
  ktime (*get_time)();
  ktime offset;  // of this clock from monotonic time
};

// Mode bits of a CPU base.
constexpr unsigned HRTIMER_CPU_IN_HRTIRQ = 1u << 0;
constexpr unsigned HRTIMER_CPU_HRES_ACTIVE = 1u << 1;
constexpr unsigned HRTIMER_CPU_HANG_DETECTED = 1u << 2;

struct alignas(64) hrtimer_cpu_base {
  spinlock lock;
  u32 seq;  // bumped twice around every change of running
  hrtimer *running;
  unsigned cpu;
  unsigned active_bases;
  u32 clock_was_set_seq;
  unsigned mode;
  ktime expires_next;
  hrtimer *next_timer;
  u32 nr_events;
  u32 nr_retries;
  u32 nr_hangs;
  u32 max_hang_time;
  hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

extern hrtimer_cpu_base hrtimer_bases[NR_CPUS];
extern unsigned hrtimer_resolution;
extern bool hrtimer_hres_enabled;

// --- Timers ---

void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode);
void hrtimer_start_range_ns(hrtimer *timer, ktime tim, u64 range_ns, hrtimer_mode mode);
inline void hrtimer_start(hrtimer *timer, ktime tim, hrtimer_mode mode) { hrtimer_start_range_ns(timer, tim, 0, mode); }
inline void hrtimer_start_expires(hrtimer *timer, hrtimer_mode mode) {
  hrtimer_start_range_ns(timer, timer->_softexpires, static_cast<u64>(timer->node.expires - timer->_softexpires), mode);
}
// 0 not active, 1 dequeued, -1 its callback runs.
int hrtimer_try_to_cancel(hrtimer *timer);
// Waits for a running callback; 0 or 1.  Never from the timer's callback.
int hrtimer_cancel(hrtimer *timer);
// Queued or its callback running.
bool hrtimer_active(const hrtimer *timer);
inline bool hrtimer_is_queued(const hrtimer *timer) { return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED; }
// Moves a timer that is not queued forward past now by whole intervals;
// returns the number of intervals (the overruns).
u64 hrtimer_forward(hrtimer *timer, ktime now, ktime interval);
ktime __hrtimer_get_remaining(const hrtimer *timer, bool adjust);
inline ktime hrtimer_get_remaining(const hrtimer *timer) { return __hrtimer_get_remaining(timer, false); }

inline ktime hrtimer_cb_get_time(const hrtimer *timer) { return timer->base->get_time(); }
inline ktime hrtimer_get_expires(const hrtimer *timer) { return timer->node.expires; }
inline ktime hrtimer_get_softexpires(const hrtimer *timer) { return timer->_softexpires; }
inline void hrtimer_set_expires(hrtimer *timer, ktime t) { timer->node.expires = timer->_softexpires = t; }

ktime ktime_add_safe(ktime lhs, ktime rhs);

inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime t, u64 delta) {
  timer->_softexpires = t;
  timer->node.expires = ktime_add_safe(t, static_cast<ktime>(delta));
}

// --- Sleeping ---

void hrtimer_init_sleeper(hrtimer_sleeper *sl, task_struct *task);
int do_nanosleep(hrtimer_sleeper *t, hrtimer_mode mode);
long hrtimer_nanosleep(const timespec64 *rqtp, timespec __user *rmtp, hrtimer_mode mode, int clockid);
// Sleeps in the state the caller set until the expiry (relative or
// absolute) or a wake-up: 0 when the time passed, -EINTR otherwise.  A
// null expiry sleeps until woken; an expiry of 0 returns at once.
int schedule_hrtimeout_range_clock(ktime *expires, u64 delta, hrtimer_mode mode, int clock);
int schedule_hrtimeout_range(ktime *expires, u64 delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime *expires, hrtimer_mode mode);
extern "C" long SyS_nanosleep(timespec __user *rqtp, timespec __user *rmtp);

// --- Expiry and modes ---

void hrtimer_interrupt(clock_event_device *dev);
// From the tick, in low-resolution mode; also switches to high resolution.
void hrtimer_run_queues();
// High-resolution mode is active on this CPU.
bool hrtimer_hres_active();
void clock_was_set();
void clock_was_set_delayed();
void hrtimers_resume();

int hrtimers_prepare_cpu(unsigned cpu);
int hrtimers_dead_cpu(unsigned cpu);
void hrtimers_init();
int setup_hrtimer_hres(char *str);

// Host tests: forget every queued timer and every CPU's mode.
void hrtimers_reset_for_test();

}  // namespace varnu
