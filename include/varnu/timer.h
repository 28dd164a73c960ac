// The timer wheel: callbacks at a given `jiffies` value with tick
// resolution.  Each CPU owns one wheel of 9 levels of 64 buckets; level n
// has a granularity of 8^n jiffies, so a far time-out lands in a coarse
// bucket and fires somewhat after its expiry, never before.  Arming and
// disarming are constant-time; the TIMER softirq advances the wheel.
#pragma once

#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct timer_list {
  hlist_link entry;  // back non-null: pending
  unsigned long expires;
  void (*function)(unsigned long data);
  unsigned long data;
  u32 flags;
};

// timer_list flags.
enum : u32 {
  TIMER_CPUMASK = 0x0003ffff,    // the CPU whose wheel owns the timer
  TIMER_MIGRATING = 0x00040000,  // moving between wheels
  TIMER_BASEMASK = TIMER_CPUMASK | TIMER_MIGRATING,
  TIMER_DEFERRABLE = 0x00080000,
  TIMER_PINNED = 0x00100000,
  TIMER_IRQSAFE = 0x00200000,    // the callback runs with interrupts disabled
  TIMER_ARRAYSHIFT = 22,         // the bucket index it was last put in
  TIMER_ARRAYMASK = 0xffc00000,
};

// Wheel geometry.
constexpr unsigned int LVL_CLK_SHIFT = 3;
constexpr unsigned int LVL_BITS = 6;
constexpr unsigned int LVL_SIZE = 1u << LVL_BITS;
constexpr unsigned int LVL_DEPTH = 9;
constexpr unsigned int WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;  // 576 buckets
// Deltas from here on are beyond the wheel's capacity and are reduced to
// WHEEL_TIMEOUT_MAX.
constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = 0x3f000000;
constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - (1ul << 24);

// Clears the pending state and sets the flags, with the current CPU.
void init_timer_key(timer_list *timer, unsigned int flags);
inline void init_timer(timer_list *timer) { init_timer_key(timer, 0); }
inline void setup_timer(timer_list *timer, void (*function)(unsigned long), unsigned long data,
                        unsigned int flags = 0) {
  init_timer_key(timer, flags);
  timer->function = function;
  timer->data = data;
}
inline bool timer_pending(const timer_list *timer) { return timer->entry.back != nullptr; }

// Arms at timer->expires; the timer must not be pending.
void add_timer(timer_list *timer);
// (Re)arms on the current CPU's wheel: 1 if it was pending, else 0.
int mod_timer(timer_list *timer, unsigned long expires);
// As mod_timer, only for a pending timer (0 and nothing otherwise).
int mod_timer_pending(timer_list *timer, unsigned long expires);
void add_timer_on(timer_list *timer, int cpu);
// 1 if it was pending; does not wait for a running callback.
int del_timer(timer_list *timer);
// -1 while the callback runs, else as del_timer.
int try_to_del_timer_sync(timer_list *timer);
// Disarms and waits until the callback runs on no CPU.
int del_timer_sync(timer_list *timer);

// The bucket (0-575) of an expiry against a wheel clock.
unsigned int calc_wheel_index(unsigned long expires, unsigned long clk);

// Rounding to whole seconds, with a per-CPU skew.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// Sleeping (schedule_timeout itself is in sched.h).
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);

// Per-tick work of the current CPU (from the tick, in hard interrupt).
void update_process_times(int user_tick);
// Raises the TIMER softirq when the wheel is due.
void run_local_timers();
void init_timers();
// Teardown of the "timers:dead" hotplug state: moves the dead CPU's timers
// to this CPU's wheel.
int timers_dead_cpu(unsigned int cpu);

}  // namespace varnu
