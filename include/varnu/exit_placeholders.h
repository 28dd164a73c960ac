// PLACEHOLDER: what exit, wait and the address-space lifetime need of
// subsystems not built yet, under the names their owners give them: the
// signal records and signal sending (signal state, delivery and job
// control), process tracing, files and filesystem context, namespaces,
// control groups, System V IPC, terminals, timers, futexes, resource usage,
// the memory areas (area copying at fork, teardown), executables and
// modules, the out-of-memory killer.  The records carry only the fields this
// code uses.  Each function does nothing (or gives the answer noted), unless
// a host test set its hook in `exit_placeholders`; the kernel never sets
// them.  Definitions: kernel/exit_placeholders.cc.  Each goes when its owner
// lands.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>

#define __user  // a user-space address
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/sched/signal.h>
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
struct exec_format;

// --- Signal state (the signal code's records) ------------------------------

// signal_state flags.
constexpr unsigned SIGNAL_STOP_STOPPED = 0x1;
constexpr unsigned SIGNAL_STOP_CONTINUED = 0x2;
constexpr unsigned SIGNAL_GROUP_EXIT = 0x4;
constexpr unsigned SIGNAL_GROUP_COREDUMP = 0x8;

inline bool signal_group_exit(const signal_state *sig) {
  return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}

// Marks the task exiting (PF_EXITING) and hands its pending group signals
// to other threads.
void exit_signals(task_struct *tsk);
// Tells tsk's parent that tsk died with `sig`; true when the parent asked
// not to be told (ignores SIGCHLD or uses no-child-wait): reap at once.
// Here: wakes the parent's waiters; reap at once when the parent is a
// kernel thread (kernel threads ignore every signal) or the hook says so.
bool do_notify_parent(task_struct *tsk, int sig);
// Kills every other thread of p's group; the number of threads.
int zap_other_threads(task_struct *p);
// Sends sig to p's group, or to a process group, as the kernel
// (info null: kernel-private).
int group_send_sig_info(int sig, siginfo *info, task_struct *p);
int __kill_pgrp_info(int sig, siginfo *info, pid *pgrp);
// Flushes p's private pending signals, or (shared) its group's.
void flush_sigqueue_of(task_struct *p, bool shared);
// Job-control bit: the tracer issued listen.
constexpr unsigned long JOBCTL_LISTENING = 1ul << 22;

// --- Tracing -------------------------------------------------------------------

// Detaches the tasks the tracer traces; those to reap go on `dead`.
void exit_ptrace(task_struct *tracer, list_link *dead);
void __ptrace_unlink(task_struct *child);
bool ptrace_may_access(task_struct *task, unsigned int mode);
// Reports trace event `event` with `message` when the tracer enabled it.
void ptrace_event(int event, unsigned long message);
constexpr int PTRACE_EVENT_EXIT = 6;

// --- Resources a task leaves at exit --------------------------------------------

void exit_files(task_struct *tsk);
void exit_fs(task_struct *tsk);
void exit_task_namespaces(task_struct *tsk);
void cgroup_exit(task_struct *tsk);
void exit_sem(task_struct *tsk);
void exit_shm(task_struct *tsk);
void disassociate_ctty(int on_exit);
void tty_kref_put(tty_struct *tty);
void exit_itimers(signal_state *sig);
void posix_cpu_timers_exit(task_struct *tsk);
void posix_cpu_timers_exit_group(task_struct *tsk);
void proc_flush_task(task_struct *tsk);
void exit_io_context(task_struct *tsk);
void exit_robust_list(task_struct *tsk);
void exit_pi_state_list(task_struct *tsk);
void exit_oom_victim();
// Adds pages dirtied by an exiting task to this CPU's dirty-throttle leaks.
void dirty_throttle_leaks_add(int pages);
void add_device_randomness(const void *buf, unsigned int size);
// The adjusted user and system times of p's whole group.
void thread_group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
// Wakes one waiter of the futex at user address uaddr.
void futex_wake_one(unsigned long uaddr);
// Fills the user resource-usage record (72 bytes) for p and its reaped
// children; 0 or -EFAULT.  Here: zeroes it unless the hook is set.
int wait_getrusage(task_struct *p, void __user *ru);

// --- Memory areas, executables, modules ------------------------------------------

// Copies the parent's areas and page tables into the new address space
// (the map locks held); 0 or -ENOMEM.  Here: no areas to copy.
int dup_mmap(mm_struct *mm, mm_struct *oldmm);
// Unmaps every area and frees the page tables.
void exit_mmap(mm_struct *mm);
void exit_aio(mm_struct *mm);
// The spin lock of the list of swapped address spaces.
extern spinlock mmlist_lock;
// The module of an executable format.
bool binfmt_module_get(exec_format *fmt);
void binfmt_module_put(exec_format *fmt);

// Hooks a host test sets; unset they give the defaults above.
struct exit_placeholder_hooks {
  bool (*do_notify_parent)(task_struct *tsk, int sig);
  int (*group_send_sig_info)(int sig, task_struct *p);
  int (*kill_pgrp)(int sig, pid *pgrp);
  int (*zap_other_threads)(task_struct *p);
  void (*futex_wake_one)(unsigned long uaddr);
  int (*dup_mmap)(mm_struct *mm, mm_struct *oldmm);
  void (*exit_mmap)(mm_struct *mm);
  bool (*ptrace_may_access)(task_struct *task, unsigned int mode);
};
extern exit_placeholder_hooks exit_placeholders;

}  // namespace varnu
