// The records behind workqueues: worker pools, workers and the
// pool_workqueue that links one workqueue to one pool.  Shared by
// kernel/workqueue.cc and the tests that look inside a pool.
#pragma once

#include <varnu/atomic.h>
#include <varnu/completion.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

namespace varnu {

struct worker_pool;

// Pool flags.
constexpr unsigned POOL_DISASSOCIATED = 0x4;

// Worker flags.
constexpr unsigned WORKER_DIE = 0x2;
constexpr unsigned WORKER_IDLE = 0x4;
constexpr unsigned WORKER_PREP = 0x8;
constexpr unsigned WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned WORKER_UNBOUND = 0x80;
constexpr unsigned WORKER_REBOUND = 0x100;
constexpr unsigned WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;
static_assert(WORKER_NOT_RUNNING == 0x1c8);

constexpr int NR_STD_WORKER_POOLS = 2;  // normal and high priority, per CPU
constexpr unsigned BUSY_WORKER_HASH_ORDER = 6;
constexpr unsigned UNBOUND_POOL_HASH_ORDER = 6;
constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

constexpr unsigned long IDLE_WORKER_TIMEOUT = 300000;  // jiffies
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 10;
constexpr unsigned long MAYDAY_INTERVAL = 100;
constexpr unsigned long CREATE_COOLDOWN = 1000;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int WQ_NAME_BUF = 16;  // worker name buffer

struct worker {
  list_link entry;     // idle list while idle
  hlist_link hentry;   // busy table while running an item
  work_item *current_work;
  work_func_t current_func;
  struct pool_workqueue *current_pwq;
  bool desc_valid;
  list_link scheduled;  // items to run next, in order
  task_struct *task;
  worker_pool *pool;
  list_link node;  // the pool's worker list
  unsigned long last_active;
  unsigned flags;
  int id;
  char desc[WQ_NAME_LEN];
  workqueue *rescue_wq;
};

struct worker_pool {
  spinlock lock;
  int cpu;   // -1 for unbound pools
  int node;  // -1 for unbound pools
  int id;
  unsigned flags;
  unsigned long watchdog_ts;  // progress time stamp
  list_link worklist;
  int nr_workers;
  int nr_idle;
  list_link idle_list;
  timer_list idle_timer;
  timer_list mayday_timer;
  hlist_anchor busy_hash[1u << BUSY_WORKER_HASH_ORDER];
  mutex manager_arb;
  worker *manager;
  mutex attach_mutex;
  list_link workers;
  completion *detach_completion;
  ida worker_ida;
  workqueue_attrs *attrs;
  hlist_link hash_node;
  int refcnt;
  atomic_t nr_running;
  rcu_callback rcu;
};

struct alignas(256) pool_workqueue {
  worker_pool *pool;
  workqueue *wq;
  int work_color;
  int flush_color;
  int refcnt;
  int nr_in_flight[WORK_NR_COLORS];
  int nr_active;
  int max_active;
  list_link delayed_works;  // the inactive list
  list_link pwqs_node;
  list_link mayday_node;
  work_item unbound_release_work;
  rcu_callback rcu;
};
static_assert(alignof(pool_workqueue) == 256, "eight flag bits share the data word with its address");

struct wq_flusher {
  list_link list;
  int flush_color;
  completion done;
};

struct workqueue {
  list_link pwqs;
  list_link list;
  mutex mutex_;
  int work_color;
  int flush_color;
  atomic_t nr_pwqs_to_flush;
  wq_flusher *first_flusher;
  list_link flusher_queue;
  list_link flusher_overflow;
  list_link maydays;
  worker *rescuer;
  int nr_drainers;
  int saved_max_active;
  workqueue_attrs *unbound_attrs;
  pool_workqueue *dfl_pwq;
  void *wq_dev;  // the sysfs device (none yet: registration is not built)
  char name[WQ_NAME_LEN];
  rcu_callback rcu;
  unsigned flags;
  pool_workqueue *cpu_pwqs;            // per-CPU workqueues
  pool_workqueue *numa_pwq_tbl[1];     // unbound workqueues: the one node
};

// Pools and tables, for tests.
extern worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
extern idr worker_pool_idr;
extern bool wq_online;
extern cpumask wq_unbound_cpumask;
extern list_link workqueues;

worker *create_worker(worker_pool *pool);
int worker_thread(void *arg);
int rescuer_thread(void *arg);
worker_pool *get_work_pool(work_item *work);
int get_work_pool_id(work_item *work);

// Frees every workqueue, pool and worker record without running anything
// (the worker threads are the caller's to release).  Tests only.
void workqueue_reset_for_test();

}  // namespace varnu
