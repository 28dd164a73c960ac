// PLACEHOLDER: what exit, wait and the address-space lifetime need of
// subsystems not built yet, under the names their owners give them:
// filesystem context, mount namespaces,
// control groups, System V IPC, terminals, timers,
// asynchronous I/O and the swap list, executables and
// modules, the out-of-memory killer.  The records carry only the fields this
// code uses.  Each function does nothing (or gives the answer noted).
// Tracing is <varnu/ptrace.h>, included here for the callers.
// Definitions: kernel/exit_placeholders.cc.  Each goes when its owner
// lands.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>

#define __user  // a user-space address
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/ptrace.h>
#include <varnu/sched/signal.h>
#include <varnu/signal.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct task_struct;
struct mm_struct;
struct file;
struct pid;
struct siginfo;
struct tty_struct;
struct binfmt;

// --- Signals ------------------------------------------------------------------
// The signal code's (<varnu/signal.h>): exit_signals, do_notify_parent,
// zap_other_threads, group_send_sig_info, __kill_pgrp_info, flush_sigqueue.

// --- Resources a task leaves at exit --------------------------------------------

void cgroup_exit(task_struct *tsk);
void exit_sem(task_struct *tsk);
void exit_shm(task_struct *tsk);
void disassociate_ctty(int on_exit);
void tty_kref_put(tty_struct *tty);
void exit_itimers(signal_state *sig);
void posix_cpu_timers_exit(task_struct *tsk);
void posix_cpu_timers_exit_group(task_struct *tsk);
void exit_io_context(task_struct *tsk);
void exit_oom_victim();
// Adds pages dirtied by an exiting task to this CPU's dirty-throttle leaks.
void dirty_throttle_leaks_add(int pages);
void add_device_randomness(const void *buf, unsigned int size);
// The adjusted user and system times of p's whole group.
void thread_group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);

// --- Asynchronous I/O, the swap list, executables, modules ---------------------

void exit_aio(mm_struct *mm);
// The spin lock of the list of swapped address spaces.
extern spinlock mmlist_lock;
// The module of an executable format.
bool binfmt_module_get(binfmt *fmt);
void binfmt_module_put(binfmt *fmt);

}  // namespace varnu
