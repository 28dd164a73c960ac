// Making tasks: the copy of the calling task by a word of clone flags
// (fork, clone, kernel threads, idle tasks), its ordered undo, freeing a
// task's descriptor, the thread limit, the process caches, unshare and
// set_tid_address.
#include <varnu/signal.h>
#include <mips/thread_info.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cmdline.h>
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/fdtable.h>
#include <varnu/fs_struct.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/kstrtox.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mmzone.h>
#include <varnu/nsproxy.h>
#include <varnu/percpu.h>
#include <varnu/pid.h>
#include <varnu/ptrace.h>
#include <varnu/rculist.h>
#include <varnu/rtmutex.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/sched_placeholders.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/task_work.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>
#include <varnu/vmstat.h>

#include "fork_internal.h"
#include "fork_placeholders.h"

namespace varnu {

DEFINE_RWLOCK(tasklist_lock);
int nr_threads;
unsigned long total_forks;
// Processes per CPU (exit counts them down); the address-space cache
// (its lifetime code frees into it).
DEFINE_PER_CPU(unsigned long, process_counts);
extern kmem_cache *mm_cachep;
// The memory-area records (varnu/mm_struct.h).
kmem_cache *vm_area_cachep;

namespace {

constexpr int DIRTY_PAUSE_START = 32;  // pages

// --- Neighbour services (see fork_placeholders.h) ---------------------------

// The descriptor table's copy and its undo (fs/file.cc); a test may stand
// in for them to see the order of the steps.
int copy_files_step(unsigned long flags, task_struct *p) {
  return fork_placeholders.copy_files ? fork_placeholders.copy_files(flags, p) : copy_files(flags, p);
}
void exit_files_step(task_struct *p) {
  if (fork_placeholders.exit_files)
    fork_placeholders.exit_files(p);
  else
    exit_files(p);
}
// The filesystem context: a test's recording hook, else the real step.
int copy_fs_step(unsigned long flags, task_struct *p) {
  return fork_placeholders.copy_fs ? fork_placeholders.copy_fs(flags, p) : copy_fs(flags, p);
}
void exit_fs_step(task_struct *p) {
  if (fork_placeholders.exit_fs)
    fork_placeholders.exit_fs(p);
  else
    exit_fs(p);
}
int copy_semundo(unsigned long flags, task_struct *p) {
  return fork_placeholders.copy_semundo ? fork_placeholders.copy_semundo(flags, p) : 0;
}
void exit_sem(task_struct *p) {
  if (fork_placeholders.exit_sem) fork_placeholders.exit_sem(p);
}
int cgroup_can_fork(task_struct *p) {
  return fork_placeholders.cgroup_can_fork ? fork_placeholders.cgroup_can_fork(p) : 0;
}
void cgroup_cancel_fork(task_struct *p) {
  if (fork_placeholders.cgroup_cancel_fork) fork_placeholders.cgroup_cancel_fork(p);
}
void cgroup_post_fork(task_struct *p) {
  if (fork_placeholders.cgroup_post_fork) fork_placeholders.cgroup_post_fork(p);
}

// --- The descriptor and its stack ------------------------------------------

// A new descriptor and kernel stack holding a copy of orig.
task_struct *dup_task_struct(task_struct *orig) {
  auto *tsk = static_cast<task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
  if (!tsk) return nullptr;
  void *stack = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL | __GFP_ACCOUNT, THREAD_STACK_ORDER));
  if (!stack) {
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
  }
  if (arch_dup_task_struct(tsk, orig)) {
    free_pages(reinterpret_cast<unsigned long>(stack), THREAD_STACK_ORDER);
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
  }
  tsk->stack = stack;
  // Set again under the handler lock, once the child is linked.
  tsk->seccomp_filter = nullptr;
  thread_stack_head *ti = task_thread_info(tsk);
  *ti = *task_thread_info(orig);
  ti->task = tsk;
#ifdef VARNU_HOST
  ti->host_thread = nullptr;  // the host port gives the child a fiber of its own
#endif
  clear_tsk_need_resched(tsk);
  set_task_stack_end_magic(tsk);
  // One reference for the creator, one dropped when the task is reaped.
  atomic_set(&tsk->usage, 2);
  tsk->wake_q.next = nullptr;
  account_kernel_stack(stack, THREAD_STACK_KB);
  return tsk;
}

// --- Signal records ------------------------------------------------------------

void sighand_ctor(void *data) {
  auto *sighand = static_cast<sighand_table *>(data);
  spin_lock_init(&sighand->siglock);
  __init_waitqueue_head(&sighand->signalfd_wqh, "&sighand->signalfd_wqh", nullptr);
}

int copy_sighand(unsigned long clone_flags, task_struct *tsk) {
  if (clone_flags & CLONE_SIGHAND) {
    atomic_inc(&current->sighand->count);
    return 0;
  }
  auto *sig = static_cast<sighand_table *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
  tsk->sighand = sig;
  if (!sig) return -ENOMEM;
  atomic_set(&sig->count, 1);
  spin_lock_irq(&current->sighand->siglock);
  memcpy(sig->action, current->sighand->action, sizeof(sig->action));
  spin_unlock_irq(&current->sighand->siglock);
  return 0;
}

int copy_signal(unsigned long clone_flags, task_struct *tsk) {
  if (clone_flags & CLONE_THREAD) return 0;
  auto *sig = static_cast<signal_state *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
  tsk->signal = sig;
  if (!sig) return -ENOMEM;
  sig->nr_threads = 1;
  atomic_set(&sig->live, 1);
  atomic_set(&sig->sigcnt, 1);
  list_init(&sig->thread_head);
  list_add_tail(&tsk->thread_node, &sig->thread_head);
  __init_waitqueue_head(&sig->wait_chldexit, "&sig->wait_chldexit", nullptr);
  sig->curr_target = tsk;
  init_sigpending(&sig->shared_pending);
  list_init(&sig->posix_timers);
  hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  sig->real_timer.function = it_real_fn;
  sig->stats_lock = __SEQLOCK_UNLOCKED(sig->stats_lock);

  task_lock(current->group_leader);
  memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
  task_unlock(current->group_leader);

  // The CPU limit in 1 ms ticks, computed in 64 bits: a limit near the
  // 32-bit top would otherwise wrap to a tiny expiry.
  u32 cpu_limit = sig->rlim[RLIMIT_CPU].rlim_cur;
  if (cpu_limit != RLIM_INFINITY) {
    sig->cputime_expires.prof_exp = static_cast<u64>(cpu_limit) * 1000;
    sig->cputimer.running = 1;
  }
  for (list_link &l : sig->cpu_timers) list_init(&l);

  sig->oom_score_adj = current->signal->oom_score_adj;
  sig->oom_score_adj_min = current->signal->oom_score_adj_min;
  sig->has_child_subreaper = current->signal->has_child_subreaper || current->signal->is_child_subreaper;
  __mutex_init(&sig->cred_guard_mutex, "&sig->cred_guard_mutex", nullptr);
  return 0;
}

// --- Address space --------------------------------------------------------------

int copy_mm(unsigned long clone_flags, task_struct *tsk) {
  tsk->min_flt = tsk->maj_flt = 0;
  tsk->voluntary_switches = tsk->involuntary_switches = 0;
  tsk->mm = nullptr;
  tsk->mm_in_use = nullptr;
  for (auto &v : tsk->vmacache) v = nullptr;
  mm_struct *oldmm = current->mm;
  if (!oldmm) return 0;  // a kernel thread
  mm_struct *mm;
  if (clone_flags & CLONE_VM) {
    atomic_inc(&oldmm->mm_users);
    mm = oldmm;
  } else {
    mm = dup_mm(tsk);
    if (!mm) return -ENOMEM;
  }
  tsk->mm = mm;
  tsk->mm_in_use = mm;
  return 0;
}

// --- Tracing ---------------------------------------------------------------------

void ptrace_init_task(task_struct *child, bool ptrace) {
  list_init(&child->ptrace_entry);
  list_init(&child->ptraced);
  child->jobctl = 0;
  child->ptrace = 0;
  child->parent = child->real_parent;
  // The copied pointer is the parent's tracer's, and uncounted.
  child->ptracer_cred = nullptr;
  if (unlikely(ptrace) && current->ptrace) {
    // Traced by the parent's tracer, and stopped for it at once.
    child->ptrace = current->ptrace;
    __ptrace_link(child, current->parent);
    if (child->ptrace & PT_SEIZED)
      child->jobctl |= JOBCTL_TRAP_STOP;
    else
      sigaddset(&child->pending.signal, SIGSTOP);
    set_tsk_thread_flag(child, TIF_SIGPENDING);
  }
}

// Over the per-user process limit (RLIMIT_NPROC) without the right to pass
// it: CAP_SYS_RESOURCE (24) or CAP_SYS_ADMIN (21).
// The root user's record is never limited.
bool over_process_limit(task_struct *p) {
  user_account *user = p->real_cred->user;
  if (static_cast<u32>(atomic_read(&user->processes)) < READ_ONCE(p->signal->rlim[RLIMIT_NPROC].rlim_cur))
    return false;
  if (user == &root_user) return false;
  return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
}

// The pid namespace children are numbered in.
pid_namespace *pid_ns_for_children(task_struct *p) { return p->nsproxy->pid_ns_for_children; }

void init_task_pid(task_struct *task, pid_type type, struct pid *pid) {
  task->pids[type].node = {nullptr, nullptr};
  task->pids[type].pid = pid;
}

}  // namespace

// --- The copy --------------------------------------------------------------------

// Copies the current task into a new one by clone_flags; `idle` gives it the
// initial pid record (no pid: an idle task).  The child or an error pointer;
// every failure unwinds in the reverse order of the steps.
task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          int __user *child_tidptr, bool idle, int trace, unsigned long tls) {
  (void)tls;  // the processor port takes the TLS value from the caller's frame
  int retval;
  task_struct *p;
  struct pid *pid = &init_struct_pid;

  if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE)) return ERR_PTR<task_struct>(-EINVAL);
  // Only the initial pid namespace exists, so the caller's namespace for
  // children is always its own.
  if ((clone_flags & CLONE_THREAD) && (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)))
    return ERR_PTR<task_struct>(-EINVAL);

  // PLACEHOLDER: the creating kernel thread's memory-node preference
  // (tsk_fork_get_node, kernel-thread issue) is only a hint on one node.
  retval = -ENOMEM;
  p = dup_task_struct(current);
  if (!p) goto fork_out;

  spin_lock_init(&p->pi_lock);
  rt_mutex_init_task(p);

  retval = -EAGAIN;
  if (over_process_limit(p)) goto bad_fork_free;
  current->flags &= ~PF_NPROC_EXCEEDED;

  retval = copy_creds(p, clone_flags);
  if (retval < 0) goto bad_fork_free;

  retval = -EAGAIN;
  if (READ_ONCE(nr_threads) >= max_threads) goto bad_fork_cleanup_count;

  p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
  p->flags |= PF_FORKNOEXEC;
  list_init(&p->children);
  list_init(&p->sibling);
  p->vfork_done = nullptr;
  spin_lock_init(&p->alloc_lock);
  init_sigpending(&p->pending);
  p->utime = p->stime = p->gtime = 0;
  p->reported_split.utime = p->reported_split.stime = 0;
  spin_lock_init(&p->reported_split.lock);
  p->cputime_expires = {};
  for (list_link &l : p->cpu_timers) list_init(&l);
  p->default_timer_slack_ns = current->timer_slack_ns;
  p->start_time = ktime_get_ns();
  p->real_start_time = static_cast<u64>(ktime_get_boottime());
  p->io_context = nullptr;
  // PLACEHOLDER cgroup_fork: the control-group issue links the child to
  // the caller's css_set; until then it has none.
  p->cgroups = nullptr;
  list_init(&p->cg_list);
  p->cpuset_mem_spread_rotor = -1;
  p->cpuset_slab_spread_rotor = -1;
  p->mems_allowed_seq = 0;
  p->pagefault_disabled = 0;

  retval = sched_fork(clone_flags, p);
  if (retval) goto bad_fork_cleanup_count;

  list_init(&p->sysvshm_list);
  retval = copy_semundo(clone_flags, p);
  if (retval) goto bad_fork_cleanup_count;
  retval = copy_files_step(clone_flags, p);
  if (retval) goto bad_fork_cleanup_semundo;
  retval = copy_fs_step(clone_flags, p);
  if (retval) goto bad_fork_cleanup_files;
  retval = copy_sighand(clone_flags, p);
  if (retval) goto bad_fork_cleanup_fs;
  retval = copy_signal(clone_flags, p);
  if (retval) goto bad_fork_cleanup_sighand;
  retval = copy_mm(clone_flags, p);
  if (retval) goto bad_fork_cleanup_signal;
  retval = copy_namespaces(clone_flags, p);
  if (retval) goto bad_fork_cleanup_mm;
  // PLACEHOLDER: I/O contexts (block layer) do not exist yet: no caller
  // has one, so the child has none either.
  retval = copy_thread(clone_flags, stack_start, stack_size, p);
  if (retval) goto bad_fork_cleanup_io;

  if (!idle) {
    pid = alloc_pid(pid_ns_for_children(p));
    if (IS_ERR(pid)) {
      retval = static_cast<int>(PTR_ERR(pid));
      goto bad_fork_cleanup_thread;
    }
  }

  p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
  // A kernel thread's record lives in this word's place: a child forked by
  // a kernel thread (a user-mode helper's) must not take its parent's.
  p->kthread_rec = nullptr;
  p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
  p->plug = nullptr;
  p->robust_list = nullptr;
  list_init(&p->pi_state_list);
  p->pi_state_cache = nullptr;

  // A thread sharing the address space must not share the alternate stack
  // (a vfork child runs on the parent's memory until it execs: it keeps it).
  if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
    p->sas_ss_sp = 0;
    p->sas_ss_size = 0;
    p->sas_ss_flags = SAS_SS_DISABLE;
  }
  clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);

  p->pid = pid_nr(pid);
  if (clone_flags & CLONE_THREAD) {
    p->exit_signal = -1;
    p->group_leader = current->group_leader;
    p->tgid = current->tgid;
  } else {
    p->exit_signal = (clone_flags & CLONE_PARENT) ? current->group_leader->exit_signal
                                                  : static_cast<int>(clone_flags & CSIGNAL);
    p->group_leader = p;
    p->tgid = p->pid;
  }

  p->nr_dirtied = 0;
  p->nr_dirtied_pause = DIRTY_PAUSE_START;
  p->dirty_paused_when = 0;
  p->pdeath_signal = 0;
  list_init(&p->thread_group);
  p->task_works = nullptr;

  // PLACEHOLDER: the cgroup thread-group semaphore (control-group issue) is
  // taken for reading from here to the end.
  retval = cgroup_can_fork(p);
  if (retval) goto bad_fork_free_pid;

  write_lock_irq(&tasklist_lock);
  if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
    p->real_parent = current->real_parent;
    p->parent_exec_id = current->parent_exec_id;
  } else {
    p->real_parent = current;
    p->parent_exec_id = current->self_exec_id;
  }

  spin_lock(&current->sighand->siglock);

  // Secure computing: the mode, the filter (PLACEHOLDER: filters come with
  // the secure-computing issue; none exists yet, so there is no count to
  // take) and no-new-privileges.
  p->seccomp_mode = current->seccomp_mode;
  p->seccomp_filter = current->seccomp_filter;
  if (current->atomic_flags & 1)
    p->atomic_flags |= 1;
  else
    p->atomic_flags &= ~1UL;
  if (p->seccomp_mode) set_tsk_thread_flag(p, TIF_SECCOMP);

  // A signal that arrived during the copy: restart the call once it is
  // handled, so no one ever sees this child.
  recalc_sigpending();
  if (signal_pending(current)) {
    spin_unlock(&current->sighand->siglock);
    write_unlock_irq(&tasklist_lock);
    retval = -ERESTARTNOINTR;
    goto bad_fork_cancel_cgroup;
  }

  if (likely(p->pid)) {
    ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);
    init_task_pid(p, PIDTYPE_PID, pid);
    if (thread_group_leader(p)) {
      init_task_pid(p, PIDTYPE_PGID, task_pgrp(current));
      init_task_pid(p, PIDTYPE_SID, task_session(current));
      if (is_child_reaper(pid)) {
        ns_of_pid(pid)->child_reaper = p;
        p->signal->flags |= SIGNAL_UNKILLABLE;
      }
      p->signal->leader_pid = pid;
      // PLACEHOLDER: the caller's controlling terminal gets a reference and
      // becomes the child's (terminal issue); no task has one yet.
      p->signal->tty = nullptr;
      list_add_tail(&p->sibling, &p->real_parent->children);
      list_add_tail_rcu(&p->tasks, &init_task.tasks);
      attach_pid(p, PIDTYPE_PGID);
      attach_pid(p, PIDTYPE_SID);
      (*this_cpu_ptr(&process_counts))++;
    } else {
      current->signal->nr_threads++;
      atomic_inc(&current->signal->live);
      atomic_inc(&current->signal->sigcnt);
      list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
      list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
    }
    attach_pid(p, PIDTYPE_PID);
    nr_threads++;
  }

  total_forks++;
  spin_unlock(&current->sighand->siglock);
  write_unlock_irq(&tasklist_lock);

  cgroup_post_fork(p);
  return p;

bad_fork_cancel_cgroup:
  cgroup_cancel_fork(p);
bad_fork_free_pid:
  if (pid != &init_struct_pid) free_pid(pid);
bad_fork_cleanup_thread:
  exit_thread(p);
bad_fork_cleanup_io:
  exit_task_namespaces(p);
bad_fork_cleanup_mm:
  if (p->mm) mmput(p->mm);
bad_fork_cleanup_signal:
  if (!(clone_flags & CLONE_THREAD)) free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
  __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
  exit_fs_step(p);
bad_fork_cleanup_files:
  exit_files_step(p);
bad_fork_cleanup_semundo:
  exit_sem(p);
bad_fork_cleanup_count:
  atomic_dec(&p->real_cred->user->processes);
  exit_creds(p);
bad_fork_free:
  p->state = TASK_DEAD;
  free_task(p);
fork_out:
  return ERR_PTR<task_struct>(retval);
}

namespace {

// The vfork parent waits for the child's exec or exit; true when a fatal
// signal ended the wait first.
bool wait_for_vfork_done(task_struct *child, completion *vfork) {
  current->flags |= PF_FREEZER_SKIP;
  int killed = wait_for_completion_killable(vfork);
  current->flags &= ~PF_FREEZER_SKIP;
  if (fork_placeholders.try_to_freeze) fork_placeholders.try_to_freeze();
  if (killed) {
    task_lock(child);
    child->vfork_done = nullptr;
    task_unlock(child);
  }
  put_task_struct(child);
  return killed != 0;
}

}  // namespace

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
              int __user *parent_tidptr, int __user *child_tidptr, unsigned long tls) {
  int trace = 0;
  if (!(clone_flags & CLONE_UNTRACED)) {
    if (clone_flags & CLONE_VFORK)
      trace = PTRACE_EVENT_VFORK;
    else if ((clone_flags & CSIGNAL) != SIGCHLD)
      trace = PTRACE_EVENT_CLONE;
    else
      trace = PTRACE_EVENT_FORK;
    if (likely(!ptrace_event_enabled(current, trace))) trace = 0;
  }

  if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS)) return -EINVAL;
  if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS)) return -EINVAL;
  if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND)) return -EINVAL;
  if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM)) return -EINVAL;

  task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, false, trace, tls);
  if (IS_ERR(p)) return PTR_ERR(p);

  struct pid *pid = get_task_pid(p, PIDTYPE_PID);
  long nr = pid_vnr(pid);
  if (clone_flags & CLONE_PARENT_SETTID) (void)put_user(static_cast<int>(nr), parent_tidptr);

  completion vfork;
  if (clone_flags & CLONE_VFORK) {
    p->vfork_done = &vfork;
    init_completion(&vfork);
    get_task_struct(p);
  }

  wake_up_new_task(p);

  if (unlikely(trace)) ptrace_event(trace, static_cast<unsigned long>(nr));

  if (clone_flags & CLONE_VFORK) {
    if (!wait_for_vfork_done(p, &vfork) && ptrace_event_enabled(current, PTRACE_EVENT_VFORK_DONE))
      ptrace_event(PTRACE_EVENT_VFORK_DONE, static_cast<unsigned long>(nr));
  }
  put_pid(pid);
  return nr;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int __user *parent_tidptr, int __user *child_tidptr) {
  return _do_fork(clone_flags, stack_start, stack_size, parent_tidptr, child_tidptr, 0);
}

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) {
  return static_cast<int>(_do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
                                   reinterpret_cast<unsigned long>(arg), nullptr, nullptr, 0));
}

task_struct *fork_idle(int cpu) {
  task_struct *task = copy_process(CLONE_VM, 0, 0, nullptr, true, 0, 0);
  if (!IS_ERR(task)) {
    for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; type++)
      init_task_pid(task, static_cast<pid_type>(type), &init_struct_pid);
    init_idle(task, cpu);
  }
  return task;
}

long sys_fork() { return _do_fork(SIGCHLD, 0, 0, nullptr, nullptr, 0); }

long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr, unsigned long tls,
               int __user *child_tidptr) {
  return _do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr, tls);
}

long sys_set_tid_address(int __user *tidptr) {
  current->clear_child_tid = tidptr;
  return task_pid_vnr(current);
}

// --- unshare -------------------------------------------------------------------

namespace {

}  // namespace

bool thread_group_empty(const task_struct *p) { return list_empty(&p->thread_group); }

namespace {

// No task outside the caller uses its address space.
bool current_is_single_threaded() {
  mm_struct *mm = current->mm;
  if (!mm || atomic_read(&mm->mm_users) <= 1) return true;
  bool alone = true;
  read_lock(&tasklist_lock);
  task_struct *g, *t;
  for_each_process_thread(g, t) {
    if (t != current && t->mm == mm) {
      alone = false;
      break;
    }
  }
  read_unlock(&tasklist_lock);
  return alone;
}

int check_unshare_flags(unsigned long unshare_flags) {
  if (unshare_flags & ~(CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM | CLONE_FILES |
                        CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUSER |
                        CLONE_NEWPID | CLONE_NEWCGROUP))
    return -EINVAL;
  if (unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) {
    if (!thread_group_empty(current)) return -EINVAL;
  }
  if (unshare_flags & (CLONE_SIGHAND | CLONE_VM)) {
    if (atomic_read(&current->sighand->count) > 1) return -EINVAL;
  }
  if (unshare_flags & CLONE_VM) {
    if (!current_is_single_threaded()) return -EINVAL;
  }
  return 0;
}

}  // namespace

long sys_unshare(unsigned long unshare_flags) {
  // A share bit asks for a private copy here, and some copies imply others.
  if (unshare_flags & CLONE_NEWUSER) unshare_flags |= CLONE_THREAD | CLONE_FS;
  if (unshare_flags & CLONE_VM) unshare_flags |= CLONE_SIGHAND;
  if (unshare_flags & CLONE_SIGHAND) unshare_flags |= CLONE_THREAD;
  if (unshare_flags & CLONE_NEWNS) unshare_flags |= CLONE_FS;

  int err = check_unshare_flags(unshare_flags);
  if (err) return err;
  if (unshare_flags & CLONE_NEWUSER) return -EINVAL;  // only the initial user namespace exists
  // A filesystem context shared with other tasks is copied first: a new
  // mount namespace moves the root and working directory onto its copies,
  // which must not happen to the tasks that keep the old namespace.
  fs_struct *new_fs = nullptr;
  if ((unshare_flags & CLONE_FS) && current->fs && current->fs->users > 1) {
    new_fs = copy_fs_struct(current->fs);
    if (!new_fs) return -ENOMEM;
  }
  // PLACEHOLDER: the copy of a shared descriptor table (0x400) comes with
  // the file-system core's descriptor tables.
  nsproxy *new_nsproxy = nullptr;
  err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, nullptr, new_fs);
  if (err) {
    if (new_fs) free_fs_struct(new_fs);
    return err;
  }
  // PLACEHOLDER: with 0x40000 or 0x08000000 the caller leaves its semaphore
  // undo list, with 0x08000000 also its shared-memory segments (IPC issue);
  // no task has either yet.
  if (new_nsproxy) switch_task_namespaces(current, new_nsproxy);
  if (new_fs) {
    task_lock(current);
    fs_struct *fs = current->fs;
    spin_lock(&fs->lock);
    current->fs = new_fs;
    bool last = --fs->users == 0;
    spin_unlock(&fs->lock);
    task_unlock(current);
    if (last) free_fs_struct(fs);
  }
  return 0;
}

int unshare_files(files_struct **displaced) {
  task_struct *task = current;
  *displaced = nullptr;
  files_struct *files = task->files;
  if (!files || atomic_read(&files->count) <= 1) return 0;
  int error;
  files_struct *copy = dup_fd(files, &error);
  if (!copy) return error;
  *displaced = files;
  task_lock(task);
  task->files = copy;
  task_unlock(task);
  return 0;
}

// --- Freeing ---------------------------------------------------------------------

void set_task_stack_end_magic(task_struct *tsk) {
  auto *end = reinterpret_cast<unsigned long *>(task_thread_info(tsk) + 1);
  *end = STACK_END_MAGIC;
}

// --- Limits and boot ---------------------------------------------------------------

int nr_processes() {
  unsigned long total = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) total += per_cpu(process_counts, cpu);
  return static_cast<int>(total);
}

void arch_task_cache_init() {}

void __init fork_init() {
  task_struct_cachep = kmem_cache_create("task_struct", sizeof(task_struct), 8,
                                         SLAB_FAIL_PANIC | SLAB_CGROUP_ACCOUNT, nullptr);
  arch_task_cache_init();
  set_max_threads(MAX_THREADS);
  const u32 half = static_cast<u32>(max_threads / 2);
  current->signal->rlim[RLIMIT_NPROC] = {half, half};
  current->signal->rlim[RLIMIT_SIGPENDING] = {half, half};
  for (int &limit : init_user_ns.ucount_max) limit = max_threads / 2;
}

void __init proc_caches_init() {
  constexpr unsigned long flags = SLAB_FAIL_PANIC | SLAB_CGROUP_ACCOUNT;
  sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand_table), 0,
                                     SLAB_LINE_ALIGN | SLAB_RCU_FREE_PAGES | flags, sighand_ctor);
  signal_cachep = kmem_cache_create("signal_cache", sizeof(signal_state), 0, SLAB_LINE_ALIGN | flags, nullptr);
  files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), alignof(files_struct), SLAB_LINE_ALIGN | flags,
                                   nullptr);
  fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_LINE_ALIGN | flags, nullptr);
  mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 0, SLAB_LINE_ALIGN | flags, nullptr);
  vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 4, flags, nullptr);
  mmap_init();
  nsproxy_cache_init();
}

void proc_caches_reset_for_test() {
  kmem_cache **caches[] = {&task_struct_cachep, &sighand_cachep, &signal_cachep, &files_cachep,
                           &fs_cachep,          &mm_cachep,      &vm_area_cachep};
  for (kmem_cache **c : caches) {
    if (*c) kmem_cache_destroy(*c);
    *c = nullptr;
  }
  nsproxy_cache_reset_for_test();
  mmap_reset_for_test();
}

int __init coredump_filter_setup(char *s) {
  default_dump_filter = (simple_strtoul(s, nullptr, 0) << 2) & 0x7FC;
  return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

}  // namespace varnu
