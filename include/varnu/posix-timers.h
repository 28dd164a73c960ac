// POSIX clocks and interval timers: the clock-id space and its operations
// tables, the per-process timer record `k_itimer`, the CPU-time clocks, the
// alarm clocks and the interval timers of getitimer/setitimer/alarm.
#pragma once

#include <varnu/alarmtimer.h>
#include <varnu/compiler.h>
#include <varnu/hrtimer.h>
#include <varnu/ktime.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/sched/signal.h>  // before the function named like its cputimer record
#include <varnu/spinlock.h>
#include <varnu/syscalls.h>
#include <varnu/types.h>

#define __user  // marks a user-space address

namespace varnu {

struct pid;
struct restart_block;
struct sigqueue;
struct siginfo;
struct signal_state;
struct task_struct;
struct timex;
struct k_itimer;

// Fixed clock ids (the table's; 0, 1, 7 and 11 are in <varnu/hrtimer.h>).
constexpr int CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr int CLOCK_THREAD_CPUTIME_ID = 3;
constexpr int CLOCK_MONOTONIC_RAW = 4;
constexpr int CLOCK_REALTIME_COARSE = 5;
constexpr int CLOCK_MONOTONIC_COARSE = 6;
constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;
constexpr int MAX_CLOCKS = 16;

// The only flag of timer_settime and clock_nanosleep: an absolute time.
constexpr int TIMER_ABSTIME = 1;

// sigevent notify kinds.
constexpr int SIGEV_SIGNAL = 0;
constexpr int SIGEV_NONE = 1;
constexpr int SIGEV_THREAD = 2;
constexpr int SIGEV_THREAD_ID = 4;

// Interval timer kinds of getitimer/setitimer.
constexpr int ITIMER_REAL = 0;
constexpr int ITIMER_VIRTUAL = 1;
constexpr int ITIMER_PROF = 2;

// CPU clock ids: (~pid << 3) | (per-thread << 2) | which.
constexpr int CPUCLOCK_PROF = 0;
constexpr int CPUCLOCK_VIRT = 1;
constexpr int CPUCLOCK_SCHED = 2;
constexpr int CPUCLOCK_MAX = 3;
constexpr int CLOCKFD = CPUCLOCK_MAX;  // low bits 3: a dynamic clock
constexpr int CPUCLOCK_CLOCK_MASK = 3;
constexpr int CPUCLOCK_PERTHREAD_MASK = 4;
constexpr int CPUCLOCK_PID(int clock) { return ~(clock >> 3); }
constexpr bool CPUCLOCK_PERTHREAD(int clock) { return (clock & CPUCLOCK_PERTHREAD_MASK) != 0; }
constexpr int CPUCLOCK_WHICH(int clock) { return clock & CPUCLOCK_CLOCK_MASK; }
constexpr int MAKE_PROCESS_CPUCLOCK(int pid, int clock) { return static_cast<int>((~static_cast<unsigned>(pid)) << 3) | clock; }
constexpr int MAKE_THREAD_CPUCLOCK(int tid, int clock) {
  return MAKE_PROCESS_CPUCLOCK(tid, clock | CPUCLOCK_PERTHREAD_MASK);
}
static_assert(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED) == -6);
static_assert(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED) == -2);

// User records.
struct itimerspec {
  timespec it_interval;
  timespec it_value;
};
static_assert(sizeof(itimerspec) == 16);

struct itimerval {
  timeval it_interval;
  timeval it_value;
};
static_assert(sizeof(itimerval) == 16);

// 64 bytes: value word, signal, notify kind, then the thread id of the
// thread-id kind (the rest is not looked at).
struct sigevent {
  u32 sigev_value;
  int sigev_signo;
  int sigev_notify;
  int sigev_notify_thread_id;
  int _pad[12];
};
static_assert(sizeof(sigevent) == 64);
static_assert(__builtin_offsetof(sigevent, sigev_notify_thread_id) == 12);

// The operations of one clock; an empty slot: the clock does not offer it.
// timer_set and timer_del answer 1 while the expiry callback runs on
// another CPU (drop the timer lock and try again).
struct clockid_ops {
  int (*clock_getres)(int which_clock, timespec *tp);
  int (*clock_set)(int which_clock, const timespec *tp);
  int (*clock_get)(int which_clock, timespec *tp);
  int (*clock_adj)(int which_clock, timex *tx);
  int (*timer_create)(k_itimer *timer);
  int (*nsleep)(int which_clock, int flags, timespec *rqtp, timespec __user *rmtp);
  long (*nsleep_restart)(restart_block *restart);
  int (*timer_set)(k_itimer *timr, int flags, itimerspec *new_setting, itimerspec *old_setting);
  int (*timer_del)(k_itimer *timr);
  void (*timer_get)(k_itimer *timr, itimerspec *cur_setting);
};

// An armed CPU-time timer: on a sorted list of its task or process.
struct cpu_timer_list {
  list_link entry;
  u64 expires;  // 0: not armed
  u64 incr;     // 0: one-shot
  task_struct *task;  // counted reference: the thread, or the process leader
  int firing;   // 0 idle, 1 on a tick's firing list, -1 re-set meanwhile
};

// One POSIX timer (cache "posix_timers_cache").
struct k_itimer {
  list_link list;         // in the owner's posix_timers
  hlist_link t_hash;      // in its posix_timers_hashtable chain
  spinlock it_lock;
  int it_clock;
  int it_id;
  int it_overrun;         // expirations since the last signal was taken (-1: none)
  int it_overrun_last;    // reported with the last signal taken
  u32 it_requeue_pending; // bit 0: a signal is queued; the whole value names the arming
  int it_sigev_notify;
  signal_state *it_signal;  // owner; null once deleted
  union {
    pid *it_pid;               // the target's pid record (counted)
    task_struct *it_process;   // a CPU-clock sleep's sleeper
  };
  sigqueue *sigq;
  union {
    struct {
      hrtimer timer;
      ktime interval;
    } real;
    cpu_timer_list cpu;
    struct {
      alarm alarmtimer;
      ktime interval;
    } alarm;
    rcu_callback rcu;
  } it;
};

// --- The clock table ---------------------------------------------------------

extern clockid_ops posix_clocks[MAX_CLOCKS];
extern const clockid_ops clock_posix_cpu;
extern const clockid_ops clock_posix_dynamic;
void posix_timers_register_clock(int clock_id, const clockid_ops *new_clock);
// The operations of a clock id, or null when it is invalid.
const clockid_ops *clockid_to_kclock(int id);

// Device-level start-up, in this order.
int alarmtimer_init();
int init_posix_timers();
int init_posix_cpu_timers();

// The timers of hrtimer clocks, shared with other clocks' tables.
int common_timer_create(k_itimer *new_timer);
int common_nsleep(int which_clock, int flags, timespec *tsave, timespec __user *rmtp);
int common_timer_set(k_itimer *timr, int flags, itimerspec *new_setting, itimerspec *old_setting);
int common_timer_del(k_itimer *timer);
void common_timer_get(k_itimer *timr, itimerspec *cur_setting);
int posix_get_hrtimer_res(int which_clock, timespec *tp);

// Sends a timer's signal; true only when the signal is ignored.
bool posix_timer_event(k_itimer *timr, int si_private);
// A timer signal is being taken (from the dequeue, without the signal lock).
void do_schedule_next_timer(siginfo *info);
// Every timer of a dying (or exec'ing) process.
void exit_itimers(signal_state *sig);
long clock_nanosleep_restart(restart_block *restart_block);
// The restart of an interrupted sleep on an hrtimer clock.
long hrtimer_nanosleep_restart(restart_block *restart);

// --- CPU-time clocks and timers ------------------------------------------------

extern u64 onecputick;
void run_posix_cpu_timers(task_struct *tsk);
void posix_cpu_timer_schedule(k_itimer *timer);
void set_process_cpu_timer(task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval);
void update_rlimit_cpu(task_struct *task, unsigned long rlim_new);
void posix_cpu_timers_exit(task_struct *tsk);
void posix_cpu_timers_exit_group(task_struct *tsk);
// The group CPU timer's user ticks, system ticks and run time (ns),
// started from the full sum when it is not running yet.
void thread_group_cputimer(task_struct *tsk, u64 times[3]);
// The full sums over a process's threads, dead ones included.
struct task_cputime;
void thread_group_cputime(task_struct *tsk, task_cputime *times);
// The scheduler's accounting, added to the group CPU timer while it runs.
void account_group_user_time(task_struct *p, u32 ticks);
void account_group_system_time(task_struct *p, u32 ticks);
void account_group_exec_runtime(task_struct *p, u64 ns);

// --- Interval timers -----------------------------------------------------------------

int do_getitimer(int which, itimerval *value);
int do_setitimer(int which, itimerval *value, itimerval *ovalue);
hrtimer_restart it_real_fn(hrtimer *timer);
// SIGALRM taken from the shared queue: a periodic real timer that is not
// queued moves past now by whole intervals and restarts (signal lock held).
void itimer_real_forward(signal_state *sig);

// Host tests: forget the clock table, the timer ids and the cache.
void posix_timers_reset_for_test();

extern "C" {
long SyS_timer_create(int which_clock, sigevent __user *timer_event, int __user *created_timer_id);
long SyS_timer_settime(int timer_id, int flags, const itimerspec __user *new_setting,
                       itimerspec __user *old_setting);
long sys_timer_gettime(int timer_id, itimerspec __user *setting);
long sys_timer_getoverrun(int timer_id);
long SyS_timer_delete(int timer_id);
long SyS_clock_settime(int which_clock, const timespec __user *tp);
long SyS_clock_gettime(int which_clock, timespec __user *tp);
long sys_clock_getres(int which_clock, timespec __user *tp);
long sys_clock_nanosleep(int which_clock, int flags, const timespec __user *rqtp, timespec __user *rmtp);
long sys_clock_adjtime(int which_clock, timex __user *utx);
long sys_timer_create(int which_clock, sigevent __user *timer_event, int __user *created_timer_id);
long sys_timer_settime(int timer_id, int flags, const itimerspec __user *new_setting, itimerspec __user *old_setting);
long sys_timer_delete(int timer_id);
long sys_clock_settime(int which_clock, const timespec __user *tp);
long sys_clock_gettime(int which_clock, timespec __user *tp);

long SyS_getitimer(int which, itimerval __user *value);
long SyS_setitimer(int which, itimerval __user *value, itimerval __user *ovalue);
long SyS_alarm(unsigned int seconds);
long sys_getitimer(int which, itimerval __user *value);
long sys_setitimer(int which, itimerval __user *value, itimerval __user *ovalue);
long sys_alarm(unsigned int seconds);
}

}  // namespace varnu
