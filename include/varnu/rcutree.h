// The hierarchical RCU records: one flavour record per flavour (RCU-sched
// and RCU-bh), a tree of nodes (one node for two CPUs), per-CPU data per
// flavour and the per-CPU idle tracking shared by both flavours.  The
// grace-period thread, the tick and the softirq work on them; code outside
// kernel/rcu only calls the entry points of <varnu/rcupdate.h>.
#pragma once

#include <mips/atomic.h>
#include <varnu/list.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/sleeping_locks.h>
#include <varnu/completion.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct task_struct;
struct rcu_flavor;

constexpr int RCU_NUM_LVLS = 1;
constexpr int RCU_NUM_NODES = 1;
constexpr int RCU_FANOUT_LEAF = 32;

// Commands for the grace-period thread (gp_flags).
constexpr short RCU_GP_FLAG_INIT = 0x1;
constexpr short RCU_GP_FLAG_FQS = 0x2;

// Grace-period thread states (gp_state).
enum : short {
  RCU_GP_IDLE = 0,
  RCU_GP_WAIT_GPS = 1,
  RCU_GP_DONE_GPS = 2,
  RCU_GP_WAIT_FQS = 3,
  RCU_GP_DOING_FQS = 4,
  RCU_GP_CLEANUP = 5,
  RCU_GP_CLEANED = 6,
};

// Callback-list segments.
constexpr int RCU_DONE_TAIL = 0;
constexpr int RCU_WAIT_TAIL = 1;
constexpr int RCU_NEXT_READY_TAIL = 2;
constexpr int RCU_NEXT_TAIL = 3;
constexpr int RCU_NEXT_SIZE = 4;

// The nesting value of a CPU running a task (process level one unit plus the
// task flag); 0 is idle.
constexpr s64 DYNTICK_TASK_NEST_VALUE = 0x0100000000000000LL;
constexpr s64 DYNTICK_TASK_FLAG = 0x0040000000000000LL;
constexpr s64 DYNTICK_TASK_EXIT_IDLE = DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG;
constexpr s64 DYNTICK_TASK_NEST_MASK = 0x7f00000000000000LL;

constexpr unsigned long ULONG_CMP_GE_LIMIT = 0x80000000ul;
// a at or after b, modulo 2^32.
constexpr bool ULONG_CMP_GE(unsigned long a, unsigned long b) { return ULONG_CMP_GE_LIMIT > a - b; }
constexpr bool ULONG_CMP_LT(unsigned long a, unsigned long b) { return ULONG_CMP_GE_LIMIT < a - b; }

struct rcu_node {
  spinlock lock;
  unsigned long gpnum;      // started
  unsigned long completed;
  unsigned long qsmask;
  unsigned long qsmaskinit;
  unsigned long qsmaskinitnext;
  unsigned long expmask;
  unsigned long expmaskinit;
  unsigned long expmaskinitnext;
  unsigned long grpmask;
  int grplo, grphi;
  u8 grpnum, level;
  bool wait_blkd_tasks;
  rcu_node *parent;
  list_link blkd_tasks;
  void *exp_tasks;  // always NULL: no preemptible readers
  int need_future_gp[2];
  spinlock fqslock;
  spinlock exp_lock;
  unsigned long exp_seq_rq;
  waitqueue_head exp_wq[4];
};

struct rcu_dynticks {
  s64 dynticks_nesting;
  int dynticks_nmi_nesting;
  atomic_t dynticks;
};

struct rcu_cpu_data {
  unsigned long completed;
  unsigned long gpnum;  // started
  unsigned long rcu_qs_ctr_snap;
  union {
    struct {
      u8 norm;
      u8 exp;
    } b;
    u16 s;
  } cpu_no_qs;
  bool core_needs_qs;
  bool beenonline;
  bool gpwrap;
  rcu_node *mynode;
  unsigned long grpmask;
  unsigned long ticks_this_gp;
  rcu_callback *nxtlist;
  rcu_callback **nxttail[RCU_NEXT_SIZE];
  unsigned long nxtcompleted[RCU_NEXT_SIZE];
  long qlen_lazy;
  long qlen;
  long qlen_last_fqs_check;
  unsigned long n_cbs_invoked, n_cbs_orphaned, n_cbs_adopted;
  unsigned long n_force_qs_snap;
  long blimit;
  rcu_dynticks *dynticks;
  int dynticks_snap;
  unsigned long dynticks_fqs;
  unsigned long offline_fqs;
  unsigned long cond_resched_completed;
  unsigned long n_rcu_pending, n_rp_core_needs_qs, n_rp_report_qs, n_rp_cb_ready, n_rp_cpu_needs_gp,
      n_rp_gp_completed, n_rp_gp_started, n_rp_nocb_defer_wakeup, n_rp_need_nothing;
  rcu_callback barrier_head;
  atomic_t exp_workdone[4];
  int exp_dynticks_snap;
  unsigned int softirq_snap;
  int cpu;
  rcu_flavor *rsp;
};

struct rcu_flavor {
  rcu_node node[RCU_NUM_NODES];
  rcu_node *level[RCU_NUM_LVLS];
  u8 flavor_mask;
  rcu_cpu_data *rda;  // per-CPU
  void (*call)(rcu_callback *head, void (*func)(rcu_callback *head));
  int ncpus;
  u8 boost;
  unsigned long gp_started;
  unsigned long gp_completed;
  task_struct *gp_kthread;
  swait_queue_head gp_wq;
  short gp_flags;
  short gp_state;
  spinlock orphan_lock;
  rcu_callback *orphan_nxtlist;
  rcu_callback **orphan_nxttail;
  rcu_callback *orphan_donelist;
  rcu_callback **orphan_donetail;
  long qlen_lazy;
  long qlen;
  mutex barrier_mutex;
  atomic_t barrier_cpu_count;
  completion barrier_completion;
  unsigned long barrier_sequence;
  mutex exp_mutex;
  mutex exp_wake_mutex;
  unsigned long expedited_sequence;
  swait_queue_head expedited_wq;
  int ncpus_snap;
  unsigned long fqs_deadline;
  unsigned long kick_deadline;
  unsigned long fqs_count;
  unsigned long n_force_qs_lh;
  unsigned long gp_start_time;
  unsigned long gp_activity;
  unsigned long stall_deadline;
  unsigned long resched_deadline;
  unsigned long n_force_qs_gpstart;
  unsigned long gp_max;
  const char *name;
  char abbr;
  list_link flavors;
};

extern rcu_flavor rcu_sched_state;
extern rcu_flavor rcu_bh_state;
extern list_link rcu_struct_flavors;
DECLARE_PER_CPU(rcu_cpu_data, rcu_sched_data);
DECLARE_PER_CPU(rcu_cpu_data, rcu_bh_data);
DECLARE_PER_CPU(rcu_dynticks, rcu_cpu_dynticks);
DECLARE_PER_CPU(int, rcu_sched_qs_mask);
DECLARE_PER_CPU(unsigned long, rcu_qs_ctr);

extern int rcu_scheduler_active;
extern int rcu_scheduler_fully_active;

// Tunables (rcutree.*).
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern int kthread_prio;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern bool dump_tree;
extern bool rcu_kick_kthreads;
extern int rcu_cpu_stall_timeout;
extern int rcu_cpu_stall_suppress;
extern int sysctl_panic_on_rcu_stall;

extern const char *const gp_state_names[];

// A wait record: queued with wakeme_after_rcu, completed after the grace
// period.
struct rcu_synchronize {
  rcu_callback head;
  ::varnu::completion completion;
};

// The grace-period thread's loop (argument: the flavour record).
int rcu_gp_kthread(void *arg);

#define for_each_rcu_flavor(rsp) for (::varnu::rcu_flavor * rsp : list_entries(&::varnu::rcu_struct_flavors, ::varnu::rcu_flavor, flavors))

}  // namespace varnu
