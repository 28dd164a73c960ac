// Clock-event devices: programmable timers that raise an interrupt once
// after a delay (one-shot) or at a fixed rate (periodic).  Drivers register
// them (on this system the processor's per-CPU count/compare timer "MIPS",
// one-shot only); the tick layer picks one per CPU and installs its own
// handler; events are programmed in nanoseconds.
#pragma once

#include <varnu/cpumask.h>
#include <varnu/ktime.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct module;

enum clock_event_state : int {
  CLOCK_EVT_STATE_DETACHED = 0,
  CLOCK_EVT_STATE_SHUTDOWN = 1,
  CLOCK_EVT_STATE_PERIODIC = 2,
  CLOCK_EVT_STATE_ONESHOT = 3,
  CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

constexpr unsigned CLOCK_EVT_FEAT_PERIODIC = 0x1;
constexpr unsigned CLOCK_EVT_FEAT_ONESHOT = 0x2;
constexpr unsigned CLOCK_EVT_FEAT_KTIME = 0x4;
constexpr unsigned CLOCK_EVT_FEAT_C3STOP = 0x8;
constexpr unsigned CLOCK_EVT_FEAT_DUMMY = 0x10;
constexpr unsigned CLOCK_EVT_FEAT_PERCPU = 0x40;

struct clock_event_device {
  void (*event_handler)(clock_event_device *dev);
  // 0, or an error when the event could not be armed (-ETIME: the counter
  // already passed the point).
  int (*set_next_event)(unsigned long evt, clock_event_device *dev);
  int (*set_next_ktime)(ktime expires, clock_event_device *dev);
  ktime next_event;
  u64 max_delta_ns;
  u64 min_delta_ns;
  u32 mult;
  u32 shift;
  clock_event_state state_use_accessors;
  unsigned int features;
  unsigned long retries;
  int (*set_state_periodic)(clock_event_device *dev);
  int (*set_state_oneshot)(clock_event_device *dev);
  int (*set_state_oneshot_stopped)(clock_event_device *dev);
  int (*set_state_shutdown)(clock_event_device *dev);
  int (*tick_resume)(clock_event_device *dev);
  void (*broadcast)(const cpumask *mask);
  void (*suspend)(clock_event_device *dev);
  void (*resume)(clock_event_device *dev);
  unsigned long min_delta_ticks;
  unsigned long max_delta_ticks;
  const char *name;
  int rating;
  int irq;
  int bound_on;
  const ::varnu::cpumask *cpumask;
  list_link list;
  module *owner;
};

__always_inline clock_event_state clockevent_get_state(const clock_event_device *dev) {
  return dev->state_use_accessors;
}
__always_inline void clockevent_set_state(clock_event_device *dev, clock_event_state s) {
  dev->state_use_accessors = s;
}
__always_inline bool clockevent_state_detached(const clock_event_device *d) {
  return d->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}
__always_inline bool clockevent_state_shutdown(const clock_event_device *d) {
  return d->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}
__always_inline bool clockevent_state_periodic(const clock_event_device *d) {
  return d->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}
__always_inline bool clockevent_state_oneshot(const clock_event_device *d) {
  return d->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}
__always_inline bool clockevent_state_oneshot_stopped(const clock_event_device *d) {
  return d->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
void clockevents_register_device(clock_event_device *dev);
void clockevents_config(clock_event_device *dev, u32 freq);
int clockevents_update_freq(clock_event_device *dev, u32 freq);
u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt);
void clockevents_switch_state(clock_event_device *dev, clock_event_state state);
void clockevents_shutdown(clock_event_device *dev);
int clockevents_tick_resume(clock_event_device *dev);
int clockevents_program_event(clock_event_device *dev, ktime expires, bool force);
void clockevents_exchange_device(clock_event_device *old, clock_event_device *newdev);
void clockevents_handle_noop(clock_event_device *dev);
void clockevents_suspend();
void clockevents_resume();
int clockevents_unbind_device(clock_event_device *ced, int cpu);
void tick_cleanup_dead_cpu(int cpu);
int clockevents_init_sysfs();
// Tests: takes the subsystem and its devices out of sysfs again.
void clockevents_sysfs_reset_for_test();

// The per-CPU sysfs files clockevent<N>: bodies of their operations.
ssize_t current_device_show(unsigned cpu, char *buf);
ssize_t unbind_device_store(unsigned cpu, const char *buf, size_t count);

// Host tests: forget every registered device.
void clockevents_reset_for_test();

}  // namespace varnu
