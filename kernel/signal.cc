// Signal generation: queue records and their per-user charge, the pending
// sets, deciding whether a signal is wanted, queueing it, choosing the
// thread that takes it, the permission to signal, and the kill family.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/limits.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

#include "signal_internal.h"

namespace varnu {

namespace {

// Slab cache that every non-preallocated record comes from; __sigqueue_alloc takes records from it
// and __sigqueue_free returns them.
kmem_cache *sigqueue_cachep;

// Bounds the RLIMIT_SIGPENDING drop messages in __sigqueue_alloc to at most 10 per 5 * HZ ticks.
DEFINE_RATELIMIT_STATE(sigpending_ratelimit, 5 * HZ, 10);

// Nonzero priv gives SEND_SIG_PRIV, which __send_signal records as SI_KERNEL; zero gives
// SEND_SIG_NOINFO, recorded as SI_USER with the sender's pid and uid.
inline siginfo *si_special(int priv) { return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO; }

// A classic signal already in the set is not queued twice.
inline bool legacy_queue(const sigpending *signals, int sig) {
  // Realtime numbers always get another record, so they queue; a classic one already pending
  // coalesces, and __send_signal then returns 0 without queueing.
  return sig < FIRST_RT_SIGNAL && sigismember(&signals->signal, sig);
}

bool sig_task_ignored(task_struct *t, int sig, bool force) {
  // Unless force is set, a SIGNAL_UNKILLABLE group drops every signal left at its default action;
  // otherwise the handler and signal decide.
  unsigned long handler = sig_handler(t, sig);
  if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force) return true;
  return sig_handler_ignored(handler, sig);
}

// t would take sig now: not blocked, not exiting, and (SIGKILL, or
// neither stopped nor traced and running or not yet flagged).
bool wants_signal(int sig, task_struct *p) {
  if (sigismember(&p->blocked, sig)) return false;
  if (p->flags & PF_EXITING) return false;
  if (sig == SIGKILL) return true;
  if (task_is_stopped_or_traced(p)) return false;
  // A thread that is already flagged and not running needs no extra wake, so complete_signal looks
  // for another thread.
  return task_curr(p) || !signal_pending(p);
}

// The sender's real uid as the target's namespace shows it.
u32 sender_uid(task_struct *t) {
  // Uses the munged mapping, so a uid with no mapping in the target's namespace still yields a
  // value.
  return from_kuid_munged(__task_cred(t)->user_ns, current_uid());
}

bool kill_ok_by_cred(task_struct *t) {
  const cred *c = current_cred();
  const cred *tc = __task_cred(t);
  // The sender's real or effective uid must equal the target's real or saved uid; failing all
  // four, CAP_KILL over the target's user namespace is enough.
  if (uid_eq(c->euid, tc->suid) || uid_eq(c->euid, tc->uid) || uid_eq(c->uid, tc->suid) || uid_eq(c->uid, tc->uid))
    return true;
  return ns_capable(tc->user_ns, CAP_KILL);
}

// The same four uid comparisons as kill_ok_by_cred, but against a credential given by the caller
// and with no capability fallback.
bool kill_as_cred_perm(const cred *c, task_struct *target) {
  const cred *pc = __task_cred(target);
  return uid_eq(c->euid, pc->suid) || uid_eq(c->euid, pc->uid) || uid_eq(c->uid, pc->suid) ||
         uid_eq(c->uid, pc->uid);
}

// Removes from a pending set every timer record, keeping the bits of the
// signals that still have a record of another kind or had none.
void __flush_itimer_signals(sigpending *pending) {
  // Example: bits {SIGALRM, SIGUSR1}, a timer record for SIGALRM and a kill record for SIGUSR1:
  // the copy loses SIGALRM, retain gets SIGUSR1, and the result is {SIGUSR1}. Had SIGALRM also had
  // a kill record, retain would keep its bit.
  sigset_t signal = pending->signal, retain;
  sigemptyset(&retain);
  for (sigqueue *q : list_entries_safe(&pending->list, sigqueue, list)) {
    int sig = q->info.si_signo;
    if (likely(q->info.si_code != SI_TIMER)) {
      sigaddset(&retain, sig);
    } else {
      sigdelset(&signal, sig);
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
  sigorsets(&pending->signal, &signal, &retain);
}

// Per-walk state for __kill_pgrp_info: success records whether any member accepted the signal, and
// retval holds the error of the latest member tried.
struct pgrp_kill {
  int sig;
  siginfo *info;
  bool success;
  int retval;
};

bool pgrp_kill_one(task_struct *p, void *arg) {
  auto *k = static_cast<pgrp_kill *>(arg);
  int err = group_send_sig_info(k->sig, k->info, p);
  k->success |= !err;
  // Overwritten on every member, so only the last error survives; success is what decides the
  // final result.
  k->retval = err;
  return true;
}

// kill with pid <= 0: a process group, or every process but init and the
// caller's own group.
int kill_something_info(int sig, siginfo *info, int pid) {
  // pid > 0 signals that one process; 0 means the caller's own group, -1 every process, and below
  // -1 the group numbered -pid.
  if (pid > 0) {
    rcu_read_lock();
    int ret = kill_pid_info(sig, info, find_vpid(pid));
    rcu_read_unlock();
    return ret;
  }
  // -INT_MIN is no process group.
  if (pid == INT_MIN) return -ESRCH;
  int ret;
  // Held for reading so the group or process list does not change during the walk.
  read_lock(&tasklist_lock);
  if (pid != -1) {
    ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
  } else {
    int retval = 0, count = 0;
    task_struct *p;
    for_each_process(p) {
      // Skips pid 1 and every thread of the caller's own group.
      if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
        int err = group_send_sig_info(sig, info, p);
        ++count;
        // -EPERM is not kept: example, three targets returning 0, -EPERM, -EPERM give 0; a target
        // returning -ESRCH would make the result -ESRCH.
        if (err != -EPERM) retval = err;
      }
    }
    // Only a walk that found no eligible process reports -ESRCH.
    ret = count ? retval : -ESRCH;
  }
  read_unlock(&tasklist_lock);
  return ret;
}

}  // namespace

// --- Queue records and pending sets --------------------------------------------

void __init signals_init() {
  // Must run before any record is allocated, since __sigqueue_alloc uses this cache
  // unconditionally.
  sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 4, SLAB_FAIL_PANIC, nullptr);
}

// Destroys the cache and clears the pointer so that signals_init can create it afresh for the next
// test.
void signals_reset_for_test() {
  if (sigqueue_cachep) kmem_cache_destroy(sigqueue_cachep);
  sigqueue_cachep = nullptr;
}

sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t flags, int override_rlimit) {
  sigqueue *q = nullptr;
  // The count is raised first so that concurrent senders see each other;
  // the check is not exact under concurrency.
  rcu_read_lock();
  // Holds a reference on the target's user so the charge can be undone later through q->user.
  user_account *user = get_uid(__task_cred(t)->user);
  int count = atomic_inc_return(&user->sigpending);
  rcu_read_unlock();
  // The count already includes this record: with a limit of 2 and two records pending, the next
  // sender sees 3 and gets nothing unless override_rlimit is set.
  if (override_rlimit || static_cast<u32>(count) <= READ_ONCE(t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur)) {
    q = static_cast<sigqueue *>(kmem_cache_alloc(sigqueue_cachep, flags));
  } else if (print_fatal_signals && __ratelimit(&sigpending_ratelimit)) {
    printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm,
           task_pid_nr_ns(current, nullptr), sig);
  }
  // Both a refused charge and a failed allocation end here, undoing the increment and the uid
  // reference.
  if (unlikely(!q)) {
    atomic_dec(&user->sigpending);
    free_uid(user);
    return nullptr;
  }
  list_init(&q->list);
  q->flags = 0;
  q->user = user;
  return q;
}

void __sigqueue_free(sigqueue *q) {
  // Preallocated timer records stay allocated and charged; only sigqueue_free clears the flag so
  // that this frees them.
  if (q->flags & SIGQUEUE_PREALLOC) return;
  atomic_dec(&q->user->sigpending);
  free_uid(q->user);
  kmem_cache_free(sigqueue_cachep, q);
}

// Clears every bit first, then frees each record, so the set ends empty even for bits that had no
// record.
void flush_sigqueue(sigpending *queue) {
  sigemptyset(&queue->signal);
  while (!list_empty(&queue->list)) {
    sigqueue *q = list_first_entry(&queue->list, sigqueue, list);
    list_del_init(&q->list);
    __sigqueue_free(q);
  }
}

int flush_sigqueue_mask(const sigset_t *mask, sigpending *s) {
  sigset_t m;
  sigandsets(&m, mask, &s->signal);
  // Returns 0 with no list walk when none of the mask's signals has its pending bit set, and 1
  // once anything was removed.
  if (sigisemptyset(&m)) return 0;
  sigandnsets(&s->signal, &s->signal, mask);
  for (sigqueue *q : list_entries_safe(&s->list, sigqueue, list)) {
    if (sigismember(mask, q->info.si_signo)) {
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
  return 1;
}

void flush_signals(task_struct *t) {
  unsigned long flags;
  // The flag and both queues change under one siglock hold, so no sender sees the flag clear while
  // records remain.
  spin_lock_irqsave(&t->sighand->siglock, flags);
  clear_tsk_thread_flag(t, TIF_SIGPENDING);
  flush_sigqueue(&t->pending);
  flush_sigqueue(&t->signal->shared_pending);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void flush_itimer_signals() {
  task_struct *tsk = current;
  unsigned long flags;
  spin_lock_irqsave(&tsk->sighand->siglock, flags);
  __flush_itimer_signals(&tsk->pending);
  __flush_itimer_signals(&tsk->signal->shared_pending);
  spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(task_struct *t) {
  // Every action becomes SIG_IGN before the flush, so signals arriving afterwards are ignored
  // rather than queued.
  for (k_sigaction &ka : t->sighand->action) sa_set_handler(&ka, SIG_IGN);
  flush_signals(t);
}

void flush_signal_handlers(task_struct *t, int force_default) {
  for (k_sigaction &ka : t->sighand->action) {
    // Ignored handlers stay ignored unless force_default; every other handler, and with
    // force_default all of them, become SIG_DFL, and every action loses its flags and mask.
    if (force_default || sa_handler_value(&ka) != SIG_IGN) sa_set_handler(&ka, SIG_DFL);
    ka.sa_flags = 0;
    sigemptyset(&ka.sa_mask);
  }
}

int unhandled_signal(task_struct *tsk, int sig) {
  unsigned long handler = sig_handler(tsk, sig);
  // The global init counts as unhandled whatever its handler; otherwise a user handler means
  // handled, and a default or ignored one counts as unhandled only when no tracer is attached.
  if (is_global_init(tsk)) return 1;
  if (sig_user_handler(handler)) return 0;
  return !tsk->ptrace;
}

void kernel_sigaction(int sig, unsigned long handler) {
  spin_lock_irq(&current->sighand->siglock);
  // Actions are indexed from zero, so signal sig lives at sig - 1.
  sa_set_handler(&current->sighand->action[sig - 1], handler);
  // Switching to SIG_IGN also discards instances already pending in both queues and recomputes the
  // flag, so none is delivered later.
  if (handler == SIG_IGN) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, sig);
    flush_sigqueue_mask(&mask, &current->signal->shared_pending);
    flush_sigqueue_mask(&mask, &current->pending);
    recalc_sigpending();
  }
  spin_unlock_irq(&current->sighand->siglock);
}

// --- Job-control word ---------------------------------------------------------------

bool task_set_jobctl_pending(task_struct *task, unsigned long mask) {
  // Only pending, consume, signal-number and trapping bits may be set, and trapping only together
  // with a pending bit.
  BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
  BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
  // A dying task accepts no new job-control work; the caller learns this from the false return.
  if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING))) return false;
  // The old stop signal number is cleared first so that two numbers are never ORed together.
  if (mask & JOBCTL_STOP_SIGMASK) task->jobctl &= ~JOBCTL_STOP_SIGMASK;
  task->jobctl |= mask;
  return true;
}

void task_clear_jobctl_trapping(task_struct *task) {
  if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
    task->jobctl &= ~JOBCTL_TRAPPING;
    smp_mb();  // the tracer tests the bit after waking
    wake_up_bit(&task->jobctl, 21);
  }
}

void task_clear_jobctl_pending(task_struct *task, unsigned long mask) {
  BUG_ON(mask & ~JOBCTL_PENDING_MASK);
  // Dropping a pending stop also drops its consume and dequeued markers, which only have meaning
  // with it.
  if (mask & JOBCTL_STOP_PENDING) mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
  task->jobctl &= ~mask;
  // Once no pending bit is left, any tracer waiting on the trapping bit is released.
  if (!(task->jobctl & JOBCTL_PENDING_MASK)) task_clear_jobctl_trapping(task);
}

// Takes part in the group stop; true when this completed it.
bool task_participate_group_stop(task_struct *task) {
  signal_state *sig = task->signal;
  bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
  WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
  // The pending stop is cleared even when this thread does not consume a count.
  task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
  if (!consume) return false;
  // Example: a count of 3 and three consuming threads: the third call reaches 0, sets
  // SIGNAL_STOP_STOPPED and returns true. A count already 0 only warns.
  if (!WARN_ON_ONCE(sig->group_stop_count == 0)) sig->group_stop_count--;
  if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
    signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
    return true;
  }
  return false;
}

void signal_set_stop_flags(signal_state *sig, unsigned flags) {
  WARN_ON(sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP));
  // Only the bits in SIGNAL_STOP_MASK are replaced; all other group flags are kept.
  sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

// --- Waking and the pending flag ------------------------------------------------------

void signal_wake_up_state(task_struct *t, unsigned int state) {
  // The flag is set before any wake, so a woken or kicked thread finds it.
  set_tsk_thread_flag(t, TIF_SIGPENDING);
  // A task running elsewhere is made to look at the flag.
  if (!wake_up_state(t, state | TASK_INTERRUPTIBLE)) kick_process(t);
}

// resume adds TASK_WAKEKILL so killable sleepers wake too; the ptrace variant adds __TASK_TRACED
// instead.
void signal_wake_up(task_struct *t, bool resume) { signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0); }
void ptrace_signal_wake_up(task_struct *t, bool resume) { signal_wake_up_state(t, resume ? __TASK_TRACED : 0); }

int recalc_sigpending_tsk(task_struct *t) {
  // Only ever sets the flag and never clears it; callers such as recalc_sigpending clear it
  // themselves when this returns 0.
  if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
      has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    return 1;
  }
  return 0;
}

bool recalc_sigpending() {
  // PLACEHOLDER (power management): a thread being frozen keeps its flag;
  // nothing freezes until the freezer exists.
  if (!recalc_sigpending_tsk(current)) clear_tsk_thread_flag(current, TIF_SIGPENDING);
  // Reports the flag as it now stands, which may still be set from before if it was set on entry.
  return signal_pending(current);
}

void recalc_sigpending_and_wake(task_struct *t) {
  if (recalc_sigpending_tsk(t)) signal_wake_up(t, false);
}

// --- Sending ----------------------------------------------------------------------------

bool sig_fatal(task_struct *t, int sig) {
  // True when the default action applies and is neither ignore nor stop, so delivery would end the
  // group.
  return sig_handler(t, sig) == SIG_DFL && !sig_kernel_ignore(sig) && !sig_kernel_stop(sig);
}

bool sig_ignored(task_struct *t, int sig, bool force) {
  // A blocked signal stays: the handler may change before it is unblocked.
  if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig)) return false;
  if (!sig_task_ignored(t, sig, force)) return false;
  // A tracer sees even ignored signals.
  return !t->ptrace;
}

void signalfd_notify(task_struct *tsk, int) {
  // Wakes signalfd readers only when someone waits; the signal number is not used.
  if (unlikely(waitqueue_active(&tsk->sighand->signalfd_wqh))) wake_up(&tsk->sighand->signalfd_wqh);
}

void ptrace_trap_notify(task_struct *t) {
  WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
  // A seized tracee gets a notify trap and is woken from its traced sleep only when it is in the
  // listening state.
  task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
  ptrace_signal_wake_up(t, t->jobctl & JOBCTL_LISTENING);
}

bool prepare_signal(int sig, task_struct *p, bool force) {
  signal_state *signal = p->signal;
  // During a group exit every signal goes on to the ignore check; during a core dump with no exit,
  // everything but SIGKILL is dropped.
  if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
    // Dumping core: only SIGKILL gets through.
    if (!(signal->flags & SIGNAL_GROUP_EXIT)) return sig == SIGKILL;
  } else if (sig_kernel_stop(sig)) {
    // A new stop signal discards any pending SIGCONT, both shared and per thread.
    sigset_t flush;
    siginitset(&flush, sigbit(SIGCONT));
    flush_sigqueue_mask(&flush, &signal->shared_pending);
    for_each_thread(p, t) flush_sigqueue_mask(&flush, &t->pending);
  } else if (sig == SIGCONT) {
    sigset_t flush;
    // SIGCONT discards every pending stop-class signal, cancels pending stops, and wakes stopped
    // threads or notifies seized tracees.
    siginitset(&flush, sigclass::STOP);
    flush_sigqueue_mask(&flush, &signal->shared_pending);
    for_each_thread(p, t) {
      flush_sigqueue_mask(&flush, &t->pending);
      task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
      if (likely(!(t->ptrace & PT_SEIZED)))
        wake_up_state(t, __TASK_STOPPED);
      else
        ptrace_trap_notify(t);
    }
    // A completed stop reports continued; a stop in progress counts as
    // completed and then continued, so the parent hears of the stop.
    unsigned why = 0;
    // Example: a stop in progress with group_stop_count 2 records SIGNAL_CLD_STOPPED, then the
    // count and exit code are reset.
    if (signal->flags & SIGNAL_STOP_STOPPED)
      why = SIGNAL_CLD_CONTINUED;
    else if (signal->group_stop_count)
      why = SIGNAL_CLD_STOPPED;
    if (why) {
      signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
      signal->group_stop_count = 0;
      signal->group_exit_code = 0;
    }
  }
  // The return value decides whether __send_signal and send_sigqueue queue the signal at all.
  return !sig_ignored(p, sig, force);
}

void complete_signal(int sig, task_struct *p, int group) {
  signal_state *signal = p->signal;
  task_struct *t;
  // The addressed thread is preferred; for group signals the search then circles from curr_target,
  // so later signals continue where the last one landed.
  if (wants_signal(sig, p)) {
    t = p;
  } else if (!group || thread_group_empty(p)) {
    // Nobody to wake: it waits until a thread unblocks it.
    return;
  } else {
    t = signal->curr_target;
    while (!wants_signal(sig, t)) {
      t = next_thread(t);
      // A full circle finding nobody leaves the signal pending on the shared set.
      if (t == signal->curr_target) return;
    }
    signal->curr_target = t;
  }

  // A fatal signal kills the whole group at once, unless it dumps core
  // (the dump is done by the thread that dequeues it).
  if (sig_fatal(p, sig) && !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
      !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace) && !sig_kernel_coredump(sig)) {
    // Assigning rather than ORing drops every other group flag, stop flags included.
    signal->flags = SIGNAL_GROUP_EXIT;
    signal->group_exit_code = sig;
    signal->group_stop_count = 0;
    t = p;
    do {
      // Each thread loses its job-control work and gets SIGKILL pending, so none stops or traps
      // before exiting.
      task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
      sigaddset(&t->pending.signal, SIGKILL);
      signal_wake_up(t, true);
      t = next_thread(t);
    } while (t != p);
    return;
  }
  // Only SIGKILL wakes killable sleepers; other signals wake interruptible ones.
  signal_wake_up(t, sig == SIGKILL);
}

int __send_signal(int sig, siginfo *info, task_struct *t, int group) {
  // Callers must hold the target's siglock; do_send_sig_info and __lock_task_sighand provide it.
  BUG_ON(!spin_is_locked(&t->sighand->siglock));
  // An ignored signal returns 0, so dropping it is never reported as an error.
  if (!prepare_signal(sig, t, info == SEND_SIG_FORCED)) return 0;
  sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
  if (legacy_queue(pending, sig)) return 0;

  // SEND_SIG_FORCED adds no record, only the pending bit.
  if (info != SEND_SIG_FORCED) {
    // Classic signals from the kernel or kill may exceed the limit;
    // realtime ones and user-made records may not.
    int override_rlimit = sig < FIRST_RT_SIGNAL && (is_si_special(info) || info->si_code >= 0);
    // GFP_ATOMIC is used because the siglock is held with interrupts off.
    sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit);
    if (q) {
      list_add_tail(&q->list, &pending->list);
      if (info == SEND_SIG_NOINFO) {
        memset(&q->info, 0, sizeof q->info);
        q->info.si_signo = sig;
        q->info.si_code = SI_USER;
        // The sender's pid and uid are translated for the target's namespace.
        q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
        q->info.si_uid = sender_uid(t);
      } else if (info == SEND_SIG_PRIV) {
        memset(&q->info, 0, sizeof q->info);
        q->info.si_signo = sig;
        q->info.si_code = SI_KERNEL;
      } else {
        copy_siginfo(&q->info, info);
      }
    } else if (!is_si_special(info) && sig >= FIRST_RT_SIGNAL && info->si_code != SI_USER) {
      // A realtime signal with information must not arrive without it.
      return -EAGAIN;
    }
  }
  signalfd_notify(t, sig);
  // The bit is set after the record so that thread selection and waking see the complete state.
  sigaddset(&pending->signal, sig);
  complete_signal(sig, t, group);
  return 0;
}

sighand_table *__lock_task_sighand(task_struct *tsk, unsigned long *flags) {
  sighand_table *sighand;
  // Retries until the table read under RCU is still the task's table once its lock is held.
  for (;;) {
    local_irq_save(*flags);
    rcu_read_lock();
    sighand = rcu_dereference(tsk->sighand);
    // A task without a table returns nullptr with interrupts restored.
    if (unlikely(sighand == nullptr)) {
      rcu_read_unlock();
      local_irq_restore(*flags);
      break;
    }
    // The table may be swapped (exec) or freed and reused (exit) between
    // the read and the lock: its memory stays a table for a grace period.
    spin_lock(&sighand->siglock);
    // On success the lock stays held with interrupts off, and *flags keeps the state for
    // unlock_task_sighand.
    if (likely(sighand == tsk->sighand)) {
      rcu_read_unlock();
      break;
    }
    spin_unlock(&sighand->siglock);
    rcu_read_unlock();
    local_irq_restore(*flags);
  }
  return sighand;
}

void unlock_task_sighand(task_struct *tsk, unsigned long *flags) {
  spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

int do_send_sig_info(int sig, siginfo *info, task_struct *p, bool group) {
  unsigned long flags;
  int ret = -ESRCH;
  if (lock_task_sighand(p, &flags)) {
    // Signal 0 only tests that the table can be locked: 0 if so, -ESRCH if not.
    ret = sig ? __send_signal(sig, info, p, group) : 0;
    unlock_task_sighand(p, &flags);
  }
  return ret;
}

int send_sig_info(int sig, siginfo *info, task_struct *p) {
  // Invalid numbers are refused before any locking.
  if (!valid_signal(static_cast<unsigned long>(sig))) return -EINVAL;
  return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, task_struct *p, int priv) { return send_sig_info(sig, si_special(priv), p); }

int __group_send_sig_info(int sig, siginfo *info, task_struct *p) { return __send_signal(sig, info, p, true); }

int check_kill_permission(int sig, siginfo *info, task_struct *t) {
  if (!valid_signal(static_cast<unsigned long>(sig))) return -EINVAL;
  // Information that did not come from user space skips every permission check.
  if (!si_fromuser(info)) return 0;
  if (!same_thread_group(current, t) && !kill_ok_by_cred(t)) {
    // Only SIGCONT has a second chance, and only within the same session.
    if (sig != SIGCONT) return -EPERM;
    // SIGCONT within a session: job control of the session's shell.
    struct pid *sid = task_session(t);
    // A target without a session passes.
    if (sid && sid != task_session(current)) return -EPERM;
  }
  return 0;
}

int group_send_sig_info(int sig, siginfo *info, task_struct *p) {
  rcu_read_lock();
  int ret = check_kill_permission(sig, info, p);
  rcu_read_unlock();
  // Signal 0 returns the permission result alone.
  if (!ret && sig) ret = do_send_sig_info(sig, info, p, true);
  return ret;
}

int __kill_pgrp_info(int sig, siginfo *info, struct pid *pgrp) {
  // Starts at -ESRCH so that an empty group reports no such process.
  pgrp_kill k{sig, info, false, -ESRCH};
  do_each_pid_task(pgrp, PIDTYPE_PGID, pgrp_kill_one, &k);
  // Example: members returning -EPERM, then 0, then -EPERM give 0; a group where every member
  // fails returns the last member's error.
  return k.success ? 0 : k.retval;
}

int kill_pid_info(int sig, siginfo *info, struct pid *pid) {
  for (;;) {
    int error = -ESRCH;
    rcu_read_lock();
    // The task is looked up afresh on each pass, since the pid may now name another task.
    task_struct *p = pid_task(pid, PIDTYPE_PID);
    if (p) error = group_send_sig_info(sig, info, p);
    rcu_read_unlock();
    // -ESRCH with a task: it was unhashed meanwhile (exec); look again.
    if (likely(!p || error != -ESRCH)) return error;
  }
}

int kill_proc_info(int sig, siginfo *info, int pid) {
  rcu_read_lock();
  // find_vpid is resolved in the caller's pid namespace and used while the RCU read lock is held.
  int error = kill_pid_info(sig, info, find_vpid(pid));
  rcu_read_unlock();
  return error;
}

// priv selects the kernel or user form of the record, as in si_special.
int kill_pid(struct pid *pid, int sig, int priv) { return kill_pid_info(sig, si_special(priv), pid); }

int kill_pgrp(struct pid *pgrp, int sig, int priv) {
  // __kill_pgrp_info walks the group with the task list held for reading.
  read_lock(&tasklist_lock);
  int ret = __kill_pgrp_info(sig, si_special(priv), pgrp);
  read_unlock(&tasklist_lock);
  return ret;
}

// The last parameter is not used; permission is judged against the given credential, with no
// capability fallback.
int kill_pid_info_as_cred(int sig, siginfo *info, struct pid *pid, const cred *c, u32) {
  if (!valid_signal(static_cast<unsigned long>(sig))) return -EINVAL;
  int ret = 0;
  rcu_read_lock();
  task_struct *p = pid_task(pid, PIDTYPE_PID);
  if (!p) {
    ret = -ESRCH;
  } else if (si_fromuser(info) && !kill_as_cred_perm(c, p)) {
    ret = -EPERM;
  } else if (sig) {
    unsigned long flags;
    if (lock_task_sighand(p, &flags)) {
      ret = __send_signal(sig, info, p, true);
      unlock_task_sighand(p, &flags);
    } else {
      ret = -ESRCH;
    }
  }
  rcu_read_unlock();
  return ret;
}

int do_send_specific(int tgid, int pid, int sig, siginfo *info) {
  int error = -ESRCH;
  rcu_read_lock();
  task_struct *p = find_task_by_vpid(pid);
  // tgid <= 0 accepts a thread of any group; a mismatch leaves -ESRCH.
  if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
    error = check_kill_permission(sig, info, p);
    // A thread gone after the check is not reported.
    if (!error && sig) {
      error = do_send_sig_info(sig, info, p, false);
      // Example: the thread exits between the check and the send, so -ESRCH becomes 0.
      if (unlikely(error == -ESRCH)) error = 0;
    }
  }
  rcu_read_unlock();
  return error;
}

int do_tkill(int tgid, int pid, int sig) {
  // The record names the caller's thread group id and its uid in the caller's own namespace.
  siginfo info{};
  info.si_signo = sig;
  info.si_code = SI_TKILL;
  info.si_pid = task_tgid_vnr(current);
  info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
  return do_send_specific(tgid, pid, sig, &info);
}

int force_sig_info(int sig, siginfo *info, task_struct *t) {
  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  k_sigaction *action = &t->sighand->action[sig - 1];
  bool ignored = sa_handler_value(action) == SIG_IGN;
  bool blocked = sigismember(&t->blocked, sig);
  // A blocked or ignored signal is made deliverable: its handler returns to default, and if
  // blocked it is unblocked and the flag recomputed.
  if (blocked || ignored) {
    sa_set_handler(action, SIG_DFL);
    if (blocked) {
      sigdelset(&t->blocked, sig);
      recalc_sigpending_and_wake(t);
    }
  }
  // A default handler also lifts SIGNAL_UNKILLABLE so that sig_task_ignored does not drop the
  // signal.
  if (sa_handler_value(action) == SIG_DFL) t->signal->flags &= ~SIGNAL_UNKILLABLE;
  // Sent to this one thread, not to the whole group.
  int ret = __send_signal(sig, info, t, false);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
  return ret;
}

int force_sigsegv(int sig, task_struct *p) {
  if (sig == SIGSEGV) {
    // The fault came while building a SIGSEGV frame: no handler this time.
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    // Only a SIGSEGV request resets the handler; every call then sends SIGSEGV and returns 0.
    sa_set_handler(&p->sighand->action[sig - 1], SIG_DFL);
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
  }
  force_sig(SIGSEGV, p);
  return 0;
}

int zap_other_threads(task_struct *p) {
  int count = 0;
  // Any group stop in progress is cancelled.
  p->signal->group_stop_count = 0;
  for (task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
    task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
    count++;
    // Threads already exiting are counted but get no SIGKILL; p itself is neither counted nor
    // signalled.
    if (t->exit_state) continue;
    sigaddset(&t->pending.signal, SIGKILL);
    signal_wake_up(t, true);
  }
  return count;
}

// --- POSIX timers' records -------------------------------------------------------------

sigqueue *sigqueue_alloc() {
  // Charged to the current user and bounded by the limit; -1 stands where no signal number applies
  // yet.
  sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, 0);
  // The flag keeps __sigqueue_free from releasing the record when it is dequeued.
  if (q) q->flags |= SIGQUEUE_PREALLOC;
  return q;
}

void sigqueue_free(sigqueue *q) {
  BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
  spinlock *lock = &current->sighand->siglock;
  unsigned long flags;
  // Still queued: the dequeue frees it.
  spin_lock_irqsave(lock, flags);
  // The flag is cleared under siglock so a concurrent dequeue either sees it still set and keeps
  // the record, or sees it clear and frees it.
  q->flags &= ~SIGQUEUE_PREALLOC;
  // A queued record is left for its dequeue, which now frees it.
  if (!list_empty(&q->list)) q = nullptr;
  spin_unlock_irqrestore(lock, flags);
  if (q) __sigqueue_free(q);
}

int send_sigqueue(sigqueue *q, task_struct *t, int group) {
  int sig = q->info.si_signo;
  BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
  // Returns -1 when the task has no table, 1 when the signal is ignored, and 0 when it is queued
  // or counted as an overrun.
  int ret = -1;
  unsigned long flags;
  rcu_read_lock();
  if (!likely(lock_task_sighand(t, &flags))) {
    rcu_read_unlock();
    return ret;
  }
  ret = 1;  // ignored
  if (prepare_signal(sig, t, false)) {
    ret = 0;
    if (unlikely(!list_empty(&q->list))) {
      // Still queued from the last expiry: count the overrun.
      BUG_ON(q->info.si_code != SI_TIMER);
      // Example: a timer that fires twice before its signal is taken leaves one record with
      // si_overrun 1.
      q->info.si_overrun++;
    } else {
      q->info.si_overrun = 0;
      signalfd_notify(t, sig);
      // group picks the shared queue of the thread group, otherwise the thread's own queue.
      sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
      list_add_tail(&q->list, &pending->list);
      sigaddset(&pending->signal, sig);
      complete_signal(sig, t, group);
    }
  }
  unlock_task_sighand(t, &flags);
  rcu_read_unlock();
  return ret;
}

// --- The kill system calls ---------------------------------------------------------------

long sys_kill(int pid, int sig) {
  // kill from user space carries SI_USER with the caller's thread group id and uid.
  siginfo info{};
  info.si_signo = sig;
  info.si_code = SI_USER;
  info.si_pid = task_tgid_vnr(current);
  info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
  return kill_something_info(sig, &info, pid);
}

long sys_tkill(int pid, int sig) {
  // tkill names a thread by id alone; do_tkill receives tgid 0, which accepts any group.
  if (pid <= 0) return -EINVAL;
  return do_tkill(0, pid, sig);
}

long sys_tgkill(int tgid, int pid, int sig) {
  // tgkill also requires the thread to belong to group tgid, refusing non-positive ids with
  // -EINVAL.
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  return do_tkill(tgid, pid, sig);
}

// The SyS_ names resolve to the same functions under unmangled C linkage.
extern "C" long SyS_kill(int pid, int sig) __attribute__((alias("sys_kill")));
extern "C" long SyS_tkill(int pid, int sig) __attribute__((alias("sys_tkill")));

}  // namespace varnu
