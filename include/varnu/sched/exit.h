// A task's end: do_exit and group exit, the choice of a new parent for
// orphans, release of a dead task, and the wait family of system calls
// with their status words and signal-information records.
#pragma once

#include <varnu/compiler.h>

#define __user  // a user-space address
#include <varnu/types.h>
#include <varnu/sched/task.h>  // the process flags of the exit path

namespace varnu {

struct task_struct;
struct completion;
struct mm_struct;

// Exit states (task_struct::exit_state): 0 alive, EXIT_ZOMBIE, EXIT_DEAD
// (<varnu/sched.h>), or both: a traced leader reaped by its tracer whose
// real parent still has to be told.
constexpr int EXIT_TRACE = 0x30;

// Wait options.
constexpr unsigned WNOHANG = 0x00000001;
constexpr unsigned WUNTRACED = 0x00000002;
constexpr unsigned WSTOPPED = WUNTRACED;
constexpr unsigned WEXITED = 0x00000004;
constexpr unsigned WCONTINUED = 0x00000008;
constexpr unsigned WNOWAIT = 0x01000000;
constexpr unsigned __WNOTHREAD = 0x20000000;
constexpr unsigned __WALL = 0x40000000;
constexpr unsigned __WCLONE = 0x80000000;

// waitid selectors.
constexpr int P_ALL = 0;
constexpr int P_PID = 1;
constexpr int P_PGID = 2;

// SIGCHLD codes of the signal-information record.
constexpr int CLD_EXITED = 1;
constexpr int CLD_KILLED = 2;
constexpr int CLD_DUMPED = 3;
constexpr int CLD_TRAPPED = 4;
constexpr int CLD_STOPPED = 5;
constexpr int CLD_CONTINUED = 6;

// Ends the current task with `code` (exit status << 8, or the signal
// number | 0x80 when a core was dumped).
[[noreturn]] void do_exit(long code);
// Ends the whole thread group with `code` (or the code already set).
[[noreturn]] void do_group_exit(int exit_code);
// Kernel threads: signals `comp` (when not null), then do_exit(code).
[[noreturn]] void complete_and_exit(completion *comp, long code);

// Reaps a dead task: unhashes it and frees it after a grace period.
void release_task(task_struct *p);
// Wakes the parent group's waiters (wait4, waitid) for child p.
void __wake_up_parent(task_struct *p, task_struct *parent);
// The caller's process group would be orphaned.
int is_current_pgrp_orphaned();
// Reads *ptask under RCU; null when that task was already released.
task_struct *task_rcu_dereference(task_struct **ptask);
task_struct *try_get_task_struct(task_struct **ptask);
// Hands the memory-controller ownership of mm on from the current task.
void mm_update_next_owner(mm_struct *mm);

// System calls (plain symbols: the system-call table names them).
extern "C" {
long sys_exit(int error_code);
long sys_exit_group(int error_code);
long sys_wait4(int upid, int __user *stat_addr, int options, void __user *ru);
long sys_waitpid(int upid, int __user *stat_addr, int options);
long sys_waitid(int which, int upid, void __user *infop, int options, void __user *ru);
}

}  // namespace varnu
