// The signal records a task shares with its thread group (`signal_state`)
// and with the tasks that share its handlers (`sighand_table`), signal sets
// and the per-process resource limits, as far as fork makes, copies and
// frees them.  The operations on them are in <varnu/signal.h>.
#pragma once

#include <varnu/atomic.h>
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/seqlock.h>
#include <varnu/sched/sigset.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct task_struct;
struct mm_struct;
struct pid;
struct tty_struct;

// The handler table (cache "sighand_cache", freed pages held back a grace
// period: a freed table may be reused at once, always as a handler table,
// so its lock is set up once per object by `sighand_ctor`).
struct sighand_table {
  atomic_t count;
  k_sigaction action[NSIGNALS];
  spinlock siglock;
  waitqueue_head signalfd_wqh;
};
static_assert(sizeof(k_sigaction) * NSIGNALS == 3072);

// Resource limits: a pair of 32-bit current and maximum values.
struct rlimit {
  u32 rlim_cur;
  u32 rlim_max;
};
constexpr u32 RLIM_INFINITY = 0x7FFFFFFF;
constexpr int RLIMIT_CPU = 0;
constexpr int RLIMIT_NPROC = 8;
constexpr int RLIMIT_SIGPENDING = 11;
constexpr int RLIM_NLIMITS = 16;

// `signal_state` flags.
constexpr unsigned SIGNAL_STOP_STOPPED = 0x1;    // group stop completed
constexpr unsigned SIGNAL_STOP_CONTINUED = 0x2;  // continued since
constexpr unsigned SIGNAL_GROUP_EXIT = 0x4;      // group exit in progress
constexpr unsigned SIGNAL_GROUP_COREDUMP = 0x8;  // dumping core
constexpr unsigned SIGNAL_CLD_STOPPED = 0x10;    // the parent must be told: stopped
constexpr unsigned SIGNAL_CLD_CONTINUED = 0x20;  // the parent must be told: continued
constexpr unsigned SIGNAL_CLD_MASK = SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED;
constexpr unsigned SIGNAL_STOP_MASK = SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED;
constexpr unsigned SIGNAL_UNKILLABLE = 0x40;  // the init process of a pid namespace

// Job-control bit: the tracer issued listen.
constexpr unsigned long JOBCTL_LISTENING = 1ul << 22;

// The thread group's CPU-time timer.
struct thread_group_cputimer {
  u64 utime;
  u64 stime;
  u64 sum_exec_runtime;
  int running;
};

// The thread group's shared signal state (cache "signal_cache").
struct signal_state {
  atomic_t sigcnt;  // references
  atomic_t live;    // threads not yet exiting
  int nr_threads;
  list_link thread_head;  // the threads' thread_node links
  waitqueue_head wait_chldexit;
  task_struct *curr_target;
  sigpending shared_pending;
  list_link posix_timers;
  hrtimer real_timer;
  pid *leader_pid;
  tty_struct *tty;
  thread_group_cputimer cputimer;
  cputime_expiry cputime_expires;
  list_link cpu_timers[3];
  rlimit rlim[RLIM_NLIMITS];
  unsigned int flags;
  unsigned int is_child_subreaper : 1;
  unsigned int has_child_subreaper : 1;
  s16 oom_score_adj;
  s16 oom_score_adj_min;
  mm_struct *oom_mm;  // the out-of-memory victim's address space, counted
  mutex cred_guard_mutex;
  // Group exit and exec: the exit code of a group exit; the thread an exec
  // or a group exit waits on, and how many threads it waits for.
  int group_exit_code;
  int notify_count;
  task_struct *group_exit_task;
  // Times and counts of dead threads, and of reaped children (c...).
  seqlock stats_lock;
  u64 utime, stime, gtime;
  u64 cutime, cstime, cgtime;
  unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
  unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
  unsigned long inblock, oublock, cinblock, coublock;
  unsigned long maxrss, cmaxrss;  // pages
  u64 sum_sched_runtime;

  // --- Signals: group stop and job control ---
  int group_stop_count;  // threads still to take part in the current group stop

  // --- Timers: interval, POSIX and CPU-time timers ---
  int posix_timer_id;  // the next POSIX timer id to try
  ktime it_real_incr;  // interval of the real interval timer (0: one-shot)
  // The CPU interval timers: 0 profiling, 1 virtual.
  struct cpu_itimer {
    u32 expires;     // absolute ticks of process CPU time; 0 off
    u32 incr;        // ticks
    u32 error;       // accumulated rounding error, ns
    u32 incr_error;  // rounding error per interval, ns
  } it[2];
  u8 cputimer_checking;  // a thread runs the process check of this tick
  spinlock cputimer_lock;  // the group CPU timer's 64-bit totals
};

// The real-time interval timer's function (the interval-timer code).
hrtimer_restart it_real_fn(hrtimer *timer);

// A group exit (or an exec's) is under way.
inline bool signal_group_exit(const signal_state *sig) {
  return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}

// Recomputes the current task's signal-pending flag (clearing it when
// nothing is pending); true when set.
bool recalc_sigpending();

// Exit's calls: mark the thread exiting and hand its group signals to the
// others; tell the parent of a death (true: reap at once).
void exit_signals(task_struct *tsk);
bool do_notify_parent(task_struct *tsk, int sig);

}  // namespace varnu
