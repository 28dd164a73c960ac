// Work items: function calls deferred to process context, run by the
// kernel threads of worker pools.  A work_item is embedded in its user's
// structure; queue it on a workqueue and a worker later calls its function.
// The data word of an item packs its state with either the address of the
// pool_workqueue it is queued on (pool_workqueues are 256-byte aligned) or
// the identifier of the last pool that ran it.
#pragma once

#include <varnu/bitops.h>
#include <varnu/cpumask.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/timer.h>
#include <varnu/types.h>

namespace varnu {

struct work_item;
struct workqueue;
struct task_struct;
typedef void (*work_func_t)(work_item *work);

// --- The data word ------------------------------------------------------------
constexpr unsigned WORK_STRUCT_PENDING_BIT = 0;   // queued or claimed
constexpr unsigned WORK_STRUCT_INACTIVE_BIT = 1;  // on a pool_workqueue's inactive list
constexpr unsigned WORK_STRUCT_PWQ_BIT = 2;       // bits 8-31 address a pool_workqueue
constexpr unsigned WORK_STRUCT_LINKED_BIT = 3;    // the next item of the list runs right after
constexpr unsigned long WORK_STRUCT_PENDING = 1ul << WORK_STRUCT_PENDING_BIT;
constexpr unsigned long WORK_STRUCT_INACTIVE = 1ul << WORK_STRUCT_INACTIVE_BIT;
constexpr unsigned long WORK_STRUCT_PWQ = 1ul << WORK_STRUCT_PWQ_BIT;
constexpr unsigned long WORK_STRUCT_LINKED = 1ul << WORK_STRUCT_LINKED_BIT;
constexpr unsigned WORK_STRUCT_COLOR_SHIFT = 4;
constexpr unsigned WORK_STRUCT_COLOR_BITS = 4;
constexpr int WORK_NR_COLORS = 15;    // colours 0..14 take part in flushing
constexpr int WORK_NO_COLOR = 15;     // barriers
constexpr unsigned long WORK_STRUCT_FLAG_MASK = 0xff;
constexpr unsigned long WORK_STRUCT_WQ_DATA_MASK = ~WORK_STRUCT_FLAG_MASK;
// Off-queue form: bit 4 cancelling, bits 5-31 the last pool's identifier.
constexpr unsigned long WORK_OFFQ_CANCELING = 0x10;
constexpr unsigned WORK_OFFQ_POOL_SHIFT = 5;
constexpr unsigned long WORK_OFFQ_POOL_NONE = 0x7ffffff;
constexpr unsigned long WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;  // 0xFFFFFFE0
constexpr int WORK_BUSY_PENDING = 1;
constexpr int WORK_BUSY_RUNNING = 2;

// No CPU preference (one past the last CPU of this two-processor system).
constexpr int WORK_CPU_UNBOUND = 2;

struct work_item {
  unsigned long data;
  list_link entry;
  work_func_t func;
};
static_assert(sizeof(work_item) == 4 * sizeof(long), "work_item is four words");

struct delayed_work {
  work_item work;
  timer_list timer;  // function delayed_work_timer_fn, data this record
  workqueue *wq;
  int cpu;
};

// --- Workqueue flags ------------------------------------------------------------
constexpr unsigned WQ_UNBOUND = 0x2;
constexpr unsigned WQ_FREEZABLE = 0x4;
constexpr unsigned WQ_MEM_RECLAIM = 0x8;
constexpr unsigned WQ_HIGHPRI = 0x10;
constexpr unsigned WQ_CPU_INTENSIVE = 0x20;
constexpr unsigned WQ_SYSFS = 0x40;
constexpr unsigned WQ_POWER_EFFICIENT = 0x80;
constexpr unsigned __WQ_DRAINING = 0x10000;
constexpr unsigned __WQ_ORDERED = 0x20000;
constexpr unsigned __WQ_LEGACY = 0x40000;

constexpr int WQ_MAX_ACTIVE = 512;
constexpr int WQ_DFL_ACTIVE = 256;
constexpr int WQ_UNBOUND_MAX_ACTIVE = 512;  // max(512, 4 x possible CPUs)
constexpr int WQ_NAME_LEN = 24;

// Attributes of the workers of an unbound pool.
struct workqueue_attrs {
  int nice;
  cpumask cpus;
  bool no_numa;
};

extern workqueue *system_wq;
extern workqueue *system_highpri_wq;
extern workqueue *system_long_wq;
extern workqueue *system_unbound_wq;
extern workqueue *system_freezable_wq;
extern workqueue *system_power_efficient_wq;
extern workqueue *system_freezable_power_efficient_wq;

// --- Initialising items ----------------------------------------------------------
#define __WORK_INITIALIZER(n, f) \
  { .data = ::varnu::WORK_STRUCT_NO_POOL, .entry = LIST_LINK_INIT((n).entry), .func = (f) }
// A static delayed item.  Its timer cannot name the record's address in a
// constant initialiser: it stays blank and is set up by the first queueing.
#define __DELAYED_WORK_INITIALIZER(n, f) \
  { .work = __WORK_INITIALIZER((n).work, (f)), .timer = {}, .wq = nullptr, .cpu = 0 }

void delayed_work_timer_fn(unsigned long data);

inline void INIT_WORK(work_item *work, work_func_t func) {
  work->data = WORK_STRUCT_NO_POOL;
  list_init(&work->entry);
  work->func = func;
}
inline void INIT_DELAYED_WORK(delayed_work *dwork, work_func_t func) {
  INIT_WORK(&dwork->work, func);
  init_timer_key(&dwork->timer, TIMER_IRQSAFE);
  dwork->timer.function = delayed_work_timer_fn;
  dwork->timer.data = reinterpret_cast<unsigned long>(dwork);
  dwork->wq = nullptr;
  dwork->cpu = 0;
}

inline bool work_pending(const work_item *work) { return test_bit(WORK_STRUCT_PENDING_BIT, &work->data); }
inline bool delayed_work_pending(const delayed_work *dwork) { return work_pending(&dwork->work); }
inline delayed_work *to_delayed_work(work_item *work) { return container_of(work, delayed_work, work); }

// --- Queueing, cancelling, flushing -------------------------------------------------
bool queue_work_on(int cpu, workqueue *wq, work_item *work);
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
inline bool queue_work(workqueue *wq, work_item *work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
inline bool queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool mod_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay) {
  return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool schedule_work(work_item *work) { return queue_work(system_wq, work); }
inline bool schedule_delayed_work(delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work(system_wq, dwork, delay);
}

bool cancel_work(work_item *work);
bool cancel_work_sync(work_item *work);
bool cancel_delayed_work(delayed_work *dwork);
bool cancel_delayed_work_sync(delayed_work *dwork);
bool flush_work(work_item *work);
bool flush_delayed_work(delayed_work *dwork);
void flush_workqueue(workqueue *wq);
void drain_workqueue(workqueue *wq);
unsigned work_busy(work_item *work);
bool workqueue_congested(int cpu, workqueue *wq);

struct execute_work {
  work_item work;
};
int execute_in_process_context(work_func_t fn, execute_work *ew);
long work_on_cpu(int cpu, long (*fn)(void *), void *arg);
int schedule_on_each_cpu(work_func_t func);

// --- Workqueues -----------------------------------------------------------------------
workqueue *__alloc_workqueue_key(const char *fmt, unsigned flags, int max_active, void *key,
                                 const char *lock_name, ...) __attribute__((format(printf, 1, 6)));
#define alloc_workqueue(fmt, flags, max_active, ...) \
  ::varnu::__alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...)                                                             \
  ::varnu::__alloc_workqueue_key((fmt), ::varnu::WQ_UNBOUND | ::varnu::__WQ_ORDERED | (flags), 1, nullptr, \
                                 nullptr, ##__VA_ARGS__)
void destroy_workqueue(workqueue *wq);
void workqueue_set_max_active(workqueue *wq, int max_active);
workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask);
void free_workqueue_attrs(workqueue_attrs *attrs);
int apply_workqueue_attrs(workqueue *wq, const workqueue_attrs *attrs);
int workqueue_set_unbound_cpumask(const cpumask *mask);
void show_workqueue_state();

void workqueue_init_early();
void workqueue_init();

// --- Workers ---------------------------------------------------------------------------
// Scheduler hooks, called with the run queue locked for tasks with
// PF_WQ_WORKER.
void wq_worker_waking_up(task_struct *task, int cpu);
task_struct *wq_worker_sleeping(task_struct *task);
bool current_is_workqueue_rescuer();
void set_worker_desc(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_worker_info(const char *log_lvl, task_struct *task);

int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
void freeze_workqueues_begin();
bool freeze_workqueues_busy();
void thaw_workqueues();

// Module parameters workqueue.power_efficient, workqueue.disable_numa and
// workqueue.debug_force_rr_cpu.
extern bool wq_power_efficient;
extern bool wq_disable_numa;
extern bool wq_debug_force_rr_cpu;

}  // namespace varnu
