// Timer descriptors.  The expiry callbacks only count; a periodic timer is
// forwarded and restarted by whoever reads the count or asks for the time,
// so a short interval costs one interrupt per read, not one per interval.
// The context lock (the wait queue's) serialises callbacks, readers,
// settime, gettime and the clock-set walk.  Timers that cancel on a clock
// set sit on a global list walked under RCU, so contexts are freed after a
// grace period.
#include <varnu/alarmtimer.h>
#include <varnu/anon_inodes.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/hrtimer.h>
#include <varnu/poll.h>
#include <varnu/posix-timers.h>
#include <mips/processor.h>
#include <varnu/rculist.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/timerfd.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

namespace varnu {

namespace {

// Capability number checked before alarm clocks are allowed.
constexpr int CAP_WAKE_ALARM = 35;
// The only flags that settime accepts. They are also the bits kept in settime_flags.
constexpr unsigned TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
constexpr unsigned TFD_CREATE_FLAGS = TFD_CLOEXEC | TFD_NONBLOCK;

// Holds the state of one timer descriptor. It is the file's private data from creation until
// release.
struct timerfd_ctx {
  union {
    // The union holds an alarm for the two alarm clocks, which isalarm tests, and an hrtimer for
    // the others.
    hrtimer tmr;
    struct alarm alrm;
  } t;
  ktime tintv;  // interval of a periodic timer, else 0
  ktime moffs;  // real-time offset when armed; KTIME_MAX: the clock was set
  waitqueue_head wqh;
  // Counts expiries and clock-set events not yet consumed by a read or by settime. Any nonzero
  // value makes poll report POLLIN.
  u64 ticks;
  int clockid;
  // Set by the expiry callback. While set on a periodic timer, the timer has fired and has not yet
  // been forwarded and restarted.
  u16 expired;
  // Kept only for the fdinfo output.
  u16 settime_flags;
  rcu_callback rcu;
  list_link clist;
  // True exactly while the context is on cancel_list.
  bool might_cancel;
};

// Writers change the list under cancel_lock, and timerfd_clock_was_set walks it under RCU.
list_link cancel_list = LIST_LINK_INIT(cancel_list);
DEFINE_SPINLOCK(cancel_lock);

inline bool isalarm(const timerfd_ctx *ctx) {
  return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

// The current real-time offset from monotonic time. Two contexts see different values across a
// clock set.
inline ktime real_offset() { return ktime_mono_to_any(0, TK_OFFS_REAL); }

// Timer context: count and wake; never restarts the timer itself.
void timerfd_triggered(timerfd_ctx *ctx) {
  // The irqsave form is used because this runs from timer callbacks.
  unsigned long flags;
  spin_lock_irqsave(&ctx->wqh.lock, flags);
  ctx->expired = 1;
  ctx->ticks++;
  wake_up_locked(&ctx->wqh);
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

hrtimer_restart timerfd_tmrproc(hrtimer *htmr) {
  // The timer is the member t, so subtracting its offset recovers the context.
  timerfd_triggered(reinterpret_cast<timerfd_ctx *>(reinterpret_cast<char *>(htmr) - offsetof(timerfd_ctx, t)));
  return HRTIMER_NORESTART;
}

alarmtimer_restart timerfd_alarmproc(alarm *a, ktime) {
  timerfd_triggered(reinterpret_cast<timerfd_ctx *>(reinterpret_cast<char *>(a) - offsetof(timerfd_ctx, t)));
  return ALARMTIMER_NORESTART;
}

// list_del_rcu lets a concurrent clock-set walk finish with this entry. Its memory is freed only
// after a grace period.
void timerfd_remove_cancel_locked(timerfd_ctx *ctx) {
  if (ctx->might_cancel) {
    ctx->might_cancel = false;
    spin_lock(&cancel_lock);
    list_del_rcu(&ctx->clist);
    spin_unlock(&cancel_lock);
  }
}

// Under the context lock: the clock was set since the timer was armed.
bool timerfd_canceled(timerfd_ctx *ctx) {
  // Reports a recorded clock set once: resetting moffs to the current offset makes the next call
  // return false.
  if (!ctx->might_cancel || ctx->moffs != KTIME_MAX) return false;
  ctx->moffs = real_offset();
  return true;
}

// Only a real-time clock armed with both TFD_TIMER_ABSTIME and TFD_TIMER_CANCEL_ON_SET joins the
// list. Any other setting takes the context off it.
void timerfd_setup_cancel(timerfd_ctx *ctx, unsigned flags) {
  if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
      flags == (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) {
    if (!ctx->might_cancel) {
      ctx->might_cancel = true;
      spin_lock(&cancel_lock);
      list_add_rcu(&ctx->clist, &cancel_list);
      spin_unlock(&cancel_lock);
    }
  } else {
    timerfd_remove_cancel_locked(ctx);
  }
}

ktime timerfd_get_remaining(timerfd_ctx *ctx) {
  ktime remaining = isalarm(ctx) ? alarm_expires_remaining(&ctx->t.alrm) : hrtimer_get_remaining(&ctx->t.tmr);
  // An already expired timer reports 0 remaining instead of a negative time.
  return remaining < 0 ? 0 : remaining;
}

// Moves a fired periodic timer past now in whole intervals; the number of
// intervals.  restart: queue it again.
u64 timerfd_forward(timerfd_ctx *ctx, bool restart) {
  u64 n;
  if (isalarm(ctx)) {
    n = alarm_forward_now(&ctx->t.alrm, ctx->tintv);
    if (restart) alarm_restart(&ctx->t.alrm);
  } else {
    // Example: expiry 100, interval 30, now 165. The expiry moves to 190 and 3 is returned,
    // counting the intervals added past 100.
    n = hrtimer_forward(&ctx->t.tmr, hrtimer_cb_get_time(&ctx->t.tmr), ctx->tintv);
    if (restart) hrtimer_start_expires(&ctx->t.tmr, HRTIMER_MODE_ABS);
  }
  return n;
}

// Resets the counts and installs the new interval. A zero it_value leaves the timer stopped.
// Alarms take no mode at init, so absolute versus relative is decided when they are started.
int timerfd_setup(timerfd_ctx *ctx, unsigned flags, const itimerspec *ktmr) {
  hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  ktime texp = ktime_set(ktmr->it_value.tv_sec, static_cast<unsigned long>(ktmr->it_value.tv_nsec));
  ctx->expired = 0;
  ctx->ticks = 0;
  ctx->tintv = ktime_set(ktmr->it_interval.tv_sec, static_cast<unsigned long>(ktmr->it_interval.tv_nsec));

  if (isalarm(ctx)) {
    alarm_init(&ctx->t.alrm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
               timerfd_alarmproc);
  } else {
    hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
    hrtimer_set_expires(&ctx->t.tmr, texp);
    ctx->t.tmr.function = timerfd_tmrproc;
  }

  if (texp != 0) {
    if (isalarm(ctx)) {
      if (flags & TFD_TIMER_ABSTIME)
        alarm_start(&ctx->t.alrm, texp);
      else
        alarm_start_relative(&ctx->t.alrm, texp);
    } else {
      hrtimer_start(&ctx->t.tmr, texp, htmode);
    }
    // A clock set recorded and not yet reported makes the call return -ECANCELED. The timer stays
    // started, and settime_flags are not updated.
    if (timerfd_canceled(ctx)) return -ECANCELED;
  }
  ctx->settime_flags = static_cast<u16>(flags & TFD_SETTIME_FLAGS);
  return 0;
}

int timerfd_release(inode *, file *f) {
  timerfd_ctx *ctx = static_cast<timerfd_ctx *>(f->private_data);
  // The context leaves the cancel list before the timer is cancelled. A walk already under way may
  // still reach it, which is why it is freed only after a grace period.
  timerfd_remove_cancel_locked(ctx);
  if (isalarm(ctx))
    alarm_cancel(&ctx->t.alrm);
  else
    hrtimer_cancel(&ctx->t.tmr);
  // The clock-set walk may still be looking at it.
  kfree_rcu(ctx, rcu);
  return 0;
}

unsigned int timerfd_poll(file *f, poll_table *wait) {
  timerfd_ctx *ctx = static_cast<timerfd_ctx *>(f->private_data);
  unsigned int events = 0;
  poll_wait(f, &ctx->wqh, wait);
  unsigned long flags;
  spin_lock_irqsave(&ctx->wqh.lock, flags);
  // Readable while any tick or clock-set event is pending.
  if (ctx->ticks) events |= POLLIN;
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return events;
}

ssize_t timerfd_read(file *f, char __user *buf, size_t count, loff_t *) {
  timerfd_ctx *ctx = static_cast<timerfd_ctx *>(f->private_data);
  // The buffer must hold one u64.
  if (count < sizeof(u64)) return -EINVAL;

  ssize_t res = 0;
  u64 ticks = 0;
  spin_lock_irq(&ctx->wqh.lock);
  // In nonblocking mode, -EAGAIN is only the default result. Pending ticks below replace it with
  // 8.
  if (f->f_flags & O_NONBLOCK) {
    res = -EAGAIN;
  } else if (!ctx->ticks) {
    // The lock is dropped around schedule(). The callback takes the same lock to bump ticks and
    // wake, so a tick between the check and sleeping is not missed.
    DECLARE_WAITQUEUE(wait, current);
    __add_wait_queue_entry_tail(&ctx->wqh, &wait);
    for (;;) {
      set_current_state(TASK_INTERRUPTIBLE);
      if (ctx->ticks) break;
      if (signal_pending(current)) {
        res = -ERESTARTSYS;
        break;
      }
      spin_unlock_irq(&ctx->wqh.lock);
      schedule();
      spin_lock_irq(&ctx->wqh.lock);
    }
    __remove_wait_queue(&ctx->wqh, &wait);
    __set_current_state(TASK_RUNNING);
  }

  // A clock set reports itself once, then the timer counts again.
  if (timerfd_canceled(ctx)) {
    // Pending expiries are discarded along with the clock-set event.
    ctx->ticks = 0;
    ctx->expired = 0;
    res = -ECANCELED;
  }

  if (ctx->ticks) {
    ticks = ctx->ticks;
    // The expiry counted the first interval already.
    if (ctx->expired && ctx->tintv) ticks += timerfd_forward(ctx, true) - 1;
    ctx->expired = 0;
    ctx->ticks = 0;
  }
  spin_unlock_irq(&ctx->wqh.lock);
  // User memory is written after the lock is released.
  if (ticks) res = copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : static_cast<ssize_t>(sizeof(ticks));
  return res;
}

void timerfd_show(seq_file *m, file *f) {
  timerfd_ctx *ctx = static_cast<timerfd_ctx *>(f->private_data);
  spin_lock_irq(&ctx->wqh.lock);
  // Remaining time and the other fields are read under the lock for a consistent snapshot.
  timespec value = ns_to_timespec(timerfd_get_remaining(ctx));
  timespec interval = ns_to_timespec(ctx->tintv);
  int clockid = ctx->clockid;
  u64 ticks = ctx->ticks;
  unsigned settime_flags = ctx->settime_flags;
  spin_unlock_irq(&ctx->wqh.lock);

  seq_printf(m,
             "clockid: %d\n"
             "ticks: %llu\n"
             "settime flags: 0%o\n"
             "it_value: (%llu, %llu)\n"
             "it_interval: (%llu, %llu)\n",
             clockid, static_cast<unsigned long long>(ticks), settime_flags,
             static_cast<unsigned long long>(value.tv_sec), static_cast<unsigned long long>(value.tv_nsec),
             static_cast<unsigned long long>(interval.tv_sec), static_cast<unsigned long long>(interval.tv_nsec));
}

const file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show,
};

// Accepts only files whose operations are timerfd_fops. On success, the caller must call fdput.
int timerfd_fget(int ufd, fd *p) {
  fd f = fdget(static_cast<unsigned>(ufd));
  if (!f.file) return -EBADF;
  if (f.file->f_op != &timerfd_fops) {
    fdput(f);
    return -EINVAL;
  }
  *p = f;
  return 0;
}

// Negative seconds or nanoseconds outside 0..999999999.
bool itimerspec_invalid(const itimerspec *t) {
  // Casting to unsigned makes a negative tv_nsec huge, so it fails the range check too. Example:
  // -1 becomes the maximum unsigned long.
  return t->it_value.tv_sec < 0 || static_cast<unsigned long>(t->it_value.tv_nsec) >= NSEC_PER_SEC ||
         t->it_interval.tv_sec < 0 || static_cast<unsigned long>(t->it_interval.tv_nsec) >= NSEC_PER_SEC;
}

}  // namespace

// Every listed context whose stored offset differs from the new one is marked with KTIME_MAX and
// given one tick. Its pollers and readers wake, and the next read returns -ECANCELED.
void timerfd_clock_was_set() {
  ktime moffs = real_offset();
  rcu_read_lock();
  for (timerfd_ctx *ctx : list_entries_rcu(&cancel_list, timerfd_ctx, clist)) {
    // Skips an entry that is being taken off the list but is still visible to this RCU walk.
    if (!ctx->might_cancel) continue;
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    if (ctx->moffs != moffs) {
      ctx->moffs = KTIME_MAX;
      ctx->ticks++;
      wake_up_locked(&ctx->wqh);
    }
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  }
  rcu_read_unlock();
}

extern "C" long sys_timerfd_create(int clockid, int flags) {
  if ((static_cast<unsigned>(flags) & ~TFD_CREATE_FLAGS) ||
      (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_BOOTTIME &&
       clockid != CLOCK_REALTIME_ALARM && clockid != CLOCK_BOOTTIME_ALARM))
    return -EINVAL;
  bool may_alarm = capable(CAP_WAKE_ALARM);
  if (!may_alarm && (clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM)) return -EPERM;

  // Zeroed allocation leaves ticks and tintv at 0 and might_cancel false. The timer is initialised
  // but not started, so it is disarmed.
  timerfd_ctx *ctx = static_cast<timerfd_ctx *>(kzalloc(sizeof(timerfd_ctx), GFP_KERNEL));
  if (!ctx) return -ENOMEM;
  __init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
  list_init(&ctx->clist);
  ctx->clockid = clockid;
  if (isalarm(ctx))
    alarm_init(&ctx->t.alrm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME, timerfd_alarmproc);
  else
    hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
  ctx->moffs = real_offset();

  // ctx becomes the file's private data. If no descriptor can be made, ctx is freed here.
  int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx,
                             static_cast<int>(O_RDWR | (static_cast<unsigned>(flags) & TFD_CREATE_FLAGS)));
  if (ufd < 0) kfree(ctx);
  return ufd;
}

// Arguments are validated before the descriptor is looked up. The old setting is captured under
// the lock before the new one is installed.
extern "C" long sys_timerfd_settime(int ufd, int flags, const itimerspec __user *utmr, itimerspec __user *otmr) {
  itimerspec nt;
  if (copy_from_user(&nt, utmr, sizeof(nt))) return -EFAULT;
  unsigned uflags = static_cast<unsigned>(flags);
  if ((uflags & ~TFD_SETTIME_FLAGS) || itimerspec_invalid(&nt)) return -EINVAL;

  fd f;
  int ret = timerfd_fget(ufd, &f);
  if (ret) return ret;
  timerfd_ctx *ctx = static_cast<timerfd_ctx *>(f.file->private_data);
  bool may_alarm = capable(CAP_WAKE_ALARM);
  if (isalarm(ctx) && !may_alarm) {
    fdput(f);
    return -EPERM;
  }

  timerfd_setup_cancel(ctx, uflags);

  // The callback takes the context lock: never wait for it while holding it.
  for (;;) {
    spin_lock_irq(&ctx->wqh.lock);
    // A negative result means the callback is running. The lock is dropped so that the callback
    // can finish before the cancel is retried.
    int r = isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alrm) : hrtimer_try_to_cancel(&ctx->t.tmr);
    if (r >= 0) break;
    spin_unlock_irq(&ctx->wqh.lock);
    cpu_relax();
  }

  // So that the old setting's remaining time is right.
  if (ctx->expired && ctx->tintv) timerfd_forward(ctx, false);

  itimerspec old;
  // Read after forwarding, so a fired periodic timer reports the time to its next expiry.
  old.it_value = ns_to_timespec(timerfd_get_remaining(ctx));
  old.it_interval = ns_to_timespec(ctx->tintv);

  ret = timerfd_setup(ctx, uflags, &nt);

  spin_unlock_irq(&ctx->wqh.lock);
  fdput(f);
  // The old setting is copied out only when the new one succeeded and otmr is non-null.
  if (!ret && otmr && copy_to_user(otmr, &old, sizeof(old))) return -EFAULT;
  return ret;
}

extern "C" long sys_timerfd_gettime(int ufd, itimerspec __user *otmr) {
  fd f;
  int ret = timerfd_fget(ufd, &f);
  if (ret) return ret;
  timerfd_ctx *ctx = static_cast<timerfd_ctx *>(f.file->private_data);

  itimerspec kotmr;
  spin_lock_irq(&ctx->wqh.lock);
  // Forwards and restarts a fired periodic timer. The extra intervals, less the one the callback
  // counted, go into ticks for the next read.
  if (ctx->expired && ctx->tintv) {
    ctx->expired = 0;
    ctx->ticks += timerfd_forward(ctx, true) - 1;
  }
  kotmr.it_value = ns_to_timespec(timerfd_get_remaining(ctx));
  kotmr.it_interval = ns_to_timespec(ctx->tintv);
  spin_unlock_irq(&ctx->wqh.lock);
  fdput(f);
  return copy_to_user(otmr, &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}

// Second names for the three system call entry points.
extern "C" long SyS_timerfd_create(int clockid, int flags) __attribute__((alias("sys_timerfd_create")));
extern "C" long SyS_timerfd_settime(int ufd, int flags, const itimerspec __user *utmr, itimerspec __user *otmr)
    __attribute__((alias("sys_timerfd_settime")));
extern "C" long SyS_timerfd_gettime(int ufd, itimerspec __user *otmr) __attribute__((alias("sys_timerfd_gettime")));

}  // namespace varnu
