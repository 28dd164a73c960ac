// Process tracing: the ptrace system call, attaching and detaching, the
// access check shared with /proc and the other inspectors, the
// processor-independent requests and the tracer's exit.
#include <mips/thread_info.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/ptrace.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched/exit.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/signal.h>
#include <varnu/uaccess.h>
#include <varnu/wait.h>

namespace varnu {

namespace {

constexpr int JOBCTL_TRAPPING_BIT = 21;
constexpr size_t CHUNK = 128;  // bytes moved per step between two memories

bool task_is_traced(const task_struct *t) { return t->state & __TASK_TRACED; }
bool task_is_stopped(const task_struct *t) { return t->state & __TASK_STOPPED; }
bool sigkill_pending(const task_struct *t) { return sigismember(&t->pending.signal, SIGKILL); }

// CAP_SYS_PTRACE of the current task in ns, audited unless mode says not.
bool ptrace_has_cap(user_namespace *ns, unsigned int mode) {
  if (mode & PTRACE_MODE_NOAUDIT) return has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE);
  return has_ns_capability(current, ns, CAP_SYS_PTRACE);
}

}  // namespace

// --- The access check -----------------------------------------------------------

int __ptrace_may_access(task_struct *task, unsigned int mode) {
  const unsigned creds = mode & (PTRACE_MODE_FSCREDS | PTRACE_MODE_REALCREDS);
  if (creds != PTRACE_MODE_FSCREDS && creds != PTRACE_MODE_REALCREDS) {
    WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
    return -EPERM;
  }
  // A thread may always look at its own process.
  if (same_thread_group(task, current)) return 0;

  rcu_read_lock();
  const cred *c = current_cred();
  const cred *tcred = __task_cred(task);
  kuid_t caller_uid;
  kgid_t caller_gid;
  if (mode & PTRACE_MODE_FSCREDS) {
    caller_uid = c->fsuid;
    caller_gid = c->fsgid;
  } else {
    caller_uid = c->uid;
    caller_gid = c->gid;
  }
  const bool same_ids = uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
                        uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
                        gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid);
  if (!same_ids && !ptrace_has_cap(tcred->user_ns, mode)) {
    rcu_read_unlock();
    return -EPERM;
  }
  rcu_read_unlock();

  // A memory that may not be dumped by its user (a set-id program) needs
  // the capability in the memory's own namespace.
  mm_struct *mm = task->mm;
  smp_rmb();
  if (mm && get_dumpable(mm) != SUID_DUMP_USER && !ptrace_has_cap(mm->user_ns, mode)) return -EPERM;

  return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(task_struct *task, unsigned int mode) {
  task_lock(task);
  int err = __ptrace_may_access(task, mode);
  task_unlock(task);
  return !err;
}

// --- Links --------------------------------------------------------------------------

void __ptrace_link(task_struct *child, task_struct *new_parent) {
  BUG_ON(!list_empty(&child->ptrace_entry));
  list_add(&child->ptrace_entry, &new_parent->ptraced);
  child->parent = new_parent;
  rcu_read_lock();
  child->ptracer_cred = get_cred(__task_cred(new_parent));
  rcu_read_unlock();
}

void __ptrace_unlink(task_struct *child) {
  BUG_ON(!child->ptrace);
  clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);

  child->parent = child->real_parent;
  list_del_init(&child->ptrace_entry);
  const cred *old_cred = child->ptracer_cred;
  child->ptracer_cred = nullptr;
  if (old_cred) put_cred(old_cred);

  spin_lock(&child->sighand->siglock);
  child->ptrace = 0;
  // Trap requests and the tracer's wait for a trap are the tracer's.
  task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
  task_clear_jobctl_trapping(child);

  // A group stop in force or under way claims the child again: it goes
  // back into the stop with the group's stop signal.
  if (!(child->flags & PF_EXITING) &&
      ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count)) {
    child->jobctl |= JOBCTL_STOP_PENDING;
    if (!(child->jobctl & JOBCTL_STOP_SIGMASK)) child->jobctl |= SIGSTOP;
  }
  // A child stopped for the tracer is woken so that it either re-enters
  // the group stop or runs on.
  if ((child->jobctl & JOBCTL_STOP_PENDING) || task_is_traced(child)) ptrace_signal_wake_up(child, true);
  spin_unlock(&child->sighand->siglock);
}

namespace {

// Whether the tracer's process reaps its children itself (SIGCHLD ignored
// or no child waiting).
bool ignoring_children(sighand_table *sigh) {
  spin_lock(&sigh->siglock);
  const k_sigaction *ka = &sigh->action[SIGCHLD - 1];
  bool ret = sa_handler_value(ka) == SIG_IGN || (ka->sa_flags & SA_NOCLDWAIT);
  spin_unlock(&sigh->siglock);
  return ret;
}

// Unlinks p from tracer; true when p is a zombie nobody else will reap
// (it is then marked dead for the caller to release).  The task-list
// lock is held for writing.
bool __ptrace_detach(task_struct *tracer, task_struct *p) {
  __ptrace_unlink(p);
  if (p->exit_state != EXIT_ZOMBIE) return false;

  bool dead = !thread_group_leader(p);
  if (!dead && thread_group_empty(p)) {
    if (!same_thread_group(p->real_parent, tracer)) {
      dead = do_notify_parent(p, p->exit_signal);
    } else if (ignoring_children(tracer->sighand)) {
      __wake_up_parent(p, tracer);
      dead = true;
    }
  }
  if (dead) p->exit_state = EXIT_DEAD;
  return dead;
}

}  // namespace

void exit_ptrace(task_struct *tracer, list_link *dead) {
  for (task_struct *p : list_entries_safe(&tracer->ptraced, task_struct, ptrace_entry)) {
    if (unlikely(p->ptrace & PT_EXITKILL)) send_sig_info(SIGKILL, SEND_SIG_FORCED, p);
    if (__ptrace_detach(tracer, p)) list_add(&p->ptrace_entry, dead);
  }
}

// --- Attaching -----------------------------------------------------------------------

namespace {

int ptrace_traceme() {
  int ret = -EPERM;
  write_lock_irq(&tasklist_lock);
  if (!current->ptrace) {
    ret = cap_ptrace_traceme(current->parent);
    // A parent on its way out would never see the child: nothing is linked.
    if (!ret && !(current->real_parent->flags & PF_EXITING)) {
      current->ptrace = PT_PTRACED;
      __ptrace_link(current, current->real_parent);
    }
  }
  write_unlock_irq(&tasklist_lock);
  return ret;
}

int ptrace_attach(task_struct *task, long request, unsigned long addr, unsigned long flags) {
  const bool seize = request == PTRACE_SEIZE;
  unsigned int word;
  if (seize) {
    if (addr != 0) return -EIO;
    if (flags & ~static_cast<unsigned long>(PTRACE_SEIZE_O_MASK)) return -EIO;
    word = PT_PTRACED | PT_SEIZED | static_cast<unsigned>(flags) << PT_OPT_FLAG_SHIFT;
  } else {
    word = PT_PTRACED;
  }

  if (unlikely(task->flags & PF_KTHREAD)) return -EPERM;
  if (same_thread_group(task, current)) return -EPERM;

  // exec computes its credentials under this mutex: no attach in between.
  if (mutex_lock_interruptible(&task->signal->cred_guard_mutex)) return -ERESTARTNOINTR;
  task_lock(task);
  int retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
  task_unlock(task);
  if (!retval) {
    write_lock_irq(&tasklist_lock);
    if (unlikely(task->exit_state) || task->ptrace) {
      retval = -EPERM;
    } else {
      task->ptrace = word;
      __ptrace_link(task, current);
      if (!seize) send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);
      // A task already in a group stop moves into a trap, so that the
      // tracer's first wait sees it stopped for the tracer.
      spin_lock(&task->sighand->siglock);
      if (task_is_stopped(task) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
        signal_wake_up_state(task, __TASK_STOPPED);
      spin_unlock(&task->sighand->siglock);
    }
    write_unlock_irq(&tasklist_lock);
  }
  mutex_unlock(&task->signal->cred_guard_mutex);

  // The trap above is complete once the trapping bit is clear.
  if (!retval && (READ_ONCE(task->jobctl) & JOBCTL_TRAPPING))
    out_of_line_wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, bit_wait, TASK_KILLABLE);
  return retval;
}

// Freezes a tracee stopped for us so that nothing wakes it while the
// request runs (a listening tracee is not stopped for us).
bool ptrace_freeze_traced(task_struct *task) {
  if (task->jobctl & JOBCTL_LISTENING) return false;
  bool ret = false;
  spin_lock_irq(&task->sighand->siglock);
  if (task_is_traced(task) && !sigkill_pending(task)) {
    task->state = __TASK_TRACED;
    ret = true;
  }
  spin_unlock_irq(&task->sighand->siglock);
  return ret;
}

void ptrace_unfreeze_traced(task_struct *task) {
  if (task->state != __TASK_TRACED) return;
  WARN_ON(!task->ptrace || task->parent != current);
  spin_lock_irq(&task->sighand->siglock);
  if (task->state == __TASK_TRACED) {
    // SIGKILL arrived while frozen: act on it now.
    if (sigkill_pending(task))
      wake_up_state(task, __TASK_TRACED);
    else
      task->state = TASK_WAKEKILL | __TASK_TRACED;
  }
  spin_unlock_irq(&task->sighand->siglock);
}

// The current task traces child, which (unless ignore_state) is stopped
// for it and now frozen off its processor.
int ptrace_check_attach(task_struct *child, bool ignore_state) {
  int ret = -ESRCH;
  read_lock(&tasklist_lock);
  if (child->ptrace && child->parent == current) {
    WARN_ON(child->state == __TASK_TRACED);
    if (ignore_state || ptrace_freeze_traced(child)) ret = 0;
  }
  read_unlock(&tasklist_lock);
  if (!ret && !ignore_state) {
    if (!wait_task_inactive(child, __TASK_TRACED)) {
      WARN_ON(child->state == __TASK_TRACED);
      ret = -ESRCH;
    }
  }
  return ret;
}

}  // namespace

// --- Tracee memory -----------------------------------------------------------------

int ptrace_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags) {
  mm_struct *mm = get_task_mm(tsk);
  if (!mm) return 0;
  // Only the tracer, and into a memory that may not be dumped only with
  // the capability it held when it attached.
  if (!tsk->ptrace || current != tsk->parent ||
      (get_dumpable(mm) != SUID_DUMP_USER && !ptracer_capable(tsk, mm->user_ns))) {
    mmput(mm);
    return 0;
  }
  int ret = __access_remote_vm(tsk, mm, addr, buf, len, gup_flags);
  mmput(mm);
  return ret;
}

int ptrace_readdata(task_struct *tsk, unsigned long src, char __user *dst, int len) {
  int copied = 0;
  while (len > 0) {
    char buf[CHUNK];
    int this_len = len > static_cast<int>(CHUNK) ? static_cast<int>(CHUNK) : len;
    int retval = ptrace_access_vm(tsk, src, buf, this_len, FOLL_FORCE);
    if (!retval) return copied ? copied : -EIO;
    if (copy_to_user(dst, buf, static_cast<unsigned long>(retval))) return -EFAULT;
    copied += retval;
    src += static_cast<unsigned long>(retval);
    dst += retval;
    len -= retval;
  }
  return copied;
}

int ptrace_writedata(task_struct *tsk, char __user *src, unsigned long dst, int len) {
  int copied = 0;
  while (len > 0) {
    char buf[CHUNK];
    int this_len = len > static_cast<int>(CHUNK) ? static_cast<int>(CHUNK) : len;
    if (copy_from_user(buf, src, static_cast<unsigned long>(this_len))) return -EFAULT;
    int retval = ptrace_access_vm(tsk, dst, buf, this_len, FOLL_FORCE | FOLL_WRITE);
    if (!retval) return copied ? copied : -EIO;
    copied += retval;
    src += retval;
    dst += static_cast<unsigned long>(retval);
    len -= retval;
  }
  return copied;
}

int generic_ptrace_peekdata(task_struct *tsk, unsigned long addr, unsigned long data) {
  u32 tmp;
  int copied = ptrace_access_vm(tsk, addr, &tmp, sizeof tmp, FOLL_FORCE);
  if (copied != static_cast<int>(sizeof tmp)) return -EIO;
  return put_user(tmp, reinterpret_cast<u32 __user *>(data));
}

int generic_ptrace_pokedata(task_struct *tsk, unsigned long addr, unsigned long data) {
  u32 word = static_cast<u32>(data);
  int copied = ptrace_access_vm(tsk, addr, &word, sizeof word, FOLL_FORCE | FOLL_WRITE);
  return copied == static_cast<int>(sizeof word) ? 0 : -EIO;
}

// --- The generic requests ------------------------------------------------------------

namespace {

int ptrace_detach(task_struct *child, unsigned long data) {
  if (!valid_signal(data)) return -EIO;
  ptrace_disable(child);
  write_lock_irq(&tasklist_lock);
  // A stopped tracee is not a zombie: it is never released here.
  WARN_ON(!child->ptrace || child->exit_state);
  child->exit_code = static_cast<int>(data);
  __ptrace_detach(current, child);
  write_unlock_irq(&tasklist_lock);
  return 0;
}

int ptrace_setoptions(task_struct *child, unsigned long data) {
  if (data & ~static_cast<unsigned long>(PTRACE_O_MASK)) return -EINVAL;
  unsigned int flags = child->ptrace;
  flags &= ~(PTRACE_SEIZE_O_MASK << PT_OPT_FLAG_SHIFT);
  flags |= static_cast<unsigned>(data) << PT_OPT_FLAG_SHIFT;
  child->ptrace = flags;
  return 0;
}

int ptrace_getsiginfo(task_struct *child, siginfo *info) {
  unsigned long flags;
  int error = -ESRCH;
  if (lock_task_sighand(child, &flags)) {
    error = -EINVAL;
    if (likely(child->last_siginfo)) {
      *info = *child->last_siginfo;
      error = 0;
    }
    unlock_task_sighand(child, &flags);
  }
  return error;
}

int ptrace_setsiginfo(task_struct *child, const siginfo *info) {
  unsigned long flags;
  int error = -ESRCH;
  if (lock_task_sighand(child, &flags)) {
    error = -EINVAL;
    if (likely(child->last_siginfo)) {
      *child->last_siginfo = *info;
      error = 0;
    }
    unlock_task_sighand(child, &flags);
  }
  return error;
}

int ptrace_peek_siginfo(task_struct *child, unsigned long addr, unsigned long data) {
  ptrace_peeksiginfo_args arg;
  if (copy_from_user(&arg, reinterpret_cast<const void __user *>(addr), sizeof arg)) return -EFAULT;
  if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED) return -EINVAL;
  if (arg.nr < 0) return -EINVAL;

  sigpending *pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
  // The offset's low word, as a signed position.
  const s32 off = static_cast<s32>(static_cast<u32>(arg.off));
  int i;
  int ret = 0;
  for (i = 0; i < arg.nr;) {
    siginfo info;
    s32 pos = off + i;
    bool found = false;
    spin_lock_irq(&child->sighand->siglock);
    for (sigqueue *q : list_entries(&pending->list, sigqueue, list)) {
      if (!pos--) {
        info = q->info;
        found = true;
        break;
      }
    }
    spin_unlock_irq(&child->sighand->siglock);
    if (!found) break;

    auto *uinfo = reinterpret_cast<siginfo __user *>(data + sizeof(siginfo) * static_cast<unsigned>(i));
    // The code word goes out whole, class bits included.
    if (copy_siginfo_to_user(uinfo, &info) || put_user(info.si_code, &uinfo->si_code)) {
      ret = -EFAULT;
      break;
    }
    i++;
    if (signal_pending(current)) break;
    cond_resched();
  }
  if (i > 0) return i;
  return ret;
}

int ptrace_resume(task_struct *child, long request, unsigned long data) {
  if (!valid_signal(data)) return -EIO;
  if (request == PTRACE_SYSCALL)
    set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
  else
    clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);

  // With other threads of ours around, a signal handed over must not race
  // a group exit of the tracee's.
  const bool need_siglock = data && !thread_group_empty(current);
  if (need_siglock) spin_lock_irq(&child->sighand->siglock);
  child->exit_code = static_cast<int>(data);
  wake_up_state(child, __TASK_TRACED);
  if (need_siglock) spin_unlock_irq(&child->sighand->siglock);
  return 0;
}

struct user_iovec {
  u32 base;
  u32 len;
};

}  // namespace

int ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data) {
  const bool seized = child->ptrace & PT_SEIZED;
  void __user *datavp = reinterpret_cast<void __user *>(data);
  unsigned long flags;
  int ret = -EIO;
  siginfo info;

  switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
      return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
      return generic_ptrace_pokedata(child, addr, data);

    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
      return ptrace_setoptions(child, data);

    case PTRACE_GETEVENTMSG:
      return put_user(static_cast<u32>(child->ptrace_message), reinterpret_cast<u32 __user *>(datavp));

    case PTRACE_PEEKSIGINFO:
      return ptrace_peek_siginfo(child, addr, data);

    case PTRACE_GETSIGINFO:
      ret = ptrace_getsiginfo(child, &info);
      if (!ret) ret = copy_siginfo_to_user(static_cast<siginfo __user *>(datavp), &info);
      return ret;

    case PTRACE_SETSIGINFO:
      if (copy_from_user(&info, datavp, sizeof info)) return -EFAULT;
      return ptrace_setsiginfo(child, &info);

    case PTRACE_GETSIGMASK:
      if (addr != sizeof(sigset_t)) return -EINVAL;
      if (copy_to_user(datavp, &child->blocked, sizeof(sigset_t))) return -EFAULT;
      return 0;

    case PTRACE_SETSIGMASK: {
      if (addr != sizeof(sigset_t)) return -EINVAL;
      sigset_t new_set;
      if (copy_from_user(&new_set, datavp, sizeof new_set)) return -EFAULT;
      sigdelset(&new_set, SIGKILL);
      sigdelset(&new_set, SIGSTOP);
      // The tracee is frozen: nothing else changes its mask meanwhile.
      spin_lock_irq(&child->sighand->siglock);
      child->blocked = new_set;
      spin_unlock_irq(&child->sighand->siglock);
      return 0;
    }

    case PTRACE_INTERRUPT:
      // Only a seized tracee can be made to trap; it traps whether it runs
      // or listens.
      if (unlikely(!seized || !lock_task_sighand(child, &flags))) return -EIO;
      if (likely(task_set_jobctl_pending(child, JOBCTL_TRAP_STOP)))
        ptrace_signal_wake_up(child, child->jobctl & JOBCTL_LISTENING);
      unlock_task_sighand(child, &flags);
      return 0;

    case PTRACE_LISTEN: {
      // Only in a group-stop trap: the tracee stays stopped, but a change
      // of the group's stop state makes it trap again.
      if (unlikely(!seized || !lock_task_sighand(child, &flags))) return -EIO;
      const siginfo *si = child->last_siginfo;
      if (likely(si && (si->si_code >> 8) == PTRACE_EVENT_STOP_CODE)) {
        child->jobctl |= JOBCTL_LISTENING;
        if (child->jobctl & JOBCTL_TRAP_NOTIFY) ptrace_signal_wake_up(child, true);
        ret = 0;
      }
      unlock_task_sighand(child, &flags);
      return ret;
    }

    case PTRACE_DETACH:
      return ptrace_detach(child, data);

    case PTRACE_SINGLESTEP:
      // No single-step support on this processor.
      clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
      return -EIO;

    case PTRACE_SYSCALL:
    case PTRACE_CONT:
      return ptrace_resume(child, request, data);

    case PTRACE_KILL:
      if (child->exit_state) return 0;  // already dead
      return ptrace_resume(child, request, SIGKILL);

    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET: {
      user_iovec kiov;
      if (copy_from_user(&kiov, datavp, sizeof kiov)) return -EFAULT;
      // PLACEHOLDER: the processor port's register-set view
      // (task_user_regset_view) is not built; with no set in it every
      // core-note type is unknown.
      return -EINVAL;
    }

    case PTRACE_SECCOMP_GET_FILTER:
      return -EINVAL;  // not supported

    default:
      return -EIO;
  }
}

// --- The tracee's side ---------------------------------------------------------------

void ptrace_event(int event, unsigned long message) {
  if (unlikely(ptrace_event_enabled(current, event))) {
    current->ptrace_message = message;
    ptrace_notify((event << 8) | SIGTRAP);
  }
}

// --- The system call ---------------------------------------------------------------------

long SyS_ptrace(long request, long pid, unsigned long addr, unsigned long data) {
  if (request == PTRACE_TRACEME) return ptrace_traceme();

  rcu_read_lock();
  task_struct *child = find_task_by_vpid(static_cast<int>(pid));
  if (child) get_task_struct(child);
  rcu_read_unlock();
  if (!child) return -ESRCH;

  long ret;
  if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
    ret = ptrace_attach(child, request, addr, data);
  } else {
    ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
    if (!ret) {
      ret = arch_ptrace(child, request, addr, data);
      // A detached tracee is no longer ours to unfreeze.
      if (ret || request != PTRACE_DETACH) ptrace_unfreeze_traced(child);
    }
  }
  put_task_struct(child);
  return ret;
}
extern "C" long sys_ptrace(long, long, unsigned long, unsigned long) __attribute__((alias("SyS_ptrace")));

}  // namespace varnu
