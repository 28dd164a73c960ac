// The signal system calls: actions, the blocked mask, pending signals,
// synchronous waits, suspension, sends with information, the alternate
// stack, the old-style mask calls and the restart call; and the copy of a
// signal-information record to user space.
#include <varnu/sched.h>
#include <varnu/register_frame.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/hrtimer_placeholders.h>
#include <varnu/ktime.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/uaccess.h>

#include "signal_internal.h"
#include "signal_placeholders.h"

namespace varnu {

namespace {

// The user's description of an alternate stack: address, size, flags.
struct user_stack {
  u32 ss_sp;
  u32 ss_size;
  u32 ss_flags;
};
static_assert(sizeof(user_stack) == 12);

// A time-out as user space gives it: seconds and nanoseconds, 32-bit each.
struct user_timespec {
  s32 tv_sec;
  s32 tv_nsec;
};
static_assert(sizeof(user_timespec) == 8);

constexpr unsigned long KERNEL_ONLY_MASK = sigbit(SIGKILL) | sigbit(SIGSTOP);

inline bool on_sig_stack(unsigned long sp) {
  // With auto-disarm the settings may be reset while on the stack: never
  // "on" then.
  if (current->sas_ss_flags & SS_AUTODISARM) return false;
  return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

inline unsigned sas_ss_flags(unsigned long sp) {
  if (!current->sas_ss_size) return SS_DISABLE;
  return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

// A program may pretend to be the kernel, kill or tkill only towards
// itself.
inline bool forged_code(const siginfo *info, int pid) {
  return (info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr(current) != pid;
}

}  // namespace

unsigned long current_user_stack_pointer() {
  register_frame *regs = current_thread_info()->regs;
  return regs ? regs->regs[29] : 0;
}

// --- Actions -----------------------------------------------------------------------

int do_sigaction(int sig, k_sigaction *act, k_sigaction *oact) {
  task_struct *p = current;
  if (!valid_signal(static_cast<unsigned long>(sig)) || sig < 1 || (act && sig_kernel_only(sig))) return -EINVAL;
  k_sigaction *k = &p->sighand->action[sig - 1];
  spin_lock_irq(&p->sighand->siglock);
  if (oact) *oact = *k;
  sigaction_compat_abi(act, oact);
  if (act) {
    sigdelsetmask(&act->sa_mask, KERNEL_ONLY_MASK);
    *k = *act;
    // A signal that is now ignored goes from every pending set, blocked
    // or not, so that no thread can take it afterwards.
    if (sig_handler_ignored(sig_handler(p, sig), sig)) {
      sigset_t mask;
      sigemptyset(&mask);
      sigaddset(&mask, sig);
      flush_sigqueue_mask(&mask, &p->signal->shared_pending);
      for_each_thread(p, t) flush_sigqueue_mask(&mask, &t->pending);
    }
  }
  spin_unlock_irq(&p->sighand->siglock);
  return 0;
}

long sys_rt_sigaction(int sig, const k_sigaction __user *act, k_sigaction __user *oact, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  k_sigaction new_ka, old_ka;
  if (act && copy_from_user(&new_ka, act, sizeof(new_ka))) return -EFAULT;
  int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
  if (!ret && oact && copy_to_user(oact, &old_ka, sizeof(old_ka))) return -EFAULT;
  return ret;
}

// --- The blocked mask ----------------------------------------------------------------

int sigprocmask(int how, sigset_t *set, sigset_t *oldset) {
  task_struct *tsk = current;
  if (oldset) *oldset = tsk->blocked;
  sigset_t newset;
  switch (how) {
    case SIG_BLOCK:
      sigorsets(&newset, &tsk->blocked, set);
      break;
    case SIG_UNBLOCK:
      sigandnsets(&newset, &tsk->blocked, set);
      break;
    case SIG_SETMASK:
      newset = *set;
      break;
    default:
      return -EINVAL;
  }
  __set_current_blocked(&newset);
  return 0;
}

long sys_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t old_set = current->blocked;
  if (nset) {
    sigset_t new_set;
    if (copy_from_user(&new_set, nset, sizeof(new_set))) return -EFAULT;
    sigdelsetmask(&new_set, KERNEL_ONLY_MASK);
    int error = sigprocmask(how, &new_set, nullptr);
    if (error) return error;
  }
  if (oset && copy_to_user(oset, &old_set, sizeof(old_set))) return -EFAULT;
  return 0;
}

long sys_sigprocmask(int how, u32 __user *nset, u32 __user *oset) {
  u32 old_set = static_cast<u32>(current->blocked.sig[0]);
  if (nset) {
    u32 word;
    if (get_user(word, nset)) return -EFAULT;
    sigset_t new_blocked = current->blocked;
    switch (how) {
      case SIG_BLOCK:
        sigaddsetmask(&new_blocked, word);
        break;
      case SIG_UNBLOCK:
        sigdelsetmask(&new_blocked, word);
        break;
      case SIG_SETMASK:
        new_blocked.sig[0] = word;
        break;
      default:
        return -EINVAL;
    }
    set_current_blocked(&new_blocked);
  }
  if (oset && put_user(old_set, oset)) return -EFAULT;
  return 0;
}

long sys_sgetmask() { return static_cast<long>(current->blocked.sig[0]); }

long sys_ssetmask(int newmask) {
  long old = static_cast<long>(current->blocked.sig[0]);
  sigset_t newset;
  siginitset(&newset, static_cast<u32>(newmask));
  set_current_blocked(&newset);
  return old;
}

// --- Pending signals -------------------------------------------------------------------

long sys_rt_sigpending(sigset_t __user *uset, size_t sigsetsize) {
  if (sigsetsize > sizeof(sigset_t)) return -EINVAL;
  sigset_t pending;
  spin_lock_irq(&current->sighand->siglock);
  sigorsets(&pending, &current->pending.signal, &current->signal->shared_pending.signal);
  spin_unlock_irq(&current->sighand->siglock);
  // Only the blocked ones: the others are about to be delivered.
  sigandsets(&pending, &current->blocked, &pending);
  return copy_to_user(uset, &pending, sigsetsize) ? -EFAULT : 0;
}

long sys_sigpending(u32 __user *uset) { return sys_rt_sigpending(reinterpret_cast<sigset_t __user *>(uset), 4); }

// --- Synchronous wait -------------------------------------------------------------------

int do_sigtimedwait(const sigset_t *which, siginfo *info, const timespec *ts) {
  task_struct *tsk = current;
  ktime timeout = KTIME_MAX;
  if (ts) {
    if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
    timeout = ktime_set(ts->tv_sec, static_cast<unsigned long>(ts->tv_nsec));
  }
  // The signals wanted are the ones not in the dequeue mask.
  sigset_t mask = *which;
  sigdelsetmask(&mask, KERNEL_ONLY_MASK);
  signotset(&mask);

  spin_lock_irq(&tsk->sighand->siglock);
  int sig = dequeue_signal(tsk, &mask, info);
  int ret = 0;
  if (!sig && timeout) {
    // Sleep with the wanted signals unblocked, so that they wake us;
    // the real mask is kept aside meanwhile.
    tsk->real_blocked = tsk->blocked;
    sigandsets(&tsk->blocked, &tsk->blocked, &mask);
    recalc_sigpending();
    spin_unlock_irq(&tsk->sighand->siglock);

    __set_current_state(TASK_INTERRUPTIBLE);
    ret = schedule_hrtimeout_range(ts ? &timeout : nullptr, tsk->timer_slack_ns, HRTIMER_MODE_REL);
    try_to_freeze();

    spin_lock_irq(&tsk->sighand->siglock);
    __set_task_blocked(tsk, &tsk->real_blocked);
    sigemptyset(&tsk->real_blocked);
    sig = dequeue_signal(tsk, &mask, info);
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  if (sig) return sig;
  return ret ? -EINTR : -EAGAIN;
}

long sys_rt_sigtimedwait(const sigset_t __user *uthese, siginfo __user *uinfo, const void __user *uts,
                         size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t these;
  if (copy_from_user(&these, uthese, sizeof(these))) return -EFAULT;
  timespec ts{};
  if (uts) {
    user_timespec uts32;
    if (copy_from_user(&uts32, uts, sizeof(uts32))) return -EFAULT;
    ts.tv_sec = uts32.tv_sec;
    ts.tv_nsec = uts32.tv_nsec;
  }
  siginfo info;
  int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
  // The signal is taken even when its record cannot be written.
  if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info)) ret = -EFAULT;
  return ret;
}

// --- Sending with information ------------------------------------------------------------

long sys_rt_sigqueueinfo(int pid, int sig, siginfo __user *uinfo) {
  siginfo info;
  if (copy_from_user(&info, uinfo, sizeof(info))) return -EFAULT;
  if (forged_code(&info, pid)) return -EPERM;
  info.si_signo = sig;
  return kill_proc_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo __user *uinfo) {
  siginfo info;
  if (copy_from_user(&info, uinfo, sizeof(info))) return -EFAULT;
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  if (forged_code(&info, pid)) return -EPERM;
  info.si_signo = sig;
  return do_send_specific(tgid, pid, sig, &info);
}

// --- Suspension ---------------------------------------------------------------------------

namespace {

// Sleeps until a signal is pending (the state is set before the test, so
// a wake-up in between is not lost).
void sleep_until_signal() {
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(current)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

}  // namespace

long sys_pause() {
  sleep_until_signal();
  return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t newset;
  if (copy_from_user(&newset, unewset, sizeof(newset))) return -EFAULT;
  current->saved_sigmask = current->blocked;
  set_current_blocked(&newset);
  sleep_until_signal();
  // The mask is put back after the handler's frame is built, or at once
  // when no handler runs.
  set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
  WARN_ON(!signal_pending(current));
  return -ERESTARTNOHAND;
}

// --- The alternate stack --------------------------------------------------------------------

int do_sigaltstack(const void __user *uss, void __user *uoss, unsigned long sp) {
  task_struct *t = current;
  user_stack oss;
  oss.ss_sp = static_cast<u32>(t->sas_ss_sp);
  oss.ss_size = static_cast<u32>(t->sas_ss_size);
  oss.ss_flags = sas_ss_flags(sp) | (t->sas_ss_flags & SS_AUTODISARM);

  if (uss) {
    user_stack ss;
    if (copy_from_user(&ss, uss, sizeof(ss))) return -EFAULT;
    if (on_sig_stack(sp)) return -EPERM;
    unsigned mode = ss.ss_flags & ~SS_AUTODISARM;
    if (mode != SS_DISABLE && mode != SS_ONSTACK && mode != 0) return -EINVAL;
    if (mode == SS_DISABLE) {
      ss.ss_size = 0;
      ss.ss_sp = 0;
    } else if (ss.ss_size < MINSIGSTKSZ) {
      return -ENOMEM;
    }
    t->sas_ss_sp = ss.ss_sp;
    t->sas_ss_size = ss.ss_size;
    t->sas_ss_flags = ss.ss_flags;
  }
  if (uoss && copy_to_user(uoss, &oss, sizeof(oss))) return -EFAULT;
  return 0;
}

long sys_sigaltstack(const void __user *uss, void __user *uoss) {
  return do_sigaltstack(uss, uoss, current_user_stack_pointer());
}

int restore_altstack(const void __user *uss) {
  int err = do_sigaltstack(uss, nullptr, current_user_stack_pointer());
  // Only a bad address matters to sigreturn.
  return err == -EFAULT ? err : 0;
}

int __save_altstack(void __user *uss, unsigned long) {
  task_struct *t = current;
  user_stack ss{static_cast<u32>(t->sas_ss_sp), static_cast<u32>(t->sas_ss_size), t->sas_ss_flags};
  int err = copy_to_user(uss, &ss, sizeof(ss)) ? -EFAULT : 0;
  if (t->sas_ss_flags & SS_AUTODISARM) {
    // A handler running on the stack may install a new one.
    t->sas_ss_sp = 0;
    t->sas_ss_size = 0;
    t->sas_ss_flags = SS_DISABLE;
  }
  return err;
}

// --- Restarting ---------------------------------------------------------------------------

long do_no_restart_syscall(restart_block *) { return -EINTR; }

long sys_restart_syscall() {
  restart_block *restart = current_restart_block();
  return restart->fn ? restart->fn(restart) : do_no_restart_syscall(restart);
}

// --- The record in user space ---------------------------------------------------------------

int copy_siginfo_to_user(siginfo __user *to, const siginfo *from) {
  if (!access_ok(to, sizeof(*to))) return -EFAULT;
  if (from->si_code < 0) return __copy_to_user(to, from, sizeof(*to)) ? -EFAULT : 0;
  // Only the fields of the code's class are written; the rest of the
  // user's record is left as it was.
  auto *w = reinterpret_cast<s32 __user *>(to);
  auto put = [&](int offset, s32 value) { return __put_user(value, w + offset / 4); };
  int err = put(0, from->si_signo);
  err |= put(8, from->si_errno);
  err |= put(4, static_cast<s16>(from->si_code));
  switch (from->si_code & __SI_MASK) {
    case __SI_TIMER:
      err |= put(12, from->si_tid);
      err |= put(16, from->si_overrun);
      err |= put(20, from->si_value.sival_int);
      break;
    case __SI_POLL:
      err |= put(12, from->si_band);
      err |= put(16, from->si_fd);
      break;
    case __SI_FAULT:
      err |= put(12, static_cast<s32>(from->si_addr));
      if (from->si_signo == SIGBUS && ((from->si_code & 0xffff) == 4 || (from->si_code & 0xffff) == 5))
        err |= __put_user(from->si_addr_lsb, reinterpret_cast<s16 __user *>(w + 4));
      if (from->si_signo == SIGSEGV && (from->si_code & 0xffff) == 3) {
        err |= put(20, static_cast<s32>(from->si_lower));
        err |= put(24, static_cast<s32>(from->si_upper));
      }
      if (from->si_signo == SIGSEGV && (from->si_code & 0xffff) == 4) err |= put(20, static_cast<s32>(from->si_pkey));
      break;
    case __SI_CHLD:
      err |= put(12, from->si_pid);
      err |= put(16, static_cast<s32>(from->si_uid));
      err |= put(20, from->si_status);
      err |= put(24, from->si_utime);
      err |= put(28, from->si_stime);
      break;
    case __SI_RT:
    case __SI_MESGQ:
      err |= put(12, from->si_pid);
      err |= put(16, static_cast<s32>(from->si_uid));
      err |= put(20, from->si_value.sival_int);
      break;
    case __SI_SYS:
      err |= put(12, static_cast<s32>(from->si_call_addr));
      err |= put(16, from->si_syscall);
      err |= put(20, static_cast<s32>(from->si_arch));
      break;
    default:  // kill and anything else
      err |= put(12, from->si_pid);
      err |= put(16, static_cast<s32>(from->si_uid));
      break;
  }
  return err ? -EFAULT : 0;
}

extern "C" long SyS_rt_sigqueueinfo(int pid, int sig, siginfo __user *uinfo) __attribute__((alias("sys_rt_sigqueueinfo")));
extern "C" long SyS_rt_sigprocmask(int how, sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize)
    __attribute__((alias("sys_rt_sigprocmask")));
extern "C" long SyS_rt_sigpending(sigset_t __user *uset, size_t sigsetsize) __attribute__((alias("sys_rt_sigpending")));
extern "C" long SyS_rt_sigtimedwait(const sigset_t __user *uthese, siginfo __user *uinfo, const void __user *uts,
                                    size_t sigsetsize) __attribute__((alias("sys_rt_sigtimedwait")));
extern "C" long SyS_rt_sigsuspend(sigset_t __user *unewset, size_t sigsetsize) __attribute__((alias("sys_rt_sigsuspend")));

}  // namespace varnu
