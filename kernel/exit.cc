// A task's end and its reaping: do_exit releases what the task holds in a
// fixed order, hands its children to a new parent, tells its parent and
// leaves a zombie (or a dead task reaped at once); the wait calls report
// zombies, stopped and continued children and release the reaped ones.
#include <mips/mmu_context.h>
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/fdtable.h>
#include <varnu/fs_struct.h>
#include <varnu/limits.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/resource.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rculist.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched/exit.h>
#include <varnu/sched/mm.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/sched_placeholders.h>
#include <varnu/start_kernel.h>
#include <varnu/task_work.h>
#include <varnu/uaccess.h>

#include <varnu/signal.h>

namespace varnu {

namespace {

// Calls fn(t) for each thread of p's group, starting with p, until fn
// returns true; that thread, or null.
template <typename F>
task_struct *find_thread(task_struct *p, F fn) {
  task_struct *t = p;
  do {
    if (fn(t)) return t;
    t = next_thread(t);
  } while (t != p);
  return nullptr;
}

// The tracer is not in the real parent's thread group.
bool ptrace_reparented(const task_struct *p) { return !same_thread_group(p->real_parent, p->parent); }

// A leader that still has threads is not reported (the last thread's
// release will report it).
bool delay_group_leader(const task_struct *p) { return thread_group_leader(p) && !thread_group_empty(p); }

// The uid of p as the caller's user namespace sees it.
u32 task_uid_munged(task_struct *p) {
  rcu_read_lock();
  const u32 uid = from_kuid_munged(current_user_ns(), task_uid(p));
  rcu_read_unlock();
  return uid;
}

}  // namespace

DECLARE_PER_CPU(unsigned long, process_counts);

// --- Release --------------------------------------------------------------------------

static void __unhash_process(task_struct *p, bool group_dead) {
  nr_threads--;
  detach_pid(p, PIDTYPE_PID);
  if (group_dead) {
    detach_pid(p, PIDTYPE_PGID);
    detach_pid(p, PIDTYPE_SID);
    list_del_rcu(&p->tasks);
    list_del_init(&p->sibling);
    (*this_cpu_ptr(&process_counts))--;
  }
  list_del_rcu(&p->thread_group);
  list_del_rcu(&p->thread_node);
}

// Detaches p from its signal records and folds its counts into the group.
// tasklist_lock is held for writing.
static void __exit_signal(task_struct *tsk) {
  signal_state *sig = tsk->signal;
  const bool group_dead = thread_group_leader(tsk);
  sighand_table *sighand = tsk->sighand;
  tty_struct *tty = nullptr;

  spin_lock(&sighand->siglock);
  posix_cpu_timers_exit(tsk);
  if (group_dead) {
    posix_cpu_timers_exit_group(tsk);
    tty = sig->tty;
    sig->tty = nullptr;
  } else {
    // A thread that took over the leader's pid (exec) carries the group's
    // CPU timers.
    if (unlikely(has_group_leader_pid(tsk))) posix_cpu_timers_exit_group(tsk);
    // An exec in another thread waits for the others to go.
    if (sig->notify_count > 0 && !--sig->notify_count) wake_up_process(sig->group_exit_task);
    if (tsk == sig->curr_target) sig->curr_target = next_thread(tsk);
  }

  add_device_randomness(&tsk->se.total_runtime, sizeof tsk->se.total_runtime);
  // The group's totals include this thread's from now on, and the thread
  // leaves the lists, in one step for readers of the statistics.
  write_seqlock(&sig->stats_lock);
  sig->utime += tsk->utime;
  sig->stime += tsk->stime;
  sig->gtime += tsk->gtime;
  sig->min_flt += tsk->min_flt;
  sig->maj_flt += tsk->maj_flt;
  sig->nvcsw += tsk->voluntary_switches;
  sig->nivcsw += tsk->involuntary_switches;
  sig->sum_sched_runtime += tsk->se.total_runtime;
  sig->nr_threads--;
  __unhash_process(tsk, group_dead);
  write_sequnlock(&sig->stats_lock);

  flush_sigqueue(&tsk->pending);
  tsk->sighand = nullptr;
  spin_unlock(&sighand->siglock);
  __cleanup_sighand(sighand);
  clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
  if (group_dead) {
    flush_sigqueue(&sig->shared_pending);
    tty_kref_put(tty);
  }
}

static void delayed_put_task_struct(rcu_callback *rhp) { put_task_struct(container_of(rhp, task_struct, rcu)); }

void release_task(task_struct *p) {
  bool zap_leader;
  do {
    atomic_dec(&p->real_cred->user->processes);
    proc_flush_task(p);

    write_lock_irq(&tasklist_lock);
    BUG_ON(!list_empty(&p->ptraced));
    if (unlikely(p->ptrace)) __ptrace_unlink(p);
    BUG_ON(!list_empty(&p->ptrace_entry));
    __exit_signal(p);

    // The last thread of a group whose leader is already a zombie: the
    // leader may now be reported, and perhaps reaped at once.
    zap_leader = false;
    task_struct *leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
      zap_leader = do_notify_parent(leader, leader->exit_signal);
      if (zap_leader) leader->exit_state = EXIT_DEAD;
    }
    write_unlock_irq(&tasklist_lock);
    call_rcu(&p->rcu, delayed_put_task_struct);
    p = leader;
  } while (unlikely(zap_leader));
}

task_struct *task_rcu_dereference(task_struct **ptask) {
  for (;;) {
    task_struct *task = rcu_dereference(*ptask);
    if (!task) return nullptr;
    // A released task has no handler table; reading it and re-reading the
    // pointer tells a released task from one that is merely being replaced.
    sighand_table *sighand = rcu_dereference(task->sighand);
    smp_rmb();
    if (READ_ONCE(*ptask) != task) continue;
    return sighand ? task : nullptr;
  }
}

task_struct *try_get_task_struct(task_struct **ptask) {
  rcu_read_lock();
  task_struct *task = task_rcu_dereference(ptask);
  if (task) get_task_struct(task);
  rcu_read_unlock();
  return task;
}

// --- Orphaned process groups ------------------------------------------------------------------

namespace {

struct orphan_scan {
  pid *pgrp;
  task_struct *ignored;
  bool linked;   // some member has a parent in another group of the session
  bool stopped;  // some member's group is stopped
};

bool orphan_member(task_struct *p, void *arg) {
  auto *s = static_cast<orphan_scan *>(arg);
  if (p == s->ignored || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent)) return true;
  if (task_pgrp(p->real_parent) != s->pgrp && task_session(p->real_parent) == task_session(p)) {
    s->linked = true;
    return false;
  }
  return true;
}

bool stopped_member(task_struct *p, void *arg) {
  auto *s = static_cast<orphan_scan *>(arg);
  if (p->signal->flags & SIGNAL_STOP_STOPPED) {
    s->stopped = true;
    return false;
  }
  return true;
}

bool will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored) {
  orphan_scan s{pgrp, ignored, false, false};
  do_each_pid_task(pgrp, PIDTYPE_PGID, orphan_member, &s);
  return !s.linked;
}

bool has_stopped_jobs(pid *pgrp) {
  orphan_scan s{pgrp, nullptr, false, false};
  do_each_pid_task(pgrp, PIDTYPE_PGID, stopped_member, &s);
  return s.stopped;
}

// tsk's group may become orphaned because `parent` goes (at reparenting),
// or because tsk exits (parent null: its real parent, tsk ignored).  A
// stopped orphaned group would never be continued: it gets SIGHUP and
// SIGCONT.
void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent) {
  pid *pgrp = task_pgrp(tsk);
  task_struct *ignored_task = tsk;
  if (!parent)
    parent = tsk->real_parent;
  else
    ignored_task = nullptr;
  if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
      will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
    __kill_pgrp_info(SIGHUP, nullptr, pgrp);
    __kill_pgrp_info(SIGCONT, nullptr, pgrp);
  }
}

}  // namespace

int is_current_pgrp_orphaned() {
  read_lock(&tasklist_lock);
  int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
  read_unlock(&tasklist_lock);
  return retval;
}

// --- Memory-controller owner ------------------------------------------------------------------

void mm_update_next_owner(mm_struct *mm) {
  task_struct *p = current;
  if (mm->owner != p) return;
  // Nobody else uses it (or only temporary users): no owner.
  if (atomic_read(&mm->mm_users) <= 1) {
    mm->owner = nullptr;
    return;
  }
retry:
  read_lock(&tasklist_lock);
  task_struct *c = nullptr;
  for (task_struct *t : list_entries(&p->children, task_struct, sibling))
    if (t->mm == mm) {
      c = t;
      break;
    }
  if (!c)
    for (task_struct *t : list_entries(&p->real_parent->children, task_struct, sibling))
      if (t->mm == mm) {
        c = t;
        break;
      }
  if (!c)
    for (task_struct *g : list_entries(&init_task.tasks, task_struct, tasks)) {
      if (g->flags & PF_KTHREAD) continue;
      // The threads of a process share one address space: the first that
      // has one decides.
      task_struct *t = find_thread(g, [](task_struct *x) { return x->mm != nullptr; });
      if (t && t->mm == mm) {
        c = t;
        break;
      }
    }
  if (!c) {
    read_unlock(&tasklist_lock);
    mm->owner = nullptr;
    return;
  }
  BUG_ON(c == p);
  get_task_struct(c);
  task_lock(c);
  read_unlock(&tasklist_lock);
  if (c->mm != mm) {
    task_unlock(c);
    put_task_struct(c);
    goto retry;
  }
  mm->owner = c;
  task_unlock(c);
  put_task_struct(c);
}

// --- Leaving the address space ------------------------------------------------------------------

static void exit_mm(task_struct *tsk) {
  mm_struct *mm = tsk->mm;
  mm_release(tsk, mm);
  if (!mm) return;
  down_read(&mm->mmap_sem);
  // PLACEHOLDER (executables: core dumps): joining a core dump in progress
  // (the dump's thread list and start-up completion) comes with the dump
  // code; no dump can be in progress before it exists.
  BUG_ON(mm->core_state);
  mmgrab(mm);
  BUG_ON(mm != tsk->mm_in_use);
  // The task keeps the space as its active one until its last switch.
  task_lock(tsk);
  tsk->mm = nullptr;
  up_read(&mm->mmap_sem);
  enter_lazy_tlb(mm, current);
  task_unlock(tsk);
  mm_update_next_owner(mm);
  mmput(mm);
  if (test_tsk_thread_flag(tsk, TIF_MEMDIE)) exit_oom_victim();
}

// --- New parents for orphans ------------------------------------------------------------------

static task_struct *find_alive_thread(task_struct *p) {
  return find_thread(p, [](task_struct *t) { return !(t->flags & PF_EXITING); });
}

// The namespace's reaper, replaced by a live thread of its group when the
// reaper itself exits.  Process 1 with no live thread left stops the system.
static task_struct *find_child_reaper(task_struct *father) {
  pid_namespace *ns = task_active_pid_ns(father);
  task_struct *reaper = ns->child_reaper;
  if (likely(reaper != father)) return reaper;
  reaper = find_alive_thread(father);
  if (reaper) {
    ns->child_reaper = reaper;
    return reaper;
  }
  write_unlock_irq(&tasklist_lock);
  int code = father->signal->group_exit_code;
  panic("Attempted to kill init! exitcode=0x%08x\n", code ? code : father->exit_code);
}

// A live thread of the father's group; else the nearest ancestor that
// declared itself a child subreaper and has a live thread; else the reaper.
static task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper) {
  if (task_struct *thread = find_alive_thread(father)) return thread;
  if (father->signal->has_child_subreaper) {
    for (task_struct *reaper = father; !same_thread_group(reaper, child_reaper); reaper = reaper->real_parent) {
      if (reaper == &init_task) break;
      if (!reaper->signal->is_child_subreaper) continue;
      if (task_struct *thread = find_alive_thread(reaper)) return thread;
    }
  }
  return child_reaper;
}

// A leader p moves to another process: it now reports with SIGCHLD, and a
// zombie is reported to its new parent at once.
static void reparent_leader(task_struct *father, task_struct *p, list_link *dead) {
  if (unlikely(p->exit_state == EXIT_DEAD)) return;
  p->exit_signal = SIGCHLD;
  if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
    if (do_notify_parent(p, p->exit_signal)) {
      p->exit_state = EXIT_DEAD;
      list_add(&p->ptrace_entry, dead);
    }
  }
  kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(task_struct *father, list_link *dead) {
  if (unlikely(!list_empty(&father->ptraced))) exit_ptrace(father, dead);
  task_struct *reaper = find_child_reaper(father);
  if (list_empty(&father->children)) return;
  reaper = find_new_reaper(father, reaper);
  for (task_struct *p : list_entries(&father->children, task_struct, sibling)) {
    find_thread(p, [&](task_struct *t) {
      t->real_parent = reaper;
      BUG_ON(!t->ptrace && t->parent != father);
      if (likely(!t->ptrace)) t->parent = t->real_parent;
      if (t->pdeath_signal) group_send_sig_info(t->pdeath_signal, nullptr, t);
      return false;
    });
    // Within the group the children keep their leader's view.
    if (!same_thread_group(reaper, father)) reparent_leader(father, p, dead);
  }
  list_splice_tail_init(&father->children, &reaper->children);
}

// Picks new parents for the children, tells the parent and sets the exit
// state; a task reaped at once is released here.
static void exit_notify(task_struct *tsk, bool group_dead) {
  list_link dead;
  list_init(&dead);

  write_lock_irq(&tasklist_lock);
  forget_original_parent(tsk, &dead);
  if (group_dead) kill_orphaned_pgrp(tsk->group_leader, nullptr);

  bool autoreap;
  if (unlikely(tsk->ptrace)) {
    int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && !ptrace_reparented(tsk) ? tsk->exit_signal
                                                                                           : SIGCHLD;
    autoreap = do_notify_parent(tsk, sig);
  } else if (thread_group_leader(tsk)) {
    autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
  } else {
    autoreap = true;
  }
  tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
  if (tsk->exit_state == EXIT_DEAD) list_add(&tsk->ptrace_entry, &dead);
  // An exec in another thread waits for the leader to go.
  if (unlikely(tsk->signal->notify_count < 0)) wake_up_process(tsk->signal->group_exit_task);
  write_unlock_irq(&tasklist_lock);

  for (task_struct *p : list_entries_safe(&dead, task_struct, ptrace_entry)) {
    list_del_init(&p->ptrace_entry);
    release_task(p);
  }
}

// --- do_exit -------------------------------------------------------------------------------------

void do_exit(long code) {
  task_struct *tsk = current;

  if (tsk->plug && sched_placeholders.plug_has_requests && sched_placeholders.plug_has_requests(tsk->plug))
    WARN_ON(true);
  if (unlikely(in_interrupt())) panic("Aiee, killing interrupt handler!");
  if (unlikely(!tsk->pid)) panic("Attempted to kill the idle task!");

  // mm_release may write the clear-child-tid word: only to user memory.
  current_thread_info()->access_limit = USER_ACCESS_LIMIT;

  ptrace_event(PTRACE_EVENT_EXIT, static_cast<unsigned long>(code));

  // A fault during exit: the task cannot be cleaned up; park it for good.
  if (unlikely(tsk->flags & PF_EXITING)) {
    printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
    tsk->flags |= PF_EXITPIDONE;
    for (;;) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule();
    }
  }

  exit_signals(tsk);  // sets PF_EXITING
  // Futex code that holds the pi_lock sees PF_EXITING from here on.
  smp_mb();
  spin_unlock_wait(&tsk->pi_lock);

  if (unlikely(preempt_count() != 0)) {
    printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid, preempt_count());
    preempt_count_set(0);
  }

  const bool group_dead = atomic_dec_and_test(&tsk->signal->live);
  if (group_dead) {
    hrtimer_cancel(&tsk->signal->real_timer);
    exit_itimers(tsk->signal);
    if (tsk->mm) {
      unsigned long hiwater = get_mm_hiwater_rss(tsk->mm);
      if (tsk->signal->maxrss < hiwater) tsk->signal->maxrss = hiwater;
    }
  }
  tsk->exit_code = static_cast<int>(code);

  exit_mm(tsk);
  exit_sem(tsk);
  exit_shm(tsk);
  exit_files(tsk);
  exit_fs(tsk);
  if (group_dead) disassociate_ctty(1);
  exit_task_namespaces(tsk);
  task_work_run();
#ifndef VARNU_HOST
  // The host port's threads are fibers without processor thread state.
  exit_thread(tsk);
#endif
  cgroup_exit(tsk);

  exit_notify(tsk, group_dead);

  tsk->flags |= PF_EXITPIDONE;
  exit_io_context(tsk);
  dirty_throttle_leaks_add(tsk->nr_dirtied);
  exit_rcu();
  do_task_dead();
}

void complete_and_exit(completion *comp, long code) {
  if (comp) complete(comp);
  do_exit(code);
}

long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

void do_group_exit(int exit_code) {
  BUG_ON(exit_code & 0x80);  // core dumps end their threads themselves
  signal_state *sig = current->signal;
  if (signal_group_exit(sig)) {
    exit_code = sig->group_exit_code;
  } else if (!thread_group_empty(current)) {
    sighand_table *const sighand = current->sighand;
    spin_lock_irq(&sighand->siglock);
    if (signal_group_exit(sig)) {
      // Another thread started the group exit meanwhile: its code holds.
      exit_code = sig->group_exit_code;
    } else {
      sig->group_exit_code = exit_code;
      sig->flags = SIGNAL_GROUP_EXIT;
      zap_other_threads(current);
    }
    spin_unlock_irq(&sighand->siglock);
  }
  do_exit(exit_code);
}

long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }

// --- Waiting -------------------------------------------------------------------------------------

namespace {

struct wait_opts {
  pid_type wo_type;  // PIDTYPE_MAX: any child
  unsigned int wo_flags;
  pid *wo_pid;
  void __user *wo_info;
  int __user *wo_stat;
  void __user *wo_rusage;
  wait_entry child_wait;
  int notask_error;
};

bool eligible_pid(const wait_opts *wo, task_struct *p) {
  return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

bool eligible_child(const wait_opts *wo, bool ptrace, task_struct *p) {
  if (!eligible_pid(wo, p)) return false;
  // A tracer sees its tracees whatever they report with; so does __WALL.
  if (ptrace || (wo->wo_flags & __WALL)) return true;
  // Otherwise a child reporting with another signal than SIGCHLD (a
  // "clone" child) is seen only with __WCLONE, and only such a child then.
  return (p->exit_signal != SIGCHLD) == ((wo->wo_flags & __WCLONE) != 0);
}

// The six words of the signal-information record that wait writes: signal
// number at 0, code at 4, error number at 8, pid at 12, user id at 16,
// status at 20.
int put_wait_info(void __user *infop, int code, int status, int pid, u32 uid) {
  auto *w = static_cast<s32 __user *>(infop);
  int r = put_user(static_cast<s32>(SIGCHLD), w + 0);
  r |= put_user(static_cast<s32>(code), w + 1);
  r |= put_user(0, w + 2);
  r |= put_user(static_cast<s32>(pid), w + 3);
  r |= put_user(static_cast<s32>(uid), w + 4);
  r |= put_user(static_cast<s32>(status), w + 5);
  return r ? -EFAULT : 0;
}

// The record's code and status for an exit status word.
void decode_exit_status(int word, int *why, int *status) {
  if ((word & 0x7f) == 0) {
    *why = CLD_EXITED;
    *status = word >> 8;
  } else {
    *why = (word & 0x80) ? CLD_DUMPED : CLD_KILLED;
    *status = word & 0x7f;
  }
}

// The word wait reports for a zombie: its group's code when the group
// exited as a whole.
int zombie_status(task_struct *p) {
  return (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
}

// Folds a reaped leader's group counts into the caller's children totals.
void account_reaped(task_struct *p) {
  signal_state *sig = p->signal;
  signal_state *psig = current->signal;
  u64 tgutime, tgstime;
  thread_group_cputime_adjusted(p, &tgutime, &tgstime);
  spin_lock_irq(&current->sighand->siglock);
  write_seqlock(&psig->stats_lock);
  psig->cutime += tgutime + sig->cutime;
  psig->cstime += tgstime + sig->cstime;
  psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
  psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
  psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
  psig->cnvcsw += p->voluntary_switches + sig->nvcsw + sig->cnvcsw;
  psig->cnivcsw += p->involuntary_switches + sig->nivcsw + sig->cnivcsw;
  psig->cinblock += sig->inblock + sig->cinblock;
  psig->coublock += sig->oublock + sig->coublock;
  unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
  if (psig->cmaxrss < maxrss) psig->cmaxrss = maxrss;
  write_sequnlock(&psig->stats_lock);
  spin_unlock_irq(&current->sighand->siglock);
}

// A zombie child.  Non-zero: the wait ends with it (tasklist_lock dropped).
int wait_task_zombie(wait_opts *wo, task_struct *p) {
  const int pid = task_pid_vnr(p);
  if (!(wo->wo_flags & WEXITED)) return 0;

  if (unlikely(wo->wo_flags & WNOWAIT)) {
    // Report it and leave it as it is.
    const int word = zombie_status(p);
    const u32 uid = task_uid_munged(p);
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, static_cast<rusage __user *>(wo->wo_rusage)) : 0;
    put_task_struct(p);
    if (!retval && wo->wo_info) {
      int why, status;
      decode_exit_status(word, &why, &status);
      retval = put_wait_info(wo->wo_info, why, status, pid, uid);
    }
    return retval ? retval : pid;
  }

  // A traced leader reaped by a tracer outside its real parent's group
  // stays a zombie for the real parent.
  int state = ptrace_reparented(p) && thread_group_leader(p) ? EXIT_TRACE : static_cast<int>(EXIT_DEAD);
  // Two waiters of one group may find the same zombie: one claims it.
  if (cmpxchg(&p->exit_state, static_cast<int>(EXIT_ZOMBIE), state) != EXIT_ZOMBIE) return 0;
  read_unlock(&tasklist_lock);

  if (state == EXIT_DEAD && thread_group_leader(p)) account_reaped(p);

  const int word = zombie_status(p);
  int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, static_cast<rusage __user *>(wo->wo_rusage)) : 0;
  if (!retval && wo->wo_stat) retval = put_user(word, wo->wo_stat) ? -EFAULT : 0;
  if (!retval && wo->wo_info) {
    int why, status;
    decode_exit_status(word, &why, &status);
    retval = put_wait_info(wo->wo_info, why, status, pid, task_uid_munged(p));
  }
  if (!retval) retval = pid;

  if (state == EXIT_TRACE) {
    write_lock_irq(&tasklist_lock);
    __ptrace_unlink(p);
    state = EXIT_ZOMBIE;
    if (do_notify_parent(p, p->exit_signal)) state = EXIT_DEAD;
    p->exit_state = state;
    write_unlock_irq(&tasklist_lock);
  }
  if (state == EXIT_DEAD) release_task(p);
  return retval;
}

int *task_stopped_code(task_struct *p, bool ptrace) {
  if (ptrace) {
    if ((READ_ONCE(p->state) & __TASK_TRACED) && !(p->jobctl & JOBCTL_LISTENING)) return &p->exit_code;
  } else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
    return &p->signal->group_exit_code;
  }
  return nullptr;
}

// A stopped (or, traced, trapped) child.
int wait_task_stopped(wait_opts *wo, bool ptrace, task_struct *p) {
  if (!ptrace && !(wo->wo_flags & WUNTRACED)) return 0;
  if (!task_stopped_code(p, ptrace)) return 0;

  int exit_code = 0;
  u32 uid = 0;
  spin_lock_irq(&p->sighand->siglock);
  if (int *p_code = task_stopped_code(p, ptrace)) {
    exit_code = *p_code;
    if (exit_code && !(wo->wo_flags & WNOWAIT)) *p_code = 0;
    uid = task_uid_munged(p);
  }
  spin_unlock_irq(&p->sighand->siglock);
  if (!exit_code) return 0;

  const int pid = task_pid_vnr(p);
  const int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
  get_task_struct(p);
  read_unlock(&tasklist_lock);
  int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, static_cast<rusage __user *>(wo->wo_rusage)) : 0;
  if (!retval && wo->wo_stat) retval = put_user((exit_code << 8) | 0x7f, wo->wo_stat) ? -EFAULT : 0;
  if (!retval && wo->wo_info) retval = put_wait_info(wo->wo_info, why, exit_code, pid, uid);
  put_task_struct(p);
  return retval ? retval : pid;
}

// A child continued by SIGCONT.
int wait_task_continued(wait_opts *wo, task_struct *p) {
  if (!(wo->wo_flags & WCONTINUED)) return 0;
  if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) return 0;
  spin_lock_irq(&p->sighand->siglock);
  if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
    spin_unlock_irq(&p->sighand->siglock);
    return 0;
  }
  if (!(wo->wo_flags & WNOWAIT)) p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
  const u32 uid = task_uid_munged(p);
  spin_unlock_irq(&p->sighand->siglock);

  const int pid = task_pid_vnr(p);
  get_task_struct(p);
  read_unlock(&tasklist_lock);
  int retval = wo->wo_rusage ? getrusage(p, RUSAGE_BOTH, static_cast<rusage __user *>(wo->wo_rusage)) : 0;
  if (!wo->wo_info) {
    if (!retval && wo->wo_stat) retval = put_user(0xffff, wo->wo_stat) ? -EFAULT : 0;
  } else if (!retval) {
    retval = put_wait_info(wo->wo_info, CLD_CONTINUED, SIGCONT, pid, uid);
  }
  put_task_struct(p);
  return retval ? retval : pid;
}

// Non-zero ends the wait (tasklist_lock dropped); zero keeps looking.
int wait_consider_task(wait_opts *wo, bool ptrace, task_struct *p) {
  const int exit_state = READ_ONCE(p->exit_state);
  if (unlikely(exit_state == EXIT_DEAD)) return 0;
  if (!eligible_child(wo, ptrace, p)) return 0;

  if (unlikely(exit_state == EXIT_TRACE)) {
    // The tracer reaped it; the real parent hears of it later.
    if (likely(!ptrace)) wo->notask_error = 0;
    return 0;
  }
  // Traced by a thread of our own group: the tracer's view.
  if (likely(!ptrace) && unlikely(p->ptrace) && same_thread_group(p->parent, current)) ptrace = true;

  if (exit_state == EXIT_ZOMBIE) {
    if (!delay_group_leader(p)) {
      if (unlikely(ptrace) || likely(!p->ptrace)) return wait_task_zombie(wo, p);
    }
    if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED))) wo->notask_error = 0;
  } else {
    wo->notask_error = 0;
  }
  if (int ret = wait_task_stopped(wo, ptrace, p)) return ret;
  return wait_task_continued(wo, p);
}

int do_wait_thread(wait_opts *wo, task_struct *tsk) {
  for (task_struct *p : list_entries(&tsk->children, task_struct, sibling))
    if (int ret = wait_consider_task(wo, false, p)) return ret;
  return 0;
}

int ptrace_do_wait(wait_opts *wo, task_struct *tsk) {
  for (task_struct *p : list_entries(&tsk->ptraced, task_struct, ptrace_entry))
    if (int ret = wait_consider_task(wo, true, p)) return ret;
  return 0;
}

// Wakes the waiter only for a child its request matches.
int child_wait_callback(wait_entry *wait, unsigned mode, int sync, void *key) {
  wait_opts *wo = container_of(wait, wait_opts, child_wait);
  auto *p = static_cast<task_struct *>(key);
  if (!eligible_pid(wo, p)) return 0;
  if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent) return 0;
  return default_wake_function(wait, mode, sync, key);
}

bool pid_has_task_of(pid *p, pid_type type) {
  bool found = false;
  do_each_pid_task(
      p, type,
      [](task_struct *, void *arg) {
        *static_cast<bool *>(arg) = true;
        return false;
      },
      &found);
  return found;
}

long do_wait(wait_opts *wo) {
  wo->child_wait.flags = 0;
  wo->child_wait.private_ = current;
  wo->child_wait.func = child_wait_callback;
  list_init(&wo->child_wait.task_list);
  add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);

  long retval;
  for (;;) {
    wo->notask_error = -ECHILD;
    if (wo->wo_type == PIDTYPE_MAX || (wo->wo_pid && pid_has_task_of(wo->wo_pid, wo->wo_type))) {
      set_current_state(TASK_INTERRUPTIBLE);
      read_lock(&tasklist_lock);
      task_struct *tsk = current;
      retval = 0;
      do {
        retval = do_wait_thread(wo, tsk);
        if (!retval) retval = ptrace_do_wait(wo, tsk);
        if (retval || (wo->wo_flags & __WNOTHREAD)) break;
        tsk = next_thread(tsk);
      } while (tsk != current);
      if (retval) break;  // the report dropped the lock
      read_unlock(&tasklist_lock);
    }
    retval = wo->notask_error;
    if (retval || (wo->wo_flags & WNOHANG)) break;
    retval = -ERESTARTSYS;
    if (signal_pending(current)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
  return retval;
}

}  // namespace

void __wake_up_parent(task_struct *p, task_struct *parent) {
  __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

long sys_waitid(int which, int upid, void __user *infop, int options, void __user *ru) {
  const unsigned flags = static_cast<unsigned>(options);
  if (flags & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL)) return -EINVAL;
  if (!(flags & (WEXITED | WSTOPPED | WCONTINUED))) return -EINVAL;
  pid_type type;
  switch (which) {
    case P_ALL:
      type = PIDTYPE_MAX;
      break;
    case P_PID:
      type = PIDTYPE_PID;
      if (upid <= 0) return -EINVAL;
      break;
    case P_PGID:
      type = PIDTYPE_PGID;
      if (upid <= 0) return -EINVAL;
      break;
    default:
      return -EINVAL;
  }
  pid *p = type < PIDTYPE_MAX ? find_get_pid(upid) : nullptr;
  wait_opts wo{};
  wo.wo_type = type;
  wo.wo_pid = p;
  wo.wo_flags = flags;
  wo.wo_info = infop;
  wo.wo_rusage = ru;
  long ret = do_wait(&wo);
  if (ret > 0) {
    ret = 0;
  } else if (ret == 0 && infop) {
    // Nothing to report (no-hang): the record says so.
    auto *w = static_cast<s32 __user *>(infop);
    for (int word = 0; word < 6; word++)
      if (put_user(0, w + word)) ret = -EFAULT;
  }
  put_pid(p);
  return ret;
}

long sys_wait4(int upid, int __user *stat_addr, int options, void __user *ru) {
  const unsigned flags = static_cast<unsigned>(options);
  if (flags & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL)) return -EINVAL;
  pid_type type;
  pid *p = nullptr;
  if (upid == -1) {
    type = PIDTYPE_MAX;
  } else if (upid < 0) {
    type = PIDTYPE_PGID;
    // -INT_MIN has no value: no such group.
    p = upid == INT_MIN ? nullptr : find_get_pid(-upid);
  } else if (upid == 0) {
    type = PIDTYPE_PGID;
    p = get_pid(task_pgrp(current));
  } else {
    type = PIDTYPE_PID;
    p = find_get_pid(upid);
  }
  wait_opts wo{};
  wo.wo_type = type;
  wo.wo_pid = p;
  wo.wo_flags = flags | WEXITED;
  wo.wo_stat = stat_addr;
  wo.wo_rusage = ru;
  long ret = do_wait(&wo);
  put_pid(p);
  return ret;
}

long sys_waitpid(int upid, int __user *stat_addr, int options) { return sys_wait4(upid, stat_addr, options, nullptr); }

}  // namespace varnu
