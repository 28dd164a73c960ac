// Alarm timers on the real-time and boot-time clocks.  There is no
// real-time-clock device to wake the box, so an alarm is a high-resolution
// timer of its base's clock plus a place in the base's queue, and the POSIX
// alarm clocks refuse what would need the device.
#include <varnu/alarmtimer.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/math64.h>
#include <varnu/posix-timers.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>

namespace varnu {

// One base per alarm type, indexed by alarm::type; alarmtimer_init fills in its clock id, time
// source, queue and lock.
alarm_base alarm_bases[ALARM_NUMTYPE];

namespace {

// Re-queuing removes the node first, so an alarm that is already queued is re-sorted by its new
// expiry instead of being inserted twice. The caller holds base->lock.
void alarmtimer_enqueue(alarm_base *base, alarm *a) {
  if (a->state & ALARMTIMER_STATE_ENQUEUED) timerqueue_del(&base->queue, &a->node);
  timerqueue_add(&base->queue, &a->node);
  a->state |= ALARMTIMER_STATE_ENQUEUED;
}

// Does nothing for an alarm that is not queued, so it can be called twice.
void alarmtimer_dequeue(alarm_base *base, alarm *a) {
  if (!(a->state & ALARMTIMER_STATE_ENQUEUED)) return;
  timerqueue_del(&base->queue, &a->node);
  a->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// The lock is released around the callback so the callback can take it again itself, for example
// through alarm_forward and alarm_start. To re-arm, the hrtimer is restarted at node.expires,
// which the callback is expected to have moved forward.
hrtimer_restart alarmtimer_fired(hrtimer *timer) {
  alarm *a = container_of(timer, alarm, timer);
  alarm_base *base = &alarm_bases[a->type];
  unsigned long flags;
  spin_lock_irqsave(&base->lock, flags);
  alarmtimer_dequeue(base, a);
  spin_unlock_irqrestore(&base->lock, flags);

  alarmtimer_restart restart = ALARMTIMER_NORESTART;
  // An alarm without a function is never restarted.
  if (a->function) restart = a->function(a, base->gettime());

  hrtimer_restart ret = HRTIMER_NORESTART;
  spin_lock_irqsave(&base->lock, flags);
  if (restart != ALARMTIMER_NORESTART) {
    hrtimer_set_expires(&a->timer, a->node.expires);
    alarmtimer_enqueue(base, a);
    ret = HRTIMER_RESTART;
  }
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

}  // namespace

void alarm_init(alarm *a, alarmtimer_type type, alarmtimer_restart (*function)(alarm *, ktime)) {
  timerqueue_init(&a->node);
  // The hrtimer runs in absolute mode on the base's clock, so every expiry is an absolute time on
  // that clock.
  hrtimer_init(&a->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
  a->timer.function = alarmtimer_fired;
  a->function = function;
  a->type = type;
  a->state = 0;
}

// start is an absolute time on the base's clock; the queue entry and the hrtimer are set together
// under the lock.
void alarm_start(alarm *a, ktime start) {
  alarm_base *base = &alarm_bases[a->type];
  unsigned long flags;
  spin_lock_irqsave(&base->lock, flags);
  a->node.expires = start;
  alarmtimer_enqueue(base, a);
  hrtimer_start(&a->timer, a->node.expires, HRTIMER_MODE_ABS);
  spin_unlock_irqrestore(&base->lock, flags);
}

void alarm_start_relative(alarm *a, ktime start) {
  alarm_base *base = &alarm_bases[a->type];
  // ktime_add_safe saturates instead of wrapping, so a huge relative time does not become a past
  // one.
  alarm_start(a, ktime_add_safe(start, base->gettime()));
}

// Re-arms at the expiry already stored in node.expires.
void alarm_restart(alarm *a) {
  alarm_base *base = &alarm_bases[a->type];
  unsigned long flags;
  spin_lock_irqsave(&base->lock, flags);
  hrtimer_set_expires(&a->timer, a->node.expires);
  hrtimer_start_expires(&a->timer, HRTIMER_MODE_ABS);
  alarmtimer_enqueue(base, a);
  spin_unlock_irqrestore(&base->lock, flags);
}

// Returns hrtimer_try_to_cancel's result. A negative value means the callback is running, and the
// alarm then stays queued.
int alarm_try_to_cancel(alarm *a) {
  alarm_base *base = &alarm_bases[a->type];
  unsigned long flags;
  spin_lock_irqsave(&base->lock, flags);
  int ret = hrtimer_try_to_cancel(&a->timer);
  if (ret >= 0) alarmtimer_dequeue(base, a);
  spin_unlock_irqrestore(&base->lock, flags);
  return ret;
}

// Spins until no callback is running, so it must not be called from the alarm's own callback.
int alarm_cancel(alarm *a) {
  for (;;) {
    int ret = alarm_try_to_cancel(a);
    if (ret >= 0) return ret;
    cpu_relax();
  }
}

// Worked example: expires 100, now 350, interval 100. delta is 250 and overrun is 2, giving 300;
// that is not after 350, so overrun becomes 3 and expires becomes 400. With expires 100 and now
// 150, one interval is added and 1 is returned. A future expiry returns 0 and is left unchanged.
u64 alarm_forward(alarm *a, ktime now, ktime interval) {
  u64 overrun = 1;
  ktime delta = now - a->node.expires;
  if (delta < 0) return 0;
  if (unlikely(delta >= interval)) {
    s64 incr = interval;
    overrun = div64_u64(static_cast<u64>(delta), static_cast<u64>(incr));
    a->node.expires += incr * static_cast<s64>(overrun);
    if (a->node.expires > now) return overrun;
    // This (and the step below) can only be one interval short.
    overrun++;
  }
  a->node.expires += interval;
  return overrun;
}

u64 alarm_forward_now(alarm *a, ktime interval) {
  return alarm_forward(a, alarm_bases[a->type].gettime(), interval);
}

// Negative once the expiry has passed.
ktime alarm_expires_remaining(const alarm *a) {
  return a->node.expires - alarm_bases[a->type].gettime();
}

// There is no RTC device, so suspend and resume have nothing to do.
void *alarmtimer_get_rtcdev() { return nullptr; }
int alarmtimer_suspend() { return 0; }
int alarmtimer_resume() { return 0; }

// --- The POSIX alarm clocks (ids 8 and 9) ---------------------------------------------

namespace {

// Clock queries fail with -EINVAL and timer operations fail with -ENOTSUPP, so no timer can be
// created on these clocks.
int alarm_clock_getres(int, timespec *) { return -EINVAL; }
int alarm_clock_get(int, timespec *) { return -EINVAL; }
int alarm_timer_create(k_itimer *) { return -ENOTSUPP; }
int alarm_timer_nsleep(int, int, timespec *, timespec __user *) { return -ENOTSUPP; }
int alarm_timer_set(k_itimer *, int, itimerspec *, itimerspec *) { return -ENOTSUPP; }
int alarm_timer_del(k_itimer *) { return -ENOTSUPP; }

// An expiry that has passed is reported as a zero value.
void alarm_timer_get(k_itimer *timr, itimerspec *cur_setting) {
  alarm *a = &timr->it.alarm.alarmtimer;
  ktime relative = alarm_expires_remaining(a);
  cur_setting->it_value = relative > 0 ? ns_to_timespec(relative) : timespec{0, 0};
  cur_setting->it_interval = ns_to_timespec(timr->it.alarm.interval);
}

const clockid_ops alarm_clock = {
    .clock_getres = alarm_clock_getres,
    .clock_set = nullptr,
    .clock_get = alarm_clock_get,
    .clock_adj = nullptr,
    .timer_create = alarm_timer_create,
    .nsleep = alarm_timer_nsleep,
    .nsleep_restart = nullptr,
    .timer_set = alarm_timer_set,
    .timer_del = alarm_timer_del,
    .timer_get = alarm_timer_get,
};

}  // namespace

// Both alarm clock ids share one set of operations.
int alarmtimer_init() {
  posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
  posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);

  alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
  alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
  alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
  alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
  for (alarm_base &base : alarm_bases) {
    timerqueue_init_head(&base.queue);
    spin_lock_init(&base.lock);
  }
  // PLACEHOLDER for the platform driver and device "alarmtimer" with the
  // suspend/resume operations above (driver-model issue) and the wake-up
  // source "alarmtimer" (power-management issue): neither registry exists
  // yet, and both operations do nothing in this system.
  return 0;
}

}  // namespace varnu
