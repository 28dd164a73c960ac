// The deadline class: earliest deadline first, with a constant-bandwidth
// server per task.  A task may run `max_runtime` in every `period`;
// running consumes its remaining runtime, and when that is used up the
// task is throttled until its replenishment timer fires at its deadline.
// Admission control keeps the sum of the admitted bandwidths within what
// the root domain offers (95 % of each CPU by default).
#include <varnu/rtmutex.h>

#include "sched.h"

namespace varnu {

dl_bandwidth def_dl_bandwidth;

DEFINE_PER_CPU(cpumask, local_cpu_mask_dl);
DEFINE_PER_CPU(balance_callback, dl_push_head);
DEFINE_PER_CPU(balance_callback, dl_pull_head);

constexpr int DL_SCALE = 10;

static hrtimer_restart dl_task_timer(hrtimer *timer);

void init_dl_bandwidth(dl_bandwidth *b, u64 period, u64 runtime) {
  spin_lock_init(&b->lock);
  b->period = period;
  b->runtime = runtime;
}

void init_dl_bw(dl_bw *b) {
  spin_lock_init(&b->lock);
  unsigned long flags;
  spin_lock_irqsave(&def_dl_bandwidth.lock, flags);
  if (sysctl_sched_rt_runtime < 0)
    b->bw = RUNTIME_INF;
  else
    b->bw = to_ratio(global_rt_period(), global_rt_runtime());
  spin_unlock_irqrestore(&def_dl_bandwidth.lock, flags);
  b->allocated = 0;
}

void init_dl_rq(dl_rq *dl) {
  dl->tree.node = nullptr;
  dl->leftmost = nullptr;
  dl->queued_count = 0;
  dl->earliest_curr = dl->earliest_next = 0;
  dl->migratory_count = 0;
  dl->overloaded = 0;
  dl->pushable_tree.node = nullptr;
  dl->pushable_leftmost = nullptr;
}

void init_dl_task_timer(dl_entity *dl_se) {
  hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  dl_se->dl_timer.function = dl_task_timer;
}

void init_sched_dl_class() {
  for_each_possible_cpu(cpu) cpumask_clear(&per_cpu(local_cpu_mask_dl, cpu));
}

void __dl_clear_params(task_struct *p) {
  dl_entity *dl = &p->dl;
  dl->max_runtime = 0;
  dl->rel_deadline = 0;
  dl->period = 0;
  dl->flags = 0;
  dl->bw = 0;
  dl->throttled = 0;
  dl->boosted = 0;
  dl->yielded = 0;
}

static rq *rq_of_dl_rq(dl_rq *dl) { return container_of(dl, rq, dl); }
static bool on_dl_rq(const dl_entity *dl_se) { return !rb_empty_node(&dl_se->tree_node_link); }

// --- Admission ---------------------------------------------------------------------

int task_can_attach(task_struct *p, const cpumask *cs_cpus_allowed) {
  if (p->flags & PF_NO_SETAFFINITY) return -EINVAL;
  if (!dl_task(p) || cpumask_intersects(&task_rq(p)->root->span, cs_cpus_allowed)) return 0;
  unsigned dest = cpumask_first_and(cpu_active_mask, cs_cpus_allowed);
  // A set without an active CPU cannot take the task's bandwidth.
  if (dest >= nr_cpu_ids) return -EBUSY;
  dl_bw *b = dl_bw_of(static_cast<int>(dest));
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&b->lock, flags);
  int cpus = dl_bw_cpus(static_cast<int>(dest));
  if (__dl_overflow(b, cpus, 0, p->dl.bw))
    ret = -EBUSY;
  else
    b->allocated += p->dl.bw;  // reserved before the move
  spin_unlock_irqrestore(&b->lock, flags);
  return ret;
}

int cpuset_cpumask_can_shrink(const cpumask *cur, const cpumask *trial) {
  if (cpumask_empty(cur)) return 1;
  dl_bw *b = dl_bw_of(static_cast<int>(cpumask_first(cur)));
  unsigned long flags;
  spin_lock_irqsave(&b->lock, flags);
  u64 trial_cpus = cpumask_weight(trial);
  bool overflow = b->bw != RUNTIME_INF && b->bw * trial_cpus < b->allocated;
  spin_unlock_irqrestore(&b->lock, flags);
  return !overflow;
}

static void set_cpus_allowed_dl(task_struct *p, const cpumask *new_mask) {
  BUG_ON(!dl_task(p));
  rq *rq = task_rq(p);
  if (!cpumask_intersects(&rq->root->span, new_mask)) {
    dl_bw *b = dl_bw_of(cpu_of(rq));
    spin_lock(&b->lock);
    b->allocated -= p->dl.bw;
    spin_unlock(&b->lock);
  }
  set_cpus_allowed_common(p, new_mask);
}

static void task_dead_dl(task_struct *p) {
  dl_bw *b = dl_bw_of(static_cast<int>(task_cpu(p)));
  unsigned long flags;
  spin_lock_irqsave(&b->lock, flags);
  b->allocated -= p->dl.bw;
  spin_unlock_irqrestore(&b->lock, flags);
}

// --- Overload and the pushable tree -------------------------------------------------------

static void dl_set_overload(rq *rq) {
  if (!rq->online) return;
  set_bit(static_cast<unsigned long>(rq->cpu), rq->root->dl_overload_mask.bits);
  smp_wmb();
  atomic_inc(&rq->root->dl_overload_count);
}

static void dl_clear_overload(rq *rq) {
  if (!rq->online) return;
  atomic_dec(&rq->root->dl_overload_count);
  clear_bit(static_cast<unsigned long>(rq->cpu), rq->root->dl_overload_mask.bits);
}

static void update_dl_migration(dl_rq *dl) {
  if (dl->migratory_count && dl->queued_count > 1) {
    if (!dl->overloaded) {
      dl_set_overload(rq_of_dl_rq(dl));
      dl->overloaded = 1;
    }
  } else if (dl->overloaded) {
    dl_clear_overload(rq_of_dl_rq(dl));
    dl->overloaded = 0;
  }
}

static void enqueue_pushable_dl_task(rq *rq, task_struct *p) {
  dl_rq *dl = &rq->dl;
  BUG_ON(!rb_empty_node(&p->dl_push_node));
  rbtree_node **link = &dl->pushable_tree.node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    task_struct *entry = rb_entry(parent, task_struct, dl_push_node);
    if (dl_time_before(p->dl.deadline, entry->dl.deadline)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) {
    dl->pushable_leftmost = &p->dl_push_node;
    dl->earliest_next = p->dl.deadline;
  }
  rb_link_node(&p->dl_push_node, parent, link);
  rb_insert_color(&p->dl_push_node, &dl->pushable_tree);
}

static void dequeue_pushable_dl_task(rq *rq, task_struct *p) {
  dl_rq *dl = &rq->dl;
  if (rb_empty_node(&p->dl_push_node)) return;
  if (dl->pushable_leftmost == &p->dl_push_node) {
    rbtree_node *next = rb_next(&p->dl_push_node);
    dl->pushable_leftmost = next;
    if (next) dl->earliest_next = rb_entry(next, task_struct, dl_push_node)->dl.deadline;
  }
  rb_erase(&p->dl_push_node, &dl->pushable_tree);
  rb_clear_node(&p->dl_push_node);
}

static bool has_pushable_dl_tasks(rq *rq) { return !rb_empty_root(&rq->dl.pushable_tree); }

static void queue_push_tasks(rq *rq) {
  if (!has_pushable_dl_tasks(rq)) return;
  queue_balance_callback(rq, &per_cpu(dl_push_head, rq->cpu), push_dl_tasks);
}

static void queue_pull_task(rq *rq) { queue_balance_callback(rq, &per_cpu(dl_pull_head, rq->cpu), pull_dl_task); }

// --- The tree ---------------------------------------------------------------------------------

static void inc_dl_tasks(dl_entity *dl_se, dl_rq *dl) {
  task_struct *p = dl_task_of(dl_se);
  rq *rq = rq_of_dl_rq(dl);
  WARN_ON(!dl_prio(p->prio));
  dl->queued_count++;
  add_nr_running(rq, 1);
  if (dl->earliest_curr == 0 || dl_time_before(dl_se->deadline, dl->earliest_curr)) {
    dl->earliest_curr = dl_se->deadline;
    cpudl_set(&rq->root->cpudl, rq->cpu, dl_se->deadline);
  }
  if (p->allowed_count > 1) dl->migratory_count++;
  update_dl_migration(dl);
}

static void dec_dl_tasks(dl_entity *dl_se, dl_rq *dl) {
  task_struct *p = dl_task_of(dl_se);
  rq *rq = rq_of_dl_rq(dl);
  WARN_ON(!dl_prio(p->prio));
  WARN_ON(!dl->queued_count);
  dl->queued_count--;
  sub_nr_running(rq, 1);
  if (!dl->queued_count) {
    dl->earliest_curr = 0;
    dl->earliest_next = 0;
    cpudl_clear(&rq->root->cpudl, rq->cpu);
  } else {
    dl_entity *entry = rb_entry(dl->leftmost, dl_entity, tree_node_link);
    dl->earliest_curr = entry->deadline;
    cpudl_set(&rq->root->cpudl, rq->cpu, entry->deadline);
  }
  if (p->allowed_count > 1) dl->migratory_count--;
  update_dl_migration(dl);
}

static void __enqueue_dl_entity(dl_entity *dl_se) {
  dl_rq *dl = &task_rq(dl_task_of(dl_se))->dl;
  BUG_ON(on_dl_rq(dl_se));
  rbtree_node **link = &dl->tree.node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    dl_entity *entry = rb_entry(parent, dl_entity, tree_node_link);
    if (dl_time_before(dl_se->deadline, entry->deadline)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) dl->leftmost = &dl_se->tree_node_link;
  rb_link_node(&dl_se->tree_node_link, parent, link);
  rb_insert_color(&dl_se->tree_node_link, &dl->tree);
  inc_dl_tasks(dl_se, dl);
}

static void __dequeue_dl_entity(dl_entity *dl_se) {
  dl_rq *dl = &task_rq(dl_task_of(dl_se))->dl;
  if (!on_dl_rq(dl_se)) return;
  if (dl->leftmost == &dl_se->tree_node_link) dl->leftmost = rb_next(&dl_se->tree_node_link);
  rb_erase(&dl_se->tree_node_link, &dl->tree);
  rb_clear_node(&dl_se->tree_node_link);
  dec_dl_tasks(dl_se, dl);
}

// --- The constant-bandwidth server --------------------------------------------------------

// The remaining runtime spread over the time left to the deadline would
// exceed the task's declared ratio (operands scaled down by 2^10 so the
// products stay within 64 bits).
static bool dl_entity_overflow(dl_entity *dl_se, dl_entity *pi_se, u64 t) {
  u64 left = (pi_se->period >> DL_SCALE) * (static_cast<u64>(dl_se->runtime) >> DL_SCALE);
  u64 right = ((dl_se->deadline - t) >> DL_SCALE) * (pi_se->max_runtime >> DL_SCALE);
  return dl_time_before(right, left);
}

static void update_dl_entity(dl_entity *dl_se, dl_entity *pi_se) {
  u64 now = rq_clock(task_rq(dl_task_of(dl_se)));
  if (dl_time_before(dl_se->deadline, now) || dl_entity_overflow(dl_se, pi_se, now)) {
    dl_se->deadline = now + pi_se->rel_deadline;
    dl_se->runtime = static_cast<s64>(pi_se->max_runtime);
  }
}

static void replenish_dl_entity(dl_entity *dl_se, dl_entity *pi_se) {
  u64 now = rq_clock(task_rq(dl_task_of(dl_se)));
  BUG_ON(pi_se->max_runtime == 0);
  // A task that is not a deadline task but is boosted.
  if (dl_se->rel_deadline == 0) {
    dl_se->deadline = now + pi_se->rel_deadline;
    dl_se->runtime = static_cast<s64>(pi_se->max_runtime);
  }
  if (dl_se->yielded && dl_se->runtime > 0) dl_se->runtime = 0;
  // An overrun of any size is paid back period by period.
  while (dl_se->runtime <= 0) {
    dl_se->deadline += pi_se->period;
    dl_se->runtime += static_cast<s64>(pi_se->max_runtime);
  }
  if (dl_time_before(dl_se->deadline, now)) {
    static bool once;
    if (!once) {
      once = true;
      printk_deferred("sched: DL replenish lagged too much\n");
    }
    dl_se->deadline = now + pi_se->rel_deadline;
    dl_se->runtime = static_cast<s64>(pi_se->max_runtime);
  }
  dl_se->yielded = 0;
  dl_se->throttled = 0;
}

// A fresh instance for a task entering the class with a deadline in the
// past.
static void setup_new_dl_entity(dl_entity *dl_se) {
  rq *rq = task_rq(dl_task_of(dl_se));
  WARN_ON(dl_se->boosted);
  WARN_ON(dl_time_before(rq_clock(rq), dl_se->deadline));
  if (dl_se->throttled) return;
  dl_se->deadline = rq_clock(rq) + dl_se->rel_deadline;
  dl_se->runtime = static_cast<s64>(dl_se->max_runtime);
}

// --- Queueing ---------------------------------------------------------------------------------

static void enqueue_task_dl(rq *rq, task_struct *p, int flags) {
  task_struct *pi_task = rt_mutex_get_top_task(p);
  dl_entity *pi_se = &p->dl;
  if (pi_task && p->dl.boosted && dl_prio(pi_task->base_prio)) {
    pi_se = &pi_task->dl;
  } else if (!dl_prio(p->base_prio)) {
    // Being deboosted out of the class while over its runtime: no point
    // replenishing it.
    BUG_ON(!p->dl.boosted || flags != ENQUEUE_REPLENISH);
    return;
  }
  // The timer requeues a throttled task.
  if (p->dl.throttled && !(flags & ENQUEUE_REPLENISH)) return;
  BUG_ON(on_dl_rq(&p->dl));
  if (flags & ENQUEUE_WAKEUP)
    update_dl_entity(&p->dl, pi_se);
  else if (flags & ENQUEUE_REPLENISH)
    replenish_dl_entity(&p->dl, pi_se);
  else if (dl_time_before(p->dl.deadline, rq_clock(rq)) && !p->dl.boosted && pi_se == &p->dl)
    // A new task, or one entering the class, whose instance lies in the
    // past: a fresh one, before it is keyed into the tree.
    setup_new_dl_entity(&p->dl);
  __enqueue_dl_entity(&p->dl);
  if (rq->curr != p && p->allowed_count > 1) enqueue_pushable_dl_task(rq, p);
}

static void __dequeue_task_dl(rq *rq, task_struct *p) {
  __dequeue_dl_entity(&p->dl);
  dequeue_pushable_dl_task(rq, p);
}

// Starts the replenishment timer at the task's deadline: 1 started or
// already pending, 0 when the deadline has passed.
int start_dl_timer(task_struct *p) {
  dl_entity *dl_se = &p->dl;
  hrtimer *timer = &dl_se->dl_timer;
  rq *rq = task_rq(p);
  ktime_t now = hrtimer_cb_get_time(timer);
  // The deadline moved from the run-queue clock to the timer's.
  ktime_t act = static_cast<ktime_t>(dl_se->deadline) + (now - static_cast<ktime_t>(rq_clock(rq)));
  if ((act - now) / static_cast<ktime_t>(NSEC_PER_USEC) < 0) return 0;
  if (!hrtimer_is_queued(timer)) {
    get_task_struct(p);
    hrtimer_start(timer, act, HRTIMER_MODE_ABS);
  }
  return 1;
}

static void update_curr_dl(rq *rq) {
  task_struct *curr = rq->curr;
  dl_entity *dl_se = &curr->dl;
  if (!dl_task(curr) || !on_dl_rq(dl_se)) return;
  s64 delta = static_cast<s64>(rq_clock_task(rq) - curr->se.run_start);
  if (unlikely(delta <= 0)) {
    if (unlikely(dl_se->yielded)) {
      delta = 0;
      goto throttle;
    }
    return;
  }
  curr->se.total_runtime += static_cast<u64>(delta);
  account_group_exec_runtime(curr, static_cast<u64>(delta));
  curr->se.run_start = rq_clock_task(rq);
  rq->rt_time_avg += static_cast<u64>(delta) * SCHED_CAPACITY_SCALE;
  sched_avg_update(rq);
  dl_se->runtime -= delta;
throttle:
  if (dl_se->runtime <= 0 || dl_se->yielded) {
    dl_se->throttled = 1;
    __dequeue_task_dl(rq, curr);
    if (unlikely(dl_se->boosted || !start_dl_timer(curr))) enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
    if (rq->dl.leftmost != &dl_se->tree_node_link) resched_curr(rq);
  }
  // Deadline time counts against the real-time budget too.
  if (sysctl_sched_rt_runtime >= 0) {
    rt_rq *rt = &rq->rt;
    spin_lock(&rt->budget_lock);
    if (sched_rt_bandwidth_account(rt)) rt->used += static_cast<u64>(delta);
    spin_unlock(&rt->budget_lock);
  }
}

static void dequeue_task_dl(rq *rq, task_struct *p, int) {
  update_curr_dl(rq);
  __dequeue_task_dl(rq, p);
}

static void yield_task_dl(rq *rq) {
  task_struct *p = rq->curr;
  // Gives up the rest of the runtime: throttled until the next instance.
  p->dl.yielded = 1;
  update_rq_clock(rq);
  update_curr_dl(rq);
  rq->clock_skip_flags |= RQCF_REQ_SKIP;
}

static void check_preempt_equal_dl(rq *rq, task_struct *p) {
  if (rq->curr->allowed_count == 1 || cpudl_find(&rq->root->cpudl, rq->curr, nullptr) == -1) return;
  if (p->allowed_count != 1 && cpudl_find(&rq->root->cpudl, p, nullptr) != -1) return;
  resched_curr(rq);
}

static void check_preempt_curr_dl(rq *rq, task_struct *p, int) {
  if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline)) {
    resched_curr(rq);
    return;
  }
  if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr)) check_preempt_equal_dl(rq, p);
}

// Locks a second run queue while holding `rq`, in address order.
static void double_lock_balance(rq *rq, struct rq *busiest) {
  if (busiest == rq) return;
  if (!spin_trylock(&busiest->lock)) {
    if (busiest < rq) {
      spin_unlock(&rq->lock);
      spin_lock(&busiest->lock);
      spin_lock(&rq->lock);
    } else {
      spin_lock(&busiest->lock);
    }
  }
}

// The task's run queue went offline while it was throttled: move it to an
// active CPU.  Returns that queue, locked (the old one is released).
static rq *dl_task_offline_migration(rq *rq, task_struct *p) {
  struct rq *later_rq = nullptr;  // found by the deadline push code, once it exists
  if (!later_rq) {
    unsigned cpu = cpumask_first_and(cpu_active_mask, &p->cpus_allowed);
    if (cpu >= nr_cpu_ids) {
      // It could never come back under admission control.
      BUG_ON(sysctl_sched_rt_runtime >= 0);
      cpu = cpumask_first(cpu_active_mask);
    }
    later_rq = cpu_rq(static_cast<int>(cpu));
    double_lock_balance(rq, later_rq);
  }
  set_task_cpu(p, static_cast<unsigned>(later_rq->cpu));
  if (later_rq != rq) spin_unlock(&rq->lock);
  return later_rq;
}

static hrtimer_restart dl_task_timer(hrtimer *timer) {
  dl_entity *dl_se = container_of(timer, dl_entity, dl_timer);
  task_struct *p = dl_task_of(dl_se);
  unsigned long flags;
  rq *rq = task_rq_lock(p, &flags);

  if (!dl_task(p)) {
    // Left the class meanwhile and did not come back.
    __dl_clear_params(p);
    goto unlock;
  }
  if (dl_se->boosted || !dl_se->throttled) goto unlock;
  update_rq_clock(rq);
  if (!task_on_rq_queued(p)) {
    // Throttled while going to sleep: its wake-up will queue it.
    replenish_dl_entity(dl_se, dl_se);
    goto unlock;
  }
  if (unlikely(!rq->online)) {
    rq = dl_task_offline_migration(rq, p);
    update_rq_clock(rq);
  }
  enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
  if (dl_task(rq->curr))
    check_preempt_curr_dl(rq, p, 0);
  else
    resched_curr(rq);
  if (has_pushable_dl_tasks(rq) && rq->dl.overloaded) push_dl_task(rq);
unlock:
  task_rq_unlock(rq, p, flags);
  // May free the task: nothing of it is touched afterwards.
  put_task_struct(p);
  return HRTIMER_NORESTART;
}

// --- Picking ----------------------------------------------------------------------------------

static task_struct *pick_next_task_dl(rq *rq, task_struct *prev) {
  dl_rq *dl = &rq->dl;
  if (dl_task(prev)) {
    pull_dl_task(rq);
    if (rq->stop && task_on_rq_queued(rq->stop)) return RETRY_TASK;
  }
  if (prev->sched_class == &dl_sched_class) update_curr_dl(rq);
  if (unlikely(!dl->queued_count)) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  BUG_ON(!dl->leftmost);
  dl_entity *dl_se = rb_entry(dl->leftmost, dl_entity, tree_node_link);
  task_struct *p = dl_task_of(dl_se);
  p->se.run_start = rq_clock_task(rq);
  dequeue_pushable_dl_task(rq, p);
  queue_push_tasks(rq);
  return p;
}

static void put_prev_task_dl(rq *rq, task_struct *p) {
  update_curr_dl(rq);
  if (on_dl_rq(&p->dl) && p->allowed_count > 1) enqueue_pushable_dl_task(rq, p);
}

static void set_curr_task_dl(rq *rq) {
  task_struct *p = rq->curr;
  p->se.run_start = rq_clock_task(rq);
  dequeue_pushable_dl_task(rq, p);
}

// The precise tick is off in the fixed feature word: only the charge.
static void task_tick_dl(rq *rq, task_struct *, int) { update_curr_dl(rq); }

static void task_fork_dl(task_struct *) {}

// --- Online, offline, class changes -------------------------------------------------------------

static void rq_online_dl(rq *rq) {
  if (rq->dl.overloaded) dl_set_overload(rq);
  cpudl_set_freecpu(&rq->root->cpudl, rq->cpu);
  if (rq->dl.queued_count) cpudl_set(&rq->root->cpudl, rq->cpu, rq->dl.earliest_curr);
}

static void rq_offline_dl(rq *rq) {
  if (rq->dl.overloaded) dl_clear_overload(rq);
  cpudl_clear(&rq->root->cpudl, rq->cpu);
  cpudl_clear_freecpu(&rq->root->cpudl, rq->cpu);
}

static void switched_from_dl(rq *rq, task_struct *p) {
  // The remaining instance lasts until the timer fires, which clears the
  // parameters if the task has not come back.
  if (!start_dl_timer(p)) __dl_clear_params(p);
  if (!task_on_rq_queued(p) || rq->dl.queued_count) return;
  queue_pull_task(rq);
}

static void switched_to_dl(rq *rq, task_struct *p) {
  // Parameters of a sleeping task are refreshed at its next wake-up.
  if (!task_on_rq_queued(p)) return;
  if (dl_time_before(p->dl.deadline, rq_clock(rq))) {
    // The entity is keyed by its deadline: take it out while it changes.
    bool in_tree = on_dl_rq(&p->dl);
    bool pushable = !rb_empty_node(&p->dl_push_node);
    if (pushable) dequeue_pushable_dl_task(rq, p);
    if (in_tree) __dequeue_dl_entity(&p->dl);
    setup_new_dl_entity(&p->dl);
    if (in_tree) __enqueue_dl_entity(&p->dl);
    if (pushable) enqueue_pushable_dl_task(rq, p);
  }
  if (rq->curr != p) {
    if (p->allowed_count > 1 && rq->dl.overloaded) queue_push_tasks(rq);
    // Like every other class entry: a more urgent task must get the CPU.
    if (dl_task(rq->curr))
      check_preempt_curr_dl(rq, p, 0);
    else
      resched_curr(rq);
  }
}

static void prio_changed_dl(rq *rq, task_struct *p, int) {
  if (task_on_rq_queued(p) || rq->curr == p) {
    if (!rq->dl.overloaded) queue_pull_task(rq);
    if (dl_time_before(rq->dl.earliest_curr, p->dl.deadline)) resched_curr(rq);
  }
}

const sched_class dl_sched_class = {
    &rt_sched_class,
    enqueue_task_dl,
    dequeue_task_dl,
    yield_task_dl,
    nullptr,  // yield_to_task
    check_preempt_curr_dl,
    pick_next_task_dl,
    put_prev_task_dl,
    select_task_rq_dl,
    nullptr,  // migrate_task_rq
    task_woken_dl,
    set_cpus_allowed_dl,
    rq_online_dl,
    rq_offline_dl,
    set_curr_task_dl,
    task_tick_dl,
    task_fork_dl,
    task_dead_dl,
    switched_from_dl,
    switched_to_dl,
    prio_changed_dl,
    nullptr,  // get_rr_interval
    update_curr_dl,
};

}  // namespace varnu
