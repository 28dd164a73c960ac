// PLACEHOLDER (the `fork` branch: process descriptor and fork, task work):
// the names of that code which exit, wait and the address-space lifetime
// use, until it lands.  The family fields themselves sit, marked the same
// way, in task_struct (include/varnu/sched.h).  Definitions:
// kernel/exit_placeholders.cc.
#pragma once

#include <varnu/list.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>

namespace varnu {

// Guards the process tree, the thread-group lists and pid attachment;
// writers take it with interrupts off.
extern rwlock tasklist_lock;

// The task lock: guards the memory, filesystem, descriptor-table,
// namespace and vfork pointers.
inline void task_lock(task_struct *p) { spin_lock(&p->alloc_lock); }
inline void task_unlock(task_struct *p) { spin_unlock(&p->alloc_lock); }

// Threads: tasks that hold a pid (idle tasks excluded).
extern int nr_threads;
// This CPU's count of processes (thread-group leaders).
void process_counts_dec();

// Runs the current task's queued task work (at exit: and closes the list).
void task_work_run();

inline bool thread_group_leader(const task_struct *p) { return p->exit_signal >= 0; }
inline task_struct *next_thread(const task_struct *p) {
  return list_entry(p->thread_group.next, task_struct, thread_group);
}
inline bool thread_group_empty(const task_struct *p) { return list_empty(&p->group_leader->thread_group); }
inline bool same_thread_group(const task_struct *a, const task_struct *b) { return a->group_leader == b->group_leader; }
inline bool has_group_leader_pid(const task_struct *p) { return p->pid == p->group_leader->pid; }

}  // namespace varnu
