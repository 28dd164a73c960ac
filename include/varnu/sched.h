// Tasks as the scheduler sees them: the scheduling part of `task_struct`,
// task states, policies and priorities, and the scheduler's interface to
// the rest of the kernel (sleeping, waking, creating and placing tasks).
//
// `task_struct` as a whole belongs to the task code (fork, exit, signals,
// credentials); this header defines the fields the scheduler and its
// classes own, in the order they keep them, and marks where the task code
// adds the rest.
#pragma once

#include <mips/current.h>
#include <mips/smp.h>
#include <mips/thread_cpu_state.h>
#include <mips/thread_info.h>
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/cpumask.h>
#include <varnu/hrtimer.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/pid.h>
#include <varnu/plist.h>
#include <varnu/preempt.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/sched/sigset.h>

// Sleeping functions lie in the scheduler text region, the functions an
// idle CPU sits in in the idle text region, so that a stack walker can tell
// where a task waits.
#ifdef VARNU_HOST
#define __sched __attribute__((__noinline__, __section__("varnu_sched_text")))
#define __cpuidle __attribute__((__noinline__, __section__("varnu_cpuidle_text")))
#else
#define __sched __attribute__((__noinline__, __section__(".sched.text")))
#define __cpuidle __attribute__((__noinline__, __section__(".cpuidle.text")))
#endif

#ifndef __user
#define __user
#endif

namespace varnu {

struct mm_struct;
struct cred;
struct rt_mutex_wait_entry;
struct kthread;
struct completion;
struct blk_plug;
struct sched_class;
struct rq;
struct vm_area_struct;
struct completion;
struct files_struct;
struct fs_struct;
struct nameidata;
struct nsproxy;
struct seccomp_filter;
struct sysv_sem_undo;
struct bio_list;
struct reclaim_state;
struct backing_dev_info;
struct io_context;
struct siginfo;
struct css_set;
struct futex_pi_state;
struct task_work;
struct signal_state;
struct sighand_table;
struct pid;
struct robust_list_head;

// --- Task states (the `state` word; combinations are or-ed) ------------------

constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 0x1;
constexpr long TASK_UNINTERRUPTIBLE = 0x2;
constexpr long __TASK_STOPPED = 0x4;
constexpr long __TASK_TRACED = 0x8;
constexpr long EXIT_DEAD = 0x10;
constexpr long EXIT_ZOMBIE = 0x20;
constexpr long TASK_DEAD = 0x40;
constexpr long TASK_WAKEKILL = 0x80;
constexpr long TASK_WAKING = 0x100;
constexpr long TASK_PARKED = 0x200;
constexpr long TASK_NOLOAD = 0x400;
constexpr long TASK_NEW = 0x800;
constexpr long TASK_STATE_MAX = 0x1000;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr long TASK_IDLE = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;
// The states an ordinary wake-up wakes.
constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

// --- Task flags (the `flags` word) --------------------------------------------

constexpr unsigned PF_IDLE = 0x00000002;          // an idle task
constexpr unsigned PF_VCPU = 0x00000010;          // runs a virtual CPU
constexpr unsigned PF_WQ_WORKER = 0x00000020;     // a workqueue worker
constexpr unsigned PF_USED_MATH = 0x00002000;     // has used the floating-point unit
constexpr unsigned PF_USED_ASYNC = 0x00004000;    // issued an asynchronous call
constexpr unsigned PF_NOFREEZE = 0x00008000;      // never frozen
constexpr unsigned PF_FROZEN = 0x00010000;        // frozen
constexpr unsigned PF_KTHREAD = 0x00200000;       // a kernel thread
constexpr unsigned PF_RANDOMIZE = 0x00400000;     // randomise the address-space layout
constexpr unsigned PF_NO_SETAFFINITY = 0x04000000;  // affinity fixed
constexpr unsigned PF_FREEZER_SKIP = 0x40000000;  // the freezer does not wait for it

// --- Policies and priorities ------------------------------------------------------

constexpr int SCHED_NORMAL = 0;
constexpr int SCHED_FIFO = 1;
constexpr int SCHED_RR = 2;
constexpr int SCHED_BATCH = 3;
constexpr int SCHED_IDLE = 5;
constexpr int SCHED_DEADLINE = 6;
constexpr int SCHED_RESET_ON_FORK = 0x40000000;
constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x01;

// Lower is more urgent: -1 deadline, 0-99 real-time, 100-139 normal.
constexpr int MAX_DL_PRIO = 0;
constexpr int MAX_RT_PRIO = 100;
constexpr int MAX_USER_RT_PRIO = 100;
constexpr int MAX_PRIO = 140;
constexpr int DEFAULT_PRIO = 120;
constexpr int MIN_NICE = -20;
constexpr int MAX_NICE = 19;

constexpr int NICE_TO_PRIO(int nice) { return nice + DEFAULT_PRIO; }
constexpr int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }
constexpr bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
constexpr bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
constexpr bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
constexpr bool idle_policy(int policy) { return policy == SCHED_IDLE; }
constexpr bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
constexpr bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
constexpr bool valid_policy(int policy) {
  return idle_policy(policy) || fair_policy(policy) || rt_policy(policy) || dl_policy(policy);
}

// --- Scheduling entities ------------------------------------------------------------

// A weight with its cached inverse (0: not yet computed).
struct fair_weight {
  u32 weight;
  u32 weight_inverse;
};

// The decayed load and utilisation of an entity or a fair queue.
struct load_track {
  u64 last_update;
  u64 load_decayed_sum;
  u32 util_decayed_sum;
  u32 partial_period;
  u32 load_avg;
  u32 util_avg;
};

// The fair class's part of a task (`se`).
struct fair_entity {
  fair_weight load;
  rbtree_node tree_node;  // in its queue's timeline while it waits
  list_link task_link;    // in the run queue's fair_tasks while accounted
  u32 on_queue;
  u64 run_start;
  u64 total_runtime;
  u64 vruntime;
  u64 slice_start_runtime;
  u64 migrations;
  load_track avg;
};

// The real-time class's part of a task (`rt`).
struct rt_entity {
  list_link run_link;
  u32 watchdog_ticks;
  u32 runtime_check_stamp;
  u32 time_slice;
  u16 enqueued;
  u16 listed;
  rt_entity *back;
};

// The deadline class's part of a task (`dl`).
struct dl_entity {
  rbtree_node tree_node_link;  // self-pointing while not queued
  u64 max_runtime;
  u64 rel_deadline;
  u64 period;
  u64 bw;
  s64 runtime;
  u64 deadline;
  u32 flags;
  int throttled;
  int boosted;
  int yielded;
  hrtimer dl_timer;
};

// The user and system times last reported for a task or thread group, so
// that what is reported never goes backwards.
struct prev_cputime {
  u64 utime;
  u64 stime;
  spinlock lock;
};

// A task's node on a wake queue: the next node, 0 when not queued.
struct wake_q_node {
  wake_q_node *next;
};

struct task_struct {
  // --- Scheduler: state and placement ---
  volatile long state;
  void *stack;  // the kernel stack, whose base holds the thread record
  atomic_t usage;
  unsigned int flags;
  llist_link wake_link;
  int on_cpu;
  unsigned int wakee_switches;
  unsigned long wakee_decay_stamp;
  task_struct *recent_wakee;
  int last_wake_cpu;
  int queued;  // 0 not queued, 1 queued, 2 migrating between run queues
  int prio;
  int nice_prio;
  int base_prio;
  unsigned int rt_prio;
  const ::varnu::sched_class *sched_class;
  fair_entity se;
  rt_entity rt;
  dl_entity dl;
  unsigned int policy;
  int allowed_count;
  cpumask cpus_allowed;
  plist_link push_node;
  rbtree_node dl_push_node;
  mm_struct *mm;
  mm_struct *mm_in_use;
  unsigned reset_on_fork : 1;
  unsigned contributes_to_load : 1;
  unsigned : 1;
  unsigned remote_wakeup : 1;
  unsigned : 0;
  unsigned io_waiting : 1;
  int pid;
  unsigned long voluntary_switches;
  unsigned long involuntary_switches;
  char comm[16];
  spinlock pi_lock;
  wake_q_node wake_q;
  rt_mutex_wait_entry *pi_blocked_waiter;
  blk_plug *plug;

  // --- Scheduler: CPU-time accounting ---
  u32 utime;
  u32 stime;
  u32 gtime;
  prev_cputime reported_split;

  // --- The processor's part: registers saved at a switch, FP context ---
  thread_cpu_state thread;

  // --- Process descriptor: family, thread group, exit state ---
  unsigned int ptrace;  // trace flags (non-zero while traced)
  list_link tasks;      // in the list of all thread-group leaders (headed by init_task)
  u32 vmacache_seqnum;  // the address space's area_cache_seq the slots belong to
  vm_area_struct *vmacache[4];  // the area lookup cache, slot (addr >> 12) & 3
  int exit_signal;    // to the parent at death; -1 for a thread that is not a leader
  int pdeath_signal;  // to this task when its parent dies
  unsigned long jobctl;
  unsigned int personality;
  unsigned int in_execve : 1;
  unsigned int brk_randomized : 1;  // the loader randomised the program break
  unsigned int : 0;
  unsigned long atomic_flags;  // bit 0: no new privileges
  int tgid;
  task_struct *real_parent;  // who forked it, or who adopted it
  task_struct *parent;       // the tracer while traced, else real_parent
  list_link children;
  list_link sibling;  // in the parent's children
  task_struct *group_leader;
  list_link ptraced;       // tasks this one traces
  list_link ptrace_entry;  // in the tracer's ptraced
  list_link thread_group;  // rooted at the leader
  list_link thread_node;   // in signal->thread_head
  completion *vfork_done;  // set while a vfork parent waits
  int __user *set_child_tid;
  int __user *clear_child_tid;
  u64 start_time;       // monotonic clock, ns
  u64 real_start_time;  // boot-based clock, ns
  unsigned long min_flt;
  unsigned long maj_flt;
  cputime_expiry cputime_expires;
  list_link cpu_timers[3];
  files_struct *files;
  fs_struct *fs;
  ::varnu::nameidata *nameidata;  // the innermost path walk in progress
  ::varnu::nsproxy *nsproxy;
  signal_state *signal;
  sighand_table *sighand;
  sigset_t blocked;
  sigset_t real_blocked;
  sigset_t saved_sigmask;
  sigpending pending;
  unsigned long sas_ss_sp;
  size_t sas_ss_size;
  unsigned int sas_ss_flags;
  int seccomp_mode;
  ::varnu::seccomp_filter *seccomp_filter;
  u32 parent_exec_id;
  u32 self_exec_id;
  spinlock alloc_lock;  // the task lock
  sysv_sem_undo *sysvsem_undo;
  list_link sysvshm_list;
  void *journal_info;
  ::varnu::bio_list *bio_list;
  ::varnu::reclaim_state *reclaim_state;
  ::varnu::backing_dev_info *backing_dev_info;
  ::varnu::io_context *io_context;
  unsigned long ptrace_message;
  siginfo *last_siginfo;
  int cpuset_mem_spread_rotor;
  int cpuset_slab_spread_rotor;
  unsigned int mems_allowed_seq;
  css_set *cgroups;
  list_link cg_list;
  void __user *robust_list;
  list_link pi_state_list;
  futex_pi_state *pi_state_cache;
  int nr_dirtied;
  int nr_dirtied_pause;
  unsigned long dirty_paused_when;
  u64 timer_slack_ns;
  u64 default_timer_slack_ns;
  int pagefault_disabled;

  // --- Process identifiers ---
  pid_link pids[PIDTYPE_MAX];  // the task's records by type

  // --- Credentials ---
  const struct cred *ptracer_cred;  // the tracer's, recorded when it attached
  const struct cred *real_cred;     // objective: what others see acting on this task
  const struct cred *cred;          // subjective: what this task acts with

  // --- Exit and reaping ---
  int exit_state;     // 0 alive, EXIT_ZOMBIE, EXIT_DEAD or EXIT_TRACE
  int exit_code;      // exit status << 8, or the signal number (| 0x80 core)
  rcu_callback rcu;   // delayed_put_task_struct after release

  // --- Task work ---
  task_work *task_works;  // the queued callbacks, most recent first

  // --- Kernel threads and workqueue workers ---
  ::varnu::kthread *kthread_rec;  // a kernel thread's record (PF_KTHREAD)

  // --- CPU hot-plug ---

  // --- Signals: sending, delivery, job control ---

  // --- Futexes ---
  // Priority inheritance (under pi_lock): the top waiter of every
  // rt_mutex the task owns, in waiter order, with the first one cached.
  rbtree_root pi_waiter_tree;
  rbtree_node *pi_first_waiter;

  // --- Identity, limits and personality ---
  // PLACEHOLDER: the thread group's session-leader flag, kept on the group
  // leader until the signal code's signal_state carries it.
  unsigned int session_leader : 1;
};

// --- Thread record and flags ----------------------------------------------------------

__always_inline thread_stack_head *task_thread_info(const task_struct *p) {
  return static_cast<thread_stack_head *>(p->stack);
}
__always_inline unsigned int task_cpu(const task_struct *p) { return READ_ONCE(task_thread_info(p)->cpu); }

__always_inline void set_tsk_thread_flag(task_struct *p, unsigned flag) {
  set_bit(flag, &task_thread_info(p)->flags);
}
__always_inline void clear_tsk_thread_flag(task_struct *p, unsigned flag) {
  clear_bit(flag, &task_thread_info(p)->flags);
}
__always_inline bool test_tsk_thread_flag(const task_struct *p, unsigned flag) {
  return test_bit(flag, &task_thread_info(p)->flags);
}
__always_inline void set_tsk_need_resched(task_struct *p) { set_tsk_thread_flag(p, TIF_NEED_RESCHED); }
__always_inline void clear_tsk_need_resched(task_struct *p) { clear_tsk_thread_flag(p, TIF_NEED_RESCHED); }
__always_inline bool test_tsk_need_resched(const task_struct *p) {
  return test_tsk_thread_flag(p, TIF_NEED_RESCHED);
}
__always_inline bool need_resched() { return test_bit(TIF_NEED_RESCHED, &current_thread_info()->flags); }
__always_inline bool signal_pending(const task_struct *p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }

// A SIGKILL is pending for p (the signal code's pending set).
bool __fatal_signal_pending(task_struct *p);
__always_inline bool fatal_signal_pending(task_struct *p) {
  return signal_pending(p) && __fatal_signal_pending(p);
}
// A signal of the kind that ends a sleep in `state` is pending: any signal
// for an interruptible sleep, SIGKILL for a killable one.
__always_inline bool signal_pending_state(long state, task_struct *p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return false;
  if (!signal_pending(p)) return false;
  return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

#define __set_current_state(s) ::varnu::WRITE_ONCE(current->state, (s))
// The store is followed by a full barrier, which pairs with the waker's.
#define set_current_state(s)                 \
  do {                                       \
    ::varnu::WRITE_ONCE(current->state, (s)); \
    smp_mb();                                \
  } while (0)

__always_inline int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->nice_prio); }
__always_inline int task_prio(const task_struct *p) { return p->prio - MAX_RT_PRIO; }
__always_inline bool is_idle_task(const task_struct *p) { return p->flags & PF_IDLE; }
__always_inline bool task_is_running(const task_struct *p) { return READ_ONCE(p->state) == TASK_RUNNING; }
__always_inline int task_on_rq_queued(const task_struct *p) { return p->queued == 1; }
__always_inline int task_on_rq_migrating(const task_struct *p) { return READ_ONCE(p->queued) == 2; }

__always_inline void get_task_struct(task_struct *p) { atomic_inc(&p->usage); }
// Frees a task whose last reference went (the task code's).
void __put_task_struct(task_struct *p);
__always_inline void put_task_struct(task_struct *p) {
  if (atomic_dec_and_test(&p->usage)) __put_task_struct(p);
}

// --- Sleeping and waking ----------------------------------------------------------------

// Wake flags.
constexpr int WF_SYNC = 0x01;      // the waker is about to sleep
constexpr int WF_FORK = 0x02;      // the first wake-up of a new task
constexpr int WF_MIGRATED = 0x04;  // the task changes CPU in this wake-up

void schedule();
void schedule_preempt_disabled();
void preempt_schedule_irq();
int _cond_resched();
int __cond_resched_lock(spinlock *lock);
int __cond_resched_softirq();
#define cond_resched() ::varnu::_cond_resched()
#define cond_resched_lock(lock) ::varnu::__cond_resched_lock(lock)

// The time-outs are in jiffies; 0x7fffffff waits without limit.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffff;
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);
inline void io_schedule() { io_schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
void kick_process(task_struct *p);
int wake_up_if_idle(int cpu);
void sched_ttwu_pending();
void scheduler_ipi();

// A wake queue: tasks to wake once a lock is dropped.  The first node, and
// the address of the last node's next field; empty when the first node is
// the tail marker.
struct wake_q_head {
  wake_q_node *first;
  wake_q_node **lastp;
};
#define WAKE_Q_TAIL (reinterpret_cast<::varnu::wake_q_node *>(1))
#define DEFINE_WAKE_Q(name) ::varnu::wake_q_head name = {WAKE_Q_TAIL, &name.first}
void wake_q_add(wake_q_head *head, task_struct *task);
void wake_up_q(wake_q_head *head);

void yield();
int yield_to(task_struct *p, bool preempt);
[[noreturn]] void do_task_dead();

// --- Creating and placing tasks -------------------------------------------------------

int sched_fork(unsigned long clone_flags, task_struct *p);
void wake_up_new_task(task_struct *p);
void schedule_tail(task_struct *prev);
void sched_init();
void init_idle(task_struct *idle, int cpu);
void init_idle_bootup_task(task_struct *idle);
void sched_set_stop_task(int cpu, task_struct *stop);
int migration_init();
void cpu_startup_entry(int state);
void do_idle();
void cpu_idle_poll_ctrl(bool enable);
void play_idle(unsigned long run_duration_ms);
int cpu_in_idle(unsigned long pc);
int in_sched_functions(unsigned long addr);

void set_task_cpu(task_struct *p, unsigned int cpu);
int select_fallback_rq(int cpu, task_struct *p);
int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask);
int __set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask, bool check);
void do_set_cpus_allowed(task_struct *p, const cpumask *new_mask);
void sched_exec();
int migrate_swap(task_struct *cur, task_struct *p);
unsigned long wait_task_inactive(task_struct *p, long match_state);

int task_curr(const task_struct *p);
int idle_cpu(int cpu);
task_struct *idle_task(int cpu);
int single_task_running();

// --- Priorities and policies ----------------------------------------------------------

struct sched_param {
  int sched_priority;
};

// The scheduling attributes a user passes (48 bytes, little-endian).
struct sched_attributes {
  u32 size;
  u32 policy;
  u64 flags;
  s32 nice;
  u32 priority;
  u64 runtime;
  u64 deadline;
  u64 period;
};
static_assert(sizeof(sched_attributes) == 48);
static_assert(offsetof(sched_attributes, flags) == 8);
static_assert(offsetof(sched_attributes, nice) == 16);
static_assert(offsetof(sched_attributes, runtime) == 24);
static_assert(offsetof(sched_attributes, period) == 40);

int __sched_setscheduler(task_struct *p, const sched_attributes *attr, bool user, bool pi);
int sched_setattr(task_struct *p, const sched_attributes *attr);
int sched_setscheduler(task_struct *p, int policy, const sched_param *param);
int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param);
void set_user_nice(task_struct *p, long nice);
int can_nice(const task_struct *p, int nice);
void rt_mutex_setprio(task_struct *p, int prio);
u64 to_ratio(u64 period, u64 runtime);

extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;

// --- Tick, accounting and load average ----------------------------------------------------

void scheduler_tick();
u64 sched_clock();
u64 sched_clock_cpu(int cpu);
void sched_clock_init();
u64 running_clock();
extern int sched_clock_running;

void account_process_tick(task_struct *p, int user_tick);
void account_user_time(task_struct *p, u32 cputime);
void account_system_time(task_struct *p, int hardirq_offset, u32 cputime);
void account_idle_time(u32 cputime);
void account_idle_ticks(unsigned long ticks);
void account_steal_time(u32 cputime);

// Per-CPU tick counters, in jiffies.
enum cpu_usage_stat {
  CPUTIME_USER,
  CPUTIME_NICE,
  CPUTIME_SYSTEM,
  CPUTIME_SOFTIRQ,
  CPUTIME_IRQ,
  CPUTIME_IDLE,
  CPUTIME_IOWAIT,
  CPUTIME_STEAL,
  CPUTIME_GUEST,
  CPUTIME_GUEST_NICE,
  NR_STATS,
};
struct kernel_cpustat {
  u64 cpustat[NR_STATS];
};
kernel_cpustat *kcpustat_cpu(int cpu);

u64 task_sched_runtime(task_struct *p);
// Task times with their run time, for the user/system split.
struct task_cputime {
  u64 utime;
  u64 stime;
  u64 sum_exec_runtime;
};
void cputime_adjust(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st);
void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);

// Load average: fixed point with 11 fraction bits (1.0 = 2048).
constexpr unsigned long FIXED_1 = 2048;
extern unsigned long avenrun[3];
extern atomic_t calc_load_tasks;
extern unsigned long calc_load_update;
void calc_global_load(unsigned long ticks);
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);

unsigned long nr_running();
u64 nr_context_switches();
unsigned long nr_iowait();
unsigned long nr_iowait_cpu(int cpu);
void get_iowait_load(unsigned long *nr_waiters, unsigned long *load);

void show_state_filter(unsigned long state_filter);
void sched_show_task(task_struct *p);
void dump_cpu_task(int cpu);

}  // namespace varnu
