// Signal delivery: dequeueing in order, the default actions, group stops
// and SIGCONT, stops for a tracer, the reports to the parent, and the
// blocked-mask updates with the hand-over of group signals.
#include <varnu/bug.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/mm_struct.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched/exit.h>
#include <varnu/spinlock.h>
#include <varnu/task_work.h>

#include "signal_internal.h"
#include "signal_placeholders.h"

namespace varnu {

namespace {

constexpr int PTRACE_EVENT_STOP = 128;

// The tracer is not in the real parent's thread group.
bool tracer_is_elsewhere(const task_struct *p) { return !same_thread_group(p->real_parent, p->parent); }

inline void set_current_stopped_or_traced(long state) { set_current_state(state); }

// The first signal in n's set for which a record exists is taken off;
// the bit stays while another record for it remains.
void collect_signal(int sig, sigpending *list, siginfo *info) {
  sigqueue *first = nullptr;
  bool still_pending = false;
  for (sigqueue *q : list_entries(&list->list, sigqueue, list)) {
    if (q->info.si_signo == sig) {
      if (first) {
        still_pending = true;
        break;
      }
      first = q;
    }
  }
  if (!still_pending) sigdelset(&list->signal, sig);
  if (first) {
    list_del_init(&first->list);
    copy_siginfo(info, &first->info);
    __sigqueue_free(first);
  } else {
    // Forced or without a record: the receiver sees a user send from 0.
    memset(info, 0, sizeof(*info));
    info->si_signo = sig;
    info->si_code = SI_USER;
  }
}

int __dequeue_signal(sigpending *pending, sigset_t *mask, siginfo *info) {
  int sig = next_signal(pending, mask);
  if (sig) collect_signal(sig, pending, info);
  return sig;
}

// Hands the signals of `which` pending in the shared set to other threads
// that do not block them.
void retarget_shared_pending(task_struct *tsk, const sigset_t *which) {
  sigset_t retarget;
  sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
  if (sigisemptyset(&retarget)) return;
  for (task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t)) {
    if (t->flags & PF_EXITING) continue;
    if (!has_pending_signals(&retarget, &t->blocked)) continue;
    // It takes those it does not block.
    sigandsets(&retarget, &retarget, &t->blocked);
    if (!signal_pending(t)) signal_wake_up(t, false);
    if (sigisemptyset(&retarget)) break;
  }
}

bool may_ptrace_stop() {
  if (!likely(current->ptrace)) return false;
  // A tracer sharing the memory being dumped would wait for us forever.
  if (unlikely(current->mm && current->mm->core_state) && unlikely(current->mm == current->parent->mm)) return false;
  return true;
}

// The common stop for every tracer trap; the signal lock is held on entry
// and on return.
void ptrace_stop(int exit_code, int why, int clear_code, siginfo *info) {
  bool gstop_done = false;
  // The state is set before the lock goes, so that a resume in between
  // still wakes us.
  set_current_stopped_or_traced(TASK_WAKEKILL | __TASK_TRACED);
  current->last_siginfo = info;
  current->exit_code = exit_code;
  if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
    gstop_done = task_participate_group_stop(current);
  task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
  if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP) task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
  task_clear_jobctl_trapping(current);
  spin_unlock_irq(&current->sighand->siglock);

  read_lock(&tasklist_lock);
  if (may_ptrace_stop()) {
    do_notify_parent_cldstop(current, true, why);
    if (gstop_done && tracer_is_elsewhere(current)) do_notify_parent_cldstop(current, false, why);
    read_unlock(&tasklist_lock);
    freezable_schedule();
  } else {
    if (gstop_done) do_notify_parent_cldstop(current, false, why);
    __set_current_state(TASK_RUNNING);
    if (clear_code) current->exit_code = 0;
    read_unlock(&tasklist_lock);
  }

  spin_lock_irq(&current->sighand->siglock);
  current->last_siginfo = nullptr;
  current->jobctl &= ~JOBCTL_LISTENING;
  recalc_sigpending_tsk(current);
}

void ptrace_do_notify(int signr, int exit_code, int why) {
  siginfo info{};
  info.si_signo = signr;
  info.si_code = exit_code;
  info.si_pid = task_pid_vnr(current);
  info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
  ptrace_stop(exit_code, why, 1, &info);
}

// Joins or starts a group stop.  True when the thread stopped (the lock is
// gone), false when it did not (the lock is still held).
bool do_signal_stop(int signr) {
  signal_state *sig = current->signal;
  if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
    constexpr unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
    // Only a dequeued stop signal starts a stop, and never during an exit.
    if (!likely(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig))) return false;
    WARN_ON_ONCE(static_cast<unsigned long>(signr) & ~JOBCTL_STOP_SIGMASK);
    if (!(sig->flags & SIGNAL_STOP_STOPPED)) sig->group_exit_code = signr;
    sig->group_stop_count = 0;
    if (task_set_jobctl_pending(current, static_cast<unsigned long>(signr) | gstop)) sig->group_stop_count++;
    for (task_struct *t = next_thread(current); t != current; t = next_thread(t)) {
      if (!(READ_ONCE(t->state) & __TASK_STOPPED) &&
          task_set_jobctl_pending(t, static_cast<unsigned long>(signr) | gstop)) {
        sig->group_stop_count++;
        if (likely(!(t->ptrace & PT_SEIZED)))
          signal_wake_up(t, false);
        else
          ptrace_trap_notify(t);
      }
    }
  }
  if (likely(!current->ptrace)) {
    int notify = 0;
    if (task_participate_group_stop(current)) notify = CLD_STOPPED;
    set_current_stopped_or_traced(TASK_WAKEKILL | __TASK_STOPPED);
    spin_unlock_irq(&current->sighand->siglock);
    if (notify) {
      read_lock(&tasklist_lock);
      do_notify_parent_cldstop(current, false, notify);
      read_unlock(&tasklist_lock);
    }
    // Until SIGCONT or SIGKILL.
    freezable_schedule();
    return true;
  }
  // Traced: the tracer trap does the rest.
  task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
  return false;
}

// A trap for job-control work of a traced thread.
void do_jobctl_trap() {
  signal_state *signal = current->signal;
  int signr = static_cast<int>(current->jobctl & JOBCTL_STOP_SIGMASK);
  if (current->ptrace & PT_SEIZED) {
    if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED)) signr = SIGTRAP;
    WARN_ON_ONCE(!signr);
    ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
  } else {
    WARN_ON_ONCE(!signr);
    ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
    current->exit_code = 0;
  }
}

// Lets the tracer see (and change or cancel) a dequeued signal.
int ptrace_signal(int signr, siginfo *info) {
  current->jobctl |= JOBCTL_STOP_DEQUEUED;
  ptrace_stop(signr, CLD_TRAPPED, 0, info);
  signr = current->exit_code;
  if (signr == 0) return signr;
  current->exit_code = 0;
  if (signr != info->si_signo) {
    // The tracer substituted another signal: it is the sender.
    memset(info, 0, sizeof(*info));
    info->si_signo = signr;
    info->si_code = SI_USER;
    rcu_read_lock();
    info->si_pid = task_pid_vnr(current->parent);
    info->si_uid = from_kuid_munged(current_user_ns(), task_uid(current->parent));
    rcu_read_unlock();
  }
  if (sigismember(&current->blocked, signr)) {
    __send_signal(signr, info, current, 0);
    signr = 0;
  }
  return signr;
}

void print_fatal_signal(int signr) {
  pr_info("potentially unexpected fatal signal %d.\n", signr);
  print_user_registers();
}

}  // namespace

// --- Dequeueing ---------------------------------------------------------------------

int next_signal(sigpending *pending, sigset_t *mask) {
  const unsigned long *s = pending->signal.sig, *m = mask->sig;
  // The first word first, synchronous signals (faults) before the rest.
  unsigned long x = s[0] & ~m[0];
  if (x) {
    if (x & sigclass::SYNCHRONOUS) x &= sigclass::SYNCHRONOUS;
    return __builtin_ctzl(x) + 1;
  }
  for (int i = 1; i < NSIG_WORDS; i++) {
    x = s[i] & ~m[i];
    if (x) return i * 32 + __builtin_ctzl(x) + 1;
  }
  return 0;
}

int dequeue_signal(task_struct *tsk, sigset_t *mask, siginfo *info) {
  int signr = __dequeue_signal(&tsk->pending, mask, info);
  if (!signr) {
    signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
    if (unlikely(signr == SIGALRM)) itimer_real_forward(tsk->signal);
  }
  recalc_sigpending();
  if (!signr) return 0;
  // A stop signal taken here may start a group stop.
  if (unlikely(sig_kernel_stop(signr))) current->jobctl |= JOBCTL_STOP_DEQUEUED;
  if ((info->si_code & __SI_MASK) == __SI_TIMER && info->si_sys_private) {
    spin_unlock(&tsk->sighand->siglock);
    do_schedule_next_timer(info);
    spin_lock(&tsk->sighand->siglock);
  }
  return signr;
}

bool get_signal(ksignal *ksig) {
  sighand_table *sighand = current->sighand;
  signal_state *signal = current->signal;
  int signr;

  if (unlikely(current->task_works)) task_work_run();
  try_to_freeze();

relock:
  spin_lock_irq(&sighand->siglock);
  // A stop or continue the parent has not heard of yet.
  if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
    int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
    signal->flags &= ~SIGNAL_CLD_MASK;
    spin_unlock_irq(&sighand->siglock);
    read_lock(&tasklist_lock);
    do_notify_parent_cldstop(current, false, why);
    task_struct *leader = current->group_leader;
    if (tracer_is_elsewhere(leader)) do_notify_parent_cldstop(leader, true, why);
    read_unlock(&tasklist_lock);
    goto relock;
  }

  for (;;) {
    if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0)) goto relock;
    if (unlikely(current->jobctl & JOBCTL_TRAP_MASK)) {
      do_jobctl_trap();
      spin_unlock_irq(&sighand->siglock);
      goto relock;
    }
    signr = dequeue_signal(current, &current->blocked, &ksig->info);
    if (!signr) break;
    if (unlikely(current->ptrace) && signr != SIGKILL) {
      signr = ptrace_signal(signr, &ksig->info);
      if (!signr) continue;
    }
    k_sigaction *ka = &sighand->action[signr - 1];
    unsigned long handler = sa_handler_value(ka);
    if (handler == SIG_IGN) continue;
    if (handler != SIG_DFL) {
      ksig->ka = *ka;
      if (ka->sa_flags & SA_RESETHAND) sa_set_handler(ka, SIG_DFL);
      break;
    }
    // The default action.
    if (sig_kernel_ignore(signr)) continue;
    // The init process takes only what it asked for, SIGKILL and SIGSTOP
    // aside (those reach it only when forced).
    if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr)) continue;
    if (sig_kernel_stop(signr)) {
      if (signr != SIGSTOP) {
        // An orphaned process group has nobody to continue it: only
        // SIGSTOP stops it.
        spin_unlock_irq(&sighand->siglock);
        if (is_current_pgrp_orphaned()) goto relock;
        spin_lock_irq(&sighand->siglock);
      }
      if (likely(do_signal_stop(ksig->info.si_signo))) goto relock;
      continue;
    }
    // Everything else ends the group.
    spin_unlock_irq(&sighand->siglock);
    current->flags |= PF_SIGNALED;
    if (sig_kernel_coredump(signr)) {
      if (print_fatal_signals) print_fatal_signal(ksig->info.si_signo);
      do_coredump(&ksig->info);
    }
    do_group_exit(ksig->info.si_signo);
  }
  spin_unlock_irq(&sighand->siglock);
  ksig->sig = signr;
  return ksig->sig > 0;
}

void signal_setup_done(int failed, ksignal *ksig, int stepping) {
  if (failed) {
    force_sigsegv(ksig->sig, current);
    return;
  }
  // The saved mask went into the frame.
  clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
  sigset_t blocked;
  sigorsets(&blocked, &current->blocked, &ksig->ka.sa_mask);
  if (!(ksig->ka.sa_flags & SA_NODEFER)) sigaddset(&blocked, ksig->sig);
  set_current_blocked(&blocked);
  if (stepping) ptrace_notify(SIGTRAP);
}

// --- Blocked masks --------------------------------------------------------------------

void __set_task_blocked(task_struct *tsk, const sigset_t *newset) {
  // Group signals this thread starts blocking go to another thread.
  if (signal_pending(tsk) && !thread_group_empty(tsk)) {
    sigset_t newblocked;
    sigandnsets(&newblocked, newset, &tsk->blocked);
    retarget_shared_pending(tsk, &newblocked);
  }
  tsk->blocked = *newset;
  recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset) {
  task_struct *tsk = current;
  if (sigequalsets(&tsk->blocked, newset)) return;
  spin_lock_irq(&tsk->sighand->siglock);
  __set_task_blocked(tsk, newset);
  spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset) {
  sigdelsetmask(newset, sigbit(SIGKILL) | sigbit(SIGSTOP));
  __set_current_blocked(newset);
}

void exit_signals(task_struct *tsk) {
  // PLACEHOLDER (control groups): the thread-group lock of the control
  // groups is taken around this once they exist.
  if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
    tsk->flags |= PF_EXITING;
    return;
  }
  int group_stop = 0;
  spin_lock_irq(&tsk->sighand->siglock);
  tsk->flags |= PF_EXITING;
  if (signal_pending(tsk)) {
    sigset_t unblocked = tsk->blocked;
    signotset(&unblocked);
    retarget_shared_pending(tsk, &unblocked);
    if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk)) group_stop = CLD_STOPPED;
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  // The last thread needed for a group stop is leaving: the stop is done.
  if (unlikely(group_stop)) {
    read_lock(&tasklist_lock);
    do_notify_parent_cldstop(tsk, false, group_stop);
    read_unlock(&tasklist_lock);
  }
}

// --- Reports to the parent ---------------------------------------------------------------

bool do_notify_parent(task_struct *tsk, int sig) {
  BUG_ON(sig == -1);
  BUG_ON(task_is_stopped_or_traced(tsk));
  BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

  // A parent that ran another program since gets SIGCHLD only.
  if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id) sig = SIGCHLD;

  siginfo info{};
  info.si_signo = sig;
  rcu_read_lock();
  info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(tsk->parent));
  info.si_uid = from_kuid_munged(__task_cred(tsk->parent)->user_ns, task_uid(tsk));
  rcu_read_unlock();
  info.si_utime = cputime_to_clock_t(static_cast<u64>(tsk->utime) + tsk->signal->utime);
  info.si_stime = cputime_to_clock_t(static_cast<u64>(tsk->stime) + tsk->signal->stime);
  info.si_status = tsk->exit_code & 0x7f;
  if (tsk->exit_code & 0x80) {
    info.si_code = __SI_CHLD | CLD_DUMPED;
  } else if (tsk->exit_code & 0x7f) {
    info.si_code = __SI_CHLD | CLD_KILLED;
  } else {
    info.si_code = __SI_CHLD | CLD_EXITED;
    info.si_status = tsk->exit_code >> 8;
  }

  bool autoreap = false;
  sighand_table *psig = tsk->parent->sighand;
  unsigned long flags;
  spin_lock_irqsave(&psig->siglock, flags);
  if (!tsk->ptrace && sig == SIGCHLD) {
    const k_sigaction *ka = &psig->action[SIGCHLD - 1];
    // The parent does not want to hear of its children's deaths.
    if (sa_handler_value(ka) == SIG_IGN) {
      autoreap = true;
      sig = 0;
    } else if (ka->sa_flags & SA_NOCLDWAIT) {
      autoreap = true;
    }
  }
  if (sig > 0 && valid_signal(static_cast<unsigned long>(sig))) __group_send_sig_info(sig, &info, tsk->parent);
  __wake_up_parent(tsk, tsk->parent);
  spin_unlock_irqrestore(&psig->siglock, flags);
  return autoreap;
}

void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why) {
  task_struct *parent;
  if (for_ptracer) {
    parent = tsk->parent;
  } else {
    tsk = tsk->group_leader;
    parent = tsk->real_parent;
  }
  siginfo info{};
  info.si_signo = SIGCHLD;
  rcu_read_lock();
  info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
  info.si_uid = from_kuid_munged(__task_cred(parent)->user_ns, task_uid(tsk));
  rcu_read_unlock();
  info.si_utime = cputime_to_clock_t(tsk->utime);
  info.si_stime = cputime_to_clock_t(tsk->stime);
  info.si_code = __SI_CHLD | why;
  switch (why) {
    case CLD_CONTINUED:
      info.si_status = SIGCONT;
      break;
    case CLD_STOPPED:
      info.si_status = tsk->signal->group_exit_code & 0x7f;
      break;
    case CLD_TRAPPED:
      info.si_status = tsk->exit_code & 0x7f;
      break;
    default:
      BUG();
  }
  sighand_table *sighand = parent->sighand;
  unsigned long flags;
  spin_lock_irqsave(&sighand->siglock, flags);
  const k_sigaction *ka = &sighand->action[SIGCHLD - 1];
  if (sa_handler_value(ka) != SIG_IGN && !(ka->sa_flags & SA_NOCLDSTOP)) __group_send_sig_info(SIGCHLD, &info, parent);
  // Waiters hear of it even when no signal is sent.
  __wake_up_parent(tsk, parent);
  spin_unlock_irqrestore(&sighand->siglock, flags);
}

void ptrace_notify(int exit_code) {
  BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
  if (unlikely(current->task_works)) task_work_run();
  spin_lock_irq(&current->sighand->siglock);
  ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
  spin_unlock_irq(&current->sighand->siglock);
}

const char *arch_vma_name(vm_area_struct *) { return nullptr; }

}  // namespace varnu
