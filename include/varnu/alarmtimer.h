// Alarm timers: absolute timers on the real-time or boot-time clock.
// Without a real-time-clock device behind them they run on high-resolution
// timers of the matching clock, and suspend and resume leave them alone.
#pragma once

#include <varnu/hrtimer.h>
#include <varnu/ktime.h>
#include <varnu/spinlock.h>
#include <varnu/timerqueue.h>
#include <varnu/types.h>

namespace varnu {

enum alarmtimer_type : int {
  ALARM_REALTIME = 0,
  ALARM_BOOTTIME = 1,
  ALARM_NUMTYPE = 2,
};

enum alarmtimer_restart : int {
  ALARMTIMER_NORESTART = 0,
  ALARMTIMER_RESTART = 1,
};

// State bit: queued on its base.
constexpr unsigned ALARMTIMER_STATE_ENQUEUED = 0x01;

struct alarm {
  timerqueue_entry node;  // node.expires: absolute, on the base's clock
  hrtimer timer;
  alarmtimer_restart (*function)(alarm *a, ktime now);
  alarmtimer_type type;
  unsigned state;
  void *data;
};

struct alarm_base {
  spinlock lock;
  timerqueue queue;  // the enqueued alarms by expiry
  ktime (*gettime)();
  int base_clockid;
};

extern alarm_base alarm_bases[ALARM_NUMTYPE];

void alarm_init(alarm *a, alarmtimer_type type, alarmtimer_restart (*function)(alarm *, ktime));
void alarm_start(alarm *a, ktime start);
void alarm_start_relative(alarm *a, ktime start);
void alarm_restart(alarm *a);
// 0 not active, 1 cancelled, -1 its callback runs.
int alarm_try_to_cancel(alarm *a);
int alarm_cancel(alarm *a);
u64 alarm_forward(alarm *a, ktime now, ktime interval);
u64 alarm_forward_now(alarm *a, ktime interval);
ktime alarm_expires_remaining(const alarm *a);

// No real-time-clock device in this system: always none.
void *alarmtimer_get_rtcdev();
int alarmtimer_suspend();
int alarmtimer_resume();

}  // namespace varnu
