// CPU-time clocks of a thread or a whole process, timers and sleeps on
// them, and the CPU-time resource limits.  Nothing here runs on a hardware
// timer: every tick compares the running task's (and its process's) CPU
// time with the earliest armed expiry, kept in an expiry cache so that the
// usual tick costs a few comparisons.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer_placeholders.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/signal.h>
#include <varnu/time.h>
#include <varnu/uaccess.h>

#include "../sched/sched.h"

namespace varnu {

// The number of nanoseconds in one jiffy, set by init_posix_cpu_timers. check_cpu_itimer uses it
// as the point at which accumulated rounding error takes one off an expiry.
u64 onecputick;

namespace {

// Returned by delete and set while the tick owns the timer on its firing list. Callers drop
// it_lock and try again.
constexpr int TIMER_RETRY = 1;
constexpr int RLIMIT_RTTIME = 15;
// Bit 0 of it_requeue_pending. cpu_timer_fire makes the counter odd before it queues a periodic
// signal, and posix_cpu_timer_schedule makes it even again. posix_cpu_timer_set jumps to the next
// even value, which is how a signal from an older setting can be told apart.
constexpr u32 REQUEUE_PENDING = 1;

// Ticks or nanoseconds of a record, by the clock's kind.
u64 timespec_to_sample(int which_clock, const timespec *tp) {
  // Scheduler clocks keep nanoseconds, while the profiling and virtual clocks keep jiffies, so the
  // record's unit follows the clock kind.
  if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED) return static_cast<u64>(timespec_to_ns(tp));
  timespec64 ts = timespec_to_timespec64(*tp);
  return timespec64_to_jiffies(&ts);
}

void sample_to_timespec(int which_clock, u64 expires, timespec *tp) {
  if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED) {
    *tp = ns_to_timespec(static_cast<s64>(expires));
  } else {
    timespec64 ts;
    jiffies_to_timespec64(static_cast<unsigned long>(expires), &ts);
    *tp = timespec64_to_timespec(ts);
  }
}

// The profiling clock is user plus system time; the virtual clock is user time alone.
u64 prof_ticks(const task_struct *p) { return static_cast<u32>(p->utime + p->stime); }
u64 virt_ticks(const task_struct *p) { return p->utime; }

int check_clock(int which_clock) {
  int pid = CPUCLOCK_PID(which_clock);
  if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX) return -EINVAL;
  // A pid of 0 names the caller itself and is always accepted.
  if (pid == 0) return 0;
  int error = 0;
  rcu_read_lock();
  task_struct *p = find_task_by_vpid(pid);
  // A thread clock must belong to the caller's own process, and a process clock must name a group
  // leader. A failed lookup is also -EINVAL.
  if (!p || !(CPUCLOCK_PERTHREAD(which_clock) ? same_thread_group(p, current) : has_group_leader_pid(p)))
    error = -EINVAL;
  rcu_read_unlock();
  return error;
}

int cpu_clock_sample(int which_clock, task_struct *p, u64 *sample) {
  switch (CPUCLOCK_WHICH(which_clock)) {
    case CPUCLOCK_PROF:
      *sample = prof_ticks(p);
      return 0;
    case CPUCLOCK_VIRT:
      *sample = virt_ticks(p);
      return 0;
    case CPUCLOCK_SCHED:
      *sample = task_sched_runtime(p);
      return 0;
    default:
      return -EINVAL;
  }
}

// times holds user time, system time and scheduler runtime, in that order, as the group samplers
// fill it.
int sample_of(int which_clock, const u64 times[3], u64 *sample) {
  switch (CPUCLOCK_WHICH(which_clock)) {
    case CPUCLOCK_PROF:
      *sample = static_cast<u32>(times[0] + times[1]);
      return 0;
    case CPUCLOCK_VIRT:
      *sample = times[0];
      return 0;
    case CPUCLOCK_SCHED:
      *sample = times[2];
      return 0;
    default:
      return -EINVAL;
  }
}

// The full sum over the process's threads.
int cpu_clock_sample_group(int which_clock, task_struct *p, u64 *sample) {
  task_cputime cputime;
  thread_group_cputime(p, &cputime);
  u64 times[3] = {cputime.utime, cputime.stime, cputime.sum_exec_runtime};
  return sample_of(which_clock, times, sample);
}

// From the group CPU timer (started by the first sample).
int cpu_timer_sample_group(int which_clock, task_struct *p, u64 *sample) {
  u64 times[3];
  thread_group_cputimer(p, times);
  return sample_of(which_clock, times, sample);
}

// A cached expiry of 0 means nothing is armed, so any new expiry replaces it. Otherwise only an
// earlier one does.
bool expires_gt(u64 expires, u64 new_exp) { return expires == 0 || new_exp < expires; }

// Moves a periodic timer's expiry to the first point of its grid after
// now, counting the intervals in the overrun, by doubling and halving.
void bump_cpu_timer(k_itimer *timer, u64 now) {
  if (timer->it.cpu.incr == 0) return;
  if (now < timer->it.cpu.expires) return;
  u64 incr = timer->it.cpu.incr;
  // delta is the distance past the expiry plus one interval, so the intervals added below carry
  // the expiry strictly beyond now. For example, expires 100, incr 10 and now 135 give delta 45.
  // The doubling reaches 40 with i = 2, and the halving adds 40, giving expires 140 and an overrun
  // of 4.
  u64 delta = now + incr - timer->it.cpu.expires;
  int i;
  // Don't use (incr*2 < delta), incr*2 might overflow.
  for (i = 0; incr < delta - incr; i++) incr = incr << 1;
  for (; i >= 0; incr >>= 1, i--) {
    if (delta < incr) continue;
    timer->it.cpu.expires += incr;
    timer->it_overrun += 1 << i;
    delta -= incr;
  }
}

// Inserts the timer in its sorted list (signal-handler table lock held).
void arm_timer(k_itimer *timer) {
  task_struct *p = timer->it.cpu.task;
  cpu_timer_list *nt = &timer->it.cpu;
  list_link *head;
  cputime_expiry *cputime_expires;
  // Thread timers go on the task's lists and cache, and process timers go on the shared signal
  // records.
  if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
    head = p->cpu_timers;
    cputime_expires = &p->cputime_expires;
  } else {
    head = p->signal->cpu_timers;
    cputime_expires = &p->signal->cputime_expires;
  }
  // Each owner keeps one list per clock kind, indexed by CPUCLOCK_WHICH.
  head += CPUCLOCK_WHICH(timer->it_clock);
  list_link *listpos = head;
  // Keeps the list in ascending expiry order. A timer equal to existing entries goes after them,
  // because the loop breaks only on a strictly earlier expiry.
  for (list_link *l = head->next; l != head; l = l->next) {
    cpu_timer_list *next = container_of(l, cpu_timer_list, entry);
    if (nt->expires < next->expires) break;
    listpos = l;
  }
  list_add(&nt->entry, listpos);
  // Only a new first entry can lower the cache, since an earlier entry already bounds it
  // otherwise.
  if (listpos == head) {
    u64 exp = nt->expires;
    // The first entry: lower the cache.
    switch (CPUCLOCK_WHICH(timer->it_clock)) {
      case CPUCLOCK_PROF:
        if (expires_gt(cputime_expires->prof_exp, exp)) cputime_expires->prof_exp = exp;
        break;
      case CPUCLOCK_VIRT:
        if (expires_gt(cputime_expires->virt_exp, exp)) cputime_expires->virt_exp = exp;
        break;
      case CPUCLOCK_SCHED:
        if (expires_gt(cputime_expires->sched_exp, exp)) cputime_expires->sched_exp = exp;
        break;
    }
  }
}

void cpu_timer_fire(k_itimer *timer) {
  // With no notification requested, firing only disarms the timer.
  if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
    timer->it.cpu.expires = 0;
  } else if (unlikely(timer->sigq == nullptr)) {
    // A sleeper's temporary timer.
    wake_up_process(timer->it_process);
    timer->it.cpu.expires = 0;
  } else if (timer->it.cpu.incr == 0) {
    posix_timer_event(timer, 0);
    timer->it.cpu.expires = 0;
  } else if (posix_timer_event(timer, static_cast<int>(++timer->it_requeue_pending))) {
    // Ignored: re-arm now instead of when the signal is taken.
    posix_cpu_timer_schedule(timer);
  }
}

int posix_cpu_clock_getres(int which_clock, timespec *tp) {
  int error = check_clock(which_clock);
  if (!error) {
    tp->tv_sec = 0;
    // The resolution is one jiffy, rounded up; with HZ 100 that is 10000000 ns.
    tp->tv_nsec = (NSEC_PER_SEC + HZ - 1) / HZ;
    // The scheduler clock counts nanoseconds.
    if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED) tp->tv_nsec = 1;
  }
  return error;
}

int posix_cpu_clock_set(int which_clock, const timespec *) {
  int error = check_clock(which_clock);
  // A valid CPU clock still cannot be set.
  return error ? error : -EPERM;
}

int posix_cpu_clock_get(int which_clock, timespec *tp) {
  int pid = CPUCLOCK_PID(which_clock);
  // Stays -EINVAL when the named task is missing or not allowed for this clock.
  int err = -EINVAL;
  u64 rtn;
  if (pid == 0) {
    err = CPUCLOCK_PERTHREAD(which_clock) ? cpu_clock_sample(which_clock, current, &rtn)
                                          : cpu_clock_sample_group(which_clock, current, &rtn);
  } else {
    rcu_read_lock();
    task_struct *p = find_task_by_vpid(pid);
    if (p) {
      if (CPUCLOCK_PERTHREAD(which_clock)) {
        if (same_thread_group(p, current)) err = cpu_clock_sample(which_clock, p, &rtn);
      } else if (p == current || thread_group_leader(p)) {
        err = cpu_clock_sample_group(which_clock, p, &rtn);
      }
    }
    rcu_read_unlock();
  }
  if (!err) sample_to_timespec(which_clock, rtn, tp);
  return err;
}

int posix_cpu_timer_create(k_itimer *new_timer) {
  if (CPUCLOCK_WHICH(new_timer->it_clock) >= CPUCLOCK_MAX) return -EINVAL;
  list_init(&new_timer->it.cpu.entry);
  int ret = 0;
  int pid = CPUCLOCK_PID(new_timer->it_clock);
  rcu_read_lock();
  task_struct *p;
  // With pid 0, a thread timer binds to the caller and a process timer to the caller's group
  // leader.
  if (CPUCLOCK_PERTHREAD(new_timer->it_clock)) {
    if (pid == 0) {
      p = current;
    } else {
      p = find_task_by_vpid(pid);
      if (p && !same_thread_group(p, current)) p = nullptr;
    }
  } else {
    if (pid == 0) {
      p = current->group_leader;
    } else {
      p = find_task_by_vpid(pid);
      if (p && !has_group_leader_pid(p)) p = nullptr;
    }
  }
  new_timer->it.cpu.task = p;
  // The reference taken here is held until posix_cpu_timer_del succeeds.
  if (p)
    get_task_struct(p);
  else
    ret = -EINVAL;
  rcu_read_unlock();
  return ret;
}

int posix_cpu_timer_del(k_itimer *timer) {
  task_struct *p = timer->it.cpu.task;
  if (WARN_ON_ONCE(!p)) return -EINVAL;
  int ret = 0;
  unsigned long flags;
  sighand_table *sighand = lock_task_sighand(p, &flags);
  if (unlikely(sighand == nullptr)) {
    // Reaped: the exit code unlinked every entry already.
    WARN_ON_ONCE(!list_empty(&timer->it.cpu.entry));
  } else {
    // A set firing flag means the tick has the entry on its local firing list. The timer is left
    // alone and the reference kept until a retry succeeds.
    if (timer->it.cpu.firing)
      ret = TIMER_RETRY;
    else
      list_del_init(&timer->it.cpu.entry);
    unlock_task_sighand(p, &flags);
  }
  if (!ret) put_task_struct(p);
  return ret;
}

int posix_cpu_timer_set(k_itimer *timer, int timer_flags, itimerspec *new_setting, itimerspec *old) {
  task_struct *p = timer->it.cpu.task;
  if (WARN_ON_ONCE(!p)) return -EINVAL;
  // The new value is converted to clock units before the lock is taken.
  u64 new_expires = timespec_to_sample(timer->it_clock, &new_setting->it_value);
  unsigned long flags;
  sighand_table *sighand = lock_task_sighand(p, &flags);
  // Reaped: the timer cannot be armed any more.
  if (unlikely(sighand == nullptr)) return -ESRCH;

  u64 old_expires = timer->it.cpu.expires;
  u64 old_incr = timer->it.cpu.incr;
  int ret = 0;
  if (unlikely(timer->it.cpu.firing)) {
    // The tick took it already: its firing is dropped, the caller retries.
    timer->it.cpu.firing = -1;
    ret = TIMER_RETRY;
  } else {
    // Unlinked so that arm_timer can reinsert it at its new sorted place.
    list_del_init(&timer->it.cpu.entry);
  }

  // Thread clocks are sampled directly. Process clocks read the group timer, which starts it if it
  // is off.
  u64 val;
  if (CPUCLOCK_PERTHREAD(timer->it_clock))
    cpu_clock_sample(timer->it_clock, p, &val);
  else
    cpu_timer_sample_group(timer->it_clock, p, &val);

  if (old) {
    if (old_expires == 0) {
      old->it_value = timespec{0, 0};
    } else {
      // Advances a periodic timer first, so the old value reports the time to its next grid point
      // rather than an overdue amount.
      bump_cpu_timer(timer, val);
      if (val < timer->it.cpu.expires)
        sample_to_timespec(timer->it_clock, timer->it.cpu.expires - val, &old->it_value);
      else
        old->it_value = timespec{0, 1};  // due, not fired yet
    }
  }

  // On a retry the new setting is not applied at all; the caller calls again.
  if (unlikely(ret)) {
    unlock_task_sighand(p, &flags);
  } else {
    // A relative value becomes absolute by adding the current sample.
    if (new_expires != 0 && !(timer_flags & TIMER_ABSTIME)) new_expires += val;
    timer->it.cpu.expires = new_expires;
    // Only a future expiry is queued. One already reached is fired directly below.
    if (new_expires != 0 && val < new_expires) arm_timer(timer);
    unlock_task_sighand(p, &flags);

    timer->it.cpu.incr = timespec_to_sample(timer->it_clock, &new_setting->it_interval);
    // Advances the counter by 2 and clears bit 0.
    timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
    timer->it_overrun_last = 0;
    timer->it_overrun = -1;
    // Already passed: fire now, even if the thread never runs again.
    if (new_expires != 0 && !(val < new_expires)) cpu_timer_fire(timer);
  }
  // The old interval is reported from the value read before this call changed it.
  if (old) sample_to_timespec(timer->it_clock, old_incr, &old->it_interval);
  return ret;
}

void posix_cpu_timer_get(k_itimer *timer, itimerspec *itp) {
  task_struct *p = timer->it.cpu.task;
  if (WARN_ON_ONCE(!p)) return;
  sample_to_timespec(timer->it_clock, timer->it.cpu.incr, &itp->it_interval);
  if (timer->it.cpu.expires == 0) {
    itp->it_value = timespec{0, 0};
    return;
  }
  u64 now;
  if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
    cpu_clock_sample(timer->it_clock, p, &now);
  } else {
    unsigned long flags;
    sighand_table *sighand = lock_task_sighand(p, &flags);
    if (unlikely(sighand == nullptr)) {
      // Reaped: disarmed.
      timer->it.cpu.expires = 0;
      itp->it_value = timespec{0, 0};
      return;
    }
    cpu_timer_sample_group(timer->it_clock, p, &now);
    unlock_task_sighand(p, &flags);
  }
  // An expiry at or before now is reported as 1 ns left rather than 0, since 0 would read as
  // disarmed.
  if (now < timer->it.cpu.expires)
    sample_to_timespec(timer->it_clock, timer->it.cpu.expires - now, &itp->it_value);
  else
    itp->it_value = timespec{0, 1};  // expired, firing not yet done
}

// Moves expired entries (at most 19) to the firing list; the new first
// expiry, or 0.
u64 check_timers_list(list_link *timers, list_link *firing, u64 curr) {
  // maxfire is decremented before the test, so at most 19 entries move per call. The rest stay
  // listed, and the returned expiry makes the next tick find them.
  int maxfire = 20;
  while (!list_empty(timers)) {
    cpu_timer_list *t = container_of(timers->next, cpu_timer_list, entry);
    // The list is sorted, so the first entry not yet due ends the scan.
    if (!--maxfire || curr < t->expires) return t->expires;
    // Marks the timer as owned by this tick's firing list, which delete and set check.
    t->firing = 1;
    list_move_tail(&t->entry, firing);
  }
  return 0;
}

bool task_cputime_zero(const cputime_expiry *e) { return !e->prof_exp && !e->virt_exp && !e->sched_exp; }

bool task_cputime_expired(u64 utime, u64 ptime, u64 sched, const cputime_expiry *e) {
  // A zero cache field means nothing is armed for that clock, so it never counts as expired.
  return (e->virt_exp && utime >= e->virt_exp) || (e->prof_exp && ptime >= e->prof_exp) ||
         (e->sched_exp && sched >= e->sched_exp);
}

void check_thread_timers(task_struct *tsk, list_link *firing) {
  cputime_expiry *expires = &tsk->cputime_expires;
  // An all-zero cache means no thread timer is armed, so the lists are not walked.
  if (task_cputime_zero(expires)) return;
  // Each cache field becomes the new first expiry of its list, or 0 when the list is empty.
  expires->prof_exp = check_timers_list(&tsk->cpu_timers[CPUCLOCK_PROF], firing, prof_ticks(tsk));
  expires->virt_exp = check_timers_list(&tsk->cpu_timers[CPUCLOCK_VIRT], firing, virt_ticks(tsk));
  expires->sched_exp = check_timers_list(&tsk->cpu_timers[CPUCLOCK_SCHED], firing, tsk->se.total_runtime);

  // The limit on real-time CPU time without sleeping.
  signal_state *sig = tsk->signal;
  unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_cur);
  if (soft != RLIM_INFINITY) {
    unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_RTTIME].rlim_max);
    constexpr unsigned long us_per_tick = USEC_PER_SEC / HZ;
    // The microsecond limits are rounded up to ticks: with HZ 100 a tick is 10000 µs, so a limit
    // of 25000 µs becomes 3 ticks. The hard limit is checked first and kills the process.
    if (hard != RLIM_INFINITY && tsk->rt.watchdog_ticks > (hard + us_per_tick - 1) / us_per_tick) {
      __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
      return;
    }
    if (tsk->rt.watchdog_ticks > (soft + us_per_tick - 1) / us_per_tick) {
      // Once a second above the soft limit, until it meets the hard one.
      if (soft < hard) {
        // Raising the soft limit by one second spaces further SIGXCPU signals a second apart until
        // it reaches the hard limit.
        soft += USEC_PER_SEC;
        sig->rlim[RLIMIT_RTTIME].rlim_cur = static_cast<u32>(soft);
      }
      printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, tsk->pid);
      __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
    }
  }
}

void check_cpu_itimer(task_struct *tsk, signal_state::cpu_itimer *it, u64 *expires, u64 cur_time, int signo) {
  if (!it->expires) return;
  if (cur_time >= it->expires) {
    // A periodic itimer advances by one interval per check, and the signal is sent once.
    if (it->incr) {
      it->expires += it->incr;
      it->error += it->incr_error;
      // The rounding error adds up to a tick: take it off.
      if (it->error >= onecputick) {
        it->expires -= 1;
        it->error -= static_cast<u32>(onecputick);
      }
    } else {
      it->expires = 0;
    }
    __group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
  }
  // Folds the itimer's next expiry into the list minimum, where 0 stands for none.
  if (it->expires && (!*expires || it->expires < *expires)) *expires = it->expires;
}

void check_process_timers(task_struct *tsk, list_link *firing) {
  signal_state *const sig = tsk->signal;
  // While this flag is set, fastpath_timer_check in other threads skips the process check.
  WRITE_ONCE(sig->cputimer_checking, 1);
  u64 times[3];
  thread_group_cputimer(tsk, times);
  u64 utime = times[0];
  u64 ptime = utime + times[1];
  u64 sum_sched_runtime = times[2];
  u64 prof_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_PROF], firing, ptime);
  u64 virt_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_VIRT], firing, utime);
  u64 sched_expires = check_timers_list(&sig->cpu_timers[CPUCLOCK_SCHED], firing, sum_sched_runtime);

  check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
  check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

  unsigned long soft = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
  if (soft != RLIM_INFINITY) {
    // The CPU limits are compared in whole seconds of the profiling sample.
    unsigned long psecs = static_cast<u32>(ptime) / MSEC_PER_SEC;
    unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
    // Once the hard limit is reached the process is killed and the cache is left as it was.
    if (psecs >= hard) {
      // The process is being killed: nothing more to do for it.
      __group_send_sig_info(SIGKILL, SEND_SIG_PRIV, tsk);
      return;
    }
    if (psecs >= soft) {
      __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV, tsk);
      if (soft < hard) {
        // Moving the soft limit up by one sends the next SIGXCPU one second later, until it
        // reaches the hard limit.
        soft++;
        sig->rlim[RLIMIT_CPU].rlim_cur = static_cast<u32>(soft);
      }
    }
    // The soft limit is turned back into clock units and folded into the profiling cache, so the
    // fast path notices when it is reached.
    u64 x = static_cast<u64>(soft) * MSEC_PER_SEC;
    if (!prof_expires || x < prof_expires) prof_expires = x;
  }
  sig->cputime_expires.prof_exp = prof_expires;
  sig->cputime_expires.virt_exp = virt_expires;
  sig->cputime_expires.sched_exp = sched_expires;
  // With nothing armed, the group timer stops and cputimer_add stops adding to it.
  if (task_cputime_zero(&sig->cputime_expires)) WRITE_ONCE(sig->cputimer.running, 0);
  WRITE_ONCE(sig->cputimer_checking, 0);
}

bool fastpath_timer_check(task_struct *tsk) {
  // The thread's own cache is checked without any lock.
  if (!task_cputime_zero(&tsk->cputime_expires) &&
      task_cputime_expired(virt_ticks(tsk), prof_ticks(tsk), tsk->se.total_runtime, &tsk->cputime_expires))
    return true;
  signal_state *sig = tsk->signal;
  // One thread of a process runs the process check in a tick.
  if (READ_ONCE(sig->cputimer.running) && !READ_ONCE(sig->cputimer_checking)) {
    u64 times[3];
    unsigned long flags;
    spin_lock_irqsave(&sig->cputimer_lock, flags);
    times[0] = sig->cputimer.utime;
    times[1] = sig->cputimer.stime;
    times[2] = sig->cputimer.sum_exec_runtime;
    spin_unlock_irqrestore(&sig->cputimer_lock, flags);
    // The process cache is compared with a locked snapshot of the group totals.
    if (task_cputime_expired(times[0], times[0] + times[1], times[2], &sig->cputime_expires)) return true;
  }
  return false;
}

// --- Sleeping on a CPU clock ---

long posix_cpu_nsleep_restart(restart_block *restart_block);

int do_cpu_nanosleep(int which_clock, int flags, timespec *rqtp, itimerspec *it) {
  // Zero-initialised, so sigq is null and cpu_timer_fire wakes it_process instead of queuing a
  // signal.
  k_itimer timer{};
  spin_lock_init(&timer.it_lock);
  timer.it_clock = which_clock;
  timer.it_overrun = -1;
  int error = posix_cpu_timer_create(&timer);
  timer.it_process = current;
  if (error) return error;

  static const itimerspec zero_it{};
  *it = itimerspec{};
  it->it_value = *rqtp;
  // it_lock is held around the set and every check of expires, and is dropped only to sleep.
  spin_lock_irq(&timer.it_lock);
  error = posix_cpu_timer_set(&timer, flags, it, nullptr);
  if (error) {
    spin_unlock_irq(&timer.it_lock);
    return error;
  }
  while (!signal_pending(current)) {
    // An expiry of 0 means cpu_timer_fire has run, so the sleep is complete.
    if (timer.it.cpu.expires == 0) {
      // Fired: the timer is off its list, only the task reference is left.
      posix_cpu_timer_del(&timer);
      spin_unlock_irq(&timer.it_lock);
      return 0;
    }
    // The state is set before it_lock is dropped, so a wake-up arriving before schedule is not
    // lost.
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&timer.it_lock);
    schedule();
    spin_lock_irq(&timer.it_lock);
  }
  // Interrupted: the absolute expiry for a restart, and what is left.
  sample_to_timespec(which_clock, timer.it.cpu.expires, rqtp);
  itimerspec zero = zero_it;
  // Disarming with an all-zero setting also returns the remaining time into it.
  error = posix_cpu_timer_set(&timer, 0, &zero, it);
  if (!error) error = posix_cpu_timer_del(&timer);
  spin_unlock_irq(&timer.it_lock);
  // While the tick holds the timer on its firing list, deletion is retried until the reference can
  // be dropped.
  while (error == TIMER_RETRY) {
    spin_lock_irq(&timer.it_lock);
    error = posix_cpu_timer_del(&timer);
    spin_unlock_irq(&timer.it_lock);
  }
  // A remaining time of zero means the timer expired during the interruption, which counts as a
  // full sleep.
  if (it->it_value.tv_sec == 0 && it->it_value.tv_nsec == 0) return 0;  // it fired meanwhile
  return -ERESTART_RESTARTBLOCK;
}

int posix_cpu_nsleep(int which_clock, int flags, timespec *rqtp, timespec __user *rmtp) {
  restart_block *restart = current_restart_block();
  // A thread cannot sleep on its own CPU clock.
  if (CPUCLOCK_PERTHREAD(which_clock) &&
      (CPUCLOCK_PID(which_clock) == 0 || CPUCLOCK_PID(which_clock) == current->pid))
    return -EINVAL;
  itimerspec it;
  int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
  if (error == -ERESTART_RESTARTBLOCK) {
    // An absolute sleep is restarted with its original arguments, so no restart block is needed.
    if (flags & TIMER_ABSTIME) return -ERESTARTNOHAND;
    // For a relative sleep, the remaining time goes to user memory, and the restart sleeps to the
    // absolute expiry stored below.
    if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp))) return -EFAULT;
    restart->fn = posix_cpu_nsleep_restart;
    restart->nanosleep.clockid = which_clock;
    restart->nanosleep.rmtp = rmtp;
    restart->nanosleep.expires = static_cast<u64>(timespec_to_ns(rqtp));
  }
  return error;
}

long posix_cpu_nsleep_restart(restart_block *restart) {
  int which_clock = restart->nanosleep.clockid;
  timespec t = ns_to_timespec(static_cast<s64>(restart->nanosleep.expires));
  itimerspec it;
  int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
  if (error == -ERESTART_RESTARTBLOCK) {
    timespec __user *rmtp = restart->nanosleep.rmtp;
    if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp))) return -EFAULT;
    // do_cpu_nanosleep rewrote t with the absolute expiry, which is stored again for the next
    // restart.
    restart->nanosleep.expires = static_cast<u64>(timespec_to_ns(&t));
  }
  return error;
}

// Pid 0 in these ids means the calling process or thread.
constexpr int PROCESS_CLOCK = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
constexpr int THREAD_CLOCK = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);

int process_cpu_clock_getres(int, timespec *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
int process_cpu_clock_get(int, timespec *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
int process_cpu_timer_create(k_itimer *timer) {
  timer->it_clock = PROCESS_CLOCK;
  return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(int, int flags, timespec *rqtp, timespec __user *rmtp) {
  return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp, rmtp);
}
long process_cpu_nsleep_restart(restart_block *) { return -EINVAL; }
int thread_cpu_clock_getres(int, timespec *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
int thread_cpu_clock_get(int, timespec *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
int thread_cpu_timer_create(k_itimer *timer) {
  timer->it_clock = THREAD_CLOCK;
  return posix_cpu_timer_create(timer);
}

}  // namespace

const clockid_ops clock_posix_cpu = {
    .clock_getres = posix_cpu_clock_getres,
    .clock_set = posix_cpu_clock_set,
    .clock_get = posix_cpu_clock_get,
    .clock_adj = nullptr,
    .timer_create = posix_cpu_timer_create,
    .nsleep = posix_cpu_nsleep,
    .nsleep_restart = posix_cpu_nsleep_restart,
    .timer_set = posix_cpu_timer_set,
    .timer_del = posix_cpu_timer_del,
    .timer_get = posix_cpu_timer_get,
};

int init_posix_cpu_timers() {
  static const clockid_ops process = {
      .clock_getres = process_cpu_clock_getres,
      .clock_set = nullptr,
      .clock_get = process_cpu_clock_get,
      .clock_adj = nullptr,
      .timer_create = process_cpu_timer_create,
      .nsleep = process_cpu_nsleep,
      .nsleep_restart = process_cpu_nsleep_restart,
      .timer_set = nullptr,
      .timer_del = nullptr,
      .timer_get = nullptr,
  };
  static const clockid_ops thread = {
      .clock_getres = thread_cpu_clock_getres,
      .clock_set = nullptr,
      .clock_get = thread_cpu_clock_get,
      .clock_adj = nullptr,
      .timer_create = thread_cpu_timer_create,
      .nsleep = nullptr,
      .nsleep_restart = nullptr,
      .timer_set = nullptr,
      .timer_del = nullptr,
      .timer_get = nullptr,
  };
  posix_timers_register_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
  posix_timers_register_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
  timespec64 ts;
  // One jiffy in nanoseconds. The warning fires if a jiffy were a whole second or more, which
  // tv_nsec alone could not hold.
  jiffies_to_timespec64(1, &ts);
  onecputick = static_cast<u64>(ts.tv_nsec);
  WARN_ON(ts.tv_sec != 0);
  return 0;
}

void posix_cpu_timer_schedule(k_itimer *timer) {
  task_struct *p = timer->it.cpu.task;
  if (WARN_ON_ONCE(!p)) return;
  unsigned long flags;
  u64 now;
  if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
    cpu_clock_sample(timer->it_clock, p, &now);
    bump_cpu_timer(timer, now);
    // An exiting thread's timer is not re-armed, though its overrun is still published below.
    if (unlikely(p->exit_state)) goto out;
    // Protect the timer list against a concurrent release of the task.
    if (!lock_task_sighand(p, &flags)) goto out;
  } else {
    sighand_table *sighand = lock_task_sighand(p, &flags);
    if (unlikely(sighand == nullptr)) {
      // Reaped: the timer is off.
      timer->it.cpu.expires = 0;
      goto out;
    } else if (unlikely(p->exit_state) && list_empty(&p->thread_group)) {
      // The last thread is exiting: no re-arming.
      unlock_task_sighand(p, &flags);
      goto out;
    }
    cpu_timer_sample_group(timer->it_clock, p, &now);
    bump_cpu_timer(timer, now);
  }
  arm_timer(timer);
  unlock_task_sighand(p, &flags);
// Publishes the overrun counted by bump_cpu_timer, resets it to -1, and makes it_requeue_pending
// even again.
out:
  timer->it_overrun_last = timer->it_overrun;
  timer->it_overrun = -1;
  ++timer->it_requeue_pending;
}

void run_posix_cpu_timers(task_struct *tsk) {
  WARN_ON_ONCE(!irqs_disabled());
  // A bare task without process records (the host port's test tasks) has
  // no CPU timers.
  if (unlikely(!tsk->signal)) return;
  // The fast path lets most ticks return without taking the signal-handler lock.
  if (!fastpath_timer_check(tsk)) return;
  unsigned long flags;
  // Fails once the task has been reaped, which leaves nothing to fire.
  if (!lock_task_sighand(tsk, &flags)) return;
  list_link firing;
  list_init(&firing);
  check_thread_timers(tsk, &firing);
  // Process timers are checked only while the group CPU timer runs.
  if (READ_ONCE(tsk->signal->cputimer.running)) check_process_timers(tsk, &firing);
  unlock_task_sighand(tsk, &flags);

  // Fire with each timer's own lock; one re-set meanwhile is dropped.
  while (!list_empty(&firing)) {
    k_itimer *timer = container_of(firing.next, k_itimer, it.cpu.entry);
    spin_lock(&timer->it_lock);
    list_del_init(&timer->it.cpu.entry);
    int cpu_firing = timer->it.cpu.firing;
    timer->it.cpu.firing = 0;
    // A firing value of -1 was set by posix_cpu_timer_set during this window, so that expiry is
    // dropped.
    if (likely(cpu_firing >= 0)) cpu_timer_fire(timer);
    spin_unlock(&timer->it_lock);
  }
}

void set_process_cpu_timer(task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval) {
  // Only the profiling and virtual clocks are accepted; the scheduler index and above are
  // rejected.
  if (WARN_ON_ONCE(clock_idx >= CPUCLOCK_SCHED)) return;
  u64 now;
  cpu_timer_sample_group(static_cast<int>(clock_idx), tsk, &now);
  if (oldval) {
    // The old expiry as what is left of it (one tick when already due).
    if (*oldval) {
      // The old expiry becomes the time left: 150 with now at 100 gives 50, and 90 gives 1.
      if (*oldval <= now)
        *oldval = 1;
      else
        *oldval -= now;
    }
    // A zero new value disarms, so the cache is not touched.
    if (!*newval) return;
    *newval += now;
  }
  // The cache is only ever lowered here; check_process_timers recomputes it on the next check.
  cputime_expiry *e = &tsk->signal->cputime_expires;
  if (clock_idx == CPUCLOCK_PROF) {
    if (expires_gt(e->prof_exp, *newval)) e->prof_exp = *newval;
  } else {
    if (expires_gt(e->virt_exp, *newval)) e->virt_exp = *newval;
  }
}

void update_rlimit_cpu(task_struct *task, unsigned long rlim_new) {
  // Uses the same scaling as check_process_timers, where the soft limit in seconds is multiplied
  // by MSEC_PER_SEC.
  u64 cputime = static_cast<u64>(rlim_new) * MSEC_PER_SEC;
  spin_lock_irq(&task->sighand->siglock);
  set_process_cpu_timer(task, CPUCLOCK_PROF, &cputime, nullptr);
  spin_unlock_irq(&task->sighand->siglock);
}

namespace {

void cleanup_timers(list_link *head) {
  // One list per clock kind. Entries are unlinked only, with their timers and expiries left as
  // they are.
  for (int i = 0; i < 3; i++) {
    while (!list_empty(&head[i])) list_del_init(head[i].next);
  }
}

}  // namespace

void posix_cpu_timers_exit(task_struct *tsk) { cleanup_timers(tsk->cpu_timers); }

void posix_cpu_timers_exit_group(task_struct *tsk) { cleanup_timers(tsk->signal->cpu_timers); }

// --- The group CPU timer and the group sums ---

void thread_group_cputime(task_struct *tsk, task_cputime *times) {
  signal_state *sig = tsk->signal;
  // The caller's own run time up to now; other running threads count as
  // of their last update.
  if (same_thread_group(current, tsk)) (void)task_sched_runtime(current);
  rcu_read_lock();
  u32 seq;
  do {
    // Rereads the whole sum if stats_lock changed meanwhile, so the total is not torn.
    seq = read_seqbegin(&sig->stats_lock);
    times->utime = sig->utime;
    times->stime = sig->stime;
    // The signal records hold the times of threads that have already exited.
    times->sum_exec_runtime = sig->sum_sched_runtime;
    for (list_link *l = READ_ONCE(sig->thread_head.next); l != &sig->thread_head; l = READ_ONCE(l->next)) {
      task_struct *t = container_of(l, task_struct, thread_node);
      times->utime += t->utime;
      times->stime += t->stime;
      unsigned long flags;
      // The runqueue lock gives a stable total_runtime for a thread that may be running.
      rq *rq = task_rq_lock(t, &flags);
      times->sum_exec_runtime += t->se.total_runtime;
      task_rq_unlock(rq, t, flags);
    }
  } while (read_seqretry(&sig->stats_lock, seq));
  rcu_read_unlock();
}

void thread_group_cputimer(task_struct *tsk, u64 times[3]) {
  signal_state *sig = tsk->signal;
  unsigned long flags;
  if (!READ_ONCE(sig->cputimer.running)) {
    // Start it from the full sum; a counter is never lowered.
    task_cputime sum;
    thread_group_cputime(tsk, &sum);
    spin_lock_irqsave(&sig->cputimer_lock, flags);
    // Seeding keeps the larger value of each field, so a running total never goes backwards.
    if (sum.utime > sig->cputimer.utime) sig->cputimer.utime = sum.utime;
    if (sum.stime > sig->cputimer.stime) sig->cputimer.stime = sum.stime;
    if (sum.sum_exec_runtime > sig->cputimer.sum_exec_runtime) sig->cputimer.sum_exec_runtime = sum.sum_exec_runtime;
    spin_unlock_irqrestore(&sig->cputimer_lock, flags);
    // Marked running only after seeding, so cputimer_add does not add to a counter that is still
    // being seeded.
    WRITE_ONCE(sig->cputimer.running, 1);
  }
  spin_lock_irqsave(&sig->cputimer_lock, flags);
  times[0] = sig->cputimer.utime;
  times[1] = sig->cputimer.stime;
  times[2] = sig->cputimer.sum_exec_runtime;
  spin_unlock_irqrestore(&sig->cputimer_lock, flags);
}

namespace {

// Adds to the group totals while the group timer runs and p still has
// its signal-handler table (cleared at exit).
void cputimer_add(task_struct *p, int idx, u64 v) {
  signal_state *sig = p->signal;
  // Nothing is added without signal records, while the group timer is off, or once the task's
  // signal-handler table is gone.
  if (!sig || !READ_ONCE(sig->cputimer.running) || !READ_ONCE(p->sighand)) return;
  unsigned long flags;
  spin_lock_irqsave(&sig->cputimer_lock, flags);
  // The index follows the times[] layout: 0 for user time, 1 for system time, 2 for scheduler
  // runtime.
  u64 *fields[3] = {&sig->cputimer.utime, &sig->cputimer.stime, &sig->cputimer.sum_exec_runtime};
  *fields[idx] += v;
  spin_unlock_irqrestore(&sig->cputimer_lock, flags);
}

}  // namespace

void account_group_user_time(task_struct *p, u32 ticks) { cputimer_add(p, 0, ticks); }
void account_group_system_time(task_struct *p, u32 ticks) { cputimer_add(p, 1, ticks); }
void account_group_exec_runtime(task_struct *p, u64 ns) { cputimer_add(p, 2, ns); }

}  // namespace varnu
