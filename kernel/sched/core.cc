// Run queues and the schedule loop; scheduler start-up, idle and stopper
// set-up and the special scheduling calls (yield, I/O wait, the last switch
// of a dying task).
#include <mips/mmu_context.h>
#include <varnu/diagnostics.h>
#include <varnu/sched/mm.h>
#include <varnu/sprintf.h>

#include <varnu/workqueue.h>

#include "sched.h"

#ifdef VARNU_HOST
// in_sched_functions uses these two section bounds to tell whether an address lies in code marked
// __sched.
extern "C" char __start_varnu_sched_text[], __stop_varnu_sched_text[];
#define SCHED_TEXT_START __start_varnu_sched_text
#define SCHED_TEXT_END __stop_varnu_sched_text
#else
extern "C" char __sched_text_start[], __sched_text_end[];
#define SCHED_TEXT_START __sched_text_start
#define SCHED_TEXT_END __sched_text_end
#endif

namespace varnu {

// sched_init sets each CPU's sd_llc_id to that CPU's own number.
DEFINE_PER_CPU(rq, runqueues);
DEFINE_PER_CPU(int, sd_llc_id);

// sched_init sets this to 1 as its last step.
int scheduler_running;
u64 sysctl_sched_migration_cost = 500000;

// --- Run-queue clock and locking ----------------------------------------------

void update_rq_clock(rq *rq) {
  if (rq->clock_skip_flags & RQCF_ACT_SKIP) return;
  // The clock only moves forward. Example: clock 1000 and sched_clock_cpu 1300 advance clock and
  // task_clock by 300 each, while a reading of 900 leaves both unchanged.
  s64 delta = static_cast<s64>(sched_clock_cpu(cpu_of(rq)) - rq->clock);
  if (delta < 0) return;
  rq->clock += static_cast<u64>(delta);
  rq->task_clock += static_cast<u64>(delta);
}

// The run queue of p's CPU, locked.  A task that moves meanwhile, or is in
// transit between two queues, is waited for.
rq *__task_rq_lock(task_struct *p) {
  // The queue is read before it is locked, so the task may move in between. The check under the
  // lock catches that, and while p is migrating the loop spins without holding any lock.
  for (;;) {
    rq *rq = task_rq(p);
    spin_lock(&rq->lock);
    if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) return rq;
    spin_unlock(&rq->lock);
    while (unlikely(task_on_rq_migrating(p))) cpu_relax();
  }
}

rq *task_rq_lock(task_struct *p, unsigned long *flags) {
  for (;;) {
    // pi_lock is always taken before the run-queue lock. On return both are held and *flags holds
    // the saved interrupt state for the caller's unlock.
    spin_lock_irqsave(&p->pi_lock, *flags);
    rq *rq = task_rq(p);
    spin_lock(&rq->lock);
    if (likely(rq == task_rq(p) && !task_on_rq_migrating(p))) return rq;
    spin_unlock(&rq->lock);
    spin_unlock_irqrestore(&p->pi_lock, *flags);
    while (unlikely(task_on_rq_migrating(p))) cpu_relax();
  }
}

// Two run queues in ascending address order (interrupts disabled).
void double_rq_lock(rq *a, rq *b) {
  // Two CPUs locking the same pair in either argument order both take the lower address first, so
  // they cannot deadlock. When a == b the lock is taken once, which double_rq_unlock mirrors.
  BUG_ON(!irqs_disabled());
  if (a == b) {
    spin_lock(&a->lock);
  } else if (a < b) {
    spin_lock(&a->lock);
    spin_lock(&b->lock);
  } else {
    spin_lock(&b->lock);
    spin_lock(&a->lock);
  }
}

void double_rq_unlock(rq *a, rq *b) {
  spin_unlock(&a->lock);
  if (a != b) spin_unlock(&b->lock);
}

// --- Queueing ------------------------------------------------------------------

static bool task_contributes_to_load(const task_struct *p) {
  return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN) && !(p->state & TASK_NOLOAD);
}

void enqueue_task(rq *rq, task_struct *p, int flags) {
  update_rq_clock(rq);
  p->sched_class->enqueue_task(rq, p, flags);
}

void dequeue_task(rq *rq, task_struct *p, int flags) {
  update_rq_clock(rq);
  p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(rq *rq, task_struct *p, int flags) {
  // The task still carries its sleeping state here, so this undoes the increment made when
  // deactivate_task dequeued it. Both calls must see the same state or the count drifts.
  if (task_contributes_to_load(p)) rq->uninterruptible_count--;
  enqueue_task(rq, p, flags);
}

void deactivate_task(rq *rq, task_struct *p, int flags) {
  if (task_contributes_to_load(p)) rq->uninterruptible_count++;
  dequeue_task(rq, p, flags);
}

void add_nr_running(rq *rq, unsigned count) {
  unsigned prev = rq->nr_running;
  rq->nr_running = prev + count;
  // The overload flag is written only when the count crosses from below 2 to 2 or more. Example:
  // prev 1 plus 1 sets it, prev 2 plus 1 does not. It is never cleared here.
  if (prev < 2 && rq->nr_running >= 2 && rq->root && !READ_ONCE(rq->root->overload))
    WRITE_ONCE(rq->root->overload, true);
}

void sub_nr_running(rq *rq, unsigned count) { rq->nr_running -= count; }

// --- Queries ---------------------------------------------------------------------

int task_curr(const task_struct *p) { return cpu_curr(static_cast<int>(task_cpu(p))) == p; }

int idle_cpu(int cpu) {
  rq *rq = cpu_rq(cpu);
  if (rq->curr != rq->idle) return 0;
  if (rq->nr_running) return 0;
  // Wake-ups queued on wake_pending but not yet processed also count as busy.
  if (!llist_empty(&rq->wake_pending)) return 0;
  return 1;
}

task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }

int single_task_running() { return this_rq()->nr_running == 1; }

const cpumask *cpu_cpu_mask(int) { return cpu_online_mask; }

int in_sched_functions(unsigned long addr) {
  return in_lock_functions(addr) || (addr >= reinterpret_cast<unsigned long>(SCHED_TEXT_START) &&
                                     addr < reinterpret_cast<unsigned long>(SCHED_TEXT_END));
}

// --- Balance callbacks ------------------------------------------------------------

void queue_balance_callback(rq *rq, balance_callback *head, void (*func)(struct rq *rq)) {
  // Each record is on the list at most once: a second queueing would run it
  // twice or loop.
  for (balance_callback *b = rq->balance_callback; b; b = b->next)
    if (b == head) return;
  // New records go to the head, so balance_callback_run calls them in reverse order of queueing.
  head->func = func;
  head->next = rq->balance_callback;
  rq->balance_callback = head;
}

void balance_callback_run(rq *rq) {
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  balance_callback *head = rq->balance_callback;
  // The whole list is detached before any callback runs. A callback that queues another record
  // puts it on the fresh list for a later run.
  rq->balance_callback = nullptr;
  while (head) {
    balance_callback *next = head->next;
    head->next = nullptr;
    head->func(rq);
    head = next;
  }
  spin_unlock_irqrestore(&rq->lock, flags);
}

static inline void run_balance_callbacks(rq *rq) {
  if (unlikely(READ_ONCE(rq->balance_callback))) balance_callback_run(rq);
}

// --- The schedule loop ---------------------------------------------------------

void __schedule_bug(task_struct *prev) {
  // During an oops the report is suppressed to avoid piling output onto it.
  if (oops_in_progress) return;
  printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
  print_modules();
  // PLACEHOLDER for panic (the panic code's): stop here instead.
  if (panic_on_warn) BUG();
  dump_stack();
  add_taint(9, 1);
}

// Wakes a workqueue worker on this CPU from inside the loop (its own run
// queue is locked).
static void try_to_wake_up_local(rq *rq, task_struct *p) {
  if (WARN_ON_ONCE(task_rq(p) != rq || p == current)) return;
  // If pi_lock is contended, the run-queue lock is dropped and taken again after pi_lock, which
  // keeps the pi_lock-then-rq-lock order that task_rq_lock uses.
  if (!spin_trylock(&p->pi_lock)) {
    spin_unlock(&rq->lock);
    spin_lock(&p->pi_lock);
    spin_lock(&rq->lock);
  }
  if (p->state & TASK_NORMAL) {
    if (!task_on_rq_queued(p)) {
      activate_task(rq, p, ENQUEUE_WAKEUP);
      p->queued = 1;
      if (p->flags & PF_WQ_WORKER) wq_worker_waking_up(p, cpu_of(rq));
    }
    ttwu_do_wakeup(rq, p, 0);
  }
  spin_unlock(&p->pi_lock);
}

static task_struct *pick_next_task(rq *rq, task_struct *prev) {
  task_struct *p;
  // Fast path: when every runnable task is in the fair class, only that class is asked. If it has
  // nothing, the idle task is taken.
  if (likely(prev->sched_class == &fair_sched_class && rq->nr_running == rq->cfs.nr_tasks)) {
    p = fair_sched_class.pick_next_task(rq, prev);
    if (unlikely(p == RETRY_TASK)) goto again;
    if (unlikely(!p)) p = idle_sched_class.pick_next_task(rq, prev);
    return p;
  }
again:
  // The classes are walked from the stop class along next. RETRY_TASK restarts the walk from the
  // top.
  for (const sched_class *c = &stop_sched_class; c; c = c->next) {
    p = c->pick_next_task(rq, prev);
    if (p) {
      if (unlikely(p == RETRY_TASK)) goto again;
      return p;
    }
  }
  BUG();  // the idle class always has its idle task
}

// This runs on the incoming task after switch_to. It releases the run-queue lock taken in
// __schedule, drops any address space left in mm_to_drop, and puts the last reference of a dead
// prev.
rq *finish_task_switch(task_struct *prev) {
  rq *rq = this_rq();
  mm_struct *mm = rq->mm_to_drop;
  static bool warned;
  if (unlikely(preempt_count() != 0)) {
    if (!warned) {
      warned = true;
      printk("corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid, preempt_count());
      __warn(__FILE__, __LINE__, __builtin_return_address(0));
    }
    preempt_count_set(0);
  }
  rq->mm_to_drop = nullptr;
  // prev's state is read before on_cpu is cleared, because afterwards another CPU may run prev and
  // change it.
  long prev_state = prev->state;
  // From here another CPU may run prev.
  smp_store_release(&prev->on_cpu, 0);
  spin_unlock_irq(&rq->lock);
  // mmdrop runs only after the lock is released.
  if (mm) mmdrop(mm);
  if (unlikely(prev_state == TASK_DEAD)) {
    if (prev->sched_class->task_dead) prev->sched_class->task_dead(prev);
    put_task_struct(prev);
  }
  return rq;
}

// The address space and the registers: prev leaves the CPU, next arrives.
static rq *context_switch(rq *rq, task_struct *prev, task_struct *next) {
  next->on_cpu = 1;
  mm_struct *oldmm = prev->mm_in_use;
  // A task with no mm keeps the previous address space loaded and holds a reference to it, so no
  // switch_mm is needed.
  if (!next->mm) {
    // A kernel thread borrows the address space that is loaded.
    next->mm_in_use = oldmm;
    if (oldmm) mmgrab(oldmm);
  } else {
    switch_mm(oldmm, next->mm, next);
  }
  // When prev borrowed an address space, its reference is handed to finish_task_switch to drop
  // once the run-queue lock is released.
  if (!prev->mm) {
    prev->mm_in_use = nullptr;
    rq->mm_to_drop = oldmm;
  }
  // switch_to returns only when this task is switched back in. prev is taken from its result,
  // which names the task that ran just before on this CPU.
  prev = switch_to(prev, next);
  return finish_task_switch(prev);
}

// With preempt true, prev is switched out without being dequeued, whatever its state.
void __sched __schedule(bool preempt) {
  rq *rq = this_rq();
  task_struct *prev = rq->curr;

  if (unlikely(preempt_count() != 0)) {
    __schedule_bug(prev);
    preempt_count_set(0);
  }

  local_irq_disable();
  rcu_note_context_switch();
  smp_mb();
  spin_lock(&rq->lock);
  rq->clock_skip_flags <<= 1;

  unsigned long *switch_count = &prev->involuntary_switches;
  // A voluntary sleep with a signal pending that its state allows turns prev back to running
  // instead of dequeuing it.
  if (!preempt && prev->state) {
    if (unlikely(signal_pending_state(prev->state, prev))) {
      prev->state = TASK_RUNNING;
    } else {
      deactivate_task(rq, prev, DEQUEUE_SLEEP);
      prev->queued = 0;
      if (prev->flags & PF_WQ_WORKER) {
        // A sleeping workqueue worker may hand back another worker, which is woken here on this
        // CPU while the run-queue lock is still held.
        task_struct *to_wakeup = wq_worker_sleeping(prev);
        if (to_wakeup) try_to_wake_up_local(rq, to_wakeup);
      }
    }
    switch_count = &prev->voluntary_switches;
  }

  // A dequeued prev already advanced the clock inside dequeue_task, so only a still-queued prev
  // needs the update.
  if (task_on_rq_queued(prev)) update_rq_clock(rq);

  task_struct *next = pick_next_task(rq, prev);
  clear_tsk_need_resched(prev);
  rq->clock_skip_flags = 0;

  if (likely(prev != next)) {
    rq->switch_count++;
    rq->curr = next;
    ++*switch_count;
    rq = context_switch(rq, prev, next);
    run_balance_callbacks(rq);
  } else {
    // With no switch, finish_task_switch does not run, so the lock is released here.
    spin_unlock_irq(&rq->lock);
    run_balance_callbacks(rq);
  }
}

void __sched schedule() {
  task_struct *tsk = current;
  // The block plug is flushed only when the task is about to sleep, is not blocked as a pi waiter,
  // and the plug reports pending requests.
  if (tsk->state && !tsk->pi_blocked_waiter && tsk->plug && sched_placeholders.plug_has_requests &&
      sched_placeholders.plug_has_requests(tsk->plug) && sched_placeholders.blk_flush_plug_list)
    sched_placeholders.blk_flush_plug_list(tsk->plug, true);
  do {
    __schedule(false);
  } while (need_resched());
}

void __sched schedule_preempt_disabled() { schedule(); }

static void __sched preempt_schedule_common() {
  do {
    __schedule(true);
  } while (need_resched());
}

// Called with interrupts off and a preempt count of 0. It enables interrupts around each switch
// and returns with them off.
void __sched preempt_schedule_irq() {
  BUG_ON(preempt_count() || !irqs_disabled());
  do {
    local_irq_enable();
    __schedule(true);
    local_irq_disable();
  } while (need_resched());
}

// Returns 1 only when it actually rescheduled, and never does so with preemption disabled.
int __sched _cond_resched() {
  if (preempt_count() == 0 && need_resched()) {
    preempt_schedule_common();
    return 1;
  }
  return 0;
}

int __sched __cond_resched_lock(spinlock *lock) {
  if (preempt_count() == 0 && need_resched()) {
    // The lock is dropped across the switch, so callers must re-check anything it protected.
    spin_unlock(lock);
    preempt_schedule_common();
    spin_lock(lock);
    return 1;
  }
  return 0;
}

int __sched __cond_resched_softirq() {
  BUG_ON(!in_softirq());
  // Rescheduling happens only when the softirq-disable count is the whole preempt count, and that
  // count is restored afterwards.
  if (preempt_count() == SOFTIRQ_DISABLE_OFFSET && need_resched()) {
    __local_bh_enable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET);
    preempt_schedule_common();
    __preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    return 1;
  }
  return 0;
}

// --- Special scheduling calls ------------------------------------------------------

extern "C" long __sched sys_sched_yield() {
  local_irq_disable();
  rq *rq = this_rq();
  spin_lock(&rq->lock);
  current->sched_class->yield_task(rq);
  spin_unlock(&rq->lock);  // interrupts stay disabled; schedule enables them
  schedule();
  return 0;
}

void __sched yield() {
  set_current_state(TASK_RUNNING);
  sys_sched_yield();
}

// Returns -ESRCH when both queues hold only one task. If p moves before both locks are held, the
// call starts again. It yields only to a runnable, off-CPU task of the same class that supports
// yield_to_task, and schedules only on a positive result.
int __sched yield_to(task_struct *p, bool preempt) {
  task_struct *curr = current;
  int yielded = 0;
  unsigned long flags;
  local_irq_save(flags);
  rq *rq = this_rq();
  struct rq *p_rq;
again:
  p_rq = task_rq(p);
  if (rq->nr_running == 1 && p_rq->nr_running == 1) {
    local_irq_restore(flags);
    return -ESRCH;
  }
  double_rq_lock(rq, p_rq);
  if (task_rq(p) != p_rq) {
    double_rq_unlock(rq, p_rq);
    goto again;
  }
  if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class && !p->on_cpu &&
      p->state == TASK_RUNNING) {
    yielded = curr->sched_class->yield_to_task(rq, p, preempt);
    if (yielded && preempt && rq != p_rq) resched_curr(p_rq);
  }
  double_rq_unlock(rq, p_rq);
  local_irq_restore(flags);
  if (yielded > 0) schedule();
  return yielded;
}

long __sched io_schedule_timeout(long timeout) {
  task_struct *tsk = current;
  // The old io_waiting value is restored afterwards, so nested calls keep the outer setting.
  // nr_iowait is changed on the queue read before the sleep, even if the task resumes elsewhere.
  unsigned old = tsk->io_waiting;
  tsk->io_waiting = 1;
  if (tsk->plug && sched_placeholders.blk_flush_plug_list) sched_placeholders.blk_flush_plug_list(tsk->plug, true);
  rq *rq = this_rq();
  atomic_inc(&rq->nr_iowait);
  long ret = schedule_timeout(timeout);
  tsk->io_waiting = old;
  atomic_dec(&rq->nr_iowait);
  return ret;
}

// Never returns. TASK_DEAD makes the next task's finish_task_switch call task_dead and put the
// final reference.
void __sched do_task_dead() {
  // No waker may still hold the lock of a task about to vanish.
  smp_mb();
  spin_unlock_wait(&current->pi_lock);
  __set_current_state(TASK_DEAD);
  current->flags |= PF_NOFREEZE;
  __schedule(false);
  BUG();
}

// --- Start-up ----------------------------------------------------------------------

// Resets p's scheduling state as fork does.
void __sched_fork(unsigned long, task_struct *p) {
  // Only scheduling-class fields are reset; the state, CPU and class of p are left to the caller.
  p->queued = 0;
  p->se.on_queue = 0;
  p->se.run_start = 0;
  p->se.total_runtime = 0;
  p->se.slice_start_runtime = 0;
  p->se.migrations = 0;
  p->se.vruntime = 0;
  list_init(&p->se.task_link);
  rb_clear_node(&p->se.tree_node);
  rb_clear_node(&p->dl.tree_node_link);
  init_dl_task_timer(&p->dl);
  __dl_clear_params(p);
  list_init(&p->rt.run_link);
  p->rt.watchdog_ticks = 0;
  p->rt.time_slice = static_cast<u32>(sched_rr_timeslice);
  p->rt.enqueued = 0;
  p->rt.listed = 0;
}

void __set_task_cpu(task_struct *p, unsigned int cpu) {
  // The barrier orders the caller's earlier stores to p before the new CPU number becomes visible.
  smp_wmb();
  WRITE_ONCE(task_thread_info(p)->cpu, cpu);
  p->last_wake_cpu = static_cast<int>(cpu);
}

// The idle task is bound to this one CPU and becomes both curr and idle of its run queue, marked
// queued and on-CPU.
void init_idle(task_struct *idle, int cpu) {
  rq *rq = cpu_rq(cpu);
  unsigned long flags;
  spin_lock_irqsave(&idle->pi_lock, flags);
  spin_lock(&rq->lock);
  __sched_fork(0, idle);
  idle->state = TASK_RUNNING;
  idle->se.run_start = sched_clock();
  idle->flags |= PF_IDLE;
  cpumask only = {{0}};
  cpumask_set_cpu(static_cast<unsigned>(cpu), &only);
  set_cpus_allowed_common(idle, &only);
  __set_task_cpu(idle, static_cast<unsigned>(cpu));
  rq->curr = rq->idle = idle;
  idle->queued = 1;
  idle->on_cpu = 1;
  spin_unlock(&rq->lock);
  spin_unlock_irqrestore(&idle->pi_lock, flags);
  task_thread_info(idle)->preempt_count = 0;
  idle->sched_class = &idle_sched_class;
  snprintf(idle->comm, sizeof idle->comm, "%s/%d", "swapper", cpu);
}

void init_idle_bootup_task(task_struct *idle) { idle->sched_class = &idle_sched_class; }

void sched_set_stop_task(int cpu, task_struct *stop) {
  sched_param param = {MAX_RT_PRIO - 1};
  task_struct *old_stop = cpu_rq(cpu)->stop;
  if (stop) {
    sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
    stop->sched_class = &stop_sched_class;
  }
  cpu_rq(cpu)->stop = stop;
  // The replaced stop task is moved to the real-time class.
  if (old_stop) old_stop->sched_class = &rt_sched_class;
}

int migration_init() {
  this_rq()->calc_load_update = calc_load_update;
  update_max_interval();
  return 0;
}

void hrtick(hrtimer *timer);
static hrtimer_restart hrtick_timer_fn(hrtimer *timer) {
  hrtick(timer);
  return HRTIMER_NORESTART;
}

void sched_init() {
  // The state a boot finds zero-filled (explicit, so that a second start
  // in the host tests begins from it too).
  for (unsigned long &a : avenrun) a = 0;
  atomic_set(&calc_load_tasks, 0);
  cpu_idle_force_poll = 0;

  extern void init_bit_wait_table();
  init_bit_wait_table();

  init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
  init_dl_bandwidth(&def_dl_bandwidth, global_rt_period(), global_rt_runtime());
  memset(&def_root_domain, 0, sizeof def_root_domain);
  init_rootdomain(&def_root_domain);
  atomic_set(&def_root_domain.refcount, 1);

  for_each_possible_cpu(i) {
    rq *rq = cpu_rq(i);
    // Each run queue is zeroed first; only the fields that need a non-zero start are set after
    // that.
    memset(rq, 0, sizeof *rq);
    spin_lock_init(&rq->lock);
    rq->nr_running = 0;
    rq->calc_load_update = jiffies + 5 * HZ + 1;
    rq->calc_load_contrib = 0;
    init_cfs_rq(&rq->cfs);
    init_rt_rq(&rq->rt);
    init_dl_rq(&rq->dl);
    rq->rt.budget = def_rt_bandwidth.budget;
    rq->capacity = rq->full_capacity = SCHED_CAPACITY_SCALE;
    list_init(&rq->fair_tasks);
    rq->balance_due = jiffies;
    // Example: with the default migration cost of 500000 this starts at 1000000.
    rq->idle_avg = 2 * sysctl_sched_migration_cost;
    rq->idle_balance_cost_max = sysctl_sched_migration_cost;
    rq->cpu = i;
    rq->online = 0;
    rq->idle_since = 0;
    per_cpu(sd_llc_id, i) = i;
    rq_attach_root(rq, &def_root_domain);
    rq->hrtick_call.func = __hrtick_start;
    rq->hrtick_call.info = rq;
    hrtimer_init(&rq->hrtick_expiry_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rq->hrtick_expiry_timer.function = hrtick_timer_fn;
    atomic_set(&rq->nr_iowait, 0);
  }

  set_load_weight(current);
  // The boot task becomes the idle task and keeps the address space it runs on, so it takes its
  // own reference to it.
  if (current->mm_in_use) mmgrab(current->mm_in_use);
  init_idle(current, static_cast<int>(smp_processor_id()));

  calc_load_update = jiffies + 5 * HZ + 1;
  idle_thread_set_boot_cpu();
  this_rq()->rt_avg_stamp = sched_clock_cpu(static_cast<int>(smp_processor_id()));
  init_sched_fair_class();
  scheduler_running = 1;
}

}  // namespace varnu
