// Test scaffolding for exit and wait: process families built by hand (the
// records fork would make: a leader with its own signal records and pid,
// threads sharing them, parents, children and process groups), a pid
// lookup for the wait calls, and the calls' user memory.  Header-only test
// code.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "host/test.h"

// The C library's signal-number and wait-option macros would shadow the
// kernel's constants, which have this processor's values.
#include "host/signal_undefs.h"
#include "host/wait_undefs.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"

#include <varnu/compiler.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/signal.h>
#include <varnu/sched/task.h>
#include <varnu/sched/exit.h>
#include <varnu/start_kernel.h>

#include <mips/signal.h>

#include "pid_env.h"

namespace varnu::test {

struct proc {
  task_struct t{};
  thread_stack_head head{};
  signal_state sig{};
  sighand_table sh{};
  // The record of its own number.
  struct pid *pidrec() { return t.pids[PIDTYPE_PID].pid; }
};

class family {
 public:
  family() {
    self_ = this;
    std::memset(&init_task, 0, sizeof init_task);
    list_init(&init_task.tasks);
    list_init(&init_task.children);
    list_init(&init_task.thread_group);
    init_task.real_parent = init_task.parent = init_task.group_leader = &init_task;
    signals_init();
  }
  ~family() {
    // Numbers of tasks never released go back (each record is freed when
    // its last task leaves it); nobody is left to reap.
    init_pid_ns.child_reaper = nullptr;
    for (task_struct *t : numbered_)
      for (pid_type type : {PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID})
        if (t->pids[type].pid) detach_pid(t, type);
    // Signals still queued go with their records.
    for (task_struct *t : numbered_) {
      flush_sigqueue(&t->pending);
      if (t->signal) flush_sigqueue(&t->signal->shared_pending);
    }
    signals_reset_for_test();
    self_ = nullptr;
  }

  // The SIGCHLD-style reports queued on rec's group about child number
  // `pid` (signal number of each).
  static std::vector<int> reports(signal_state *sig, int pid) {
    std::vector<int> r;
    for (sigqueue *q : list_entries(&sig->shared_pending.list, sigqueue, list))
      if (q->info.si_pid == pid && (q->info.si_code & __SI_MASK) == __SI_CHLD) r.push_back(q->info.si_signo);
    return r;
  }
  // A user handler's address (a default SIGCHLD is discarded when sent).
  static constexpr unsigned long USER_HANDLER = 0x400000;
  // Sets the SIGCHLD handler and flags of rec's table.
  static void sigchld_action(sighand_table *sh, unsigned long handler, unsigned flags = 0) {
    sa_set_handler(&sh->action[SIGCHLD - 1], handler);
    sh->action[SIGCHLD - 1].sa_flags = flags;
  }

  // A process (thread-group leader): pid nr, child of parent (init_task
  // when null), in the parent's process group and session unless own_pgrp
  // (then a group of its own in the parent's session); without a parent, a
  // group and session of its own.
  proc *process(int nr, proc *parent, int exit_signal = SIGCHLD, bool own_pgrp = false) {
    proc *p = make();
    attach(&p->t, p, nr, parent ? &parent->t : nullptr, exit_signal, own_pgrp);
    return p;
  }

  // Dresses a task made elsewhere (a scheduler test task) as a process
  // whose records are rec's.
  void adopt(task_struct *t, proc *rec, int nr, task_struct *parent) {
    prepare(t);
    attach(t, rec, nr, parent, SIGCHLD, false);
  }

  // Process 1, the child reaper.
  proc *init() {
    proc *p = process(1, nullptr);
    init_pid_ns.child_reaper = &p->t;
    return p;
  }

  // Another thread of leader's group.
  proc *thread(int nr, proc *leader) { return thread(nr, &leader->t); }
  proc *thread(int nr, task_struct *leader) {
    proc *p = make();
    adopt_thread(&p->t, p, nr, leader);
    return p;
  }
  void adopt_thread(task_struct *t, proc *rec, int nr, task_struct *l) {
    prepare(t);
    number(t, rec, nr);
    t->exit_signal = -1;
    t->tgid = l->tgid;
    t->group_leader = l;
    t->real_parent = l->real_parent;
    t->parent = l->parent;
    t->signal = l->signal;
    t->sighand = l->sighand;
    atomic_inc(&l->signal->live);
    atomic_inc(&l->sighand->count);  // each thread holds the shared table
    l->signal->nr_threads++;
    list_add_tail(&t->thread_group, &l->thread_group);
    list_add_tail(&t->thread_node, &l->signal->thread_head);
    nr_threads++;
  }

  // Makes p a child of new_parent.
  static void move(proc *p, task_struct *new_parent) {
    list_del(&p->t.sibling);
    list_add_tail(&p->t.sibling, &new_parent->children);
    p->t.real_parent = p->t.parent = new_parent;
  }

  // p has exited: a zombie with exit code `code` that has switched away for
  // the last time (only the reaper's reference is left).
  static void zombie(proc *p, int code) {
    p->t.exit_code = code;
    p->t.exit_state = EXIT_ZOMBIE;
    p->t.flags |= PF_EXITING;
    atomic_set(&p->t.usage, 1);
  }

  // Runs fn as task p (the boot thread of CPU 0 becomes p meanwhile).
  template <typename F>
  static auto as(proc *p, F fn) {
    thread_stack_head *h = host::boot_head(0);
    task_struct *saved = h->task;
    void *saved_stack = p->t.stack;
    // The task's thread flags (signal pending ...) go with it.
    auto *own = static_cast<thread_stack_head *>(saved_stack);
    unsigned long saved_flags = h->flags;
    if (own) h->flags = own->flags;
    h->task = &p->t;
    p->t.stack = h;
    struct restore {
      thread_stack_head *h;
      task_struct *saved;
      proc *p;
      void *stack;
      unsigned long flags;
      ~restore() {
        if (auto *own = static_cast<thread_stack_head *>(stack)) own->flags = h->flags;
        h->flags = flags;
        h->task = saved;
        p->t.stack = stack;
      }
    } r{h, saved, p, saved_stack, saved_flags};
    return fn();
  }

  static bool in_children(proc *parent, proc *child) {
    for (task_struct *c : list_entries(&parent->t.children, task_struct, sibling))
      if (c == &child->t) return true;
    return false;
  }

 private:
  proc *make() {
    procs_.push_back(std::make_unique<proc>());
    proc *p = procs_.back().get();
    p->t.stack = &p->head;
    p->head.task = &p->t;
    atomic_set(&p->t.usage, 2);
    spin_lock_init(&p->t.pi_lock);
    return p;
  }

  static void prepare(task_struct *t) {
    for (list_link &l : t->cpu_timers) list_init(&l);
    // Root's credentials, counted as a process of root (release gives the
    // count back).
    if (!t->real_cred) t->real_cred = t->cred = &init_cred;
    atomic_inc(&t->real_cred->user->processes);
    list_init(&t->children);
    list_init(&t->sibling);
    list_init(&t->ptraced);
    list_init(&t->ptrace_entry);
    list_init(&t->tasks);
    list_init(&t->thread_group);
    list_init(&t->thread_node);
    list_init(&t->pi_state_list);
    spin_lock_init(&t->alloc_lock);
    init_sigpending(&t->pending);
  }

  // Gives t the (free) number nr from the pid allocator, attached.
  void number(task_struct *t, proc *, int nr) {
    t->pid = t->tgid = nr;
    init_pid_ns.last_pid = nr - 1;
    struct pid *p = alloc_pid(&init_pid_ns);
    ASSERT_FALSE(IS_ERR(p));
    ASSERT_EQ(pid_nr(p), nr);
    t->pids[PIDTYPE_PID].pid = p;
    attach_pid(t, PIDTYPE_PID);
    numbered_.push_back(t);
  }

  void attach(task_struct *t, proc *rec, int nr, task_struct *par, int exit_signal, bool own_pgrp) {
    prepare(t);
    number(t, rec, nr);
    t->exit_signal = exit_signal;
    t->group_leader = t;
    task_struct *pt = par ? par : &init_task;
    t->real_parent = t->parent = pt;
    list_add_tail(&t->sibling, &pt->children);
    list_add_tail(&t->tasks, &init_task.tasks);
    t->signal = &rec->sig;
    t->sighand = &rec->sh;
    for (list_link &l : rec->sig.cpu_timers) list_init(&l);
    list_init(&rec->sig.posix_timers);
    atomic_set(&rec->sig.live, 1);
    // The family holds a reference of its own on the handler table: it is
    // part of the record, never the handler cache's to free.
    atomic_set(&rec->sh.count, 2);
    rec->sig.nr_threads = 1;
    list_init(&rec->sig.thread_head);
    list_add_tail(&t->thread_node, &rec->sig.thread_head);
    init_waitqueue_head(&rec->sig.wait_chldexit);
    init_sigpending(&rec->sig.shared_pending);
    spin_lock_init(&rec->sh.siglock);
    init_waitqueue_head(&rec->sh.signalfd_wqh);
    rec->sig.rlim[RLIMIT_SIGPENDING] = {RLIM_INFINITY, RLIM_INFINITY};
    hrtimer_init(&rec->sig.real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rec->sig.curr_target = t;
    struct pid *own = t->pids[PIDTYPE_PID].pid;
    t->pids[PIDTYPE_PGID].pid = (!par || own_pgrp) ? own : par->pids[PIDTYPE_PGID].pid;
    t->pids[PIDTYPE_SID].pid = par ? par->pids[PIDTYPE_SID].pid : own;
    attach_pid(t, PIDTYPE_PGID);
    attach_pid(t, PIDTYPE_SID);
    nr_threads++;
  }

  host::pid_env env_;  // before the records: it outlives them
  std::deque<std::unique_ptr<proc>> procs_;
  std::vector<task_struct *> numbered_;
  static inline family *self_ = nullptr;
};

}  // namespace varnu::test
