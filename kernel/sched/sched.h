// The scheduler's own records: the per-CPU run queue with its per-class
// sub-queues, the class operations table, root domains and the helpers the
// classes share.
#pragma once

#include <mips/barrier.h>
#include <mips/switch_to.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/ktime.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_placeholders.h>
#include <varnu/string.h>

namespace varnu {

// Declared ahead so that the class operations table below can take run-queue pointers before the
// run queue is defined.
struct rq;

// Enqueue flags.
constexpr int ENQUEUE_WAKEUP = 0x01;
constexpr int ENQUEUE_RESTORE = 0x02;
constexpr int ENQUEUE_MOVE = 0x04;
constexpr int ENQUEUE_HEAD = 0x08;
constexpr int ENQUEUE_REPLENISH = 0x10;
constexpr int ENQUEUE_MIGRATED = 0x20;
// Dequeue flags.
constexpr int DEQUEUE_SLEEP = 0x01;
// Dequeue flags are a separate set: DEQUEUE_SAVE and DEQUEUE_MOVE have the same values, 0x02 and
// 0x04, as ENQUEUE_RESTORE and ENQUEUE_MOVE.
constexpr int DEQUEUE_SAVE = 0x02;
constexpr int DEQUEUE_MOVE = 0x04;
// Balance flags passed to select_task_rq.
constexpr int SD_BALANCE_EXEC = 0x04;
// These start at 0x04 and travel in select_task_rq's sd_flag argument, a separate parameter from
// the wake flags.
constexpr int SD_BALANCE_FORK = 0x08;
constexpr int SD_BALANCE_WAKE = 0x10;

// The answer of a class's pick that dropped the run-queue lock: a higher
// class may have work now, start again from the top.
#define RETRY_TASK (reinterpret_cast<::varnu::task_struct *>(~0UL))

// The operations of a scheduling class: the next lower class, then 22
// steps; an empty slot means the class has no such step.
struct sched_class {
  // Classes form a chain from the highest down; the stop class, the top, points to the deadline
  // class here.
  const sched_class *next;
  void (*enqueue_task)(rq *rq, task_struct *p, int flags);
  void (*dequeue_task)(rq *rq, task_struct *p, int flags);
  void (*yield_task)(rq *rq);
  bool (*yield_to_task)(rq *rq, task_struct *p, bool preempt);
  void (*check_preempt_curr)(rq *rq, task_struct *p, int flags);
  // Returns null when the class has nothing to run. Before returning a task it hands prev to
  // prev's own class through put_prev_task, as the stop class does, so prev's runtime is charged
  // by the class it ran under. RETRY_TASK means the lock was dropped and the search must restart.
  task_struct *(*pick_next_task)(rq *rq, task_struct *prev);
  // For the stop class this adds the time since se.run_start to the task's total and group
  // runtime, then restarts run_start. If the task clock reads behind run_start, the amount is
  // clamped to zero.
  void (*put_prev_task)(rq *rq, task_struct *p);
  // Returns the CPU to place p on; the stop class always answers the CPU p is already on.
  int (*select_task_rq)(task_struct *p, int task_cpu, int sd_flag, int flags);
  void (*migrate_task_rq)(task_struct *p);
  void (*task_woken)(rq *rq, task_struct *p);
  void (*set_cpus_allowed)(task_struct *p, const cpumask *new_mask);
  void (*rq_online)(rq *rq);
  void (*rq_offline)(rq *rq);
  // Called when the running task becomes the class's current task. The stop class only restarts
  // its run_start stamp, so the next put_prev_task counts from here.
  void (*set_curr_task)(rq *rq);
  void (*task_tick)(rq *rq, task_struct *p, int queued);
  void (*task_fork)(task_struct *p);
  void (*task_dead)(task_struct *p);
  void (*switched_from)(rq *rq, task_struct *p);
  void (*switched_to)(rq *rq, task_struct *p);
  void (*prio_changed)(rq *rq, task_struct *p, int oldprio);
  unsigned int (*get_rr_interval)(rq *rq, task_struct *p);
  void (*update_curr)(rq *rq);
};
// One word for next plus 22 function pointers. The class tables are filled by position, so
// reordering slots shifts every later entry, and this check fires only when the count changes.
static_assert(sizeof(sched_class) == 23 * sizeof(void *), "23 words");

extern const sched_class stop_sched_class;
extern const sched_class dl_sched_class;
extern const sched_class rt_sched_class;
extern const sched_class fair_sched_class;
extern const sched_class idle_sched_class;
// Only put_prev_task is filled, as a no-op, and every other slot is empty. This class may
// therefore stand only as the class of a previous task being put away.
extern const sched_class fake_sched_class;

// The fixed feature word.  0xaf3b with bit 13 (real-time budget lending)
// cleared: with lending, a real-time hog on one of the two CPUs borrows its
// budget up to the whole period and is never throttled again, starving the
// fair tasks and per-CPU threads of that CPU; without it every CPU keeps
// its own 95 % limit.
constexpr unsigned int sysctl_sched_features = 0xaf3bu & ~(1u << 13);
// Each value is a bit position in sysctl_sched_features; bits 9, 10 and 12 have no name here.
enum sched_feature : unsigned {
  SF_HALF_SLEEPER_CREDIT = 0,
  SF_FORK_START_DEBIT = 1,
  SF_WAKEE_NEXT_BUDDY = 2,
  SF_PREEMPTED_LAST_BUDDY = 3,
  SF_BUDDY_CACHE_HOT = 4,
  SF_WAKEUP_PREEMPT = 5,
  SF_HIRES_TICK = 6,
  SF_TICK_WITH_HIRES_TICK = 7,
  SF_BALANCE_LOAD_BIAS = 8,
  SF_RT_PUSH_BY_REQUEST = 11,
  SF_RT_SHARE_BUDGET = 13,
  SF_BALANCE_SKIP_LIGHT = 14,
  SF_ATTACH_AGED_LOAD = 15,
};
// Evaluated at compile time. The word is 0x8f3b (0xaf3b less 0x2000), so bits 0, 1, 3, 4, 5, 8, 11
// and 15 of the named features are set. For example, SF_WAKEUP_PREEMPT is on, while
// SF_WAKEE_NEXT_BUDDY, SF_HIRES_TICK, SF_RT_SHARE_BUDGET and SF_BALANCE_SKIP_LIGHT are off.
constexpr bool sched_feat(sched_feature f) { return (sysctl_sched_features >> f) & 1; }

// All ones, the largest u64 value, marking a runtime with no limit.
constexpr u64 RUNTIME_INF = ~0ULL;
constexpr int BW_SHIFT = 20;
// BW_UNIT = 1 << 20 = 1048576 is one whole in a fixed-point value with BW_SHIFT fraction bits, so
// one half is 524288.
constexpr u64 BW_UNIT = 1ULL << BW_SHIFT;
// The same number as NICE_0_LOAD, but a separate constant, kept apart from load weights.
constexpr unsigned long SCHED_CAPACITY_SCALE = 1024;

// --- Fair sub-queue ----------------------------------------------------------------

struct cfs_rq {
  // Summed weight of the queued entities; update_load_add and update_load_sub clear its cached
  // inverse on every change.
  fair_weight load;
  u32 nr_running;
  u32 nr_tasks;
  u64 min_vruntime;
  u64 min_vruntime_mirror;
  rbtree_root timeline;
  // Cached leftmost node of timeline, so __pick_first_entity need not walk the tree. It must
  // follow every insert and erase in timeline.
  rbtree_node *leftmost;
  fair_entity *curr;
  // The three buddy pointers are hints that clear_buddies resets for an entity; set_next_buddy
  // fills next_buddy.
  fair_entity *next_buddy;
  fair_entity *last_buddy;
  fair_entity *skip_buddy;
  load_track avg;
  u64 queued_load_sum;
  u32 queued_load_avg;
  atomic_t removed_load;
  atomic_t removed_util;
  u64 last_update_copy;
};

// --- Real-time sub-queue -------------------------------------------------------------

struct rt_prio_array {
  unsigned long bitmap[4];  // 101 bits: bit p while queue p is not empty, bit 100 always
  // One list per real-time priority below MAX_RT_PRIO; queues[p] is non-empty exactly while bitmap
  // bit p is set.
  list_link queues[MAX_RT_PRIO];
};

struct rt_rq {
  rt_prio_array active;
  u32 queued_count;
  u32 rr_count;
  int top_prio;
  int next_prio;
  u32 migratory_count;
  u32 total_count;
  int overloaded;
  plist_anchor pushable;
  int push_state_flags;
  int push_cpu;
  spinlock push_lock;
  int counted;
  // Set while this CPU's real-time tasks are held back for having spent their budget. With
  // SF_RT_SHARE_BUDGET off, that budget is never borrowed from another CPU.
  int throttled;
  // Real-time time used in the current period and the allowed budget for it, both guarded by
  // budget_lock.
  u64 used;
  u64 budget;
  spinlock budget_lock;
};

// The shared period and budget, with the timer that drives each period. def_rt_bandwidth is the
// instance declared here, and init_rt_bandwidth takes the period before the budget.
struct rt_bandwidth {
  spinlock lock;
  ktime_t period;
  u64 budget;
  hrtimer period_timer;
  u32 period_active;
};
extern rt_bandwidth def_rt_bandwidth;

// --- Deadline sub-queue -----------------------------------------------------------------

struct dl_rq {
  rbtree_root tree;
  // Cached leftmost node of tree, the same idea as the fair queue's leftmost; pushable_leftmost
  // does the same for pushable_tree.
  rbtree_node *leftmost;
  u32 queued_count;
  u64 earliest_curr;
  u64 earliest_next;
  u32 migratory_count;
  int overloaded;
  rbtree_root pushable_tree;
  rbtree_node *pushable_leftmost;
};

// __dl_overflow weighs a change from old_bw to new_bw against these totals for a given count of
// CPUs. dl_bw_of and dl_bw_cpus supply both values for a CPU, and lock guards the pair.
struct dl_bw {
  spinlock lock;
  u64 bw;
  u64 allocated;
};

// init_dl_bandwidth takes the period before the runtime, the reverse of the field order here.
struct dl_bandwidth {
  spinlock lock;
  u64 runtime;
  u64 period;
};
extern dl_bandwidth def_dl_bandwidth;

// --- Root domain: the CPU priority map and deadline heap ---------------------------------

constexpr int CPUPRI_NR_LEVELS = MAX_RT_PRIO + 2;
// The map has MAX_RT_PRIO + 2 levels: level 0 for idle CPUs, level 1 for CPUs running normal
// tasks, and the remaining MAX_RT_PRIO levels for real-time priorities. CPUPRI_INVALID, -1, lies
// below every level index.
constexpr int CPUPRI_INVALID = -1;
constexpr int CPUPRI_IDLE = 0;
constexpr int CPUPRI_NORMAL = 1;

struct cpupri_level {
  atomic_t count;
  cpumask mask;
};
struct cpupri {
  cpupri_level levels[CPUPRI_NR_LEVELS];
  // Per-CPU record of the level each CPU is at. It is allocated by cpupri_init, whose int status
  // must be checked, and released by cpupri_cleanup.
  int *cpu_level;
};
int cpupri_init(cpupri *cp);
void cpupri_cleanup(cpupri *cp);
void cpupri_set(cpupri *cp, int cpu, int prio);
int cpupri_find(cpupri *cp, task_struct *p, cpumask *lowest_mask);
int convert_prio(int prio);

struct cpudl_slot {
  u64 deadline;
  int cpu;
  int pos;
};
struct cpudl {
  spinlock lock;
  // size counts the heap slots in use. no_deadline_cpus holds the CPUs marked by cpudl_set_freecpu
  // and unmarked by cpudl_clear_freecpu.
  int size;
  cpumask no_deadline_cpus;
  cpudl_slot *slots;
};
int cpudl_init(cpudl *cp);
void cpudl_cleanup(cpudl *cp);
void cpudl_set(cpudl *cp, int cpu, u64 dl);
void cpudl_clear(cpudl *cp, int cpu);
void cpudl_set_freecpu(cpudl *cp, int cpu);
void cpudl_clear_freecpu(cpudl *cp, int cpu);
int cpudl_find(cpudl *cp, task_struct *p, cpumask *later_mask);

struct root_domain {
  atomic_t refcount;
  atomic_t rt_overload_count;
  cpumask span;
  cpumask online;
  // The flag add_nr_running raises when a run queue reaches two or more tasks.
  bool overload;
  cpumask dl_overload_mask;
  atomic_t dl_overload_count;
  ::varnu::dl_bw dl_bw;
  ::varnu::cpudl cpudl;
  cpumask rt_overload_mask;
  ::varnu::cpupri cpupri;
};
extern root_domain def_root_domain;
int init_rootdomain(root_domain *rd);
void rq_attach_root(rq *rq, root_domain *rd);
void set_rq_online(rq *rq);
void set_rq_offline(rq *rq);

struct sched_domain;

// A callback queued by a class under the run-queue lock, run after the
// switch.
struct balance_callback {
  // Singly linked through next and headed by rq->balance_callback. queue_balance_callback links a
  // record the caller supplies, so that record must stay valid until balance_callback_run has
  // called func.
  balance_callback *next;
  void (*func)(rq *rq);
};

// The record a run queue's precise tick is started through on its CPU.
struct hrtick_call_record {
  // A function-and-argument pair; __hrtick_start has the signature func expects.
  void (*func)(void *info);
  void *info;
};

// --- The run queue ----------------------------------------------------------------------

struct rq {
  // Under task_rq_lock, p->pi_lock is the outer lock and this one the inner. task_rq_unlock
  // releases this lock first, then pi_lock with the saved interrupt flags.
  spinlock lock;
  u32 nr_running;
  u32 cpu_load[5];
  fair_weight load;
  u32 load_updates;
  u64 switch_count;
  cfs_rq cfs;
  rt_rq rt;
  dl_rq dl;
  long uninterruptible_count;
  // curr is the running task; idle and stop name this CPU's idle task and stopper. stop may be
  // null, which pick_next_task_stop checks before using it.
  task_struct *curr;
  task_struct *idle;
  task_struct *stop;
  unsigned long balance_due;
  mm_struct *mm_to_drop;
  unsigned int clock_skip_flags;
  // Read through rq_clock and rq_clock_task; the stop class stamps and charges its runtime in
  // task_clock.
  u64 clock;
  u64 task_clock;
  atomic_t nr_iowait;
  root_domain *root;
  sched_domain *domain;
  unsigned long capacity;
  unsigned long full_capacity;
  ::varnu::balance_callback *balance_callback;
  u8 idle_balance;
  int active_balance;
  int push_cpu;
  // The CPU this run queue serves, as cpu_of returns it.
  int cpu;
  int online;
  list_link fair_tasks;
  u64 rt_time_avg;
  u64 rt_avg_stamp;
  u64 idle_since;
  u64 idle_avg;
  u64 idle_balance_cost_max;
  unsigned long calc_load_update;
  long calc_load_contrib;
  int hrtick_pending;
  hrtick_call_record hrtick_call;
  hrtimer hrtick_expiry_timer;
  llist_anchor wake_pending;
};

DECLARE_PER_CPU(rq, runqueues);
// The last-level-cache domain id of each CPU (each CPU its own on this
// processor, until the scheduling domains maintain it).
DECLARE_PER_CPU(int, sd_llc_id);

__always_inline rq *cpu_rq(int cpu) { return &per_cpu(runqueues, cpu); }
__always_inline rq *this_rq() { return this_cpu_ptr(&runqueues); }
__always_inline rq *task_rq(const task_struct *p) { return cpu_rq(static_cast<int>(task_cpu(p))); }
__always_inline task_struct *cpu_curr(int cpu) { return cpu_rq(cpu)->curr; }
__always_inline int cpu_of(const rq *rq) { return rq->cpu; }
__always_inline unsigned smp_processor_id() { return raw_smp_processor_id(); }

constexpr unsigned RQCF_REQ_SKIP = 0x01;
constexpr unsigned RQCF_ACT_SKIP = 0x02;

__always_inline u64 rq_clock(const rq *rq) { return rq->clock; }
__always_inline u64 rq_clock_task(const rq *rq) { return rq->task_clock; }

// 40 entries each; a weight and its inverse share an index.
extern const u32 sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
constexpr u32 WEIGHT_IDLEPRIO = 3;
// WMULT_IDLEPRIO is 2^32 / 3 rounded down: 4294967296 / 3 = 1431655765 = 0x55555555. It is the
// inverse that goes with WEIGHT_IDLEPRIO, 3.
constexpr u32 WMULT_IDLEPRIO = 0x55555555;
constexpr u32 NICE_0_LOAD = 1024;

extern int scheduler_running;
extern u64 sysctl_sched_migration_cost;

// --- Shared steps ---------------------------------------------------------------------------

void update_rq_clock(rq *rq);
// The caller's effective uid is p's effective or real uid.
bool check_same_owner(task_struct *p);
rq *__task_rq_lock(task_struct *p);
rq *task_rq_lock(task_struct *p, unsigned long *flags);
// Drops only the run-queue lock, the counterpart of __task_rq_lock; task_rq_unlock also drops
// p->pi_lock.
__always_inline void __task_rq_unlock(rq *rq) { spin_unlock(&rq->lock); }
__always_inline void task_rq_unlock(rq *rq, task_struct *p, unsigned long flags) {
  spin_unlock(&rq->lock);
  spin_unlock_irqrestore(&p->pi_lock, flags);
}
void double_rq_lock(rq *a, rq *b);
void double_rq_unlock(rq *a, rq *b);

void activate_task(rq *rq, task_struct *p, int flags);
void deactivate_task(rq *rq, task_struct *p, int flags);
void enqueue_task(rq *rq, task_struct *p, int flags);
void dequeue_task(rq *rq, task_struct *p, int flags);
void resched_curr(rq *rq);
void resched_cpu(int cpu);
void check_preempt_curr(rq *rq, task_struct *p, int flags);
void ttwu_do_activate(rq *rq, task_struct *p, int wake_flags);
void ttwu_do_wakeup(rq *rq, task_struct *p, int wake_flags);
int cpus_share_cache(int this_cpu, int that_cpu);
int select_task_rq(task_struct *p, int cpu, int sd_flags, int wake_flags);
void __set_task_cpu(task_struct *p, unsigned int cpu);
void __sched_fork(unsigned long clone_flags, task_struct *p);
rq *move_queued_task(rq *rq, task_struct *p, int new_cpu);
int migration_cpu_stop(void *data);
void set_cpus_allowed_common(task_struct *p, const cpumask *new_mask);
void __schedule(bool preempt);
void __schedule_bug(task_struct *prev);
rq *finish_task_switch(task_struct *prev);
void balance_callback_run(rq *rq);
void queue_balance_callback(rq *rq, balance_callback *head, void (*func)(struct rq *rq));
void set_load_weight(task_struct *p);
void __dl_clear_params(task_struct *p);
void sched_avg_update(rq *rq);
void calc_global_load_tick(rq *rq);
long calc_load_fold_active(rq *rq, long adjust);
void hrtick_start(rq *rq, u64 delay);
void __hrtick_start(void *arg);
void account_group_exec_runtime(task_struct *p, u64 ns);

// The run queue's total load weight follows the fair queue's.
__always_inline void update_load_add(fair_weight *lw, u32 inc) {
  // Zeroing weight_inverse marks the cached inverse stale. Code that needs it, such as
  // __calc_delta with this weight, must then recompute it rather than use a value for the old
  // weight.
  lw->weight += inc;
  lw->weight_inverse = 0;
}
__always_inline void update_load_sub(fair_weight *lw, u32 dec) {
  lw->weight -= dec;
  lw->weight_inverse = 0;
}

// Raises nr_running; marks the root domain overloaded when it goes from
// below 2 to 2 or more.
void add_nr_running(rq *rq, unsigned count);
void sub_nr_running(rq *rq, unsigned count);

// --- Fair class --------------------------------------------------------------------------------

extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
void init_cfs_rq(cfs_rq *cfs);
void update_sysctl();
void sched_init_granularity();
u64 __calc_delta(u64 delta, u32 weight, fair_weight *lw);
void update_curr(cfs_rq *cfs);
void update_min_vruntime(cfs_rq *cfs);
void __enqueue_entity(cfs_rq *cfs, fair_entity *se);
void __dequeue_entity(cfs_rq *cfs, fair_entity *se);
fair_entity *__pick_first_entity(cfs_rq *cfs);
void clear_buddies(cfs_rq *cfs, fair_entity *se);
void set_next_buddy(fair_entity *se);
u64 sched_slice(u32 count, fair_entity *se);
u32 wakeup_gran(fair_entity *se);
int wakeup_preempt_entity(fair_entity *curr, fair_entity *se);
void set_next_entity(cfs_rq *cfs, fair_entity *se);
void hrtick_start_fair(rq *rq, task_struct *p);
void hrtick_update(rq *rq);
void place_entity(cfs_rq *cfs, fair_entity *se, bool initial);
int alloc_fair_sched_group();
void free_fair_sched_group();
void online_fair_sched_group();
void unregister_fair_sched_group();
void init_cfs_bandwidth();

__always_inline task_struct *task_of(fair_entity *se) { return container_of(se, task_struct, se); }
// Goes through the task's run queue, so every fair entity here is a task and belongs to its CPU's
// single fair queue.
__always_inline cfs_rq *cfs_rq_of(fair_entity *se) { return &task_rq(task_of(se))->cfs; }
// Valid only for the cfs_rq embedded in a run queue, since it subtracts that member's offset.
__always_inline rq *rq_of(cfs_rq *cfs) { return container_of(cfs, rq, cfs); }

// --- Load tracking ----------------------------------------------------------------------------

constexpr u32 LOAD_AVG_MAX = 47742;
constexpr u32 LOAD_AVG_MAX_N = 345;
constexpr u32 LOAD_AVG_PERIOD = 32;
u64 decay_load(u64 val, u64 n);
u32 __compute_runnable_contrib(u64 n);
void init_entity_runnable_average(fair_entity *se);
void post_init_entity_util_avg(fair_entity *se);
void attach_entity_cfs_rq(fair_entity *se);
void detach_entity_cfs_rq(fair_entity *se);
void sync_entity_load_avg(fair_entity *se);
void remove_entity_load_avg(fair_entity *se);
void update_load_avg(fair_entity *se, bool skip_entity_aging = false);
void update_cfs_rq_load_avg(u64 now, cfs_rq *cfs);
void enqueue_entity_load_avg(cfs_rq *cfs, fair_entity *se);
void dequeue_entity_load_avg(cfs_rq *cfs, fair_entity *se);
void update_blocked_averages(int cpu);
void cpu_load_update_active(rq *rq);
int __update_load_avg(u64 now, load_track *sa, u32 weight, bool running, cfs_rq *cfs);

// --- Real-time class -----------------------------------------------------------------------------

void init_rt_rq(rt_rq *rt);
void init_rt_bandwidth(rt_bandwidth *b, u64 period, u64 budget);
bool sched_rt_bandwidth_account(rt_rq *rt);
void init_sched_rt_class();
int alloc_rt_sched_group();
void free_rt_sched_group();
int balance_runtime(rt_rq *rt);
u64 global_rt_period();
u64 global_rt_runtime();
// Decided from p->prio, so the answer follows whatever priority p currently has rather than its
// policy.
__always_inline bool rt_task(const task_struct *p) { return rt_prio(p->prio); }
__always_inline rq *rq_of_rt_rq(rt_rq *rt) { return container_of(rt, rq, rt); }

// --- Deadline class --------------------------------------------------------------------------------

void init_dl_rq(dl_rq *dl);
void init_dl_bw(dl_bw *b);
void init_dl_bandwidth(dl_bandwidth *b, u64 period, u64 runtime);
void init_dl_task_timer(dl_entity *dl_se);
void init_sched_dl_class();
dl_bw *dl_bw_of(int cpu);
int dl_bw_cpus(int cpu);
bool __dl_overflow(dl_bw *b, int cpus, u64 old_bw, u64 new_bw);
int task_can_attach(task_struct *p, const cpumask *cs_cpus_allowed);
int cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial);
int start_dl_timer(task_struct *p);
__always_inline bool dl_task(const task_struct *p) { return dl_prio(p->prio); }
// Compares through the signed difference, so it stays correct across wraparound. For example, a =
// 2^64 - 10 and b = 5 give a - b = 2^64 - 15, which is -15 as s64, so a counts as before b.
__always_inline bool dl_time_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }
__always_inline task_struct *dl_task_of(dl_entity *dl) { return container_of(dl, task_struct, dl); }

// --- Stop and idle classes ----------------------------------------------------------------------

extern int cpu_idle_force_poll;

// --- The rest ------------------------------------------------------------------------------------

void cpu_load_update_active(rq *rq);
DECLARE_PER_CPU(kernel_cpustat, cpu_stats);

}  // namespace varnu
