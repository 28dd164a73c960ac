// Making tasks: clone flags, the copy of the calling task (fork, clone,
// kernel threads, idle tasks), the process tree's lock and counters, the
// thread limit and the boot-time process caches.
#pragma once

#include <varnu/capability.h>  // PF_SUPERPRIV
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/sysctl.h>
#include <varnu/types.h>

namespace varnu {

// --- Clone flags (one 32-bit word, the same in the system call) --------------

constexpr unsigned long CSIGNAL = 0x000000ff;               // exit signal to the parent
constexpr unsigned long CLONE_VM = 0x00000100;              // share the address space
constexpr unsigned long CLONE_FS = 0x00000200;              // share the filesystem context
constexpr unsigned long CLONE_FILES = 0x00000400;           // share the descriptor table
constexpr unsigned long CLONE_SIGHAND = 0x00000800;         // share the handler table
constexpr unsigned long CLONE_PTRACE = 0x00002000;          // traced too when the parent is
constexpr unsigned long CLONE_VFORK = 0x00004000;           // the parent waits for exec or exit
constexpr unsigned long CLONE_PARENT = 0x00008000;          // same parent as the caller
constexpr unsigned long CLONE_THREAD = 0x00010000;          // join the caller's thread group
constexpr unsigned long CLONE_NEWNS = 0x00020000;           // new mount namespace
constexpr unsigned long CLONE_SYSVSEM = 0x00040000;         // share semaphore undo lists
constexpr unsigned long CLONE_SETTLS = 0x00080000;          // thread pointer from the TLS argument
constexpr unsigned long CLONE_PARENT_SETTID = 0x00100000;   // store the pid at the parent's tid address
constexpr unsigned long CLONE_CHILD_CLEARTID = 0x00200000;  // clear the child's tid address at exit
constexpr unsigned long CLONE_DETACHED = 0x00400000;        // accepted and ignored
constexpr unsigned long CLONE_UNTRACED = 0x00800000;        // never traced
constexpr unsigned long CLONE_CHILD_SETTID = 0x01000000;    // store the pid at the child's tid address
constexpr unsigned long CLONE_NEWCGROUP = 0x02000000;
constexpr unsigned long CLONE_NEWUTS = 0x04000000;
constexpr unsigned long CLONE_NEWIPC = 0x08000000;
constexpr unsigned long CLONE_NEWUSER = 0x10000000;
constexpr unsigned long CLONE_NEWPID = 0x20000000;
constexpr unsigned long CLONE_NEWNET = 0x40000000;
constexpr unsigned long CLONE_IO = 0x80000000;

// --- Process flags of the task code (the scheduler's are in sched.h) ----------

constexpr unsigned PF_EXITING = 0x00000004;         // exiting
constexpr unsigned PF_EXITPIDONE = 0x00000008;      // exit's pid handling done
constexpr unsigned PF_FORKNOEXEC = 0x00000040;      // forked, not yet exec'd
constexpr unsigned PF_DUMPCORE = 0x00000200;        // dumped core
constexpr unsigned PF_SIGNALED = 0x00000400;        // killed by a signal
constexpr unsigned PF_NPROC_EXCEEDED = 0x00001000;  // over the process limit at set-uid time

// Trace flags and events of the tracing code.
constexpr unsigned PT_PTRACED = 0x00000001;
constexpr unsigned PT_SEIZED = 0x00010000;
constexpr int PTRACE_EVENT_FORK = 1;
constexpr int PTRACE_EVENT_VFORK = 2;
constexpr int PTRACE_EVENT_CLONE = 3;
constexpr int PTRACE_EVENT_VFORK_DONE = 5;
constexpr unsigned PT_EVENT_FLAG(int event) { return 1u << (3 + event); }

// Job-control request of a seized child: stop in a trap.
constexpr unsigned long JOBCTL_TRAP_STOP = 0x80000;

// The guard word just above the thread record at a kernel stack's base.
constexpr unsigned long STACK_END_MAGIC = 0x57AC6E9D;

// The alternate signal stack's "disabled" flag.
constexpr unsigned SAS_SS_DISABLE = 2;

// --- The process tree --------------------------------------------------------------

// Guards the process tree, the thread-group lists and pid attachment;
// writers take it with interrupts disabled.
extern rwlock tasklist_lock;
extern int nr_threads;    // tasks holding a pid (idle tasks excluded)
extern int max_threads;   // the limit of nr_threads
extern unsigned long total_forks;
// Thread-group leaders made on every possible CPU.
int nr_processes();

__always_inline bool thread_group_leader(const task_struct *p) { return p->exit_signal >= 0; }
__always_inline task_struct *next_task(task_struct *p) {
  return list_entry(rcu_dereference(p->tasks.next), task_struct, tasks);
}
__always_inline task_struct *next_thread(const task_struct *p) {
  return list_entry(rcu_dereference(p->thread_group.next), task_struct, thread_group);
}
// Every thread-group leader, and every thread of every one, starting at the
// boot task (under RCU or tasklist_lock).
#define for_each_process(p) for (p = &::varnu::init_task; (p = ::varnu::next_task(p)) != &::varnu::init_task;)
#define for_each_process_thread(p, t) \
  for_each_process(p) for (t = p; t; t = ::varnu::next_thread(t) == p ? nullptr : ::varnu::next_thread(t))

extern task_struct init_task;

// The task lock: guards the address-space, filesystem, descriptor-table,
// namespace and vfork pointers.
// Both in one thread group; p shares its leader's number; no other thread.
__always_inline bool same_thread_group(const task_struct *a, const task_struct *b) {
  return a->group_leader == b->group_leader;
}
__always_inline bool has_group_leader_pid(const task_struct *p) { return p->pid == p->group_leader->pid; }
bool thread_group_empty(const task_struct *p);

__always_inline void task_lock(task_struct *p) { spin_lock(&p->alloc_lock); }
__always_inline void task_unlock(task_struct *p) { spin_unlock(&p->alloc_lock); }

// --- Making tasks ---------------------------------------------------------------------

// Validates the flags, copies the caller, starts the child; the child's pid
// in the caller's pid namespace, or a negative error.
long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
              int __user *parent_tidptr, int __user *child_tidptr, unsigned long tls);
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int __user *parent_tidptr, int __user *child_tidptr);
// The copy itself: the child not yet running, or an error pointer; `idle`
// gives it no pid (an idle task).
task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          int __user *child_tidptr, bool idle, int trace, unsigned long tls);
// A kernel thread running fn(arg); its pid or a negative error.
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
// A copy of the boot task to be `cpu`'s idle task, sharing its address
// space and holding the initial pid record; or an error pointer.
task_struct *fork_idle(int cpu);

// The system calls (fork and clone are entered through wrappers that save
// the whole register frame first).  Plain symbols: the system-call table
// names them.
extern "C" {
long sys_fork();
long sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr, unsigned long tls,
               int __user *child_tidptr);
long sys_set_tid_address(int __user *tidptr);
long sys_unshare(unsigned long unshare_flags);
}
struct files_struct;
int unshare_files(files_struct **displaced);

// Boot: the "task_struct" cache and the thread limit; then the other
// process caches.
void fork_init();
void proc_caches_init();
void arch_task_cache_init();
void set_task_stack_end_magic(task_struct *tsk);
// max_threads from memory (one thread per 64 KiB of RAM) capped at
// `suggested`, within 20 .. 0x3FFFFFFF.
void set_max_threads(unsigned int suggested);
constexpr int MIN_THREADS = 20;
constexpr int MAX_THREADS = 0x3FFFFFFF;
// The "threads-max" sysctl handler.
proc_handler sysctl_max_threads;

// Drops a reference on a handler table; the last one frees it.
struct sighand_table;
void __cleanup_sighand(sighand_table *sighand);
// Host tests: forget the process caches (destroyed).
void proc_caches_reset_for_test();

// Freeing: the last reference of a dead task.
void free_task(task_struct *tsk);
// The processor port's hook before a dead task's kernel stack is freed.
void arch_release_thread_stack(void *stack);

// --- The boot options of this code ---------------------------------------------------

extern unsigned long default_dump_filter;  // core-dump filter of new address spaces (0x8C)
int coredump_filter_setup(char *s);
extern int print_fatal_signals;
int setup_print_fatal_signals(char *str);

}  // namespace varnu
