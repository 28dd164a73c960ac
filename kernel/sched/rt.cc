// The real-time class: FIFO and round-robin tasks in 100 priority queues,
// the most urgent (lowest number) first.  On top of the queues: the
// bandwidth limit (the real-time tasks of a CPU may run for `budget` ns of
// every period, after which the sub-queue is throttled until the period
// timer pays the time back) and the overload and priority state that
// pushing and pulling between CPUs use.
#include "sched.h"

namespace varnu {

// Holds the global period, budget and period timer. Each CPU's budget is copied from here when it
// comes online, and borrowing between CPUs takes this lock before any per-CPU budget lock.
rt_bandwidth def_rt_bandwidth;

// Per-CPU callback heads used by queue_push_tasks and queue_pull_task.
DEFINE_PER_CPU(cpumask, local_cpu_mask);
DEFINE_PER_CPU(balance_callback, rt_push_head);
DEFINE_PER_CPU(balance_callback, rt_pull_head);

// With every queue empty, find_first_bit over MAX_RT_PRIO + 1 bits stops at this sentinel and
// returns MAX_RT_PRIO.
constexpr int RT_BITMAP_END = MAX_RT_PRIO;  // bit 100, always set

static task_struct *rt_task_of(rt_entity *rt_se) { return container_of(rt_se, task_struct, rt); }

static hrtimer_restart sched_rt_period_timer(hrtimer *timer);

// The timer stays idle until start_rt_bandwidth first arms it.
void init_rt_bandwidth(rt_bandwidth *b, u64 period, u64 budget) {
  b->period = static_cast<ktime_t>(period);
  b->budget = budget;
  spin_lock_init(&b->lock);
  hrtimer_init(&b->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  b->period_timer.function = sched_rt_period_timer;
  b->period_active = 0;
}

void init_rt_rq(rt_rq *rt) {
  rt_prio_array *array = &rt->active;
  for (int i = 0; i < MAX_RT_PRIO; i++) {
    list_init(&array->queues[i]);
    __clear_bit(static_cast<unsigned long>(i), array->bitmap);
  }
  // Clears every bitmap word, including any bits past the last queue, before the sentinel is set.
  for (unsigned long &w : array->bitmap) w = 0;
  __set_bit(RT_BITMAP_END, array->bitmap);
  rt->queued_count = 0;
  rt->rr_count = 0;
  // MAX_RT_PRIO in top_prio and next_prio means no queued task and no pushable task; nr_cpu_ids in
  // push_cpu means no target.
  rt->top_prio = rt->next_prio = MAX_RT_PRIO;
  rt->migratory_count = 0;
  rt->total_count = 0;
  rt->overloaded = 0;
  plist_anchor_init(&rt->pushable);
  rt->push_state_flags = 0;
  rt->push_cpu = static_cast<int>(nr_cpu_ids);
  spin_lock_init(&rt->push_lock);
  rt->counted = 0;
  rt->throttled = 0;
  rt->used = 0;
  rt->budget = 0;
  spin_lock_init(&rt->budget_lock);
}

int alloc_rt_sched_group() { return 1; }
void free_rt_sched_group() {}

void init_sched_rt_class() {
  for_each_possible_cpu(cpu) cpumask_clear(&per_cpu(local_cpu_mask, cpu));
}

// Time counts against the budget while the period timer is active, or while usage is still below
// the global budget.
bool sched_rt_bandwidth_account(rt_rq *rt) {
  return hrtimer_active(&def_rt_bandwidth.period_timer) || rt->used < def_rt_bandwidth.budget;
}

// --- Overload marks --------------------------------------------------------------

static void rt_set_overload(rq *rq) {
  if (!rq->online) return;
  set_bit(static_cast<unsigned long>(rq->cpu), rq->root->rt_overload_mask.bits);
  // The mask before the count: readers test the count first.
  smp_wmb();
  atomic_inc(&rq->root->rt_overload_count);
}

// Undone in the reverse order: the count drops before the mask bit is cleared.
static void rt_clear_overload(rq *rq) {
  if (!rq->online) return;
  atomic_dec(&rq->root->rt_overload_count);
  clear_bit(static_cast<unsigned long>(rq->cpu), rq->root->rt_overload_mask.bits);
}

// The CPU is overloaded while it holds more than one real-time task and at least one of them may
// migrate. The overloaded flag makes the set and clear calls strictly alternate, so the shared
// count stays balanced.
static void update_rt_migration(rt_rq *rt) {
  if (rt->migratory_count && rt->total_count > 1) {
    if (!rt->overloaded) {
      rt_set_overload(rq_of_rt_rq(rt));
      rt->overloaded = 1;
    }
  } else if (rt->overloaded) {
    rt_clear_overload(rq_of_rt_rq(rt));
    rt->overloaded = 0;
  }
}

// --- Pushable list -------------------------------------------------------------------

static void enqueue_pushable_task(rq *rq, task_struct *p) {
  // Removing first lets a task already on the list be re-added under a changed prio; next_prio
  // tracks the most urgent pushable task.
  plist_del(&p->push_node, &rq->rt.pushable);
  plist_link_init(&p->push_node, p->prio);
  plist_add(&p->push_node, &rq->rt.pushable);
  if (p->prio < rq->rt.next_prio) rq->rt.next_prio = p->prio;
}

static void dequeue_pushable_task(rq *rq, task_struct *p) {
  plist_del(&p->push_node, &rq->rt.pushable);
  // The removed task may have been the most urgent one, so next_prio is reread from the list head.
  if (!plist_empty(&rq->rt.pushable))
    rq->rt.next_prio = plist_first_entry(&rq->rt.pushable, task_struct, push_node)->prio;
  else
    rq->rt.next_prio = MAX_RT_PRIO;
}

static void queue_push_tasks(rq *rq) {
  if (plist_empty(&rq->rt.pushable)) return;
  queue_balance_callback(rq, &per_cpu(rt_push_head, rq->cpu), push_rt_tasks);
}

static void queue_pull_task(rq *rq) { queue_balance_callback(rq, &per_cpu(rt_pull_head, rq->cpu), pull_rt_task); }

// --- Counting the sub-queue in the run queue ------------------------------------------

static void dequeue_top_rt_rq(rt_rq *rt) {
  rq *rq = rq_of_rt_rq(rt);
  // counted guards against subtracting twice; the sub-queue's whole queued_count leaves
  // nr_running.
  if (!rt->counted) return;
  BUG_ON(!rq->nr_running);
  sub_nr_running(rq, rt->queued_count);
  rt->counted = 0;
}

static void enqueue_top_rt_rq(rt_rq *rt) {
  rq *rq = rq_of_rt_rq(rt);
  // A throttled or empty sub-queue stays out of nr_running, so its tasks are invisible to the rest
  // of the scheduler until the period timer puts them back.
  if (rt->counted || rt->throttled || !rt->queued_count) return;
  add_nr_running(rq, rt->queued_count);
  rt->counted = 1;
}

// Puts a sub-queue with tasks back into the count and lets them run.
static void sched_rt_rq_enqueue(rt_rq *rt) {
  if (!rt->queued_count) return;
  enqueue_top_rt_rq(rt);
  // The reschedule lets the returning tasks preempt.
  resched_curr(rq_of_rt_rq(rt));
}

// --- Bandwidth ------------------------------------------------------------------------------

static void start_rt_bandwidth(rt_bandwidth *b) {
  // No timer is needed when the limit is off.
  if (sysctl_sched_rt_runtime < 0 || b->budget == RUNTIME_INF) return;
  spin_lock(&b->lock);
  if (!b->period_active) {
    b->period_active = 1;
    // Forward past the present by the timer resolution, then start it.
    hrtimer_forward(&b->period_timer, hrtimer_cb_get_time(&b->period_timer), 0);
    hrtimer_start_expires(&b->period_timer, HRTIMER_MODE_ABS_PINNED);
  }
  spin_unlock(&b->lock);
}

// Borrows spare budget from the other CPUs of the root domain (called with
// rt's budget_lock held; drops it meanwhile).  The sum over the span is
// conserved, and no CPU's budget exceeds the period.
int balance_runtime(rt_rq *rt) {
  // Example: four CPUs are in the span, and another CPU has a 950 ms budget with 150 ms used, so
  // it has 800 ms spare. A quarter of that, 200 ms, is offered. If this CPU's budget is 950 ms,
  // the share is trimmed to 50 ms so it stops at the 1 s period, and the loop ends there.
  if (rt->used <= rt->budget) return 0;
  // The own budget lock is released while the global lock and each peer's lock are held, then
  // taken again before returning.
  spin_unlock(&rt->budget_lock);
  root_domain *rd = rq_of_rt_rq(rt)->root;
  u64 weight = cpumask_weight(&rd->span);
  u64 period = static_cast<u64>(def_rt_bandwidth.period);
  int more = 0;
  spin_lock(&def_rt_bandwidth.lock);
  for_each_cpu(i, &rd->span) {
    rt_rq *iter = &cpu_rq(i)->rt;
    if (iter == rt) continue;
    spin_lock(&iter->budget_lock);
    if (iter->budget != RUNTIME_INF) {
      s64 diff = static_cast<s64>(iter->budget - iter->used);
      if (diff > 0) {
        u64 share = static_cast<u64>(diff) / weight;
        if (rt->budget + share > period) share = period - rt->budget;
        iter->budget -= share;
        rt->budget += share;
        more = 1;
        if (rt->budget == period) {
          spin_unlock(&iter->budget_lock);
          break;
        }
      }
    }
    spin_unlock(&iter->budget_lock);
  }
  spin_unlock(&def_rt_bandwidth.lock);
  spin_lock(&rt->budget_lock);
  return more;
}

// Under budget_lock: 1 when the sub-queue is (now) throttled.
static int sched_rt_runtime_exceeded(rt_rq *rt) {
  if (rt->throttled) return 1;
  // A budget of a whole period or more never throttles.
  if (rt->budget >= static_cast<u64>(def_rt_bandwidth.period)) return 0;
  // Borrowing may raise the budget enough to avoid throttling.
  if (sched_feat(SF_RT_SHARE_BUDGET)) balance_runtime(rt);
  if (rt->budget == RUNTIME_INF) return 0;
  if (rt->used > rt->budget) {
    // With a zero global budget the used time is discarded instead, so the sub-queue never
    // throttles.
    if (likely(def_rt_bandwidth.budget)) {
      static bool once;
      rt->throttled = 1;
      if (!once) {
        once = true;
        printk_deferred("sched: RT throttling activated\n");
      }
    } else {
      rt->used = 0;
    }
    if (rt->throttled) {
      // Throttling takes the sub-queue's tasks out of nr_running.
      dequeue_top_rt_rq(rt);
      return 1;
    }
  }
  return 0;
}

static void update_curr_rt(rq *rq) {
  task_struct *curr = rq->curr;
  if (curr->sched_class != &rt_sched_class) return;
  // Charges the running real-time task for the time since run_start and restarts the measurement;
  // a delta of zero or less charges nothing.
  s64 delta = static_cast<s64>(rq_clock_task(rq) - curr->se.run_start);
  if (unlikely(delta <= 0)) return;
  curr->se.total_runtime += static_cast<u64>(delta);
  account_group_exec_runtime(curr, static_cast<u64>(delta));
  curr->se.run_start = rq_clock_task(rq);
  rq->rt_time_avg += static_cast<u64>(delta) * SCHED_CAPACITY_SCALE;
  sched_avg_update(rq);

  rt_rq *rt = &rq->rt;
  // The per-CPU budget is charged only when a limit is in force. Going over it throttles the
  // sub-queue and asks the current task to give up the CPU.
  if (sysctl_sched_rt_runtime < 0 || rt->budget == RUNTIME_INF) return;
  spin_lock(&rt->budget_lock);
  rt->used += static_cast<u64>(delta);
  if (sched_rt_runtime_exceeded(rt)) resched_curr(rq);
  spin_unlock(&rt->budget_lock);
}

// Pays back `overrun` periods on every online CPU; 1 when the system was
// idle (no real-time time used or queued, nothing throttled).
static int do_sched_rt_period_timer(rt_bandwidth *b, u64 overrun) {
  int idle = 1, throttled = 0;
  for_each_online_cpu(i) {
    rq *rq = cpu_rq(i);
    rt_rq *rt = &rq->rt;
    int enqueue = 0;
    spin_lock(&rq->lock);
    if (rt->used) {
      spin_lock(&rt->budget_lock);
      if (rt->throttled && sched_feat(SF_RT_SHARE_BUDGET)) balance_runtime(rt);
      u64 budget = rt->budget;
      // pay is overrun times the budget, saturating at RUNTIME_INF when the product would
      // overflow: budget 950 ms and overrun 2 pay 1.9 s, so 1.2 s used drops to 0.
      u64 pay = budget == RUNTIME_INF || overrun > RUNTIME_INF / (budget ? budget : 1) ? RUNTIME_INF : overrun * budget;
      rt->used -= rt->used < pay ? rt->used : pay;
      // The sub-queue is unthrottled once usage is back under the budget, and its tasks re-enter
      // nr_running below.
      if (rt->throttled && rt->used < budget) {
        rt->throttled = 0;
        enqueue = 1;
        if (rt->queued_count && rq->curr == rq->idle) rq->clock_skip_flags &= ~RQCF_REQ_SKIP;
      }
      if (rt->used || rt->queued_count) idle = 0;
      spin_unlock(&rt->budget_lock);
    } else if (rt->queued_count) {
      idle = 0;
      if (!rt->throttled) enqueue = 1;
    }
    if (rt->throttled) throttled = 1;
    if (enqueue) sched_rt_rq_enqueue(rt);
    spin_unlock(&rq->lock);
  }
  // With limits off and nothing throttled, the timer has no work and may stop.
  if (!throttled && (sysctl_sched_rt_runtime < 0 || b->budget == RUNTIME_INF)) return 1;
  return idle;
}

static hrtimer_restart sched_rt_period_timer(hrtimer *timer) {
  rt_bandwidth *b = container_of(timer, rt_bandwidth, period_timer);
  int idle = 0;
  spin_lock(&b->lock);
  for (;;) {
    // hrtimer_forward returns how many periods have elapsed. The loop pays them all back and stops
    // once the expiry lies in the future. b->lock is not held while paying back, which takes each
    // run-queue lock.
    u64 overrun = hrtimer_forward(timer, hrtimer_cb_get_time(timer), b->period);
    if (!overrun) break;
    spin_unlock(&b->lock);
    idle = do_sched_rt_period_timer(b, overrun);
    spin_lock(&b->lock);
  }
  // Clearing period_active lets the next start_rt_bandwidth rearm the timer.
  if (idle) b->period_active = 0;
  spin_unlock(&b->lock);
  return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// --- Queueing --------------------------------------------------------------------------------

// Neither saved without being moved: of the flags save (2) and move (4),
// only save set.
static bool move_entity(int flags) { return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE; }

// Counts a queued entity. The CPU's published priority follows a new most urgent task, the
// migration counts feed the overload mark, and the bandwidth timer is started, with period_active
// keeping that to one start.
static void inc_rt_tasks(rt_entity *rt_se, rt_rq *rt) {
  task_struct *p = rt_task_of(rt_se);
  rq *rq = rq_of_rt_rq(rt);
  int prio = p->prio;
  WARN_ON(!rt_prio(prio));
  rt->queued_count++;
  if (p->policy == SCHED_RR) rt->rr_count++;
  if (prio < rt->top_prio) {
    rt->top_prio = prio;
    if (rq->online) cpupri_set(&rq->root->cpupri, rq->cpu, prio);
  }
  rt->total_count++;
  if (p->allowed_count > 1) rt->migratory_count++;
  update_rt_migration(rt);
  start_rt_bandwidth(&def_rt_bandwidth);
}

static void dec_rt_tasks(rt_entity *rt_se, rt_rq *rt) {
  task_struct *p = rt_task_of(rt_se);
  rq *rq = rq_of_rt_rq(rt);
  int prio = p->prio;
  WARN_ON(!rt_prio(prio));
  WARN_ON(!rt->queued_count);
  rt->queued_count--;
  if (p->policy == SCHED_RR) rt->rr_count--;
  int prev = rt->top_prio;
  // The top is searched again only when the departing task held it. __dequeue_rt_entity clears an
  // emptied queue's bit first, so the search sees only the remaining queues and otherwise ends at
  // the sentinel.
  if (rt->queued_count) {
    WARN_ON(prio < prev);
    if (prio == prev) rt->top_prio = static_cast<int>(find_first_bit(rt->active.bitmap, MAX_RT_PRIO + 1));
  } else {
    rt->top_prio = MAX_RT_PRIO;
  }
  if (rq->online && rt->top_prio != prev) cpupri_set(&rq->root->cpupri, rq->cpu, rt->top_prio);
  rt->total_count--;
  if (p->allowed_count > 1) rt->migratory_count--;
  update_rt_migration(rt);
}

static void __enqueue_rt_entity(rt_entity *rt_se, rt_rq *rt, int flags) {
  int prio = rt_task_of(rt_se)->prio;
  list_link *queue = &rt->active.queues[prio];
  // Only a moving enqueue changes the list position and the bitmap; a save-only one leaves the
  // entity where it was.
  if (move_entity(flags)) {
    WARN_ON_ONCE(rt_se->listed);
    if (flags & ENQUEUE_HEAD)
      list_add(&rt_se->run_link, queue);
    else
      list_add_tail(&rt_se->run_link, queue);
    __set_bit(static_cast<unsigned long>(prio), rt->active.bitmap);
    rt_se->listed = 1;
  }
  rt_se->enqueued = 1;
  inc_rt_tasks(rt_se, rt);
}

static void __dequeue_rt_entity(rt_entity *rt_se, rt_rq *rt, int flags) {
  int prio = rt_task_of(rt_se)->prio;
  if (move_entity(flags)) {
    WARN_ON_ONCE(!rt_se->listed);
    list_del_init(&rt_se->run_link);
    if (list_empty(&rt->active.queues[prio])) __clear_bit(static_cast<unsigned long>(prio), rt->active.bitmap);
    rt_se->listed = 0;
  }
  rt_se->enqueued = 0;
  dec_rt_tasks(rt_se, rt);
}

// The stack of entities of a task has one level here.
static void dequeue_rt_stack(rt_entity *rt_se, rt_rq *rt, int flags) {
  // The sub-queue leaves nr_running before its count changes and re-enters afterwards, so the
  // amounts added and subtracted match.
  dequeue_top_rt_rq(rt);
  if (rt_se->enqueued) __dequeue_rt_entity(rt_se, rt, flags);
}

static void enqueue_task_rt(rq *rq, task_struct *p, int flags) {
  rt_entity *rt_se = &p->rt;
  rt_rq *rt = &rq->rt;
  // A wakeup restarts the watchdog count.
  if (flags & ENQUEUE_WAKEUP) rt_se->watchdog_ticks = 0;
  dequeue_rt_stack(rt_se, rt, flags);
  __enqueue_rt_entity(rt_se, rt, flags);
  enqueue_top_rt_rq(rt);
  // A queued task that is not running and may run elsewhere becomes pushable.
  if (rq->curr != p && p->allowed_count > 1) enqueue_pushable_task(rq, p);
}

static void dequeue_task_rt(rq *rq, task_struct *p, int flags) {
  rt_rq *rt = &rq->rt;
  // The running task is charged before it leaves.
  update_curr_rt(rq);
  dequeue_rt_stack(&p->rt, rt, flags);
  enqueue_top_rt_rq(rt);
  dequeue_pushable_task(rq, p);
}

// Moves an enqueued task to the head or tail of its own priority queue; yield_task_rt sends the
// current task to the tail.
static void requeue_task_rt(rq *rq, task_struct *p, int head) {
  rt_entity *rt_se = &p->rt;
  if (!rt_se->enqueued) return;
  list_link *queue = &rq->rt.active.queues[p->prio];
  if (head)
    list_move(&rt_se->run_link, queue);
  else
    list_move_tail(&rt_se->run_link, queue);
}

static void yield_task_rt(rq *rq) { requeue_task_rt(rq, rq->curr, 0); }

// --- Picking and preemption -------------------------------------------------------------------

static task_struct *pick_next_task_rt(rq *rq, task_struct *prev) {
  rt_rq *rt = &rq->rt;
  if (prev->prio < rt->top_prio) {
    // prev gives way to something less urgent: look for work elsewhere.
    pull_rt_task(rq);
    // Pulling can leave a stop task or deadline work queued here, either of which outranks this
    // class; RETRY_TASK makes the pick start again.
    if ((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.queued_count) return RETRY_TASK;
  }
  if (prev->sched_class == &rt_sched_class) update_curr_rt(rq);
  // Nothing counted means the sub-queue is empty or throttled.
  if (!rt->counted) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  // The lowest set bit is the most urgent queue; while counted, the search must not reach the
  // sentinel.
  unsigned long idx = find_first_bit(rt->active.bitmap, MAX_RT_PRIO + 1);
  BUG_ON(idx >= MAX_RT_PRIO);
  list_link *queue = &rt->active.queues[idx];
  BUG_ON(list_empty(queue));
  task_struct *p = rt_task_of(list_first_entry(queue, rt_entity, run_link));
  p->se.run_start = rq_clock_task(rq);
  // The chosen task stops being pushable, and the others may now be pushed.
  dequeue_pushable_task(rq, p);
  queue_push_tasks(rq);
  return p;
}

static void put_prev_task_rt(rq *rq, task_struct *p) {
  update_curr_rt(rq);
  // A task put back while still queued can migrate again, so it returns to the pushable list.
  if (p->rt.enqueued && p->allowed_count > 1) enqueue_pushable_task(rq, p);
}

static void set_curr_task_rt(rq *rq) {
  task_struct *p = rq->curr;
  p->se.run_start = rq_clock_task(rq);
  dequeue_pushable_task(rq, p);
}

static void check_preempt_equal_prio(rq *rq, task_struct *p) {
  // The running task cannot move elsewhere: it keeps the CPU.
  if (rq->curr->allowed_count == 1 || !cpupri_find(&rq->root->cpupri, rq->curr, nullptr)) return;
  // The woken one can go elsewhere.
  if (p->allowed_count != 1 && cpupri_find(&rq->root->cpupri, p, nullptr)) return;
  // The current task can move and the woken one cannot. So the woken task goes to the head of its
  // queue and the CPU is rescheduled, leaving the current task to find another CPU.
  requeue_task_rt(rq, p, 1);
  resched_curr(rq);
}

static void check_preempt_curr_rt(rq *rq, task_struct *p, int) {
  // A lower number preempts outright; an equal one is weighed only when no reschedule is pending.
  if (p->prio < rq->curr->prio) {
    resched_curr(rq);
    return;
  }
  if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr)) check_preempt_equal_prio(rq, p);
}

// The limit on real-time CPU time: the CPU-timer code acts on it.
static void watchdog(rq *, task_struct *p) {
  constexpr unsigned long RLIM_INFINITY = 0x7fffffff;
  constexpr int RLIMIT_RTTIME = 15;
  // Without a hook the limits read as unlimited and the check stops.
  unsigned long soft = sched_placeholders.rlimit ? sched_placeholders.rlimit(p, RLIMIT_RTTIME, false) : RLIM_INFINITY;
  if (soft == RLIM_INFINITY) return;
  unsigned long hard = sched_placeholders.rlimit ? sched_placeholders.rlimit(p, RLIMIT_RTTIME, true) : RLIM_INFINITY;
  // watchdog_ticks grows at most once per jiffy.
  if (p->rt.runtime_check_stamp != static_cast<u32>(jiffies)) {
    p->rt.watchdog_ticks++;
    p->rt.runtime_check_stamp = static_cast<u32>(jiffies);
  }
  // Takes the smaller limit, divided by 1000 and rounded up: 2500 gives 3, so the expiry is set
  // from the fourth counted tick on.
  unsigned long next = ((soft < hard ? soft : hard) + 999) / 1000;
  // The CPU-timer tick acts on the limit once the expiry is reached.
  if (p->rt.watchdog_ticks > next) p->cputime_expires.sched_exp = p->se.total_runtime;
}

static void task_tick_rt(rq *rq, task_struct *p, int) {
  update_curr_rt(rq);
  watchdog(rq, p);
  if (p->policy != SCHED_RR) return;
  // The slice counts down once per tick and is refilled from sched_rr_timeslice at zero.
  if (--p->rt.time_slice) return;
  p->rt.time_slice = static_cast<u32>(sched_rr_timeslice);
  // Round robin among equals; a lone task keeps running.
  if (p->rt.run_link.prev != p->rt.run_link.next) {
    requeue_task_rt(rq, p, 0);
    resched_curr(rq);
  }
}

static unsigned int get_rr_interval_rt(rq *, task_struct *p) {
  // FIFO tasks report no slice.
  return p->policy == SCHED_RR ? static_cast<unsigned>(sched_rr_timeslice) : 0;
}

// --- Online and offline ------------------------------------------------------------------------

static void rq_online_rt(rq *rq) {
  rt_rq *rt = &rq->rt;
  // Restores the overload mark that going offline removed while the overloaded flag stayed set.
  if (rt->overloaded) rt_set_overload(rq);
  // Once scheduling has started, the CPU begins from the global budget, with nothing used and not
  // throttled.
  if (scheduler_running) {
    spin_lock(&def_rt_bandwidth.lock);
    spin_lock(&rt->budget_lock);
    rt->budget = def_rt_bandwidth.budget;
    rt->used = 0;
    rt->throttled = 0;
    spin_unlock(&rt->budget_lock);
    spin_unlock(&def_rt_bandwidth.lock);
  }
  cpupri_set(&rq->root->cpupri, rq->cpu, rt->top_prio);
}

// Reclaims what this CPU lent and returns what it borrowed, so the budgets
// over the span keep their sum; the CPU's own budget becomes unlimited.
static void __disable_runtime(rq *rq) {
  if (!scheduler_running) return;
  rt_rq *rt = &rq->rt;
  root_domain *rd = rq->root;
  spin_lock(&def_rt_bandwidth.lock);
  spin_lock(&rt->budget_lock);
  // There is nothing to settle when the budget is unlimited or already equals the default. A
  // positive want is what this CPU lent and is reclaimed; a negative want is what it borrowed and
  // is given back.
  if (rt->budget != RUNTIME_INF && rt->budget != def_rt_bandwidth.budget) {
    s64 want = static_cast<s64>(def_rt_bandwidth.budget - rt->budget);
    spin_unlock(&rt->budget_lock);
    for_each_cpu(i, &rd->span) {
      rt_rq *iter = &cpu_rq(i)->rt;
      if (iter == rt || iter->budget == RUNTIME_INF) continue;
      spin_lock(&iter->budget_lock);
      // Takes back from each peer up to that peer's budget, while a borrowed amount goes to the
      // first peer in one step. Example: a default of 950 ms and an own budget of 1100 ms give
      // want -150 ms, and a peer at 800 ms returns to 950 ms.
      if (want > 0) {
        s64 diff = static_cast<s64>(iter->budget) < want ? static_cast<s64>(iter->budget) : want;
        iter->budget -= static_cast<u64>(diff);
        want -= diff;
      } else {
        iter->budget -= static_cast<u64>(want);
        want = 0;
      }
      spin_unlock(&iter->budget_lock);
      if (!want) break;
    }
    spin_lock(&rt->budget_lock);
    // Budget is conserved: the whole lent amount comes back.
    BUG_ON(want);
  }
  // While offline, the CPU's budget is unlimited and it is never throttled.
  rt->budget = RUNTIME_INF;
  rt->throttled = 0;
  spin_unlock(&rt->budget_lock);
  spin_unlock(&def_rt_bandwidth.lock);
  sched_rt_rq_enqueue(rt);
}

static void rq_offline_rt(rq *rq) {
  if (rq->rt.overloaded) rt_clear_overload(rq);
  __disable_runtime(rq);
  // CPUPRI_INVALID keeps other CPUs from choosing this one.
  cpupri_set(&rq->root->cpupri, rq->cpu, CPUPRI_INVALID);
}

// --- Class changes (the local steps; pushing and pulling are the
// balancing code's) -----------------------------------------------------------------------------

static void switched_from_rt(rq *rq, task_struct *p) {
  // When a queued task leaves the class and no real-time task remains queued here, a pull for
  // real-time work elsewhere is queued.
  if (!task_on_rq_queued(p) || rq->rt.queued_count) return;
  queue_pull_task(rq);
}

static void switched_to_rt(rq *rq, task_struct *p) {
  // A new real-time task on an overloaded CPU may be pushed away, and one more urgent than the
  // current task preempts it.
  if (task_on_rq_queued(p) && rq->curr != p) {
    if (p->allowed_count > 1 && rq->rt.overloaded) queue_push_tasks(rq);
    if (p->prio < rq->curr->prio) resched_curr(rq);
  }
}

static void prio_changed_rt(rq *rq, task_struct *p, int oldprio) {
  if (!task_on_rq_queued(p)) return;
  // The running task lost urgency, so work is pulled from elsewhere and the CPU reschedules if a
  // queued task is now more urgent.
  if (rq->curr == p) {
    if (oldprio < p->prio) queue_pull_task(rq);
    if (p->prio > rq->rt.top_prio) resched_curr(rq);
  } else if (p->prio < rq->curr->prio) {
    resched_curr(rq);
  }
}

// A positional initializer: the entries must follow the order of sched_class's members, with
// unused hooks left null.
const sched_class rt_sched_class = {
    &fair_sched_class,
    enqueue_task_rt,
    dequeue_task_rt,
    yield_task_rt,
    nullptr,  // yield_to_task
    check_preempt_curr_rt,
    pick_next_task_rt,
    put_prev_task_rt,
    select_task_rq_rt,
    nullptr,  // migrate_task_rq
    task_woken_rt,
    set_cpus_allowed_common,
    rq_online_rt,
    rq_offline_rt,
    set_curr_task_rt,
    task_tick_rt,
    nullptr,  // task_fork
    nullptr,  // task_dead
    switched_from_rt,
    switched_to_rt,
    prio_changed_rt,
    get_rr_interval_rt,
    update_curr_rt,
};

}  // namespace varnu
