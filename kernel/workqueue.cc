// Workqueues: queueing, cancelling and flushing work items; worker pools
// and their kernel threads with concurrency management, idle trimming,
// mayday requests and rescuers; creation of workqueues, unbound attributes
// and the system workqueues.
//
// Lock order: wq_pool_mutex, a workqueue's mutex, a pool's manager mutex,
// its attach mutex, its lock (always with interrupts off), wq_mayday_lock.
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/diagnostics.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/jhash.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/kthread_task_placeholder.h>
#include <varnu/moduleparam.h>
#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rculist.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>
#include <varnu/string.h>
#include <varnu/wait.h>
#include <varnu/spinlock.h>
#include <mips/smp.h>

#include "workqueue_internal.h"

namespace varnu {

// --- Globals ----------------------------------------------------------------------

worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
// Maps pool ids to pools. An item that is off every queue keeps only its last pool's id in its
// data word, and get_work_pool resolves that id here.
DEFINE_IDR(worker_pool_idr);
// Set at the end of workqueue_init, once workers exist. Before that, flush_work and
// flush_workqueue warn and return, and __cancel_work_timer skips its flush.
bool wq_online;
// The CPUs unbound workqueues may run on. apply_wqattrs_prepare intersects requested CPUs with it,
// and wq_select_unbound_cpu picks its round-robin targets from it.
cpumask wq_unbound_cpumask;
// Every workqueue made by __alloc_workqueue_key, linked under wq_pool_mutex. Freezing, thawing,
// unbound mask changes and the state dump all walk it.
list_link workqueues = LIST_LINK_INIT(workqueues);

// When set at boot, workqueues created with WQ_POWER_EFFICIENT are made unbound instead of
// per-CPU.
bool wq_power_efficient;
bool wq_disable_numa;
// Forces wq_select_unbound_cpu onto its round-robin path even when the local CPU is allowed, and
// makes it warn once.
bool wq_debug_force_rr_cpu;

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "workqueue."
module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(disable_numa, wq_disable_numa, bool, 0444);
// Only debug_force_rr_cpu can change at run time (0644); the other two are read-only (0444) and so
// are fixed from boot.
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);
#undef MODULE_PARAM_PREFIX

// The system workqueues are all created in workqueue_init_early, and boot stops if any of them
// fails. put_pwq, work_on_cpu and schedule_on_each_cpu queue on system_wq.
workqueue *system_wq;
workqueue *system_highpri_wq;
workqueue *system_long_wq;
workqueue *system_unbound_wq;
workqueue *system_freezable_wq;
workqueue *system_power_efficient_wq;
workqueue *system_freezable_power_efficient_wq;

namespace {

// Held around walks of the workqueues list, lookups and releases of unbound pools, pool id
// assignment at boot, and changes to workqueue_freezing.
DEFINE_MUTEX(wq_pool_mutex);
// Guards each workqueue's mayday list. It is always taken inside a pool's lock, never the other
// way round.
DEFINE_SPINLOCK(wq_mayday_lock);
// Tasks wait here when they try to cancel an item that is already being cancelled. The wake passes
// the item as its key, so cwt_wakefn wakes only the waiters for that item.
DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);
// Unbound pools hashed by their attributes, so that workqueues with equal nice and CPUs share a
// single pool (get_unbound_pool).
hlist_anchor unbound_pool_hash[1u << UNBOUND_POOL_HASH_ORDER];
// While true, pwq_adjust_max_active gives freezable pool_workqueues a limit of 0, so every new
// item they get waits on the delayed list.
bool workqueue_freezing;
// Slab for unbound pool_workqueues. Per-CPU ones live inside the workqueue's own per-CPU
// allocation instead.
kmem_cache *pwq_cache;
// Default attributes for unbound workqueues, indexed by WQ_HIGHPRI: 0 is normal and 1 is high
// priority. ordered_wq_attrs differ only by having no_numa set.
workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
// Indexed by the queueing CPU. The next round-robin pick starts just after the CPU stored here.
int wq_rr_cpu_last[NR_CPUS];  // per CPU: its last round-robin choice
bool wq_rr_warned;

// The task flag of a task allocating for memory reclaim.
constexpr unsigned TASK_PF_MEMALLOC = 0x00000800;

// Multiplicative hash that keeps the top `bits` bits of the 32-bit product. bits must lie between
// 1 and 32, because a shift by 32 is undefined.
u32 hash_32(u32 val, unsigned bits) { return (val * GOLDEN_RATIO_32) >> (32 - bits); }

// The kthread's data is the worker that create_worker or __alloc_workqueue_key passed to
// kthread_create_on_node.
worker *kthread_data_worker(task_struct *task) { return static_cast<worker *>(kthread_data(task)); }

// The worker the current task is, if it is one and runs in task context.
worker *current_wq_worker() {
  // in_task() excludes interrupt context, where current would be whatever worker happened to be
  // interrupted. worker_thread and rescuer_thread set PF_WQ_WORKER.
  if (in_task() && (current->flags & PF_WQ_WORKER)) return kthread_data_worker(current);
  return nullptr;
}

// --- The data word ----------------------------------------------------------------------

unsigned long work_data(const work_item *work) { return READ_ONCE(work->data); }
// Non-atomic access to the word for bit helpers. The callers either hold the pool lock or own the
// PENDING bit.
unsigned long *work_data_bits(work_item *work) { return &work->data; }
// A colour sits in WORK_STRUCT_COLOR_BITS bits at WORK_STRUCT_COLOR_SHIFT. flush_workqueue uses
// colours to tell items queued before a flush from items queued after it.
constexpr unsigned long work_color_to_flags(int color) {
  return static_cast<unsigned long>(color) << WORK_STRUCT_COLOR_SHIFT;
}
int get_work_color(const work_item *work) {
  return static_cast<int>((work_data(work) >> WORK_STRUCT_COLOR_SHIFT) & ((1u << WORK_STRUCT_COLOR_BITS) - 1));
}
// Colours cycle modulo WORK_NR_COLORS: the last colour wraps back to 0.
int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

// Each write replaces the whole word, so any flag not passed in is cleared. The caller must
// already own PENDING; the warning catches a caller that does not.
void set_work_data(work_item *work, unsigned long data, unsigned long flags) {
  WARN_ON_ONCE(!work_pending(work));
  WRITE_ONCE(work->data, data | flags);
}
void set_work_pwq(work_item *work, pool_workqueue *pwq, unsigned long extra_flags) {
  set_work_data(work, reinterpret_cast<unsigned long>(pwq), WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}
// Used after an item is taken off a list. The caller keeps PENDING and so owns the item, while the
// pool id still lets flush and cancel find where it last ran.
void set_work_pool_and_keep_pending(work_item *work, int pool_id) {
  set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}
void set_work_pool_and_clear_pending(work_item *work, int pool_id) {
  // The item may be queued again from here on: everything the worker did
  // before must be visible first, and the function's reads must come after.
  smp_mb();
  set_work_data(work, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, 0);
  smp_mb();
}
// The write barrier makes every earlier store visible before the item shows no pool;
// __cancel_work_timer uses this as its last step.
void clear_work_data(work_item *work) {
  smp_wmb();
  set_work_data(work, WORK_STRUCT_NO_POOL, 0);
}

// While queued, the word holds the pwq pointer with flag bits in its low bits, so the mask only
// works for pwqs whose address leaves those bits clear.
pool_workqueue *get_work_pwq(work_item *work) {
  unsigned long data = work_data(work);
  if (data & WORK_STRUCT_PWQ) return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK);
  return nullptr;
}

// Keeps PENDING and the pool id and adds CANCELING. Other grabbers then get -ENOENT, and
// queue_work_on's test_and_set_bit fails until the cancel finishes.
void mark_work_canceling(work_item *work) {
  unsigned long pool_id = static_cast<unsigned long>(get_work_pool_id(work)) << WORK_OFFQ_POOL_SHIFT;
  set_work_data(work, pool_id | WORK_OFFQ_CANCELING, WORK_STRUCT_PENDING);
}

// CANCELING is read only from the off-queue form of the word. A queued item (WORK_STRUCT_PWQ set)
// is never treated as being cancelled.
bool work_is_canceling(work_item *work) {
  unsigned long data = work_data(work);
  return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// --- Pool helpers (pool lock held) -----------------------------------------------------------

bool __need_more_worker(worker_pool *pool) { return !atomic_read(&pool->nr_running); }
// Work is waiting and no worker of the pool counts as running: someone must be woken.
bool need_more_worker(worker_pool *pool) { return !list_empty(&pool->worklist) && __need_more_worker(pool); }
// An idle worker exists, so a worker that blocks can be replaced without creating a new one.
bool may_start_working(worker_pool *pool) { return pool->nr_idle != 0; }
// Continue while work remains and at most one worker, the caller, is running. With two or more
// running, the caller stops and leaves the rest to the others.
bool keep_working(worker_pool *pool) {
  return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}
bool need_to_create_worker(worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }

// A manager holds manager_arb and is counted as idle. Workers are too many when more than two are
// idle and (idle − 2) × MAX_IDLE_WORKERS_RATIO ≥ busy. For example, with 5 idle workers, trimming
// starts once at most 3 × MAX_IDLE_WORKERS_RATIO workers are busy.
bool too_many_workers(worker_pool *pool) {
  bool managing = mutex_is_locked(&pool->manager_arb);
  int nr_idle = pool->nr_idle + (managing ? 1 : 0);
  int nr_busy = pool->nr_workers - nr_idle;
  return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

// worker_enter_idle adds at the head, so this returns the most recently idled worker, while
// idle_worker_timeout trims from the tail, the longest idle.
worker *first_idle_worker(worker_pool *pool) {
  if (list_empty(&pool->idle_list)) return nullptr;
  return list_first_entry(&pool->idle_list, worker, entry);
}

void wake_up_worker(worker_pool *pool) {
  worker *w = first_idle_worker(pool);
  if (w) wake_up_process(w->task);
}

void worker_set_flags(worker *w, unsigned flags) {
  worker_pool *pool = w->pool;
  // nr_running drops only on the change from no not-running flag to some, so setting a second such
  // flag never decrements twice.
  if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING)) atomic_dec(&pool->nr_running);
  w->flags |= flags;
}

void worker_clr_flags(worker *w, unsigned flags) {
  worker_pool *pool = w->pool;
  unsigned oflags = w->flags;
  w->flags &= ~flags;
  // Counts the worker as running again only when the last not-running flag is gone. Clearing
  // CPU_INTENSIVE while PREP is still set leaves the count alone.
  if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
    if (!(w->flags & WORKER_NOT_RUNNING)) atomic_inc(&pool->nr_running);
}

hlist_anchor *busy_bucket(worker_pool *pool, work_item *work) {
  // Buckets are chosen by the low 32 bits of the item's address. Only the address identifies a
  // running item here; the function is checked separately.
  return &pool->busy_hash[hash_32(static_cast<u32>(reinterpret_cast<uintptr_t>(work)), BUSY_WORKER_HASH_ORDER)];
}

// The worker of `pool` running this item with this same function.  An item
// freed and reused by its own function is not mistaken for the running one.
worker *find_worker_executing_work(worker_pool *pool, work_item *work) {
  // Searched under the pool lock. process_one_work hashes a worker before dropping the lock and
  // unhashes it only after taking the lock back.
  for (worker *w : hlist_entries(busy_bucket(pool, work), worker, hentry))
    if (w->current_work == work && w->current_func == work->func) return w;
  return nullptr;
}

// Moves `work` and the items linked after it to the tail of `head`; *nextp
// gets the link that followed the last one moved.
void move_linked_works(work_item *work, list_link *head, list_link **nextp) {
  list_link *n;
  for (;;) {
    n = work->entry.next;
    list_move_tail(&work->entry, head);
    if (!(work_data(work) & WORK_STRUCT_LINKED)) break;
    work = list_entry(n, work_item, entry);
  }
  // n was read before the last move, so it is the link that followed the chain in the old list.
  // The rescuer continues its walk from there.
  if (nextp) *nextp = n;
}

// refcnt is a plain int; every caller holds the pool lock.
void get_pwq(pool_workqueue *pwq) {
  WARN_ON_ONCE(pwq->refcnt <= 0);
  pwq->refcnt++;
}

// Only unbound pwqs can reach zero and be released; per-CPU pwqs are freed together with their
// workqueue.
void put_pwq(pool_workqueue *pwq) {
  if (--pwq->refcnt) return;
  if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND))) return;
  // The pool lock is held: the release runs later, on system_wq.
  queue_work_on(WORK_CPU_UNBOUND, system_wq, &pwq->unbound_release_work);
}

void put_pwq_unlocked(pool_workqueue *pwq) {
  // A null pwq is allowed, so cleanup paths can pass slots that were never filled.
  if (!pwq) return;
  spin_lock_irq(&pwq->pool->lock);
  put_pwq(pwq);
  spin_unlock_irq(&pwq->pool->lock);
}

void pwq_activate_delayed_work(work_item *work) {
  pool_workqueue *pwq = get_work_pwq(work);
  // The hung-time stamp restarts when the worklist goes from empty to non-empty, so show_pool
  // measures from the oldest wait still current.
  if (list_empty(&pwq->pool->worklist)) pwq->pool->watchdog_ts = jiffies;
  move_linked_works(work, &pwq->pool->worklist, nullptr);
  __clear_bit(WORK_STRUCT_INACTIVE_BIT, work_data_bits(work));
  pwq->nr_active++;
}

void pwq_activate_first_delayed(pool_workqueue *pwq) {
  pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, work_item, entry));
}

// Runs when an item finishes or is pulled off a queue. Barriers have WORK_NO_COLOR and skip the
// counts. Each finished item lets one delayed item in. When the last item of the flush colour
// leaves, the pwq stops counting toward nr_pwqs_to_flush, and the final one completes the first
// flusher. The put matches the get in insert_work.
void pwq_dec_nr_in_flight(pool_workqueue *pwq, int color) {
  if (color != WORK_NO_COLOR) {
    pwq->nr_in_flight[color]--;
    pwq->nr_active--;
    if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) pwq_activate_first_delayed(pwq);
    if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
      pwq->flush_color = -1;
      if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush)) complete(&pwq->wq->first_flusher->done);
    }
  }
  put_pwq(pwq);
}

void insert_work(pool_workqueue *pwq, work_item *work, list_link *head, unsigned long extra_flags) {
  worker_pool *pool = pwq->pool;
  // Every queued item, barriers included, holds a reference on its pwq until pwq_dec_nr_in_flight
  // drops it.
  set_work_pwq(work, pwq, extra_flags);
  list_add_tail(&work->entry, head);
  get_pwq(pwq);
  // The item must be visible before the running count is read: a worker
  // going to sleep reads the work list after decrementing the count.
  smp_mb();
  if (__need_more_worker(pool)) wake_up_worker(pool);
}

// --- Queueing ----------------------------------------------------------------------------------

// Whether the current task runs an item of `wq` (only those may queue on a
// draining workqueue).
bool is_chained_work(workqueue *wq) {
  // Only items already running on this workqueue may queue more work while it drains, so a
  // draining workqueue accepts self-requeueing chains and nothing else.
  worker *w = current_wq_worker();
  return w && w->current_pwq && w->current_pwq->wq == wq;
}

// Normally keeps the local CPU if the unbound mask allows it. Otherwise it goes round-robin over
// unbound ∩ online after the last pick. For example, with {1,3}: last 1 gives 3; last 3 finds
// nothing above, wraps, and gives 1. An empty mask or intersection keeps the local CPU.
int wq_select_unbound_cpu(int cpu) {
  if (!wq_debug_force_rr_cpu) {
    if (cpumask_test_cpu(cpu, &wq_unbound_cpumask)) return cpu;
  } else if (!wq_rr_warned) {
    wq_rr_warned = true;
    pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
  }
  if (cpumask_empty(&wq_unbound_cpumask)) return cpu;
  cpumask both;
  cpumask_and(&both, &wq_unbound_cpumask, cpu_online_mask);
  int last = wq_rr_cpu_last[raw_smp_processor_id()];
  unsigned next = cpumask_next(last, &both);
  if (next >= nr_cpu_ids) {
    next = cpumask_first(&both);
    if (next >= nr_cpu_ids) return cpu;
  }
  wq_rr_cpu_last[raw_smp_processor_id()] = static_cast<int>(next);
  return static_cast<int>(next);
}

// A single table slot serves every node, so the node argument is ignored.
pool_workqueue *unbound_pwq_by_node(workqueue *wq, int) { return READ_ONCE(wq->numa_pwq_tbl[0]); }

// Caller has interrupts off and owns PENDING. Picks a pwq, keeps the item on the pool still
// running it, and either activates it or parks it on the delayed list once max_active is reached.
void __queue_work(int cpu, workqueue *wq, work_item *work) {
  const int req_cpu = cpu;
  WARN_ON_ONCE(!irqs_disabled());
  if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))) return;
  pool_workqueue *pwq;
  for (;;) {
    // For an unbound request the CPU is chosen again on every retry.
    if (req_cpu == WORK_CPU_UNBOUND) cpu = wq_select_unbound_cpu(static_cast<int>(raw_smp_processor_id()));
    if (!(wq->flags & WQ_UNBOUND))
      pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
    else
      pwq = unbound_pwq_by_node(wq, 0);

    // An instance still running on another pool of this workqueue keeps the
    // item there, so that it never runs twice at once.
    worker_pool *last_pool = get_work_pool(work);
    if (last_pool && last_pool != pwq->pool) {
      spin_lock(&last_pool->lock);
      worker *w = find_worker_executing_work(last_pool, work);
      // Only a worker running this item for this same workqueue pins it. If the running instance
      // belongs to another workqueue, the new pwq's pool is used.
      if (w && w->current_pwq->wq == wq) {
        pwq = w->current_pwq;
      } else {
        spin_unlock(&last_pool->lock);
        spin_lock(&pwq->pool->lock);
      }
    } else {
      spin_lock(&pwq->pool->lock);
    }
    // A zero count means the pwq is already being released. For unbound workqueues the loop
    // retries until the new table entry is visible.
    if (likely(pwq->refcnt)) break;
    if (wq->flags & WQ_UNBOUND) {
      // Being released: a replacement is installed already.
      spin_unlock(&pwq->pool->lock);
      cpu_relax();
      continue;
    }
    WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
    break;
  }

  // An item already on a list is warned about and dropped; PENDING stays set.
  if (WARN_ON(!list_empty(&work->entry))) {
    spin_unlock(&pwq->pool->lock);
    return;
  }
  // Counted under the pwq's current colour, which lets a flush that starts later know to wait for
  // it even while it sits delayed.
  pwq->nr_in_flight[pwq->work_color]++;
  unsigned long work_flags = work_color_to_flags(pwq->work_color);
  list_link *worklist;
  // Below max_active the item goes straight onto the pool's worklist. At the limit it waits on the
  // pwq's delayed list with INACTIVE set until pwq_dec_nr_in_flight activates it.
  if (likely(pwq->nr_active < pwq->max_active)) {
    pwq->nr_active++;
    worklist = &pwq->pool->worklist;
    if (list_empty(worklist)) pwq->pool->watchdog_ts = jiffies;
  } else {
    work_flags |= WORK_STRUCT_INACTIVE;
    worklist = &pwq->delayed_works;
  }
  insert_work(pwq, work, worklist, work_flags);
  spin_unlock(&pwq->pool->lock);
}

void __queue_delayed_work(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  timer_list *timer = &dwork->timer;
  work_item *work = &dwork->work;
  // A statically defined item gets its timer at its first use.
  if (!timer->function && !timer->data && !timer_pending(timer)) {
    init_timer_key(timer, TIMER_IRQSAFE);
    timer->function = delayed_work_timer_fn;
    timer->data = reinterpret_cast<unsigned long>(dwork);
  }
  WARN_ON_ONCE(timer->function != delayed_work_timer_fn || timer->data != reinterpret_cast<unsigned long>(dwork));
  WARN_ON_ONCE(timer_pending(timer));
  WARN_ON_ONCE(!list_empty(&work->entry));
  // A delay of zero queues at once without the timer.
  if (!delay) {
    __queue_work(cpu, wq, &dwork->work);
    return;
  }
  // The target is stored so delayed_work_timer_fn can queue with the same workqueue and CPU.
  // WORK_CPU_UNBOUND lets the timer fire on any CPU.
  dwork->wq = wq;
  dwork->cpu = cpu;
  timer->expires = jiffies + delay;
  if (unlikely(cpu != WORK_CPU_UNBOUND))
    add_timer_on(timer, cpu);
  else
    add_timer(timer);
}

// --- Grabbing and cancelling --------------------------------------------------------------------

int try_to_grab_pending(work_item *work, bool is_dwork, unsigned long *flags) {
  // Returns 1 if the caller took the item while it was pending (timer stopped or removed from a
  // list), 0 if it was idle and the caller now owns PENDING, -EAGAIN on a transient state, or
  // -ENOENT while someone else cancels. On 0 and 1, interrupts stay off and the caller restores
  // *flags.
  local_irq_save(*flags);
  if (is_dwork) {
    delayed_work *dwork = to_delayed_work(work);
    // A pending timer means PENDING was set when it was armed; stopping it hands that bit to the
    // caller.
    if (likely(del_timer(&dwork->timer))) return 1;
  }
  // The bit was clear: the item was idle, and setting the bit gives it to the caller.
  if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) return 0;

  worker_pool *pool = get_work_pool(work);
  if (pool) {
    spin_lock(&pool->lock);
    pool_workqueue *pwq = get_work_pwq(work);
    // The pwq must belong to the pool the word names. Otherwise the word is changing hands, being
    // queued elsewhere or just started, and the caller must retry.
    if (pwq && pwq->pool == pool) {
      // On a list of this pool: take it off.  An inactive item is activated
      // first so that the counts stay right.
      if (work_data(work) & WORK_STRUCT_INACTIVE) pwq_activate_delayed_work(work);
      list_del_init(&work->entry);
      pwq_dec_nr_in_flight(pwq, get_work_color(work));
      set_work_pool_and_keep_pending(work, pool->id);
      spin_unlock(&pool->lock);
      return 1;
    }
    spin_unlock(&pool->lock);
  }
  local_irq_restore(*flags);
  // With interrupts restored, the caller gets -ENOENT when a canceller holds the item and -EAGAIN
  // when it was caught between states.
  if (work_is_canceling(work)) return -ENOENT;
  cpu_relax();
  return -EAGAIN;
}

// Does not wait for a running instance. Returns true only when a pending item was removed, and
// false when another task is cancelling it.
bool __cancel_work(work_item *work, bool is_dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(work, is_dwork, &flags);
  } while (unlikely(ret == -EAGAIN));
  if (unlikely(ret < 0)) return false;
  // PENDING is dropped while the pool id is kept, so a later flush_work can still find a running
  // instance.
  set_work_pool_and_clear_pending(work, get_work_pool_id(work));
  local_irq_restore(flags);
  return ret != 0;
}

struct cwt_wait {
  wait_entry wait;
  work_item *work;
};

int cwt_wakefn(wait_entry *wait, unsigned mode, int sync, void *key) {
  cwt_wait *cwait = container_of(wait, cwt_wait, wait);
  // Only a wake carrying this waiter's item as key removes and wakes it.
  if (cwait->work != key) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

// Grabs the item, marks it CANCELING so it cannot be queued again, waits for a running instance,
// clears the word and then wakes other cancellers waiting on this item. Returns true if it was
// pending.
bool __cancel_work_timer(work_item *work, bool is_dwork) {
  unsigned long flags;
  int ret;
  do {
    ret = try_to_grab_pending(work, is_dwork, &flags);
    if (unlikely(ret == -ENOENT)) {
      // Someone else cancels it: wait for them, woken only for this item.
      cwt_wait cwait;
      init_wait_entry(&cwait.wait, 0);
      cwait.wait.func = cwt_wakefn;
      cwait.work = work;
      prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
      // Checked again after joining the wait queue, so a cancel that ends between the grab and
      // prepare_to_wait is not slept through.
      if (work_is_canceling(work)) schedule();
      finish_wait(&cancel_waitq, &cwait.wait);
    }
  } while (unlikely(ret < 0));

  mark_work_canceling(work);
  local_irq_restore(flags);
  // Before wq_online there are no workers, so no instance can be running.
  if (wq_online) flush_work(work);
  clear_work_data(work);
  // Orders the cleared word before the waitqueue_active read, pairing with the waiter's recheck
  // after prepare_to_wait.
  smp_mb();
  if (waitqueue_active(&cancel_waitq)) __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
  return ret != 0;
}

// --- Barriers and flushing -------------------------------------------------------------------------

struct wq_barrier {
  work_item work;
  completion done;
  // The queueing task, which the state dump shows as BAR(pid).
  task_struct *task;
};

void wq_barrier_func(work_item *work) {
  wq_barrier *barr = container_of(work, wq_barrier, work);
  complete(&barr->done);
}

// When a worker runs the target, the barrier goes to the front of that worker's scheduled list and
// runs next. Otherwise it goes right after the queued target: the target gets LINKED so both move
// together, and the barrier inherits the target's old LINKED so any chain after it stays intact.
void insert_wq_barrier(pool_workqueue *pwq, wq_barrier *barr, work_item *target, worker *w) {
  INIT_WORK(&barr->work, wq_barrier_func);
  // PENDING is set by hand because set_work_data in insert_work warns without it.
  __set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
  init_completion(&barr->done);
  barr->task = current;
  list_link *head;
  unsigned long linked = 0;
  if (w) {
    head = w->scheduled.next;
  } else {
    unsigned long *bits = work_data_bits(target);
    head = target->entry.next;
    linked = *bits & WORK_STRUCT_LINKED;
    __set_bit(WORK_STRUCT_LINKED_BIT, bits);
  }
  // WORK_NO_COLOR keeps the barrier out of flush colours and max_active counts.
  insert_work(pwq, &barr->work, head, work_color_to_flags(WORK_NO_COLOR) | linked);
}

void check_flush_dependency(workqueue *target_wq, work_item *target_work) {
  // Waiting on a WQ_MEM_RECLAIM workqueue is allowed from anywhere, since its rescuer can run its
  // items even when no worker can be created.
  if (target_wq->flags & WQ_MEM_RECLAIM) return;
  work_func_t target_func = target_work ? target_work->func : nullptr;
  worker *w = current_wq_worker();
  WARN_ONCE(current->flags & TASK_PF_MEMALLOC, "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%pf",
            current->pid, current->comm, target_wq->name, reinterpret_cast<void *>(target_func));
  // Also warns when a worker of a reclaim workqueue (not marked __WQ_LEGACY) waits on a workqueue
  // without a rescuer.
  WARN_ONCE(w && w->current_pwq && (w->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) == WQ_MEM_RECLAIM,
            "workqueue: WQ_MEM_RECLAIM %s:%pf is flushing !WQ_MEM_RECLAIM %s:%pf",
            w && w->current_pwq ? w->current_pwq->wq->name : "", w ? reinterpret_cast<void *>(w->current_func) : nullptr,
            target_wq->name, reinterpret_cast<void *>(target_func));
}

// Returns false when the item is neither queued nor running. A queued item gets the barrier behind
// it on its own pwq; an item that is only running gets it on its worker's scheduled list.
bool start_flush_work(work_item *work, wq_barrier *barr) {
  local_irq_disable();
  worker_pool *pool = get_work_pool(work);
  if (!pool) {
    local_irq_enable();
    return false;
  }
  spin_lock(&pool->lock);
  pool_workqueue *pwq = get_work_pwq(work);
  worker *w = nullptr;
  if (pwq) {
    // The pwq belongs to another pool than the one looked up, so the item has moved; treated as
    // already done.
    if (unlikely(pwq->pool != pool)) goto already_gone;
  } else {
    w = find_worker_executing_work(pool, work);
    if (!w) goto already_gone;
    pwq = w->current_pwq;
  }
  check_flush_dependency(pwq->wq, work);
  insert_wq_barrier(pwq, barr, work, w);
  spin_unlock_irq(&pool->lock);
  return true;
already_gone:
  spin_unlock_irq(&pool->lock);
  return false;
}

// A flush_color of 0 or more marks each pwq holding items of that colour and counts it in
// nr_pwqs_to_flush. The count starts at 1, so a pwq finishing during the walk cannot reach zero
// early. A work_color of 0 or more moves every pwq to the new colour. Returns whether any pwq must
// be waited for.
bool flush_workqueue_prep_pwqs(workqueue *wq, int flush_color, int work_color) {
  bool wait = false;
  if (flush_color >= 0) {
    WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
    atomic_set(&wq->nr_pwqs_to_flush, 1);
  }
  for (pool_workqueue *pwq : list_entries(&wq->pwqs, pool_workqueue, pwqs_node)) {
    worker_pool *pool = pwq->pool;
    spin_lock_irq(&pool->lock);
    if (flush_color >= 0) {
      WARN_ON_ONCE(pwq->flush_color != -1);
      if (pwq->nr_in_flight[flush_color]) {
        pwq->flush_color = flush_color;
        atomic_inc(&wq->nr_pwqs_to_flush);
        wait = true;
      }
    }
    if (work_color >= 0) {
      WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
      pwq->work_color = work_color;
    }
    spin_unlock_irq(&pool->lock);
  }
  // Drops the starting bias. If no pwq was marked, this completes the first flusher at once.
  if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush)) complete(&wq->first_flusher->done);
  return wait;
}

// --- Pools ------------------------------------------------------------------------------------------

void worker_enter_idle(worker *w) {
  worker_pool *pool = w->pool;
  if (WARN_ON_ONCE(w->flags & WORKER_IDLE) || WARN_ON_ONCE(!list_empty(&w->entry))) return;
  // The worker goes to the head of idle_list. The idle timer is armed only if the pool now has too
  // many idle workers.
  w->flags |= WORKER_IDLE;
  pool->nr_idle++;
  w->last_active = jiffies;
  list_add(&w->entry, &pool->idle_list);
  if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
    mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
               atomic_read(&pool->nr_running));
}

void worker_leave_idle(worker *w) {
  worker_pool *pool = w->pool;
  if (WARN_ON_ONCE(!(w->flags & WORKER_IDLE))) return;
  // Cleared through worker_clr_flags so that nr_running follows the flag change.
  worker_clr_flags(w, WORKER_IDLE);
  pool->nr_idle--;
  list_del_init(&w->entry);
}

worker *alloc_worker(int node) {
  (void)node;
  // Starts with WORKER_PREP, so it does not count as running until worker_thread clears PREP on
  // taking work.
  worker *w = static_cast<worker *>(kzalloc(sizeof(worker), GFP_KERNEL));
  if (w) {
    list_init(&w->entry);
    list_init(&w->scheduled);
    list_init(&w->node);
    hlist_link_init(&w->hentry);
    w->flags = WORKER_PREP;
  }
  return w;
}

void worker_attach_to_pool(worker *w, worker_pool *pool) {
  mutex_lock(&pool->attach_mutex);
  // Binds the thread to the pool's CPUs. A worker joining a disassociated pool is marked UNBOUND
  // from the start.
  set_cpus_allowed_ptr(w->task, &pool->attrs->cpus);
  if (pool->flags & POOL_DISASSOCIATED) w->flags |= WORKER_UNBOUND;
  list_add_tail(&w->node, &pool->workers);
  mutex_unlock(&pool->attach_mutex);
}

void worker_detach_from_pool(worker *w, worker_pool *pool) {
  completion *detach = nullptr;
  mutex_lock(&pool->attach_mutex);
  list_del(&w->node);
  // The last worker to leave completes the detach_completion that put_unbound_pool waits on.
  if (list_empty(&pool->workers)) detach = pool->detach_completion;
  mutex_unlock(&pool->attach_mutex);
  w->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
  if (detach) complete(detach);
}

void destroy_worker(worker *w) {
  worker_pool *pool = w->pool;
  // Only idle workers with no work are destroyed. The thread sees WORKER_DIE in worker_thread and
  // frees itself there.
  if (WARN_ON(w->current_work) || WARN_ON(!list_empty(&w->scheduled)) || WARN_ON(!(w->flags & WORKER_IDLE))) return;
  pool->nr_workers--;
  pool->nr_idle--;
  list_del_init(&w->entry);
  w->flags |= WORKER_DIE;
  wake_up_process(w->task);
}

void idle_worker_timeout(unsigned long data) {
  worker_pool *pool = reinterpret_cast<worker_pool *>(data);
  spin_lock_irq(&pool->lock);
  // Trims from the tail, the longest-idle worker. If that worker has been idle for less than
  // IDLE_WORKER_TIMEOUT, the timer is re-armed for the moment it will have been.
  while (too_many_workers(pool)) {
    worker *w = list_last_entry(&pool->idle_list, worker, entry);
    unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
    if (time_before(jiffies, expires)) {
      mod_timer(&pool->idle_timer, expires);
      break;
    }
    destroy_worker(w);
  }
  spin_unlock_irq(&pool->lock);
}

void send_mayday(work_item *work) {
  // Runs under the pool lock and wq_mayday_lock. Workqueues without a rescuer are skipped, and a
  // pwq is queued only once while it waits. The reference taken is dropped by rescuer_thread.
  pool_workqueue *pwq = get_work_pwq(work);
  workqueue *wq = pwq->wq;
  if (!wq->rescuer) return;
  if (list_empty(&pwq->mayday_node)) {
    get_pwq(pwq);
    list_add_tail(&pwq->mayday_node, &wq->maydays);
    wake_up_process(wq->rescuer->task);
  }
}

void pool_mayday_timeout(unsigned long data) {
  worker_pool *pool = reinterpret_cast<worker_pool *>(data);
  spin_lock_irq(&pool->lock);
  spin_lock(&wq_mayday_lock);
  // Only while the pool still has work, no running worker and no idle one. Every pending item's
  // pwq asks its rescuer for help. The timer re-arms every MAYDAY_INTERVAL until
  // maybe_create_worker deletes it.
  if (need_to_create_worker(pool)) {
    for (work_item *work : list_entries(&pool->worklist, work_item, entry)) send_mayday(work);
  }
  spin_unlock(&wq_mayday_lock);
  spin_unlock_irq(&pool->lock);
  mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Called with the pool lock held; drops it while creating.
void maybe_create_worker(worker_pool *pool) {
  do {
    spin_unlock_irq(&pool->lock);
    // If creation stalls for MAYDAY_INITIAL_TIMEOUT, the mayday timer calls in the rescuers.
    // Failed attempts sleep CREATE_COOLDOWN before retrying, and stop as soon as another worker
    // covers the need.
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
    for (;;) {
      if (create_worker(pool) || !need_to_create_worker(pool)) break;
      __set_current_state(TASK_INTERRUPTIBLE);
      schedule_timeout(static_cast<long>(CREATE_COOLDOWN));
      if (!need_to_create_worker(pool)) break;
    }
    del_timer_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
  } while (need_to_create_worker(pool));
}

bool manage_workers(worker *w) {
  worker_pool *pool = w->pool;
  // manager_arb allows one manager per pool. True means the pool lock was dropped in between, so
  // the caller must check the pool state again.
  if (!mutex_trylock(&pool->manager_arb)) return false;
  pool->manager = w;
  maybe_create_worker(pool);
  pool->manager = nullptr;
  mutex_unlock(&pool->manager_arb);
  return true;
}

void process_one_work(worker *w, work_item *work) {
  pool_workqueue *pwq = get_work_pwq(work);
  worker_pool *pool = w->pool;
  // Called and returns with the pool lock held; the lock is dropped only while the function runs.
  bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && static_cast<int>(raw_smp_processor_id()) != pool->cpu);

  // Collision: the same item still runs on another worker of this pool.
  worker *collision = find_worker_executing_work(pool, work);
  // The item still runs on another worker of this pool. Handing it to that worker's scheduled list
  // makes it run after that instance, never beside it.
  if (unlikely(collision)) {
    move_linked_works(work, &collision->scheduled, nullptr);
    return;
  }

  // The worker is hashed before the lock drops, so __queue_work and flush_work can find the
  // running instance.
  hlist_add_head(&w->hentry, busy_bucket(pool, work));
  w->current_work = work;
  w->current_func = work->func;
  w->current_pwq = pwq;
  int work_color = get_work_color(work);
  list_del_init(&work->entry);
  // A CPU-intensive item stops counting as running, so other items in the pool can start while it
  // runs.
  if (unlikely(cpu_intensive)) worker_set_flags(w, WORKER_CPU_INTENSIVE);
  if (need_more_worker(pool)) wake_up_worker(pool);
  // After this point the item may be queued again. A requeue onto another pool of this workqueue
  // is redirected here by the busy-hash check in __queue_work.
  set_work_pool_and_clear_pending(work, pool->id);
  spin_unlock_irq(&pool->lock);

  w->current_func(work);

  // An item that returns with a raised preempt count left a lock held or atomic context on; this
  // is reported and the worker continues.
  if (unlikely(preempt_count() != 0)) {
    pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n", current->comm,
           preempt_count(), current->pid, reinterpret_cast<void *>(w->current_func));
    dump_stack();
  }
  // Yields between items, so a long worklist does not monopolize the CPU.
  cond_resched();

  spin_lock_irq(&pool->lock);
  if (unlikely(cpu_intensive)) worker_clr_flags(w, WORKER_CPU_INTENSIVE);
  hlist_del_init(&w->hentry);
  w->current_work = nullptr;
  w->current_func = nullptr;
  w->current_pwq = nullptr;
  // The next item's description starts empty.
  w->desc_valid = false;
  pwq_dec_nr_in_flight(pwq, work_color);
}

void process_scheduled_works(worker *w) {
  // process_one_work always unlinks the head, so this ends. Items added to the list meanwhile,
  // such as collisions or barriers, also run.
  while (!list_empty(&w->scheduled)) {
    work_item *work = list_first_entry(&w->scheduled, work_item, entry);
    process_one_work(w, work);
  }
}

void set_task_comm_locked(task_struct *task, const char *name) {
  strscpy(task->comm, name, sizeof task->comm);
}

int init_worker_pool(worker_pool *pool) {
  spin_lock_init(&pool->lock);
  // An id of -1 means no id yet and a CPU of -1 marks an unbound pool. The pool starts
  // disassociated with one reference. The idle timer is deferrable, and only a missing attrs
  // allocation makes this fail.
  pool->id = -1;
  pool->cpu = -1;
  pool->node = -1;
  pool->flags |= POOL_DISASSOCIATED;
  pool->watchdog_ts = jiffies;
  list_init(&pool->worklist);
  list_init(&pool->idle_list);
  for (hlist_anchor &b : pool->busy_hash) hlist_anchor_init(&b);
  init_timer_key(&pool->idle_timer, TIMER_DEFERRABLE);
  pool->idle_timer.function = idle_worker_timeout;
  pool->idle_timer.data = reinterpret_cast<unsigned long>(pool);
  setup_timer(&pool->mayday_timer, pool_mayday_timeout, reinterpret_cast<unsigned long>(pool));
  mutex_init(&pool->manager_arb);
  mutex_init(&pool->attach_mutex);
  list_init(&pool->workers);
  ida_init(&pool->worker_ida);
  hlist_link_init(&pool->hash_node);
  pool->refcnt = 1;
  atomic_set(&pool->nr_running, 0);
  pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
  if (!pool->attrs) return -ENOMEM;
  return 0;
}

int worker_pool_assign_id(worker_pool *pool) {
  // Ids lie in [0, WORK_OFFQ_POOL_NONE), so the NONE value never names a pool.
  int ret = idr_alloc(&worker_pool_idr, pool, 0, static_cast<int>(WORK_OFFQ_POOL_NONE), GFP_KERNEL);
  if (ret >= 0) {
    pool->id = ret;
    return 0;
  }
  return ret;
}

void rcu_free_pool(rcu_callback *rcu) {
  worker_pool *pool = container_of(rcu, worker_pool, rcu);
  ida_destroy(&pool->worker_ida);
  free_workqueue_attrs(pool->attrs);
  kfree(pool);
}

// Under wq_pool_mutex.
void put_unbound_pool(worker_pool *pool) {
  // On the last reference the pool is taken out of the id table and the hash, so no new lookup can
  // find it. It then loses its idle workers under manager_arb, so no manager creates new ones,
  // waits for every worker to detach, and is freed after an RCU-sched grace period.
  if (--pool->refcnt) return;
  // Per-CPU pools and pools with queued work are never torn down.
  if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist))) return;
  if (pool->id >= 0) idr_remove(&worker_pool_idr, pool->id);
  if (!hlist_unhashed(&pool->hash_node)) hlist_del_init(&pool->hash_node);

  mutex_lock(&pool->manager_arb);
  spin_lock_irq(&pool->lock);
  worker *w;
  while ((w = first_idle_worker(pool))) destroy_worker(w);
  WARN_ON(pool->nr_workers || pool->nr_idle);
  spin_unlock_irq(&pool->lock);

  completion detach;
  init_completion(&detach);
  bool wait = false;
  mutex_lock(&pool->attach_mutex);
  if (!list_empty(&pool->workers)) {
    pool->detach_completion = &detach;
    wait = true;
  }
  mutex_unlock(&pool->attach_mutex);
  if (wait) wait_for_completion(&detach);
  mutex_unlock(&pool->manager_arb);

  del_timer_sync(&pool->idle_timer);
  del_timer_sync(&pool->mayday_timer);
  call_rcu_sched(&pool->rcu, rcu_free_pool);
}

u32 wqattrs_hash(const workqueue_attrs *attrs) {
  // Only nice and the first word of the CPU mask are hashed, so pools differing only in higher
  // CPUs share a bucket, and wqattrs_equal tells them apart. no_numa is not hashed; every pool
  // stores it as false.
  u32 nice = static_cast<u32>(attrs->nice);
  u32 hash = jhash2(&nice, 1, 0);  // the one-word form
  u32 mask = static_cast<u32>(attrs->cpus.bits[0]);
  return jhash(&mask, 4, hash);
}

bool wqattrs_equal(const workqueue_attrs *a, const workqueue_attrs *b) {
  return a->nice == b->nice && cpumask_equal(&a->cpus, &b->cpus);
}

void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from) {
  to->nice = from->nice;
  cpumask_copy(&to->cpus, &from->cpus);
  to->no_numa = from->no_numa;
}

// Under wq_pool_mutex.
worker_pool *get_unbound_pool(const workqueue_attrs *attrs) {
  // Returns a pool with equal nice and CPUs, with a reference taken, or a new one. A new pool gets
  // its first worker now only after workqueue_init; earlier pools get theirs there.
  u32 hash = wqattrs_hash(attrs);
  hlist_anchor *bucket = &unbound_pool_hash[hash_32(hash, UNBOUND_POOL_HASH_ORDER)];
  for (worker_pool *pool : hlist_entries(bucket, worker_pool, hash_node)) {
    if (wqattrs_equal(pool->attrs, attrs)) {
      pool->refcnt++;
      return pool;
    }
  }
  worker_pool *pool = static_cast<worker_pool *>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
  if (!pool || init_worker_pool(pool) < 0) goto fail;
  copy_workqueue_attrs(pool->attrs, attrs);
  pool->node = -1;
  pool->attrs->no_numa = false;
  if (worker_pool_assign_id(pool) < 0) goto fail;
  if (wq_online && !create_worker(pool)) goto fail;
  hlist_add_head(&pool->hash_node, bucket);
  return pool;
// attrs is null only if init_worker_pool failed before anything else was set up, so a plain kfree
// is enough. Otherwise put_unbound_pool drops the sole reference and tears the pool down.
fail:
  if (pool) {
    if (!pool->attrs) {
      kfree(pool);
      return nullptr;
    }
    put_unbound_pool(pool);
  }
  return nullptr;
}

// --- Pool_workqueues and workqueues -------------------------------------------------------------------

void rcu_free_pwq(rcu_callback *rcu) { kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu)); }

void rcu_free_wq(rcu_callback *rcu) {
  workqueue *wq = container_of(rcu, workqueue, rcu);
  // A per-CPU workqueue owns its pwq array; an unbound one owns its attributes, while its pwqs are
  // freed one by one.
  if (!(wq->flags & WQ_UNBOUND))
    free_percpu(wq->cpu_pwqs);
  else
    free_workqueue_attrs(wq->unbound_attrs);
  kfree(wq->rescuer);
  kfree(wq);
}

// Runs on system_wq after the last put_pwq. Unlinks the pwq from its workqueue, drops its pool
// reference, and frees both after a grace period. The workqueue goes too if this was its last pwq.
void pwq_unbound_release_workfn(work_item *work) {
  pool_workqueue *pwq = container_of(work, pool_workqueue, unbound_release_work);
  workqueue *wq = pwq->wq;
  worker_pool *pool = pwq->pool;
  if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND))) return;
  mutex_lock(&wq->mutex_);
  list_del_rcu(&pwq->pwqs_node);
  bool is_last = list_empty(&wq->pwqs);
  mutex_unlock(&wq->mutex_);
  mutex_lock(&wq_pool_mutex);
  put_unbound_pool(pool);
  mutex_unlock(&wq_pool_mutex);
  call_rcu_sched(&pwq->rcu, rcu_free_pwq);
  if (is_last) call_rcu_sched(&wq->rcu, rcu_free_wq);
}

// Under the workqueue's mutex.
void pwq_adjust_max_active(pool_workqueue *pwq) {
  // Without WQ_FREEZABLE and with an unchanged limit, there is nothing to do and no lock is taken.
  // While freezing, a freezable pwq gets a limit of 0: running items finish and new ones wait.
  // Otherwise delayed items are activated up to the restored limit and a worker is woken.
  workqueue *wq = pwq->wq;
  bool freezable = wq->flags & WQ_FREEZABLE;
  if (!freezable && pwq->max_active == wq->saved_max_active) return;
  unsigned long flags;
  spin_lock_irqsave(&pwq->pool->lock, flags);
  if (!freezable || !workqueue_freezing) {
    pwq->max_active = wq->saved_max_active;
    while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) pwq_activate_first_delayed(pwq);
    wake_up_worker(pwq->pool);
  } else {
    pwq->max_active = 0;
  }
  spin_unlock_irqrestore(&pwq->pool->lock, flags);
}

void init_pwq(pool_workqueue *pwq, workqueue *wq, worker_pool *pool) {
  // One base reference, dropped when the pwq is swapped out or its workqueue is destroyed. A
  // flush_color of -1 means no flush waits on it.
  memset(pwq, 0, sizeof *pwq);
  pwq->pool = pool;
  pwq->wq = wq;
  pwq->flush_color = -1;
  pwq->refcnt = 1;
  list_init(&pwq->delayed_works);
  list_init(&pwq->pwqs_node);
  list_init(&pwq->mayday_node);
  INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// Under the workqueue's mutex.
void link_pwq(pool_workqueue *pwq) {
  workqueue *wq = pwq->wq;
  // Already linked: nothing to do. A newly linked pwq takes the workqueue's current colour, so
  // flush colours line up across pwqs.
  if (!list_empty(&pwq->pwqs_node)) return;
  pwq->work_color = wq->work_color;
  pwq_adjust_max_active(pwq);
  list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

// The pool reference from get_unbound_pool belongs to the pwq and is released by
// pwq_unbound_release_workfn.
pool_workqueue *alloc_unbound_pwq(workqueue *wq, const workqueue_attrs *attrs) {
  worker_pool *pool = get_unbound_pool(attrs);
  if (!pool) return nullptr;
  pool_workqueue *pwq = static_cast<pool_workqueue *>(kmem_cache_zalloc(pwq_cache, GFP_KERNEL));
  if (!pwq) {
    put_unbound_pool(pool);
    return nullptr;
  }
  init_pwq(pwq, wq, pool);
  return pwq;
}

// Before commit, pwq_tbl[0] and dfl_pwq hold the new pwqs; after commit, they hold the replaced
// ones, so apply_wqattrs_cleanup always puts what the workqueue no longer uses.
struct apply_wqattrs_ctx {
  workqueue *wq;
  workqueue_attrs *attrs;
  list_link list;
  pool_workqueue *dfl_pwq;
  pool_workqueue *pwq_tbl[1];
};

void apply_wqattrs_cleanup(apply_wqattrs_ctx *ctx) {
  if (!ctx) return;
  put_pwq_unlocked(ctx->pwq_tbl[0]);
  put_pwq_unlocked(ctx->dfl_pwq);
  free_workqueue_attrs(ctx->attrs);
  kfree(ctx);
}

// Under wq_pool_mutex.
apply_wqattrs_ctx *apply_wqattrs_prepare(workqueue *wq, const workqueue_attrs *attrs) {
  apply_wqattrs_ctx *ctx = static_cast<apply_wqattrs_ctx *>(kzalloc(sizeof(apply_wqattrs_ctx), GFP_KERNEL));
  workqueue_attrs *new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
  workqueue_attrs *tmp_attrs = alloc_workqueue_attrs(GFP_KERNEL);
  if (!ctx || !new_attrs || !tmp_attrs) goto out_free;

  copy_workqueue_attrs(new_attrs, attrs);
  // The effective CPUs are the request ∩ the unbound mask, or the whole unbound mask if that is
  // empty. For example, a request for {2,3} with mask {0,1} gives {0,1}.
  cpumask_and(&new_attrs->cpus, &new_attrs->cpus, &wq_unbound_cpumask);
  if (unlikely(cpumask_empty(&new_attrs->cpus))) cpumask_copy(&new_attrs->cpus, &wq_unbound_cpumask);
  copy_workqueue_attrs(tmp_attrs, new_attrs);

  ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
  if (!ctx->dfl_pwq) goto out_free;
  // One pwq fills both slots, so it gets a second reference; each slot releases one of them.
  ctx->dfl_pwq->refcnt++;
  ctx->pwq_tbl[0] = ctx->dfl_pwq;

  // Kept for later: only restricted to the possible CPUs, so that a change
  // of the unbound mask can recompute the effective one.
  copy_workqueue_attrs(new_attrs, attrs);
  cpumask_and(&new_attrs->cpus, &new_attrs->cpus, cpu_possible_mask);
  ctx->attrs = new_attrs;
  ctx->wq = wq;
  list_init(&ctx->list);
  free_workqueue_attrs(tmp_attrs);
  return ctx;

out_free:
  free_workqueue_attrs(tmp_attrs);
  free_workqueue_attrs(new_attrs);
  apply_wqattrs_cleanup(ctx);
  return nullptr;
}

pool_workqueue *numa_pwq_tbl_install(workqueue *wq, pool_workqueue *pwq) {
  // Links the new pwq before publishing it. WRITE_ONCE pairs with the READ_ONCE in
  // unbound_pwq_by_node on the lockless queueing path. The old pwq goes back to the caller to put.
  link_pwq(pwq);
  pool_workqueue *old = wq->numa_pwq_tbl[0];
  WRITE_ONCE(wq->numa_pwq_tbl[0], pwq);
  return old;
}

void apply_wqattrs_commit(apply_wqattrs_ctx *ctx) {
  workqueue *wq = ctx->wq;
  mutex_lock(&wq->mutex_);
  copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
  ctx->pwq_tbl[0] = numa_pwq_tbl_install(wq, ctx->pwq_tbl[0]);
  // The same pwq was linked just above, so this link_pwq returns at once.
  link_pwq(ctx->dfl_pwq);
  pool_workqueue *old = wq->dfl_pwq;
  wq->dfl_pwq = ctx->dfl_pwq;
  ctx->dfl_pwq = old;
  mutex_unlock(&wq->mutex_);
}

// PLACEHOLDER (CPU hot-plug): holding CPU hot-plug off around attribute
// changes and the per-CPU walk waits for get_online_cpus/put_online_cpus;
// until then CPUs do not come and go while these run.
void get_online_cpus_placeholder() {}
void put_online_cpus_placeholder() {}

int apply_workqueue_attrs_locked(workqueue *wq, const workqueue_attrs *attrs) {
  if (WARN_ON(!(wq->flags & WQ_UNBOUND))) return -EINVAL;
  // An ordered workqueue takes attributes only while it has no pwq yet, so it never gets a second
  // one.
  if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs))) return -EINVAL;
  apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs);
  if (!ctx) return -ENOMEM;
  apply_wqattrs_commit(ctx);
  apply_wqattrs_cleanup(ctx);
  return 0;
}

int alloc_and_link_pwqs(workqueue *wq) {
  // WQ_HIGHPRI picks index 1 of each CPU's pools or of the default attributes. A per-CPU workqueue
  // gets one pwq per possible CPU; an unbound one gets its pwqs through the attribute path.
  bool highpri = wq->flags & WQ_HIGHPRI;
  if (!(wq->flags & WQ_UNBOUND)) {
    wq->cpu_pwqs = static_cast<pool_workqueue *>(__alloc_percpu(sizeof(pool_workqueue), alignof(pool_workqueue)));
    if (!wq->cpu_pwqs) return -ENOMEM;
    for_each_possible_cpu(cpu) {
      pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
      init_pwq(pwq, wq, &cpu_worker_pools[cpu][highpri]);
      mutex_lock(&wq->mutex_);
      link_pwq(pwq);
      mutex_unlock(&wq->mutex_);
    }
    return 0;
  }
  get_online_cpus_placeholder();
  mutex_lock(&wq_pool_mutex);
  int ret;
  if (wq->flags & __WQ_ORDERED) {
    ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
    // An ordered workqueue must end with exactly one pwq, its default one, as the only entry of
    // pwqs.
    WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
         "ordering guarantee broken for workqueue %s\n", wq->name);
  } else {
    ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
  }
  mutex_unlock(&wq_pool_mutex);
  put_online_cpus_placeholder();
  return ret;
}

int wq_clamp_max_active(int max_active, unsigned flags, const char *name) {
  // Values out of range are clamped with a warning. For example, -3 becomes 1 and lim + 1 becomes
  // lim; a 0 never gets here from __alloc_workqueue_key, which turns it into WQ_DFL_ACTIVE.
  int lim = (flags & WQ_UNBOUND) ? WQ_UNBOUND_MAX_ACTIVE : WQ_MAX_ACTIVE;
  if (max_active < 1 || max_active > lim)
    pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n", max_active,
            name, 1, lim);
  return max_active < 1 ? 1 : max_active > lim ? lim : max_active;
}

// PLACEHOLDER (driver model): the "workqueue" bus and its device files are
// not built; registration only refuses ordered workqueues.
int workqueue_sysfs_register(workqueue *wq) {
  if (WARN_ON(wq->flags & __WQ_ORDERED)) return -EINVAL;
  return 0;
}

int rescuer_thread_fn(void *arg) { return rescuer_thread(arg); }

}  // namespace

// --- Data word lookups ------------------------------------------------------------------

worker_pool *get_work_pool(work_item *work) {
  // A queued item names its pool through the pwq. Otherwise the stored id is looked up, and
  // WORK_OFFQ_POOL_NONE gives no pool.
  unsigned long data = work_data(work);
  if (data & WORK_STRUCT_PWQ) return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool;
  unsigned long pool_id = data >> WORK_OFFQ_POOL_SHIFT;
  if (pool_id == WORK_OFFQ_POOL_NONE) return nullptr;
  return static_cast<worker_pool *>(idr_find(&worker_pool_idr, static_cast<int>(pool_id)));
}

int get_work_pool_id(work_item *work) {
  unsigned long data = work_data(work);
  if (data & WORK_STRUCT_PWQ) return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool->id;
  // Off a queue, the raw id is returned, which may be WORK_OFFQ_POOL_NONE.
  return static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
}

// --- Queueing interface --------------------------------------------------------------------

bool queue_work_on(int cpu, workqueue *wq, work_item *work) {
  unsigned long flags;
  local_irq_save(flags);
  bool ret = false;
  // Setting PENDING decides who queues: only the task that set it calls __queue_work, and a second
  // call on a pending item returns false and changes nothing.
  if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
    __queue_work(cpu, wq, work);
    ret = true;
  }
  local_irq_restore(flags);
  return ret;
}

void delayed_work_timer_fn(unsigned long data) {
  delayed_work *dwork = reinterpret_cast<delayed_work *>(data);
  // The timer is interrupt-safe, so this runs with interrupts off, as __queue_work requires.
  __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  unsigned long flags;
  local_irq_save(flags);
  bool ret = false;
  if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&dwork->work))) {
    __queue_delayed_work(cpu, wq, dwork, delay);
    ret = true;
  }
  local_irq_restore(flags);
  return ret;
}

bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay) {
  unsigned long flags;
  int ret;
  do {
    // Grabs the item wherever it is, stopping its timer or removing it from a list, then arms it
    // again with the new delay. Returns true if it was pending before. On -ENOENT nothing is
    // queued and interrupts are already restored.
    ret = try_to_grab_pending(&dwork->work, true, &flags);
  } while (unlikely(ret == -EAGAIN));
  if (likely(ret >= 0)) {
    __queue_delayed_work(cpu, wq, dwork, delay);
    local_irq_restore(flags);
  }
  // -ENOENT: someone else cancels it, which counts as pending.
  return ret != 0;
}

bool cancel_work(work_item *work) { return __cancel_work(work, false); }
bool cancel_delayed_work(delayed_work *dwork) { return __cancel_work(&dwork->work, true); }
// The synchronous forms also wait for a running instance and keep the item from being queued until
// they return.
bool cancel_work_sync(work_item *work) { return __cancel_work_timer(work, false); }
bool cancel_delayed_work_sync(delayed_work *dwork) { return __cancel_work_timer(&dwork->work, true); }

bool flush_work(work_item *work) {
  if (WARN_ON(!wq_online)) return false;
  // The barrier lives on this stack, which is valid only because the wait below lasts until the
  // barrier has run.
  wq_barrier barr;
  if (start_flush_work(work, &barr)) {
    wait_for_completion(&barr.done);
    return true;
  }
  return false;
}

bool flush_delayed_work(delayed_work *dwork) {
  local_irq_disable();
  // A still-pending timer is stopped and its item queued at once, then waited for like any queued
  // item.
  if (del_timer_sync(&dwork->timer)) __queue_work(dwork->cpu, dwork->wq, &dwork->work);
  local_irq_enable();
  return flush_work(&dwork->work);
}

void flush_workqueue(workqueue *wq) {
  if (WARN_ON(!wq_online)) return;
  // Each flush takes the current work colour and moves the workqueue to the next one, then waits
  // until no item of its colour remains. Flushers finish in order; only the first one drives the
  // colour changes and hands over to the next.
  wq_flusher this_flusher;
  list_init(&this_flusher.list);
  this_flusher.flush_color = -1;
  init_completion(&this_flusher.done);

  mutex_lock(&wq->mutex_);
  int next_color = work_next_color(wq->work_color);
  // When the next colour equals the one still being flushed, all colours are in use.
  if (next_color != wq->flush_color) {
    // A colour is free: this flusher takes the current one.
    WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
    this_flusher.flush_color = wq->work_color;
    wq->work_color = next_color;
    if (!wq->first_flusher) {
      WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
      wq->first_flusher = &this_flusher;
      // The first flusher marks every pwq holding items of its colour. If none does, it finishes
      // at once and the flush colour moves on.
      if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
        // Nothing to flush: done.
        wq->flush_color = next_color;
        wq->first_flusher = nullptr;
        mutex_unlock(&wq->mutex_);
        return;
      }
    } else {
      WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
      list_add_tail(&this_flusher.list, &wq->flusher_queue);
      // A later flusher only moves pwqs to the new colour. Its own colour is waited for once
      // earlier flushers are done.
      flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
    }
  } else {
    // Every colour is in use: wait for one on the overflow list.
    list_add_tail(&this_flusher.list, &wq->flusher_overflow);
  }
  check_flush_dependency(wq, nullptr);
  mutex_unlock(&wq->mutex_);

  wait_for_completion(&this_flusher.done);

  // Only the first flusher goes on: it hands the role down the queue.
  if (READ_ONCE(wq->first_flusher) != &this_flusher) return;
  mutex_lock(&wq->mutex_);
  if (wq->first_flusher != &this_flusher) {
    mutex_unlock(&wq->mutex_);
    return;
  }
  wq->first_flusher = nullptr;
  WARN_ON_ONCE(!list_empty(&this_flusher.list));
  WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

  for (;;) {
    // Complete every flusher whose colour is done.
    for (wq_flusher *f : list_entries_safe(&wq->flusher_queue, wq_flusher, list)) {
      if (f->flush_color != wq->flush_color) break;
      list_del_init(&f->list);
      complete(&f->done);
    }
    WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
    // The flush colour moves one step per round, just past the flushers completed above.
    wq->flush_color = work_next_color(wq->flush_color);

    if (!list_empty(&wq->flusher_overflow)) {
      // A colour came free: the overflowed flushers take the current one.
      for (wq_flusher *f : list_entries(&wq->flusher_overflow, wq_flusher, list)) f->flush_color = wq->work_color;
      wq->work_color = work_next_color(wq->work_color);
      list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
      flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
    }
    if (list_empty(&wq->flusher_queue)) {
      WARN_ON_ONCE(wq->flush_color != wq->work_color);
      break;
    }
    WARN_ON_ONCE(wq->flush_color == wq->work_color);
    WARN_ON_ONCE(wq->flush_color != list_first_entry(&wq->flusher_queue, wq_flusher, list)->flush_color);
    wq_flusher *next = list_first_entry(&wq->flusher_queue, wq_flusher, list);
    list_del_init(&next->list);
    wq->first_flusher = next;
    // The next flusher becomes first only if items of its colour are in flight;
    // pwq_dec_nr_in_flight then wakes it to continue this loop. Otherwise it was already completed
    // above, and the loop goes on.
    if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1)) break;
    // Nothing in flight of that colour: carry on with the next one.
    wq->first_flusher = nullptr;
  }
  mutex_unlock(&wq->mutex_);
}

void drain_workqueue(workqueue *wq) {
  unsigned flush_cnt = 0;
  mutex_lock(&wq->mutex_);
  // nr_drainers counts overlapping drains. DRAINING is set by the first and cleared by the last,
  // and while set __queue_work takes only chained items.
  if (!wq->nr_drainers++) wq->flags |= __WQ_DRAINING;
  mutex_unlock(&wq->mutex_);
  for (;;) {
    flush_workqueue(wq);
    mutex_lock(&wq->mutex_);
    bool drained = true;
    for (pool_workqueue *pwq : list_entries(&wq->pwqs, pool_workqueue, pwqs_node)) {
      spin_lock_irq(&pwq->pool->lock);
      drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
      spin_unlock_irq(&pwq->pool->lock);
      if (!drained) break;
    }
    if (drained) {
      if (!--wq->nr_drainers) wq->flags &= ~__WQ_DRAINING;
      mutex_unlock(&wq->mutex_);
      return;
    }
    ++flush_cnt;
    // Warns on the 10th round and on every 100th up to the 1000th, then keeps trying without
    // further warnings.
    if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
      pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
    mutex_unlock(&wq->mutex_);
  }
}

unsigned work_busy(work_item *work) {
  // A snapshot: by the time it returns, the item may have been queued, started or finished.
  unsigned ret = 0;
  if (work_pending(work)) ret |= WORK_BUSY_PENDING;
  unsigned long flags;
  local_irq_save(flags);
  worker_pool *pool = get_work_pool(work);
  if (pool) {
    spin_lock(&pool->lock);
    if (find_worker_executing_work(pool, work)) ret |= WORK_BUSY_RUNNING;
    spin_unlock(&pool->lock);
  }
  local_irq_restore(flags);
  return ret;
}

bool workqueue_congested(int cpu, workqueue *wq) {
  preempt_disable();
  if (cpu == WORK_CPU_UNBOUND) cpu = static_cast<int>(raw_smp_processor_id());
  pool_workqueue *pwq =
      !(wq->flags & WQ_UNBOUND) ? per_cpu_ptr(wq->cpu_pwqs, cpu) : unbound_pwq_by_node(wq, 0);
  // Items on the delayed list mean this pwq has reached max_active.
  bool ret = !list_empty(&pwq->delayed_works);
  preempt_enable();
  return ret;
}

int execute_in_process_context(work_func_t fn, execute_work *ew) {
  // Outside interrupt context fn runs now and 0 is returned. Otherwise it is queued and 1 is
  // returned, so ew must stay valid until fn runs.
  if (!in_interrupt()) {
    fn(&ew->work);
    return 0;
  }
  INIT_WORK(&ew->work, fn);
  schedule_work(&ew->work);
  return 1;
}

namespace {
// Carries the function, its argument and its result between work_on_cpu and the worker running it.
struct work_for_cpu {
  work_item work;
  long (*fn)(void *);
  void *arg;
  long ret;
};
void work_for_cpu_fn(work_item *work) {
  work_for_cpu *wfc = container_of(work, work_for_cpu, work);
  wfc->ret = wfc->fn(wfc->arg);
}
}  // namespace

long work_on_cpu(int cpu, long (*fn)(void *), void *arg) {
  // The record lives on this stack; flush_work below returns only after the worker has stored ret.
  work_for_cpu wfc{.work = {}, .fn = fn, .arg = arg, .ret = 0};
  INIT_WORK(&wfc.work, work_for_cpu_fn);
  queue_work_on(cpu, system_wq, &wfc.work);
  flush_work(&wfc.work);
  return wfc.ret;
}

int schedule_on_each_cpu(work_func_t func) {
  // One item per CPU, all queued first and then flushed, so the functions run on the online CPUs
  // in parallel.
  work_item *works = static_cast<work_item *>(__alloc_percpu(sizeof(work_item), alignof(work_item)));
  if (!works) return -ENOMEM;
  get_online_cpus_placeholder();
  for_each_online_cpu(cpu) {
    work_item *work = per_cpu_ptr(works, cpu);
    INIT_WORK(work, func);
    queue_work_on(cpu, system_wq, work);
  }
  for_each_online_cpu(cpu) flush_work(per_cpu_ptr(works, cpu));
  put_online_cpus_placeholder();
  free_percpu(works);
  return 0;
}

// --- Workers ----------------------------------------------------------------------------

worker *create_worker(worker_pool *pool) {
  worker *w = nullptr;
  char id_buf[WQ_NAME_BUF];
  // The ida id names the thread: "kworker/<cpu>:<id>" with an H suffix for negative nice on
  // per-CPU pools, or "kworker/u<pool id>:<id>" for unbound ones. For example, worker 1 of CPU 2's
  // high-priority pool is "kworker/2:1H".
  int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
  if (id < 0) goto fail;
  w = alloc_worker(pool->node);
  if (!w) goto fail;
  w->pool = pool;
  w->id = id;
  if (pool->cpu >= 0)
    snprintf(id_buf, sizeof id_buf, "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
  else
    snprintf(id_buf, sizeof id_buf, "u%d:%d", pool->id, id);
  w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
  if (IS_ERR_OR_NULL(w->task)) goto fail;
  set_user_nice(w->task, pool->attrs->nice);
  worker_attach_to_pool(w, pool);

  // Counted and put on the idle list before the thread first runs, so worker_thread always starts
  // by leaving idle.
  spin_lock_irq(&pool->lock);
  w->pool->nr_workers++;
  worker_enter_idle(w);
  wake_up_process(w->task);
  spin_unlock_irq(&pool->lock);
  return w;

fail:
  // An id is handed back only if one was taken; kfree accepts the still-null worker.
  if (id >= 0) ida_simple_remove(&pool->worker_ida, static_cast<unsigned>(id));
  kfree(w);
  return nullptr;
}

int worker_thread(void *arg) {
  worker *w = static_cast<worker *>(arg);
  worker_pool *pool = w->pool;
  w->task->flags |= PF_WQ_WORKER;
  for (;;) {
    spin_lock_irq(&pool->lock);
    // WORKER_DIE was set by destroy_worker, which already took the worker off the idle list and
    // the counts. The thread detaches and frees itself.
    if (unlikely(w->flags & WORKER_DIE)) {
      spin_unlock_irq(&pool->lock);
      WARN_ON_ONCE(!list_empty(&w->entry));
      w->task->flags &= ~PF_WQ_WORKER;
      set_task_comm_locked(w->task, "kworker/dying");
      ida_simple_remove(&pool->worker_ida, static_cast<unsigned>(w->id));
      worker_detach_from_pool(w, pool);
      kfree(w);
      return 0;
    }
    worker_leave_idle(w);
    for (;;) {
      if (!need_more_worker(pool)) break;
      // Nobody would take over if this worker blocked: make one first.
      if (!may_start_working(pool) && manage_workers(w)) continue;
      WARN_ON_ONCE(!list_empty(&w->scheduled));
      // From here the worker counts as running.
      worker_clr_flags(w, WORKER_PREP | WORKER_REBOUND);
      // An item with LINKED set takes its chain along, so barriers run right behind their targets.
      // Work continues while keep_working allows it.
      do {
        work_item *work = list_first_entry(&pool->worklist, work_item, entry);
        pool->watchdog_ts = jiffies;
        if (likely(!(work_data(work) & WORK_STRUCT_LINKED))) {
          process_one_work(w, work);
          if (unlikely(!list_empty(&w->scheduled))) process_scheduled_works(w);
        } else {
          move_linked_works(work, &w->scheduled, nullptr);
          process_scheduled_works(w);
        }
      } while (keep_working(pool));
      // PREP is set before sleeping, so this worker no longer counts as running.
      worker_set_flags(w, WORKER_PREP);
      break;
    }
    worker_enter_idle(w);
    // The task state is set under the lock, so a wake arriving before schedule() is not lost.
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&pool->lock);
    schedule();
  }
}

// For each pwq that sent a mayday, the rescuer joins that pwq's pool, moves all of the pwq's
// pending items onto its own scheduled list and runs them. Items of other pwqs stay on the
// worklist.
int rescuer_thread(void *arg) {
  worker *rescuer = static_cast<worker *>(arg);
  workqueue *wq = rescuer->rescue_wq;
  list_link *scheduled = &rescuer->scheduled;
  rescuer->task->flags |= PF_WQ_WORKER;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    // Read before the mayday list, so that a last round runs after a stop.
    bool should_stop = kthread_should_stop();
    spin_lock_irq(&wq_mayday_lock);
    while (!list_empty(&wq->maydays)) {
      pool_workqueue *pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
      worker_pool *pool = pwq->pool;
      __set_current_state(TASK_RUNNING);
      list_del_init(&pwq->mayday_node);
      spin_unlock_irq(&wq_mayday_lock);

      worker_attach_to_pool(rescuer, pool);
      spin_lock_irq(&pool->lock);
      rescuer->pool = pool;
      WARN_ON_ONCE(!list_empty(scheduled));
      bool first = true;
      for (list_link *l = pool->worklist.next; l != &pool->worklist;) {
        work_item *work = list_entry(l, work_item, entry);
        if (get_work_pwq(work) == pwq) {
          // Only a match at the head of the worklist restarts the pool's hung stamp.
          if (first) pool->watchdog_ts = jiffies;
          move_linked_works(work, scheduled, &l);
        } else {
          l = l->next;
        }
        first = false;
      }
      if (!list_empty(scheduled)) {
        process_scheduled_works(rescuer);
        // If the pool is still starved after the run, the pwq goes back on the mayday list with a
        // new reference for another round.
        if (need_to_create_worker(pool)) {
          spin_lock(&wq_mayday_lock);
          get_pwq(pwq);
          list_move_tail(&pwq->mayday_node, &wq->maydays);
          spin_unlock(&wq_mayday_lock);
        }
      }
      // Drops the reference that send_mayday took.
      put_pwq(pwq);
      if (need_more_worker(pool)) wake_up_worker(pool);
      rescuer->pool = nullptr;
      spin_unlock_irq(&pool->lock);
      worker_detach_from_pool(rescuer, pool);
      spin_lock_irq(&wq_mayday_lock);
    }
    spin_unlock_irq(&wq_mayday_lock);
    if (should_stop) {
      __set_current_state(TASK_RUNNING);
      rescuer->task->flags &= ~PF_WQ_WORKER;
      return 0;
    }
    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
  }
}

void wq_worker_waking_up(task_struct *task, int cpu) {
  worker *w = kthread_data_worker(task);
  if (!w) return;
  // Only workers counted as running raise nr_running on waking; the pool must belong to the CPU it
  // wakes on.
  if (!(w->flags & WORKER_NOT_RUNNING)) {
    WARN_ON_ONCE(w->pool->cpu != cpu);
    atomic_inc(&w->pool->nr_running);
  }
}

task_struct *wq_worker_sleeping(task_struct *task) {
  worker *w = kthread_data_worker(task);
  // Returns the idle worker to wake when the last running worker of a pool with queued work
  // blocks, so the pool keeps making progress.
  if (!w || (w->flags & WORKER_NOT_RUNNING)) return nullptr;
  worker_pool *pool = w->pool;
  if (WARN_ON_ONCE(pool->cpu != static_cast<int>(raw_smp_processor_id()))) return nullptr;
  // The pool lock is not taken: only this CPU changes the running count,
  // and a stale idle list at worst wakes a worker that finds nothing.
  if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist)) {
    worker *to_wakeup = first_idle_worker(pool);
    return to_wakeup ? to_wakeup->task : nullptr;
  }
  return nullptr;
}

bool current_is_workqueue_rescuer() {
  worker *w = current_wq_worker();
  return w && w->rescue_wq;
}

// Only workers keep a description; other tasks return without effect. The text stays valid until
// process_one_work finishes the current item.
void set_worker_desc(const char *fmt, ...) {
  worker *w = current_wq_worker();
  if (!w) return;
  va_list args;
  va_start(args, fmt);
  vsnprintf(w->desc, sizeof w->desc, fmt, args);
  va_end(args);
  w->desc_valid = true;
}

// Prints the current function, the workqueue name and the description, each read separately, and
// prints nothing when all three are empty.
void print_worker_info(const char *log_lvl, task_struct *task) {
  if (!(task->flags & PF_WQ_WORKER)) return;
  // The records may be torn down under us: every read may fault.
  worker *w = static_cast<worker *>(kthread_probe_data(task));
  work_func_t fn = nullptr;
  pool_workqueue *pwq = nullptr;
  workqueue *wq = nullptr;
  bool desc_valid = false;
  char name[WQ_NAME_LEN] = {};
  char desc[WQ_NAME_LEN] = {};
  if (!w) return;
  probe_kernel_read(&fn, &w->current_func, sizeof fn);
  probe_kernel_read(&pwq, &w->current_pwq, sizeof pwq);
  if (pwq) probe_kernel_read(&wq, &pwq->wq, sizeof wq);
  if (wq) probe_kernel_read(name, wq->name, sizeof name - 1);
  probe_kernel_read(&desc_valid, &w->desc_valid, sizeof desc_valid);
  if (desc_valid) probe_kernel_read(desc, w->desc, sizeof desc - 1);
  if (fn || name[0] || desc[0]) {
    printk("%sWorkqueue: %s %pf", log_lvl, name, reinterpret_cast<void *>(fn));
    if (desc[0]) pr_cont(" (%s)", desc);
    pr_cont("\n");
  }
}

// --- CPU hot-plug and freezing ------------------------------------------------------------------

int workqueue_prepare_cpu(unsigned int cpu) {
  // Each of the CPU's pools that has no worker yet gets its first one.
  for (worker_pool &pool : cpu_worker_pools[cpu]) {
    if (pool.nr_workers) continue;
    if (!create_worker(&pool)) return -ENOMEM;
  }
  return 0;
}

namespace {
// Runs on the CPU going down, through system_highpri_wq. Marks each worker UNBOUND and the pool
// DISASSOCIATED, so the pool no longer relies on concurrency management. Then resets nr_running to
// zero and wakes a worker, so pending items keep running elsewhere.
void wq_unbind_fn(work_item *) {
  int cpu = static_cast<int>(raw_smp_processor_id());
  for (worker_pool &pool : cpu_worker_pools[cpu]) {
    mutex_lock(&pool.attach_mutex);
    spin_lock_irq(&pool.lock);
    for (worker *w : list_entries(&pool.workers, worker, node)) w->flags |= WORKER_UNBOUND;
    pool.flags |= POOL_DISASSOCIATED;
    spin_unlock_irq(&pool.lock);
    mutex_unlock(&pool.attach_mutex);
    // Let the scheduler's hooks see the flags before the count is reset.
    schedule();
    // Zeroed so that need_more_worker sees no running worker from here on.
    atomic_set(&pool.nr_running, 0);
    spin_lock_irq(&pool.lock);
    wake_up_worker(&pool);
    spin_unlock_irq(&pool.lock);
  }
}

// Restores each worker's affinity to the pool's CPU. REBOUND replaces UNBOUND and is cleared
// together with PREP when worker_thread next starts on the worklist.
void rebind_workers(worker_pool *pool) {
  for (worker *w : list_entries(&pool->workers, worker, node))
    WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &pool->attrs->cpus) < 0);
  spin_lock_irq(&pool->lock);
  if (!(pool->flags & POOL_DISASSOCIATED)) {
    spin_unlock_irq(&pool->lock);
    return;
  }
  pool->flags &= ~POOL_DISASSOCIATED;
  for (worker *w : list_entries(&pool->workers, worker, node)) {
    unsigned flags = w->flags;
    if (flags & WORKER_IDLE) wake_up_process(w->task);
    if (WARN_ON_ONCE(!(flags & WORKER_UNBOUND))) continue;
    flags |= WORKER_REBOUND;
    flags &= ~WORKER_UNBOUND;
    WRITE_ONCE(w->flags, flags);
  }
  spin_unlock_irq(&pool->lock);
}

void restore_unbound_workers_cpumask(worker_pool *pool, int cpu) {
  // Only unbound pools whose CPUs include the returning CPU widen their workers' affinity again,
  // to their CPUs ∩ online.
  if (!cpumask_test_cpu(cpu, &pool->attrs->cpus)) return;
  cpumask m;
  cpumask_and(&m, &pool->attrs->cpus, cpu_online_mask);
  for (worker *w : list_entries(&pool->workers, worker, node)) WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &m) < 0);
}

int rebind_one(int, void *p, void *data) {
  worker_pool *pool = static_cast<worker_pool *>(p);
  int cpu = *static_cast<int *>(data);
  mutex_lock(&pool->attach_mutex);
  if (pool->cpu == cpu)
    rebind_workers(pool);
  else if (pool->cpu < 0)
    restore_unbound_workers_cpumask(pool, cpu);
  mutex_unlock(&pool->attach_mutex);
  return 0;
}
}  // namespace

int workqueue_online_cpu(unsigned int cpu) {
  int c = static_cast<int>(cpu);
  mutex_lock(&wq_pool_mutex);
  // Every pool is visited: the returning CPU's own pools are rebound, and unbound pools get their
  // affinity widened.
  idr_for_each(&worker_pool_idr, rebind_one, &c);
  mutex_unlock(&wq_pool_mutex);
  return 0;
}

int workqueue_offline_cpu(unsigned int cpu) {
  work_item unbind_work;
  INIT_WORK(&unbind_work, wq_unbind_fn);
  // Waits until the unbind has run on that CPU before returning.
  queue_work_on(static_cast<int>(cpu), system_highpri_wq, &unbind_work);
  flush_work(&unbind_work);
  return 0;
}

// Every pwq of every workqueue is adjusted; pwq_adjust_max_active gives freezable ones a limit of
// 0.
void freeze_workqueues_begin() {
  mutex_lock(&wq_pool_mutex);
  WARN_ON_ONCE(workqueue_freezing);
  workqueue_freezing = true;
  for (workqueue *wq : list_entries(&workqueues, workqueue, list)) {
    mutex_lock(&wq->mutex_);
    for (pool_workqueue *pwq : list_entries(&wq->pwqs, pool_workqueue, pwqs_node)) pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex_);
  }
  mutex_unlock(&wq_pool_mutex);
}

// Looks only at freezable workqueues and returns true while any of their pwqs has active items;
// the caller checks again until it turns false.
bool freeze_workqueues_busy() {
  bool busy = false;
  mutex_lock(&wq_pool_mutex);
  WARN_ON_ONCE(!workqueue_freezing);
  for (workqueue *wq : list_entries(&workqueues, workqueue, list)) {
    if (!(wq->flags & WQ_FREEZABLE)) continue;
    for (pool_workqueue *pwq : list_entries(&wq->pwqs, pool_workqueue, pwqs_node)) {
      WARN_ON_ONCE(pwq->nr_active < 0);
      if (pwq->nr_active) {
        busy = true;
        break;
      }
    }
    if (busy) break;
  }
  mutex_unlock(&wq_pool_mutex);
  return busy;
}

void thaw_workqueues() {
  mutex_lock(&wq_pool_mutex);
  // Restores the saved limits and activates waiting items; does nothing unless a freeze is in
  // effect.
  if (workqueue_freezing) {
    workqueue_freezing = false;
    for (workqueue *wq : list_entries(&workqueues, workqueue, list)) {
      mutex_lock(&wq->mutex_);
      for (pool_workqueue *pwq : list_entries(&wq->pwqs, pool_workqueue, pwqs_node)) pwq_adjust_max_active(pwq);
      mutex_unlock(&wq->mutex_);
    }
  }
  mutex_unlock(&wq_pool_mutex);
}

// --- Workqueues -------------------------------------------------------------------------------

workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask) {
  workqueue_attrs *attrs = static_cast<workqueue_attrs *>(kzalloc(sizeof(workqueue_attrs), gfp_mask));
  // Defaults: every possible CPU and nice 0.
  if (attrs) cpumask_copy(&attrs->cpus, cpu_possible_mask);
  return attrs;
}

void free_workqueue_attrs(workqueue_attrs *attrs) { kfree(attrs); }

int apply_workqueue_attrs(workqueue *wq, const workqueue_attrs *attrs) {
  get_online_cpus_placeholder();
  mutex_lock(&wq_pool_mutex);
  int ret = apply_workqueue_attrs_locked(wq, attrs);
  mutex_unlock(&wq_pool_mutex);
  put_online_cpus_placeholder();
  return ret;
}

int workqueue_set_unbound_cpumask(const cpumask *mask) {
  cpumask m;
  cpumask_and(&m, mask, cpu_possible_mask);
  // Rejects masks with no possible CPU. Each unbound, non-ordered workqueue is prepared for the
  // new mask first; if any preparation fails, none is committed and the old mask is restored.
  if (cpumask_empty(&m)) return -EINVAL;
  int ret = 0;
  list_link ctxs = LIST_LINK_INIT(ctxs);
  get_online_cpus_placeholder();
  mutex_lock(&wq_pool_mutex);
  cpumask saved;
  cpumask_copy(&saved, &wq_unbound_cpumask);
  cpumask_copy(&wq_unbound_cpumask, &m);
  for (workqueue *wq : list_entries(&workqueues, workqueue, list)) {
    if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED)) continue;
    apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
    if (!ctx) {
      ret = -ENOMEM;
      break;
    }
    list_add_tail(&ctx->list, &ctxs);
  }
  for (apply_wqattrs_ctx *ctx : list_entries_safe(&ctxs, apply_wqattrs_ctx, list)) {
    if (!ret) apply_wqattrs_commit(ctx);
    apply_wqattrs_cleanup(ctx);
  }
  if (ret) cpumask_copy(&wq_unbound_cpumask, &saved);
  mutex_unlock(&wq_pool_mutex);
  put_online_cpus_placeholder();
  return ret;
}

workqueue *__alloc_workqueue_key(const char *fmt, unsigned flags, int max_active, void *, const char *lock_name,
                                 ...) {
  // Power-efficient workqueues become unbound only when the boot option is set.
  if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient) flags |= WQ_UNBOUND;
  workqueue *wq = static_cast<workqueue *>(kzalloc(sizeof(workqueue), GFP_KERNEL));
  if (!wq) return nullptr;
  if (flags & WQ_UNBOUND) {
    wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!wq->unbound_attrs) {
      kfree(wq);
      return nullptr;
    }
  }
  va_list args;
  va_start(args, lock_name);
  vsnprintf(wq->name, sizeof wq->name, fmt, args);
  va_end(args);

  // Zero means the default, WQ_DFL_ACTIVE; the result is then clamped.
  max_active = max_active ? max_active : WQ_DFL_ACTIVE;
  max_active = wq_clamp_max_active(max_active, flags, wq->name);
  wq->flags = flags;
  wq->saved_max_active = max_active;
  mutex_init(&wq->mutex_);
  atomic_set(&wq->nr_pwqs_to_flush, 0);
  list_init(&wq->pwqs);
  list_init(&wq->flusher_queue);
  list_init(&wq->flusher_overflow);
  list_init(&wq->maydays);
  list_init(&wq->list);
  wq->flush_color = 0;
  wq->work_color = 0;

  // On failure here, nothing outside the workqueue refers to it yet, so it is freed directly.
  if (alloc_and_link_pwqs(wq) < 0) {
    if (wq->cpu_pwqs) free_percpu(wq->cpu_pwqs);
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
    return nullptr;
  }

  // WQ_MEM_RECLAIM workqueues get a rescuer thread, named after the workqueue and allowed on every
  // possible CPU, to run their items when no worker can be created.
  if (flags & WQ_MEM_RECLAIM) {
    worker *rescuer = alloc_worker(-1);
    if (!rescuer) goto err_destroy;
    rescuer->rescue_wq = wq;
    rescuer->task = kthread_create_on_node(rescuer_thread_fn, rescuer, -1, "%s", wq->name);
    if (IS_ERR_OR_NULL(rescuer->task)) {
      kfree(rescuer);
      goto err_destroy;
    }
    wq->rescuer = rescuer;
    set_user_nice(rescuer->task, RESCUER_NICE_LEVEL);
    kthread_bind_mask(rescuer->task, cpu_possible_mask);
    wake_up_process(rescuer->task);
  }
  if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq)) goto err_destroy;

  // Limits are adjusted again under wq_pool_mutex in the same section that lists the workqueue, so
  // a freeze starting concurrently cannot miss it.
  mutex_lock(&wq_pool_mutex);
  mutex_lock(&wq->mutex_);
  for (pool_workqueue *pwq : list_entries(&wq->pwqs, pool_workqueue, pwqs_node)) pwq_adjust_max_active(pwq);
  mutex_unlock(&wq->mutex_);
  list_add_tail_rcu(&wq->list, &workqueues);
  mutex_unlock(&wq_pool_mutex);
  return wq;

err_destroy:
  destroy_workqueue(wq);
  return nullptr;
}

void destroy_workqueue(workqueue *wq) {
  // Fails only after a warning if any pwq still has items. In that case the state is dumped and
  // the workqueue is left in place.
  drain_workqueue(wq);

  mutex_lock(&wq->mutex_);
  for (pool_workqueue *pwq : list_entries(&wq->pwqs, pool_workqueue, pwqs_node)) {
    bool busy = false;
    for (int i = 0; i < WORK_NR_COLORS; i++)
      if (WARN_ON(pwq->nr_in_flight[i])) busy = true;
    // The default pwq holds the extra reference from apply_wqattrs_prepare, so a count above one
    // is expected only there.
    if (WARN_ON(pwq->refcnt > 1 && pwq != wq->dfl_pwq) || WARN_ON(pwq->nr_active) ||
        WARN_ON(!list_empty(&pwq->delayed_works)))
      busy = true;
    if (busy) {
      mutex_unlock(&wq->mutex_);
      show_workqueue_state();
      return;
    }
  }
  mutex_unlock(&wq->mutex_);

  mutex_lock(&wq_pool_mutex);
  if (!list_empty(&wq->list)) list_del_rcu(&wq->list);
  mutex_unlock(&wq_pool_mutex);

  if (wq->rescuer) {
    // kthread_stop makes the rescuer run one more pass over its mayday list before it exits.
    kthread_stop(wq->rescuer->task);
    // The record goes with the workqueue (rcu_free_wq).
  }

  // A per-CPU workqueue is freed after an RCU-sched grace period.
  if (!(wq->flags & WQ_UNBOUND)) {
    call_rcu_sched(&wq->rcu, rcu_free_wq);
    return;
  }
  // Dropping the last references of the unbound pwqs starts their release work; the last release
  // frees the workqueue.
  pool_workqueue *pwq = wq->numa_pwq_tbl[0];
  WRITE_ONCE(wq->numa_pwq_tbl[0], nullptr);
  put_pwq_unlocked(pwq);
  pwq = wq->dfl_pwq;
  wq->dfl_pwq = nullptr;
  if (pwq) {
    put_pwq_unlocked(pwq);
  } else {
    // Never got a pool_workqueue: nothing will release the workqueue.
    call_rcu_sched(&wq->rcu, rcu_free_wq);
  }
}

void workqueue_set_max_active(workqueue *wq, int max_active) {
  // Ordered workqueues keep their limit. Others store the clamped value and apply it to each pwq,
  // within the freezing rules.
  if (WARN_ON_ONCE(wq->flags & __WQ_ORDERED)) return;
  max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
  mutex_lock(&wq->mutex_);
  wq->saved_max_active = max_active;
  for (pool_workqueue *pwq : list_entries(&wq->pwqs, pool_workqueue, pwqs_node)) pwq_adjust_max_active(pwq);
  mutex_unlock(&wq->mutex_);
}

// --- The dump -------------------------------------------------------------------------------

namespace {
void pr_cont_pool_info(worker_pool *pool) {
  pr_cont(" cpus=%*pbl", static_cast<int>(nr_cpu_ids), &pool->attrs->cpus);
  if (pool->node != -1) pr_cont(" node=%d", pool->node);
  pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

void pr_cont_work(bool comma, work_item *work) {
  // Barriers are shown as BAR(pid of the flushing task), other items by their function.
  if (work->func == wq_barrier_func) {
    wq_barrier *barr = container_of(work, wq_barrier, work);
    pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
  } else {
    pr_cont("%s %pf", comma ? "," : "", reinterpret_cast<void *>(work->func));
  }
}

void show_pwq(pool_workqueue *pwq) {
  worker_pool *pool = pwq->pool;
  pr_info("  pwq %d:", pool->id);
  pr_cont_pool_info(pool);
  pr_cont(" active=%d/%d%s\n", pwq->nr_active, pwq->max_active, !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

  // In-flight items are found through the busy hash, since running items are on no list.
  bool has_in_flight = false;
  for (hlist_anchor &b : pool->busy_hash)
    for (worker *w : hlist_entries(&b, worker, hentry))
      if (w->current_pwq == pwq) has_in_flight = true;
  if (has_in_flight) {
    bool comma = false;
    pr_info("    in-flight:");
    for (hlist_anchor &b : pool->busy_hash) {
      for (worker *w : hlist_entries(&b, worker, hentry)) {
        if (w->current_pwq != pwq) continue;
        pr_cont("%s %d%s:%pf", comma ? "," : "", w->task->pid, w == pwq->wq->rescuer ? "(RESCUER)" : "",
                reinterpret_cast<void *>(w->current_func));
        for (work_item *work : list_entries(&w->scheduled, work_item, entry)) pr_cont_work(false, work);
        comma = true;
      }
    }
    pr_cont("\n");
  }

  bool has_pending = false;
  for (work_item *work : list_entries(&pool->worklist, work_item, entry))
    if (get_work_pwq(work) == pwq) has_pending = true;
  if (has_pending) {
    bool comma = false;
    pr_info("    pending:");
    for (work_item *work : list_entries(&pool->worklist, work_item, entry)) {
      if (get_work_pwq(work) != pwq) continue;
      pr_cont_work(comma, work);
      // An item with LINKED set suppresses the comma before its follower, so a barrier is printed
      // next to its target.
      comma = !(work_data(work) & WORK_STRUCT_LINKED);
    }
    pr_cont("\n");
  }

  if (!list_empty(&pwq->delayed_works)) {
    bool comma = false;
    pr_info("    delayed:");
    for (work_item *work : list_entries(&pwq->delayed_works, work_item, entry)) {
      pr_cont_work(comma, work);
      comma = !(work_data(work) & WORK_STRUCT_LINKED);
    }
    pr_cont("\n");
  }
}

int show_pool(int, void *p, void *) {
  worker_pool *pool = static_cast<worker_pool *>(p);
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  // Only pools with a worker that is not idle are shown; the hung time is counted in whole seconds
  // since watchdog_ts.
  if (pool->nr_workers != pool->nr_idle) {
    pr_info("pool %d:", pool->id);
    pr_cont_pool_info(pool);
    pr_cont(" hung=%us workers=%d", static_cast<unsigned>((jiffies - pool->watchdog_ts) / HZ), pool->nr_workers);
    if (pool->manager) pr_cont(" manager: %d", pool->manager->task->pid);
    bool first = true;
    for (worker *w : list_entries(&pool->idle_list, worker, entry)) {
      pr_cont(" %s%d", first ? "idle: " : "", w->task->pid);
      first = false;
    }
    pr_cont("\n");
  }
  spin_unlock_irqrestore(&pool->lock, flags);
  return 0;
}
}  // namespace

void show_workqueue_state() {
  rcu_read_lock_sched();
  pr_info("Showing busy workqueues and worker pools:\n");
  // Workqueues whose pwqs all have no active and no delayed items are skipped.
  for (workqueue *wq : list_entries_rcu(&workqueues, workqueue, list)) {
    bool idle = true;
    for (pool_workqueue *pwq : list_entries_rcu(&wq->pwqs, pool_workqueue, pwqs_node)) {
      if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
        idle = false;
        break;
      }
    }
    if (idle) continue;
    pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    for (pool_workqueue *pwq : list_entries_rcu(&wq->pwqs, pool_workqueue, pwqs_node)) {
      unsigned long flags;
      spin_lock_irqsave(&pwq->pool->lock, flags);
      if (pwq->nr_active || !list_empty(&pwq->delayed_works)) show_pwq(pwq);
      spin_unlock_irqrestore(&pwq->pool->lock, flags);
    }
  }
  idr_for_each(&worker_pool_idr, show_pool, nullptr);
  rcu_read_unlock_sched();
}

// --- Boot -----------------------------------------------------------------------------------

void workqueue_init_early() {
  // Normal pools use nice 0 and high-priority pools HIGHPRI_NICE_LEVEL. Each CPU's pools are bound
  // to that CPU alone and get ids now, but workers only in workqueue_init.
  static constexpr int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
  cpumask_copy(&wq_unbound_cpumask, cpu_possible_mask);
  pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue), SLAB_FAIL_PANIC,
                                nullptr);
  BUG_ON(!pwq_cache);
  for_each_possible_cpu(cpu) {
    int i = 0;
    for (worker_pool &pool : cpu_worker_pools[cpu]) {
      BUG_ON(init_worker_pool(&pool));
      pool.cpu = cpu;
      cpumask_clear(&pool.attrs->cpus);
      cpumask_set_cpu(static_cast<unsigned>(cpu), &pool.attrs->cpus);
      pool.attrs->nice = std_nice[i++];
      pool.node = 0;
      // worker_pool_assign_id is called under wq_pool_mutex, like every other change to the id
      // table.
      mutex_lock(&wq_pool_mutex);
      BUG_ON(worker_pool_assign_id(&pool));
      mutex_unlock(&wq_pool_mutex);
    }
  }
  for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
    workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
    BUG_ON(!attrs);
    attrs->nice = std_nice[i];
    unbound_std_wq_attrs[i] = attrs;
    attrs = alloc_workqueue_attrs(GFP_KERNEL);
    BUG_ON(!attrs);
    attrs->nice = std_nice[i];
    attrs->no_numa = true;
    ordered_wq_attrs[i] = attrs;
  }
  system_wq = alloc_workqueue("events", 0, 0);
  system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
  system_long_wq = alloc_workqueue("events_long", 0, 0);
  // system_unbound_wq starts with WQ_UNBOUND_MAX_ACTIVE; the others take the default limit.
  system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
  system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
  system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
  system_freezable_power_efficient_wq =
      alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
  BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
         !system_power_efficient_wq || !system_freezable_power_efficient_wq);
}

void workqueue_init() {
  mutex_lock(&wq_pool_mutex);
  // Every per-CPU pool is placed on node 0.
  for_each_possible_cpu(cpu) {
    for (worker_pool &pool : cpu_worker_pools[cpu]) pool.node = 0;
  }
  // One memory node: revisiting each workqueue's node affinity changes nothing.
  mutex_unlock(&wq_pool_mutex);

  for_each_online_cpu(cpu) {
    for (worker_pool &pool : cpu_worker_pools[cpu]) {
      // Pools of online CPUs become associated and get their first worker; a failure stops the
      // boot.
      pool.flags &= ~POOL_DISASSOCIATED;
      BUG_ON(!create_worker(&pool));
    }
  }
  // Unbound pools created before this point have no workers yet and get their first one here.
  for (hlist_anchor &b : unbound_pool_hash)
    for (worker_pool *pool : hlist_entries(&b, worker_pool, hash_node)) BUG_ON(!create_worker(pool));
  // From here on get_unbound_pool creates a first worker itself, and flushes are allowed.
  wq_online = true;
}

// --- Tests ---------------------------------------------------------------------------------

namespace {
// Frees worker records only, without stopping any thread; the pool itself is left for the caller.
void free_pool_workers(worker_pool *pool) {
  for (worker *w : list_entries_safe(&pool->workers, worker, node)) {
    kfree(w);
  }
  list_init(&pool->workers);
  del_timer(&pool->idle_timer);
  del_timer(&pool->mayday_timer);
  ida_destroy(&pool->worker_ida);
  free_workqueue_attrs(pool->attrs);
}
}  // namespace

// Returns every global to its state before workqueue_init_early, freeing workqueues, pools and
// attributes without draining or stopping threads.
void workqueue_reset_for_test() {
  for (workqueue *wq : list_entries_safe(&workqueues, workqueue, list)) {
    list_del(&wq->list);
    if (wq->rescuer) {
      kfree(wq->rescuer);
    }
    for (pool_workqueue *pwq : list_entries_safe(&wq->pwqs, pool_workqueue, pwqs_node))
      if (wq->flags & WQ_UNBOUND) kmem_cache_free(pwq_cache, pwq);
    if (wq->flags & WQ_UNBOUND)
      free_workqueue_attrs(wq->unbound_attrs);
    else
      free_percpu(wq->cpu_pwqs);
    kfree(wq);
  }
  for (hlist_anchor &b : unbound_pool_hash) {
    for (worker_pool *pool : hlist_entries_safe(&b, worker_pool, hash_node)) {
      free_pool_workers(pool);
      kfree(pool);
    }
    hlist_anchor_init(&b);
  }
  for (auto &pools : cpu_worker_pools)
    for (worker_pool &pool : pools) {
      if (pool.attrs) free_pool_workers(&pool);
      memset(&pool, 0, sizeof pool);
    }
  for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
    free_workqueue_attrs(unbound_std_wq_attrs[i]);
    free_workqueue_attrs(ordered_wq_attrs[i]);
    unbound_std_wq_attrs[i] = ordered_wq_attrs[i] = nullptr;
  }
  // The id table is rebuilt empty, so pools made after the reset get ids from 0 again.
  idr_destroy(&worker_pool_idr);
  idr_init(&worker_pool_idr);
  if (pwq_cache) kmem_cache_destroy(pwq_cache);
  pwq_cache = nullptr;
  system_wq = system_highpri_wq = system_long_wq = system_unbound_wq = nullptr;
  system_freezable_wq = system_power_efficient_wq = system_freezable_power_efficient_wq = nullptr;
  wq_online = false;
  workqueue_freezing = false;
  list_init(&workqueues);
}

}  // namespace varnu
