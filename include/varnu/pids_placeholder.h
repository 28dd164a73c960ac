// PLACEHOLDER (the `pids` branch: process identifiers): the pid record and
// the operations on it that exit and wait use, until it lands.  A record
// here carries only its number in the initial namespace; lookups go
// through hooks that host tests set.  Definitions: kernel/exit_placeholders.cc.
#pragma once

#include <varnu/atomic.h>
#include <varnu/sched.h>

namespace varnu {

enum pid_type { PIDTYPE_PID, PIDTYPE_PGID, PIDTYPE_SID, PIDTYPE_MAX };

struct pid {
  atomic_t count;
  int nr;  // the number in the initial namespace
};

struct pid_namespace {
  task_struct *child_reaper;  // process 1
};
extern pid_namespace init_pid_ns;

// The record numbered nr with a reference taken; null when none.
pid *find_get_pid(int nr);
void put_pid(pid *p);
inline pid *get_pid(pid *p) {
  if (p) atomic_inc(&p->count);
  return p;
}
// Unhashes the task's link of type `type`; the record goes when unused.
void detach_pid(task_struct *task, pid_type type);

inline pid *task_pid(task_struct *p) { return p->pids[PIDTYPE_PID].pid; }
inline pid *task_pgrp(task_struct *p) { return p->group_leader->pids[PIDTYPE_PGID].pid; }
inline pid *task_session(task_struct *p) { return p->group_leader->pids[PIDTYPE_SID].pid; }
inline pid *task_pid_type(task_struct *p, pid_type type) {
  if (type != PIDTYPE_PID) p = p->group_leader;
  return p->pids[type].pid;
}
inline int pid_vnr(pid *p) { return p ? p->nr : 0; }
inline int task_pid_vnr(task_struct *p) { return p->pid; }
inline int task_tgid_vnr(task_struct *p) { return p->tgid; }
inline pid_namespace *task_active_pid_ns(task_struct *) { return &init_pid_ns; }
inline bool is_child_reaper(pid *p) { return p && p->nr == 1; }
inline bool is_global_init(const task_struct *p) { return p->tgid == 1; }
// Calls fn for each task whose pid of `type` is p, until fn returns false.
void do_each_pid_task(pid *p, pid_type type, bool (*fn)(task_struct *t, void *arg), void *arg);

}  // namespace varnu
