// The three interval timers of a process: ITIMER_REAL on a high-resolution
// timer of the monotonic clock (SIGALRM), ITIMER_VIRTUAL and ITIMER_PROF on
// the process's CPU time, checked by the tick (SIGVTALRM, SIGPROF).
#include <varnu/errno.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/signal.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// What is left on the real timer: 0 when it is not active, 1 µs when it is
// due but has not run yet.
timeval itimer_get_remtime(hrtimer *timer) {
  // The real timer is running but its expiry has passed: 0 must be kept for a stopped timer, so
  // this case is reported as 1000 ns, which is 1 µs.
  ktime rem = __hrtimer_get_remaining(timer, true);
  if (hrtimer_active(timer)) {
    if (rem <= 0) rem = NSEC_PER_USEC;
  } else {
    rem = 0;
  }
  return ns_to_timeval(rem);
}

void get_cpu_itimer(task_struct *tsk, unsigned int clock_id, itimerval *const value) {
  signal_state::cpu_itimer *it = &tsk->signal->it[clock_id];
  spin_lock_irq(&tsk->sighand->siglock);
  u32 cval = it->expires;
  u32 cinterval = it->incr;
  if (cval) {
    u64 times[3];
    thread_group_cputimer(tsk, times);
    // Profiling: user + system ticks; virtual: user ticks.
    u32 t = clock_id == CPUCLOCK_PROF ? static_cast<u32>(times[0] + times[1]) : static_cast<u32>(times[0]);
    // expires holds a tick count on the process's CPU-time clock, and t is the current count. With
    // expires 500, t 300 leaves 200 ticks. With t 520 the timer is already due, and it is reported
    // as 1 tick rather than 0, which would mean disarmed.
    if (cval < t)
      cval = 1;  // due: about to fire
    else
      cval -= t;
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  jiffies_to_timeval(cval, &value->it_value);
  jiffies_to_timeval(cinterval, &value->it_interval);
}

// Ticks of a timeval, rounded up, and the rounding error in ns.
u32 timeval_to_ticks(const timeval *tv, u32 *error) {
  // Subtracting the exact length from the rounded-up ticks gives the overshoot. With a 1 ms tick,
  // 1.5 ms becomes 2 ticks and error 500000 ns. A negative difference is stored as 0.
  unsigned long ticks = timeval_to_jiffies(tv);
  s64 exact = static_cast<s64>(tv->tv_sec) * NSEC_PER_SEC + static_cast<s64>(tv->tv_usec) * NSEC_PER_USEC;
  s64 err = static_cast<s64>(ticks) * static_cast<s64>(TICK_NSEC) - exact;
  *error = err > 0 ? static_cast<u32>(err) : 0;
  return static_cast<u32>(ticks);
}

void set_cpu_itimer(task_struct *tsk, unsigned int clock_id, const itimerval *value, itimerval *ovalue) {
  signal_state::cpu_itimer *it = &tsk->signal->it[clock_id];
  u32 error, incr_error;
  // Both timevals are converted before the siglock is taken, so the conversions run outside the
  // locked section.
  u64 nval = timeval_to_ticks(&value->it_value, &error);
  u32 ninterval = timeval_to_ticks(&value->it_interval, &incr_error);

  spin_lock_irq(&tsk->sighand->siglock);
  u64 oval = it->expires;
  u32 ointerval = it->incr;
  // When the timer is disarmed and stays disarmed, there is nothing to pass on. A nonzero request
  // gets one extra tick, so 3 ticks become 4. set_process_cpu_timer gets nval and oval by address,
  // and whatever it leaves in them is what gets stored and reported.
  if (oval || nval) {
    // The tick in progress does not count.
    if (nval > 0) nval += 1;
    set_process_cpu_timer(tsk, clock_id, &nval, &oval);
  }
  it->expires = static_cast<u32>(nval);
  it->incr = ninterval;
  it->error = error;
  it->incr_error = incr_error;
  spin_unlock_irq(&tsk->sighand->siglock);

  if (ovalue) {
    jiffies_to_timeval(static_cast<unsigned long>(oval), &ovalue->it_value);
    jiffies_to_timeval(ointerval, &ovalue->it_interval);
  }
}

}  // namespace

int do_getitimer(int which, itimerval *value) {
  task_struct *tsk = current;
  switch (which) {
    case ITIMER_REAL:
      // The siglock is held so that the remaining time and the interval are read as one pair.
      spin_lock_irq(&tsk->sighand->siglock);
      value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
      value->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
      spin_unlock_irq(&tsk->sighand->siglock);
      break;
    case ITIMER_VIRTUAL:
      get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
      break;
    case ITIMER_PROF:
      get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
      break;
    default:
      return -EINVAL;
  }
  return 0;
}

int do_setitimer(int which, itimerval *value, itimerval *ovalue) {
  task_struct *tsk = current;
  // Both timevals are checked before anything changes, so an invalid request leaves the timer and
  // the old value untouched.
  if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval)) return -EINVAL;
  switch (which) {
    case ITIMER_REAL: {
      hrtimer *timer;
      // A negative result from hrtimer_try_to_cancel means the callback is running. The lock is
      // dropped and the loop retries, and ovalue is read again on each pass so that it reflects
      // whatever the callback did.
      for (;;) {
        spin_lock_irq(&tsk->sighand->siglock);
        timer = &tsk->signal->real_timer;
        if (ovalue) {
          ovalue->it_value = itimer_get_remtime(timer);
          ovalue->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
        }
        if (hrtimer_try_to_cancel(timer) >= 0) break;
        // The callback runs: let it finish.
        spin_unlock_irq(&tsk->sighand->siglock);
        cpu_relax();
      }
      // The relative expiry is in ns: {2 s, 500000 µs} becomes 2500000000. A zero value disarms
      // the timer and clears the interval, even when the interval given is nonzero.
      ktime expires = static_cast<s64>(value->it_value.tv_sec) * NSEC_PER_SEC +
                      static_cast<s64>(value->it_value.tv_usec) * NSEC_PER_USEC;
      if (expires != 0) {
        tsk->signal->it_real_incr = static_cast<s64>(value->it_interval.tv_sec) * NSEC_PER_SEC +
                                    static_cast<s64>(value->it_interval.tv_usec) * NSEC_PER_USEC;
        hrtimer_start(timer, expires, HRTIMER_MODE_REL);
      } else {
        tsk->signal->it_real_incr = 0;
      }
      spin_unlock_irq(&tsk->sighand->siglock);
      break;
    }
    case ITIMER_VIRTUAL:
      set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
      break;
    case ITIMER_PROF:
      set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
      break;
    default:
      return -EINVAL;
  }
  return 0;
}

// The callback never rearms the timer. itimer_real_forward restarts it when an interval is set.
hrtimer_restart it_real_fn(hrtimer *timer) {
  signal_state *sig = container_of(timer, signal_state, real_timer);
  kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
  return HRTIMER_NORESTART;
}

void itimer_real_forward(signal_state *sig) {
  hrtimer *tmr = &sig->real_timer;
  // The timer is only forwarded when it is not already queued and the interval is nonzero. The
  // advanced expiry is restarted as an absolute time.
  if (!hrtimer_is_queued(tmr) && sig->it_real_incr != 0) {
    hrtimer_forward(tmr, tmr->base->get_time(), sig->it_real_incr);
    hrtimer_start_expires(tmr, HRTIMER_MODE_ABS);
  }
}

long SyS_getitimer(int which, itimerval __user *value) {
  // A null destination fails before the timer is read. The copy only happens after a successful
  // read.
  if (!value) return -EFAULT;
  itimerval get_buffer;
  int error = do_getitimer(which, &get_buffer);
  if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer))) error = -EFAULT;
  return error;
}

long SyS_setitimer(int which, itimerval __user *value, itimerval __user *ovalue) {
  itimerval set_buffer, get_buffer;
  if (value) {
    if (copy_from_user(&set_buffer, value, sizeof(set_buffer))) return -EFAULT;
  } else {
    // A null new value is treated as all zeros, which disarms the timer. The static flag limits
    // the warning to its first occurrence.
    set_buffer = itimerval{};
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer. Misfeature support will be removed\n",
             current->comm);
    }
  }
  // The kernel-side buffer for the old value is only supplied when the caller asked for it, and it
  // is only copied back when do_setitimer succeeded.
  int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
  if (error || !ovalue) return error;
  if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer))) return -EFAULT;
  return 0;
}

long SyS_alarm(unsigned int seconds) {
  itimerval it_new{}, it_old;
  // Counts above the largest int look negative as int, so they are clamped to 0x7fffffff seconds.
  if (static_cast<int>(seconds) < 0) seconds = 0x7fffffffu;
  it_new.it_value.tv_sec = static_cast<long>(seconds);
  do_setitimer(ITIMER_REAL, &it_new, &it_old);
  // A pending alarm never reads as 0; half a second or more rounds up.
  long secs = it_old.it_value.tv_sec;
  // 0.3 s left becomes 1, 2.6 s becomes 3 and 2.4 s stays 2.
  if ((!secs && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000) secs++;
  return secs;
}

// The system-call table's names.
long sys_getitimer(int, itimerval __user *) __attribute__((alias("SyS_getitimer")));
long sys_setitimer(int, itimerval __user *, itimerval __user *) __attribute__((alias("SyS_setitimer")));
long sys_alarm(unsigned int) __attribute__((alias("SyS_alarm")));

}  // namespace varnu
