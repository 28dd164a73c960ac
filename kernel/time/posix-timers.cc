// POSIX clocks and per-process interval timers: the clock-id table and its
// dispatch, the timer records with their per-process ids, the timers that
// run on high-resolution timers, the expiry signal with its overrun count
// and the re-arming of a periodic timer when its signal is taken.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer_placeholders.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/pid.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/rculist.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/time.h>
#include <varnu/timekeeping.h>
#include <varnu/timex.h>
#include <varnu/uaccess.h>

namespace varnu {

// Clock table indexed by clock id. An entry whose clock_getres is null counts as unregistered, and
// clockid_to_kclock returns null for it. posix_timers_register_clock fills entries by copying.
clockid_ops posix_clocks[MAX_CLOCKS];

namespace {

// Slab cache for timer records. It is created in init_posix_timers, and records are returned to it
// only through the RCU callback k_itimer_rcu_free.
kmem_cache *posix_timers_cache;

constexpr unsigned HASH_BITS = 9;
// One table shared by every process, with 512 buckets. A timer is keyed by its signal_state
// pointer together with its id, so two processes can hold the same id without clashing. Writers
// take hash_lock and readers walk the buckets under RCU.
hlist_anchor posix_timers_hashtable[1u << HASH_BITS];
// Guards bucket insertion and removal, and also the per-process next-id counter advanced in
// posix_timer_add.
DEFINE_SPINLOCK(hash_lock);

// Low bit of it_requeue_pending. An odd value means an expiry signal is queued and waiting to
// re-arm the timer. Example: set leaves 4, expiry makes it 5 and stores 5 in the signal, and the
// matching re-arm makes it 6.
constexpr int REQUEUE_PENDING = 1;

unsigned hash(signal_state *sig, unsigned nr) {
  // XORs the low 32 bits of the process pointer with the id, multiplies, and keeps the top
  // HASH_BITS bits of the 32-bit product. The result is always a bucket in 0..511.
  return ((static_cast<u32>(reinterpret_cast<uintptr_t>(sig)) ^ nr) * 0x61C88647u) >> (32 - HASH_BITS);
}

// Caller holds the RCU read lock or hash_lock. A match needs both the owning process and the id,
// so a record whose it_signal is still null or has been cleared is never returned.
k_itimer *__posix_timers_find(hlist_anchor *head, signal_state *sig, int id) {
  for (hlist_link *l = rcu_dereference(head->first); l; l = rcu_dereference(l->next)) {
    k_itimer *timer = container_of(l, k_itimer, t_hash);
    if (READ_ONCE(timer->it_signal) == sig && timer->it_id == id) return timer;
  }
  return nullptr;
}

k_itimer *posix_timer_by_id(int id) {
  signal_state *sig = current->signal;
  return __posix_timers_find(&posix_timers_hashtable[hash(sig, static_cast<unsigned>(id))], sig, id);
}

// Takes the first free id from the process's next-id value on.
int posix_timer_add(k_itimer *timer) {
  signal_state *sig = current->signal;
  int first_free_id = sig->posix_timer_id;
  int ret = -ENOENT;
  do {
    spin_lock(&hash_lock);
    // Each pass tries the counter's current id and advances the counter whether or not that id was
    // free. Example: the counter is 5, ids 5 and 6 are taken, and 7 is free; this returns 7 and
    // leaves the counter at 8.
    hlist_anchor *head = &posix_timers_hashtable[hash(sig, static_cast<unsigned>(sig->posix_timer_id))];
    if (!__posix_timers_find(head, sig, sig->posix_timer_id)) {
      // The record is hashed here before its it_id is set; the caller fills in it_id afterwards.
      hlist_add_head_rcu(&timer->t_hash, head);
      ret = sig->posix_timer_id;
    }
    // Wraps from 0x7fffffff to 0.
    sig->posix_timer_id = sig->posix_timer_id == 0x7fffffff ? 0 : sig->posix_timer_id + 1;
    // Only a full lap back to the starting counter value with no free id ends the loop with
    // -EAGAIN. hash_lock is dropped between passes.
    if (sig->posix_timer_id == first_free_id && ret == -ENOENT) ret = -EAGAIN;
    spin_unlock(&hash_lock);
  } while (ret == -ENOENT);
  return ret;
}

// --- Clock readers ---

int posix_clock_realtime_get(int, timespec *tp) {
  timespec64 ts;
  getnstimeofday64(&ts);
  *tp = timespec64_to_timespec(ts);
  return 0;
}

int posix_clock_realtime_set(int, const timespec *tp) {
  // Malformed seconds or nanoseconds are rejected before the clock is touched. No timezone is
  // passed.
  if (!timespec_valid(tp)) return -EINVAL;
  timespec64 ts = timespec_to_timespec64(*tp);
  return do_sys_settimeofday64(&ts, nullptr);
}

int posix_clock_realtime_adj(int, timex *t) { return do_adjtimex(t); }

int posix_ktime_get_ts(int, timespec *tp) {
  timespec64 ts;
  ktime_get_ts64(&ts);
  *tp = timespec64_to_timespec(ts);
  return 0;
}

int posix_get_monotonic_raw(int, timespec *tp) {
  timespec64 ts;
  getrawmonotonic64(&ts);
  *tp = timespec64_to_timespec(ts);
  return 0;
}

int posix_get_realtime_coarse(int, timespec *tp) {
  *tp = timespec64_to_timespec(current_kernel_time64());
  return 0;
}

int posix_get_monotonic_coarse(int, timespec *tp) {
  *tp = timespec64_to_timespec(get_monotonic_coarse64());
  return 0;
}

// Coarse clocks advance once per tick, so their resolution is one tick.
int posix_get_coarse_res(int, timespec *tp) {
  *tp = ns_to_timespec(TICK_NSEC);
  return 0;
}

// Boot time and TAI come as nanosecond ktime values and are split into seconds and nanoseconds
// here.
int posix_get_boottime(int, timespec *tp) {
  *tp = ns_to_timespec(ktime_get_boottime());
  return 0;
}

int posix_get_tai(int, timespec *tp) {
  *tp = ns_to_timespec(ktime_get_clocktai());
  return 0;
}

// --- Timers of the hrtimer clocks ---

void unlock_timer(k_itimer *timr, unsigned long flags) { spin_unlock_irqrestore(&timr->it_lock, flags); }

// The timer of `id` owned by the caller's process, locked; null if none.
k_itimer *__lock_timer(int timer_id, unsigned long *flags) {
  if (timer_id < 0) return nullptr;
  // The RCU read side covers the hash walk until the timer lock is held.
  rcu_read_lock();
  k_itimer *timr = posix_timer_by_id(timer_id);
  if (timr) {
    spin_lock_irqsave(&timr->it_lock, *flags);
    // Checked again under it_lock because the delete paths clear it_signal while holding this
    // lock. A timer deleted between the lookup and the lock is therefore refused.
    if (timr->it_signal == current->signal) {
      rcu_read_unlock();
      return timr;
    }
    spin_unlock_irqrestore(&timr->it_lock, *flags);
  }
  rcu_read_unlock();
  return nullptr;
}

// Expiry callback of the hrtimer, run under it_lock. A periodic timer bumps the sequence to odd
// and stamps it into the signal. Normally the timer stays stopped until do_schedule_next_timer
// re-arms it when the signal is dequeued. A one-shot timer always returns NORESTART.
hrtimer_restart posix_timer_fn(hrtimer *timer) {
  k_itimer *timr = container_of(timer, k_itimer, it.real.timer);
  hrtimer_restart ret = HRTIMER_NORESTART;
  unsigned long flags;
  spin_lock_irqsave(&timr->it_lock, flags);
  int si_private = 0;
  if (timr->it.real.interval != 0) si_private = static_cast<int>(++timr->it_requeue_pending);
  if (posix_timer_event(timr, si_private)) {
    // Ignored: a periodic timer re-arms itself, at most once a tick
    // when its interval is shorter than that.
    if (timr->it.real.interval != 0) {
      ktime now = hrtimer_cb_get_time(timer);
      if (timr->it.real.interval < static_cast<ktime>(TICK_NSEC)) now += TICK_NSEC;
      // hrtimer_forward moves the expiry past now in whole intervals, and the count it returns is
      // added to the overrun.
      timr->it_overrun += static_cast<int>(hrtimer_forward(timer, now, timr->it.real.interval));
      ret = HRTIMER_RESTART;
      // Back to even, because no queued signal carries this sequence and none will re-arm the
      // timer.
      ++timr->it_requeue_pending;
    }
  }
  unlock_timer(timr, flags);
  return ret;
}

// Re-arms a periodic timer from the present time, under it_lock, once its signal has been taken. A
// one-shot timer is left alone.
void schedule_next_timer(k_itimer *timr) {
  hrtimer *timer = &timr->it.real.timer;
  if (timr->it.real.interval == 0) return;
  timr->it_overrun += static_cast<int>(hrtimer_forward(timer, timer->base->get_time(), timr->it.real.interval));
  // Publishes the count for timer_getoverrun and restarts it at -1, so the expiry that delivered
  // the signal is not counted. Example: forward returns 3, so -1 + 3 = 2 is published.
  timr->it_overrun_last = timr->it_overrun;
  timr->it_overrun = -1;
  // Odd becomes even, so a second dequeue of the same sequence cannot re-arm the timer again.
  ++timr->it_requeue_pending;
  hrtimer_start_expires(timer, HRTIMER_MODE_ABS);
}

const clockid_ops clock_realtime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = posix_clock_realtime_set,
    .clock_get = posix_clock_realtime_get,
    .clock_adj = posix_clock_realtime_adj,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .nsleep_restart = hrtimer_nanosleep_restart,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
};

const clockid_ops clock_monotonic = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get = posix_ktime_get_ts,
    .clock_adj = nullptr,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .nsleep_restart = hrtimer_nanosleep_restart,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
};

// Read-only clocks: a null timer_create makes SyS_timer_create return -EOPNOTSUPP, and a null
// nsleep does the same for clock_nanosleep.
const clockid_ops clock_monotonic_raw = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get = posix_get_monotonic_raw,
    .clock_adj = nullptr,
    .timer_create = nullptr,
    .nsleep = nullptr,
    .nsleep_restart = nullptr,
    .timer_set = nullptr,
    .timer_del = nullptr,
    .timer_get = nullptr,
};

const clockid_ops clock_realtime_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_set = nullptr,
    .clock_get = posix_get_realtime_coarse,
    .clock_adj = nullptr,
    .timer_create = nullptr,
    .nsleep = nullptr,
    .nsleep_restart = nullptr,
    .timer_set = nullptr,
    .timer_del = nullptr,
    .timer_get = nullptr,
};

const clockid_ops clock_monotonic_coarse = {
    .clock_getres = posix_get_coarse_res,
    .clock_set = nullptr,
    .clock_get = posix_get_monotonic_coarse,
    .clock_adj = nullptr,
    .timer_create = nullptr,
    .nsleep = nullptr,
    .nsleep_restart = nullptr,
    .timer_set = nullptr,
    .timer_del = nullptr,
    .timer_get = nullptr,
};

const clockid_ops clock_tai = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get = posix_get_tai,
    .clock_adj = nullptr,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .nsleep_restart = hrtimer_nanosleep_restart,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
};

const clockid_ops clock_boottime = {
    .clock_getres = posix_get_hrtimer_res,
    .clock_set = nullptr,
    .clock_get = posix_get_boottime,
    .clock_adj = nullptr,
    .timer_create = common_timer_create,
    .nsleep = common_nsleep,
    .nsleep_restart = hrtimer_nanosleep_restart,
    .timer_set = common_timer_set,
    .timer_del = common_timer_del,
    .timer_get = common_timer_get,
};

// Runs after an RCU grace period, so a lookup still walking the bucket never touches freed memory.
void k_itimer_rcu_free(rcu_callback *head) {
  k_itimer *tmr = container_of(head, k_itimer, it.rcu);
  kmem_cache_free(posix_timers_cache, tmr);
}

// Says whether the record was put in the hash table, which decides whether release_posix_timer
// must unhash it.
constexpr bool IT_ID_SET = true;
constexpr bool IT_ID_NOT_SET = false;

// Unhashes the record under hash_lock when asked, drops the pid reference and the sigqueue, and
// leaves freeing of the record to RCU.
void release_posix_timer(k_itimer *tmr, bool it_id_set) {
  if (it_id_set) {
    unsigned long flags;
    spin_lock_irqsave(&hash_lock, flags);
    hlist_del_rcu(&tmr->t_hash);
    spin_unlock_irqrestore(&hash_lock, flags);
  }
  put_pid(tmr->it_pid);
  sigqueue_free(tmr->sigq);
  call_rcu_sched(&tmr->it.rcu, k_itimer_rcu_free);
}

k_itimer *alloc_posix_timer() {
  // Zeroed memory leaves it_signal null, so lookups cannot match the record until SyS_timer_create
  // publishes it.
  auto *tmr = static_cast<k_itimer *>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
  if (!tmr) return nullptr;
  tmr->sigq = sigqueue_alloc();
  // If the sigqueue cannot be allocated, the half-built record is freed at once because it was
  // never published.
  if (!tmr->sigq) {
    kmem_cache_free(posix_timers_cache, tmr);
    return nullptr;
  }
  memset(&tmr->sigq->info, 0, sizeof(siginfo));
  return tmr;
}

// The thread a thread-id notification names, or the process leader.
pid *good_sigevent(const sigevent *event) {
  task_struct *rtn = current->group_leader;
  // A thread-id notification needs a live thread of the caller's group, and its base notify type
  // must be exactly SIGEV_SIGNAL. rtn is reassigned inside the condition.
  if ((event->sigev_notify & SIGEV_THREAD_ID) &&
      (!(rtn = find_task_by_vpid(event->sigev_notify_thread_id)) || !same_thread_group(rtn, current) ||
       (event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL))
    return nullptr;
  // Every notify type except SIGEV_NONE needs a signal number in 1..NSIGNALS. SIGEV_NONE with
  // sigev_signo 0 passes.
  if (((event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) &&
      ((event->sigev_signo <= 0) || (event->sigev_signo > NSIGNALS)))
    return nullptr;
  return task_pid(rtn);
}

}  // namespace

const clockid_ops *clockid_to_kclock(int id) {
  // Negative ids name dynamic or CPU clocks, chosen by their low three bits.
  if (id < 0) return (id & 7) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
  // Table entries are valid only when in range and registered. Registration refuses a missing
  // clock_get, which lets SyS_clock_gettime call clock_get without a null check.
  if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres) return nullptr;
  return &posix_clocks[id];
}

void posix_timers_register_clock(int clock_id, const clockid_ops *new_clock) {
  // The unsigned cast makes negative ids fail this same range check.
  if (static_cast<unsigned>(clock_id) >= MAX_CLOCKS) {
    printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
    return;
  }
  if (!new_clock->clock_get) {
    printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
    return;
  }
  if (!new_clock->clock_getres) {
    printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
    return;
  }
  // The ops are copied by value, so the caller's struct need not outlive registration. A rejected
  // registration leaves the old entry in place.
  posix_clocks[clock_id] = *new_clock;
}

int posix_get_hrtimer_res(int, timespec *tp) {
  tp->tv_sec = 0;
  tp->tv_nsec = static_cast<long>(hrtimer_resolution);
  return 0;
}

int init_posix_timers() {
  posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
  posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
  posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
  posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
  posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
  posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
  posix_timers_register_clock(CLOCK_TAI, &clock_tai);
  // The cache is created after the clocks are registered. It must exist before any timer_create.
  posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), 0, SLAB_FAIL_PANIC, nullptr);
  return 0;
}

bool posix_timer_event(k_itimer *timr, int si_private) {
  // The sequence travels in the signal so do_schedule_next_timer can tell whether the timer was
  // changed after it fired.
  timr->sigq->info.si_sys_private = si_private;
  bool shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
  int ret = -1;
  rcu_read_lock();
  // The target comes from it_pid under RCU. If that task has gone, ret stays -1 and the result is
  // false.
  task_struct *task = pid_task(timr->it_pid, PIDTYPE_PID);
  if (task) ret = send_sigqueue(timr->sigq, task, shared);
  rcu_read_unlock();
  // True only when send_sigqueue returns a positive value, which posix_timer_fn treats as the
  // ignored case.
  return ret > 0;
}

// --- hrtimer-clock timers ---

int common_timer_create(k_itimer *new_timer) {
  // Absolute mode is a placeholder; common_timer_set initializes the timer again with the mode
  // each request asks for.
  hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
  return 0;
}

void common_timer_get(k_itimer *timr, itimerspec *cur_setting) {
  hrtimer *timer = &timr->it.real.timer;
  *cur_setting = itimerspec{};
  ktime iv = timr->it.real.interval;
  if (iv) {
    cur_setting->it_interval = ns_to_timespec(iv);
  } else if (!hrtimer_active(timer) && (timr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) {
    return;
  }
  ktime now = timer->base->get_time();
  // A timer waiting for its signal to be taken, or one without a signal,
  // is moved forward as if it had been re-armed.
  if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE))
    timr->it_overrun += static_cast<int>(hrtimer_forward(timer, now, iv));
  // Example: expiry at 100 ms, interval 2 ms, a signal pending, and now at 103 ms. The forward
  // moves the expiry to 104 ms, so 1 ms remains.
  ktime remaining = hrtimer_get_expires(timer) - now;
  if (remaining <= 0) {
    // Still queued although due: report a nanosecond, unless nothing is sent.
    if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE) cur_setting->it_value.tv_nsec = 1;
  } else {
    cur_setting->it_value = ns_to_timespec(remaining);
  }
}

int common_timer_set(k_itimer *timr, int flags, itimerspec *new_setting, itimerspec *old_setting) {
  hrtimer *timer = &timr->it.real.timer;
  // The old setting is read under the same lock, before anything changes.
  if (old_setting) common_timer_get(timr, old_setting);
  // The interval is cleared before cancelling, so a callback already running does not restart the
  // timer.
  timr->it.real.interval = 0;
  // A negative result means the callback is running on another CPU. Returning 1 asks the caller to
  // drop the lock and retry.
  if (hrtimer_try_to_cancel(timer) < 0) return 1;
  // Adds 2 and clears the pending bit, giving a fresh even sequence that no queued signal holds,
  // so a stale signal cannot re-arm the timer. Example: 5 becomes 6, and 6 becomes 8.
  timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~static_cast<u32>(REQUEUE_PENDING);
  timr->it_overrun_last = 0;
  // A zero value leaves the timer disarmed.
  if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) return 0;

  hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  hrtimer_init(timer, timr->it_clock, mode);
  timer->function = posix_timer_fn;
  hrtimer_set_expires(timer, timespec_to_ns(&new_setting->it_value));
  timr->it.real.interval = timespec_to_ns(&new_setting->it_interval);
  if ((timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
    // Never started: the expiry is kept for timer_gettime.
    if (mode == HRTIMER_MODE_REL) {
      ktime now = timer->base->get_time();
      // Both the hard and the soft expiry become absolute, as hrtimer_start would have made them.
      timer->node.expires = ktime_add_safe(timer->node.expires, now);
      timer->_softexpires = ktime_add_safe(timer->_softexpires, now);
    }
    return 0;
  }
  // Started with zero slack at the stored expiry.
  hrtimer_start_range_ns(timer, hrtimer_get_expires(timer), 0, mode);
  return 0;
}

int common_timer_del(k_itimer *timer) {
  timer->it.real.interval = 0;
  // 1 asks the caller to retry while the callback runs.
  if (hrtimer_try_to_cancel(&timer->it.real.timer) < 0) return 1;
  return 0;
}

int common_nsleep(int which_clock, int flags, timespec *tsave, timespec __user *rmtp) {
  timespec64 t = timespec_to_timespec64(*tsave);
  return static_cast<int>(
      hrtimer_nanosleep(&t, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL, which_clock));
}

// info comes from a dequeued timer signal: si_tid is the timer id and si_sys_private is the
// sequence stamped at expiry. A mismatch means the timer was set or deleted since then, and it is
// left as it is.
void do_schedule_next_timer(siginfo *info) {
  unsigned long flags;
  k_itimer *timr = __lock_timer(info->si_tid, &flags);
  if (!timr) return;
  if (timr->it_requeue_pending == static_cast<u32>(info->si_sys_private)) {
    // Negative clock ids are CPU clocks, which re-arm through their own path.
    if (timr->it_clock < 0)
      posix_cpu_timer_schedule(timr);
    else
      schedule_next_timer(timr);
    // The overrun just published is added to the siginfo the user receives.
    info->si_overrun += timr->it_overrun_last;
  }
  unlock_timer(timr, flags);
}

// --- The timer system calls ---

long SyS_timer_create(int which_clock, sigevent __user *timer_event, int __user *created_timer_id) {
  const clockid_ops *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->timer_create) return -EOPNOTSUPP;

  k_itimer *new_timer = alloc_posix_timer();
  if (!new_timer) return -EAGAIN;
  // The lock must be ready before posix_timer_add hashes the record.
  spin_lock_init(&new_timer->it_lock);

  int new_timer_id = posix_timer_add(new_timer);
  if (new_timer_id < 0) {
    // The record was never hashed, so it is released without unhashing.
    release_posix_timer(new_timer, IT_ID_NOT_SET);
    return new_timer_id;
  }
  new_timer->it_id = new_timer_id;
  new_timer->it_clock = which_clock;
  // Starts the overrun at -1, matching schedule_next_timer's reset.
  new_timer->it_overrun = -1;

  int error = 0;
  sigevent event;
  if (timer_event) {
    if (copy_from_user(&event, timer_event, sizeof(event))) {
      error = -EFAULT;
      goto out;
    }
    rcu_read_lock();
    // The reference is taken under RCU. A null pid from good_sigevent leaves it_pid null and fails
    // the call.
    new_timer->it_pid = get_pid(good_sigevent(&event));
    rcu_read_unlock();
    if (!new_timer->it_pid) {
      error = -EINVAL;
      goto out;
    }
  } else {
    // Without an event, the timer sends SIGALRM to the whole process, carrying its own id as the
    // value.
    event = sigevent{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    event.sigev_value = static_cast<u32>(new_timer->it_id);
    new_timer->it_pid = get_pid(task_tgid(current));
  }

  new_timer->it_sigev_notify = event.sigev_notify;
  new_timer->sigq->info.si_signo = event.sigev_signo;
  new_timer->sigq->info.si_value.sival_int = static_cast<int>(event.sigev_value);
  // si_tid lets do_schedule_next_timer find the timer again from the dequeued signal.
  new_timer->sigq->info.si_tid = new_timer->it_id;
  new_timer->sigq->info.si_code = SI_TIMER;

  // The id reaches user space before the clock-specific setup. A later failure still releases the
  // record and frees the id.
  if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
    error = -EFAULT;
    goto out;
  }
  error = kc->timer_create(new_timer);
  if (error) goto out;

  spin_lock_irq(&current->sighand->siglock);
  // Publishing it_signal under siglock comes last, so the id lookups used by settime, gettime and
  // delete cannot reach a half-built timer.
  new_timer->it_signal = current->signal;
  list_add(&new_timer->list, &current->signal->posix_timers);
  spin_unlock_irq(&current->sighand->siglock);
  return 0;

out:
  // Every path here runs after posix_timer_add succeeded, so the record must be unhashed.
  release_posix_timer(new_timer, IT_ID_SET);
  return error;
}

long sys_timer_gettime(int timer_id, itimerspec __user *setting) {
  itimerspec cur_setting{};
  unsigned long flags;
  k_itimer *timr = __lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  const clockid_ops *kc = clockid_to_kclock(timr->it_clock);
  int ret = 0;
  if (WARN_ON_ONCE(!kc || !kc->timer_get))
    ret = -EINVAL;
  else
    kc->timer_get(timr, &cur_setting);
  unlock_timer(timr, flags);
  // The copy is made after unlocking, because a user copy may fault. The zeroed setting is never
  // copied on error.
  if (!ret && copy_to_user(setting, &cur_setting, sizeof(cur_setting))) return -EFAULT;
  return ret;
}

long sys_timer_getoverrun(int timer_id) {
  unsigned long flags;
  k_itimer *timr = __lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  // Reports the count published at the last re-arm, not the one still accumulating.
  int overrun = timr->it_overrun_last;
  unlock_timer(timr, flags);
  return overrun;
}

long SyS_timer_settime(int timer_id, int flags, const itimerspec __user *new_setting,
                       itimerspec __user *old_setting) {
  if (!new_setting) return -EINVAL;
  itimerspec new_it, old_it{};
  if (copy_from_user(&new_it, new_setting, sizeof(new_it))) return -EFAULT;
  // Both the value and the interval must be valid before the timer is looked up.
  if (!timespec_valid(&new_it.it_interval) || !timespec_valid(&new_it.it_value)) return -EINVAL;
  itimerspec *rtn = old_setting ? &old_it : nullptr;
  int error;
  for (;;) {
    unsigned long lflags;
    k_itimer *timr = __lock_timer(timer_id, &lflags);
    if (!timr) return -EINVAL;
    const clockid_ops *kc = clockid_to_kclock(timr->it_clock);
    if (WARN_ON_ONCE(!kc || !kc->timer_set))
      error = -EINVAL;
    else
      error = kc->timer_set(timr, flags, &new_it, rtn);
    unlock_timer(timr, lflags);
    // Only the result 1 means the callback was running; the lock is dropped and the timer is
    // looked up again.
    if (error != 1) break;
    // The expiry callback runs on another CPU: the first old setting stands.
    rtn = nullptr;
    cpu_relax();
  }
  // The old setting is copied only on success and only if the caller asked for it.
  if (old_setting && !error && copy_to_user(old_setting, &old_it, sizeof(old_it))) error = -EFAULT;
  return error;
}

namespace {

int timer_delete_hook(k_itimer *timer) {
  const clockid_ops *kc = clockid_to_kclock(timer->it_clock);
  // A missing op is treated as a finished delete, so callers never loop on it.
  if (WARN_ON_ONCE(!kc || !kc->timer_del)) return 0;
  return kc->timer_del(timer);
}

// Deletes one timer of a process that is going away (its timer lock is
// taken here; no signal lock).
void itimer_delete(k_itimer *timer) {
  unsigned long flags;
  for (;;) {
    spin_lock_irqsave(&timer->it_lock, flags);
    if (timer_delete_hook(timer) != 1) break;
    unlock_timer(timer, flags);
    cpu_relax();
  }
  // No siglock is taken here, unlike SyS_timer_delete.
  list_del(&timer->list);
  timer->it_signal = nullptr;
  unlock_timer(timer, flags);
  release_posix_timer(timer, IT_ID_SET);
}

}  // namespace

long SyS_timer_delete(int timer_id) {
  unsigned long flags;
  k_itimer *timer;
  for (;;) {
    timer = __lock_timer(timer_id, &flags);
    if (!timer) return -EINVAL;
    // Repeats the whole lookup each time, so a timer deleted meanwhile ends with -EINVAL.
    if (timer_delete_hook(timer) != 1) break;
    unlock_timer(timer, flags);
    cpu_relax();
  }
  spin_lock(&current->sighand->siglock);
  list_del(&timer->list);
  spin_unlock(&current->sighand->siglock);
  // Lookups waiting on the timer lock now fail.
  timer->it_signal = nullptr;
  unlock_timer(timer, flags);
  release_posix_timer(timer, IT_ID_SET);
  return 0;
}

void exit_itimers(signal_state *sig) {
  while (!list_empty(&sig->posix_timers)) {
    // Each itimer_delete unlinks the head entry, so the loop ends once every timer is gone.
    k_itimer *tmr = container_of(sig->posix_timers.next, k_itimer, list);
    itimer_delete(tmr);
  }
}

// --- The clock system calls ---

long SyS_clock_settime(int which_clock, const timespec __user *tp) {
  const clockid_ops *kc = clockid_to_kclock(which_clock);
  // A read-only clock gives -EINVAL here rather than -EOPNOTSUPP.
  if (!kc || !kc->clock_set) return -EINVAL;
  timespec new_tp;
  if (copy_from_user(&new_tp, tp, sizeof(new_tp))) return -EFAULT;
  return kc->clock_set(which_clock, &new_tp);
}

long SyS_clock_gettime(int which_clock, timespec __user *tp) {
  const clockid_ops *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  timespec kernel_tp;
  int error = kc->clock_get(which_clock, &kernel_tp);
  if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp))) error = -EFAULT;
  return error;
}

long sys_clock_adjtime(int which_clock, timex __user *utx) {
  const clockid_ops *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->clock_adj) return -EOPNOTSUPP;
  timex ktx;
  if (copy_from_user(&ktx, utx, sizeof(ktx))) return -EFAULT;
  int err = kc->clock_adj(which_clock, &ktx);
  // Any non-negative result, not only 0, is copied back with the updated timex.
  if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx))) return -EFAULT;
  return err;
}

long sys_clock_getres(int which_clock, timespec __user *tp) {
  const clockid_ops *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  timespec rtn_tp;
  int error = kc->clock_getres(which_clock, &rtn_tp);
  // A null tp is allowed: the resolution is still queried, and only the error code is returned.
  if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp))) error = -EFAULT;
  return error;
}

long sys_clock_nanosleep(int which_clock, int flags, const timespec __user *rqtp, timespec __user *rmtp) {
  const clockid_ops *kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->nsleep) return -EOPNOTSUPP;
  timespec t;
  if (copy_from_user(&t, rqtp, sizeof(t))) return -EFAULT;
  if (!timespec_valid(&t)) return -EINVAL;
  return kc->nsleep(which_clock, flags, &t, rmtp);
}

long clock_nanosleep_restart(restart_block *restart_block) {
  // The clock is looked up again from the id saved in the restart block.
  int which_clock = restart_block->nanosleep.clockid;
  const clockid_ops *kc = clockid_to_kclock(which_clock);
  if (WARN_ON_ONCE(!kc || !kc->nsleep_restart)) return -EINVAL;
  return kc->nsleep_restart(restart_block);
}

// The system-call table's names.
long sys_timer_create(int, sigevent __user *, int __user *) __attribute__((alias("SyS_timer_create")));
// These names share the bodies of the SyS_ functions above.
long sys_timer_settime(int, int, const itimerspec __user *, itimerspec __user *)
    __attribute__((alias("SyS_timer_settime")));
long sys_timer_delete(int) __attribute__((alias("SyS_timer_delete")));
long sys_clock_settime(int, const timespec __user *) __attribute__((alias("SyS_clock_settime")));
long sys_clock_gettime(int, timespec __user *) __attribute__((alias("SyS_clock_gettime")));

namespace {

// The clock table at device level: the alarm clocks, the fixed clocks,
// then the CPU clocks.
int __init posix_clocks_init() {
  // The alarm clocks come first, then the fixed clocks and the cache, then the CPU clocks.
  alarmtimer_init();
  init_posix_timers();
  init_posix_cpu_timers();
  return 0;
}
device_initcall(posix_clocks_init);

}  // namespace

void posix_timers_reset_for_test() {
  // A zero entry has a null clock_getres, so every clock reads as unregistered afterwards.
  for (clockid_ops &c : posix_clocks) c = clockid_ops{};
  // The buckets are emptied without freeing any timers still linked in them.
  for (hlist_anchor &a : posix_timers_hashtable) hlist_anchor_init(&a);
  // The cache is dropped, so init_posix_timers must run again before any timer can be created.
  if (posix_timers_cache) kmem_cache_destroy(posix_timers_cache);
  posix_timers_cache = nullptr;
}

}  // namespace varnu
