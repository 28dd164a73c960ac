// The fair class: every task of the normal, batch and idle policies shares
// the CPU in proportion to its weight.  Each task accrues virtual run time
// inversely proportional to its weight; the waiting tasks wait in a
// red-black tree ordered by it, and the one with the least runs next,
// unless a buddy hint picks another that is not too far behind.  A running
// task is preempted when it has used its share of the period, or when a
// woken task is far enough behind it in virtual time.
#include "sched.h"

namespace varnu {

// The weight of each nice value (-20..19, indexed by nice + 20); each step
// is about a factor of 1.25, nice 0 is 1024.
const u32 sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// About 2^32 / weight, at the same index.
const u32 sched_prio_to_wmult[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

// Base values in nanoseconds (get_rr_interval_fair divides a slice by NSEC_PER_MSEC): 6 ms
// latency, 0.75 ms minimum granularity and 1 ms wake-up granularity, before update_sysctl scales
// them by the online CPU count.
unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
// The values the class actually reads; update_sysctl overwrites all three on each call, so a
// direct write lasts only until the next CPU goes online or offline.
unsigned int sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
// Picks the scaling in update_sysctl: 0 none, 2 linear in the CPU count, any other value
// logarithmic.
unsigned int sysctl_sched_tunable_scaling = 1;
// When nonzero, task_fork_fair swaps parent and child vruntime so the child sorts first.
unsigned int sysctl_sched_child_runs_first = 0;

// Up to this many runnable entities the period is sysctl_sched_latency.
constexpr u32 sched_nr_latency = 8;

void update_sysctl() {
  unsigned int cpus = cpumask_weight(cpu_online_mask);
  // Beyond 8 CPUs the values stop growing; the lower bound keeps the argument of __builtin_clz
  // nonzero, for which it is undefined.
  if (cpus > 8) cpus = 8;
  if (cpus < 1) cpus = 1;
  unsigned int factor;
  switch (sysctl_sched_tunable_scaling) {
    case 0:
      factor = 1;
      break;
    case 2:
      factor = cpus;
      break;
    default:
      // floor(log2(cpus)) + 1; with 4 CPUs that is 3, giving an 18 ms latency, 2.25 ms minimum and
      // 3 ms wake-up granularity, and with 8 CPUs it is 4.
      factor = 1 + static_cast<unsigned>(31 - __builtin_clz(cpus));
      break;
  }
  sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
  sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
  sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

void sched_init_granularity() { update_sysctl(); }

void init_cfs_rq(cfs_rq *cfs) {
  cfs->timeline.node = nullptr;
  cfs->leftmost = nullptr;
  // 2^20 below the u64 wrap point, so the floor wraps through zero after about 1 ms of virtual
  // time; every comparison uses a signed difference and survives it.
  cfs->min_vruntime = static_cast<u64>(-(1LL << 20));
  // Equal from the start, so the read loop in migrate_task_rq_fair ends even before the first
  // update.
  cfs->min_vruntime_mirror = cfs->min_vruntime;
  atomic_set(&cfs->removed_load, 0);
  atomic_set(&cfs->removed_util, 0);
}

// --- Weight arithmetic ---------------------------------------------------------------

// delta * weight / lw->weight through the cached inverse: two 32x32
// multiplications and a shift, no division.
u64 __calc_delta(u64 delta, u32 weight, fair_weight *lw) {
  // A zero inverse means not yet computed, so whoever changes lw->weight must zero it (sched_slice
  // does for its temporary); a zero weight gets the largest inverse.
  if (!lw->weight_inverse) lw->weight_inverse = lw->weight ? 0xffffffffu / lw->weight : 0xffffffffu;
  u64 fact = static_cast<u64>(weight) * lw->weight_inverse;
  int shift = 32;
  // Halves fact until it fits 32 bits so each 32x32 product fits 64. Example: weight 1024 over lw
  // 2048 gives inverse 2097151 and fact 2147482624, shift stays 32, and a 6000000 delta yields
  // 2999998, just under the exact value because the inverse is truncated.
  while (fact >> 32) {
    fact >>= 1;
    shift--;
  }
  // The high half's product is shifted back up by the bits removed from fact.
  u32 lo = static_cast<u32>(delta), hi = static_cast<u32>(delta >> 32);
  u64 result = (static_cast<u64>(lo) * fact) >> shift;
  if (hi) result += (static_cast<u64>(hi) * fact) << (32 - shift);
  return result;
}

// The virtual time an entity accrues for a real delta.
static u64 calc_delta_fair(u64 delta, fair_entity *se) {
  // Nice-0 entities advance one for one; others scale by 1024/weight, so at nice -5 (weight 3121)
  // 1 ms of real time adds about 0.33 ms.
  if (unlikely(se->load.weight != NICE_0_LOAD)) delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
  return delta;
}

// Decided by signed difference so wrapped values still order correctly while they lie within 2^63
// of each other.
static u64 max_vruntime(u64 a, u64 b) { return static_cast<s64>(b - a) > 0 ? b : a; }
static u64 min_vruntime(u64 a, u64 b) { return static_cast<s64>(b - a) < 0 ? b : a; }

// --- Timeline --------------------------------------------------------------------------

void __enqueue_entity(cfs_rq *cfs, fair_entity *se) {
  rbtree_node **link = &cfs->timeline.node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    fair_entity *entry = rb_entry(parent, fair_entity, tree_node);
    // Ties go right, so equal vruntimes run in arrival order; leftmost stays true only if the
    // descent never turned right.
    if (static_cast<s64>(se->vruntime - entry->vruntime) < 0) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) cfs->leftmost = &se->tree_node;
  rb_link_node(&se->tree_node, parent, link);
  rb_insert_color(&se->tree_node, &cfs->timeline);
}

void __dequeue_entity(cfs_rq *cfs, fair_entity *se) {
  // The cache is moved before the erase, while the node's neighbours can still be found.
  if (cfs->leftmost == &se->tree_node) cfs->leftmost = rb_next(&se->tree_node);
  rb_erase(&se->tree_node, &cfs->timeline);
}

fair_entity *__pick_first_entity(cfs_rq *cfs) {
  // Null when the tree is empty; the running entity is never in the tree while set_next_entity
  // holds it out.
  return cfs->leftmost ? rb_entry(cfs->leftmost, fair_entity, tree_node) : nullptr;
}

static fair_entity *__pick_next_entity(fair_entity *se) {
  rbtree_node *next = rb_next(&se->tree_node);
  return next ? rb_entry(next, fair_entity, tree_node) : nullptr;
}

// --- Charging and the floor ---------------------------------------------------------

void update_min_vruntime(cfs_rq *cfs) {
  fair_entity *curr = cfs->curr;
  u64 v = cfs->min_vruntime;
  bool have_curr = false;
  if (curr && curr->on_queue) {
    v = curr->vruntime;
    have_curr = true;
  }
  if (cfs->leftmost) {
    fair_entity *se = rb_entry(cfs->leftmost, fair_entity, tree_node);
    // The candidate is the smaller of the queued current entity and the leftmost one; with
    // neither, the old floor stands. Example: curr 100, leftmost 90, floor 95: candidate 90, floor
    // stays 95.
    v = have_curr ? min_vruntime(v, se->vruntime) : se->vruntime;
  }
  // It never moves backwards.
  if (static_cast<s64>(v - cfs->min_vruntime) > 0) cfs->min_vruntime = v;
  // Floor before mirror: a reader that loads mirror, barrier, floor and sees both equal did not
  // race an update.
  smp_wmb();
  cfs->min_vruntime_mirror = cfs->min_vruntime;
}

void update_curr(cfs_rq *cfs) {
  fair_entity *curr = cfs->curr;
  if (unlikely(!curr)) return;
  u64 now = rq_clock_task(rq_of(cfs));
  s64 delta = static_cast<s64>(now - curr->run_start);
  // A clock that has not advanced charges nothing and leaves run_start as it was.
  if (unlikely(delta <= 0)) return;
  curr->run_start = now;
  curr->total_runtime += static_cast<u64>(delta);
  curr->vruntime += calc_delta_fair(static_cast<u64>(delta), curr);
  update_min_vruntime(cfs);
  account_group_exec_runtime(task_of(curr), static_cast<u64>(delta));
}

static void update_curr_fair(rq *rq) { update_curr(&rq->cfs); }

// --- Period, slice, placement ----------------------------------------------------------

u64 sched_slice(u32 count, fair_entity *se) {
  cfs_rq *cfs = cfs_rq_of(se);
  u32 n = count + (se->on_queue ? 0 : 1);
  // Up to 8 entities the period is the latency, beyond that n times the minimum granularity: 10
  // entities at 0.75 ms give 7.5 ms. An entity not yet queued is counted as if added, in both n
  // and the total weight.
  u64 period = n <= sched_nr_latency ? sysctl_sched_latency : static_cast<u32>(n * sysctl_sched_min_granularity);
  fair_weight *basis = &cfs->load;
  fair_weight lw;
  if (unlikely(!se->on_queue)) {
    lw.weight = cfs->load.weight + se->load.weight;
    lw.weight_inverse = 0;
    basis = &lw;
  }
  // The entity's weight share of the period: three nice-0 tasks with a 6 ms period get about 2 ms
  // each.
  return __calc_delta(period, se->load.weight, basis);
}

static u64 sched_vslice(cfs_rq *cfs, fair_entity *se) { return calc_delta_fair(sched_slice(cfs->nr_running, se), se); }

// Scaled by se's weight, so a lighter wakee needs a larger lead: 1 ms at nice 0, about 3.06 ms at
// nice 5 (weight 335).
u32 wakeup_gran(fair_entity *se) { return static_cast<u32>(calc_delta_fair(sysctl_sched_wakeup_granularity, se)); }

// -1 when curr is not ahead of se, +1 when it is ahead by more than se's
// wake-up granularity, 0 in between.
int wakeup_preempt_entity(fair_entity *curr, fair_entity *se) {
  // Example: curr at 10 ms, se at 8.5 ms, granularity 1 ms: the 1.5 ms lead returns 1.
  s64 vdiff = static_cast<s64>(curr->vruntime - se->vruntime);
  if (vdiff <= 0) return -1;
  if (vdiff > static_cast<s64>(wakeup_gran(se))) return 1;
  return 0;
}

void place_entity(cfs_rq *cfs, fair_entity *se, bool initial) {
  u64 vruntime = cfs->min_vruntime;
  // A forked entity starts one virtual slice past the floor, so it cannot undercut tasks already
  // waiting.
  if (initial && sched_feat(SF_FORK_START_DEBIT)) vruntime += sched_vslice(cfs, se);
  if (!initial) {
    // A sleeper gains at most this much over the ones that stayed.
    u64 thresh = sysctl_sched_latency;
    if (sched_feat(SF_HALF_SLEEPER_CREDIT)) thresh >>= 1;
    vruntime -= thresh;
  }
  // Never moves an entity backwards. Example: floor 100 ms, 6 ms latency halved: target 97 ms, so
  // a sleeper at 50 goes to 97 while one at 99 keeps 99.
  se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// --- Buddies ------------------------------------------------------------------------------

void clear_buddies(cfs_rq *cfs, fair_entity *se) {
  // Run on dequeue and on pick, so no hint survives the entity it names.
  if (cfs->last_buddy == se) cfs->last_buddy = nullptr;
  if (cfs->next_buddy == se) cfs->next_buddy = nullptr;
  if (cfs->skip_buddy == se) cfs->skip_buddy = nullptr;
}

void set_next_buddy(fair_entity *se) { cfs_rq_of(se)->next_buddy = se; }

// --- Precise tick -------------------------------------------------------------------------

static bool hrtick_enabled(rq *rq) {
  // The high-resolution mode of the timers: never, with the timer stand-in.
  constexpr bool hres_active = false;
  return sched_feat(SF_HIRES_TICK) && cpu_active(static_cast<unsigned>(cpu_of(rq))) && hres_active;
}

void hrtick_start_fair(rq *rq, task_struct *p) {
  fair_entity *se = &p->se;
  // With one fair task there is nothing to switch to before the slice ends.
  if (rq->cfs.nr_tasks > 1) {
    s64 delta = static_cast<s64>(sched_slice(rq->cfs.nr_running, se)) -
                static_cast<s64>(se->total_runtime - se->slice_start_runtime);
    // Slice minus what ran since set_next_entity took its snapshot: a 2 ms slice after 0.5 ms arms
    // 1.5 ms; an overrun reschedules at once if p runs.
    if (delta < 0) {
      if (rq->curr == p) resched_curr(rq);
      return;
    }
    hrtick_start(rq, static_cast<u64>(delta));
  }
}

void hrtick_update(rq *rq) {
  if (!hrtick_enabled(rq)) return;
  task_struct *curr = rq->curr;
  if (curr->sched_class != &fair_sched_class) return;
  // From sched_nr_latency entities on, slices are multiples of the minimum granularity and the
  // timer is not rearmed here.
  if (rq->cfs.nr_running < sched_nr_latency) hrtick_start_fair(rq, curr);
}

// --- Queueing -----------------------------------------------------------------------------

static void enqueue_task_fair(rq *rq, task_struct *p, int flags) {
  fair_entity *se = &p->se;
  cfs_rq *cfs = &rq->cfs;
  // An entity already on the queue only gains a task count and a load update.
  if (se->on_queue) {
    cfs->nr_tasks++;
    update_load_avg(se);
  } else {
    // Wake-ups keep an absolute vruntime unless the task migrated; every other arrival carries a
    // lag relative to the floor.
    bool renorm = !(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_MIGRATED);
    bool curr = cfs->curr == se;
    // The current entity is made absolute before the charge, because update_min_vruntime reads its
    // vruntime.
    if (renorm && curr) se->vruntime += cfs->min_vruntime;
    update_curr(cfs);
    // After the charge, so the entity lands relative to the current floor.
    if (renorm && !curr) se->vruntime += cfs->min_vruntime;
    update_load_avg(se);
    enqueue_entity_load_avg(cfs, se);
    update_load_add(&cfs->load, se->load.weight);
    update_load_add(&rq->load, se->load.weight);
    list_add(&se->task_link, &rq->fair_tasks);
    cfs->nr_running++;
    if (flags & ENQUEUE_WAKEUP) place_entity(cfs, se, false);
    // The current entity stays out of the tree; put_prev_task_fair inserts it when it stops
    // running.
    if (!curr) __enqueue_entity(cfs, se);
    se->on_queue = 1;
    cfs->nr_tasks++;
  }
  add_nr_running(rq, 1);
  hrtick_update(rq);
}

static void dequeue_task_fair(rq *rq, task_struct *p, int flags) {
  fair_entity *se = &p->se;
  cfs_rq *cfs = &rq->cfs;
  update_curr(cfs);
  update_load_avg(se);
  dequeue_entity_load_avg(cfs, se);
  clear_buddies(cfs, se);
  // The running entity is not in the tree.
  if (se != cfs->curr) __dequeue_entity(cfs, se);
  se->on_queue = 0;
  update_load_sub(&cfs->load, se->load.weight);
  update_load_sub(&rq->load, se->load.weight);
  list_del_init(&se->task_link);
  cfs->nr_running--;
  // Leaving to be queued elsewhere or changed: keep the lag relative to the
  // floor.
  if (!(flags & DEQUEUE_SLEEP)) se->vruntime -= cfs->min_vruntime;
  // Skipped only when DEQUEUE_SAVE is set without DEQUEUE_MOVE; the subtraction above used the
  // floor before any rise here.
  if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE) update_min_vruntime(cfs);
  cfs->nr_tasks--;
  sub_nr_running(rq, 1);
  hrtick_update(rq);
}

// --- Picking --------------------------------------------------------------------------------

void set_next_entity(cfs_rq *cfs, fair_entity *se) {
  if (se->on_queue) {
    // The chosen entity leaves the tree while it runs, so the leftmost is always a waiting one.
    __dequeue_entity(cfs, se);
    update_load_avg(se);
  }
  se->run_start = rq_clock_task(rq_of(cfs));
  cfs->curr = se;
  // Snapshot from which check_preempt_tick and hrtick_start_fair measure how much of the slice is
  // used.
  se->slice_start_runtime = se->total_runtime;
}

static task_struct *pick_next_task_fair(rq *rq, task_struct *prev) {
  cfs_rq *cfs = &rq->cfs;
again:
  if (!cfs->nr_running) goto idle;
  {
    // prev goes back first, so it can be chosen again.
    prev->sched_class->put_prev_task(rq, prev);
    fair_entity *left = __pick_first_entity(cfs);
    fair_entity *se = left;
    if (cfs->skip_buddy == left) {
      fair_entity *second = __pick_next_entity(left);
      // A yielder on the left gives way to the second entity unless that one is more than the
      // leftmost's granularity ahead.
      if (second && wakeup_preempt_entity(second, left) < 1) se = second;
    }
    if (cfs->last_buddy && wakeup_preempt_entity(cfs->last_buddy, left) < 1) se = cfs->last_buddy;
    // Each buddy replaces the choice only when within granularity of the leftmost; the next buddy
    // is tested last and wins. Example: leftmost 100, next buddy 100.8, granularity 1: picked; at
    // 101.5 not.
    if (cfs->next_buddy && wakeup_preempt_entity(cfs->next_buddy, left) < 1) se = cfs->next_buddy;
    clear_buddies(cfs, se);
    set_next_entity(cfs, se);
    task_struct *p = task_of(se);
    if (hrtick_enabled(rq)) hrtick_start_fair(rq, p);
    return p;
  }
idle:
  // Negative means a higher class now has work; positive means tasks were pulled, so the pick is
  // retried.
  int new_tasks = idle_balance(rq);
  if (new_tasks < 0) return RETRY_TASK;
  if (new_tasks > 0) goto again;
  return nullptr;
}

static void put_prev_task_fair(rq *rq, task_struct *prev) {
  fair_entity *se = &prev->se;
  cfs_rq *cfs = &rq->cfs;
  if (se->on_queue) {
    update_curr(cfs);
    // Charged before reinsertion, so it is keyed by its final vruntime.
    __enqueue_entity(cfs, se);
    update_load_avg(se);
  }
  cfs->curr = nullptr;
}

static void set_curr_task_fair(rq *rq) {
  fair_entity *se = &rq->curr->se;
  set_next_entity(cfs_rq_of(se), se);
}

// --- Preemption, yield, fork, class changes ------------------------------------------------

static void check_preempt_wakeup(rq *rq, task_struct *p, int wake_flags) {
  task_struct *curr = rq->curr;
  fair_entity *se = &curr->se, *pse = &p->se;
  cfs_rq *cfs = &rq->cfs;
  bool scale = cfs->nr_running >= sched_nr_latency;
  bool next_marked = false;

  if (unlikely(se == pse)) return;
  // From 8 entities on, a woken task that did not come from a fork is hinted as next, even when no
  // preemption follows.
  if (sched_feat(SF_WAKEE_NEXT_BUDDY) && scale && !(wake_flags & WF_FORK)) {
    next_marked = true;
    if (!idle_policy(static_cast<int>(p->policy))) set_next_buddy(pse);
  }
  if (test_tsk_need_resched(curr)) return;
  // An idle-policy task yields to any non-idle wakee regardless of vruntime.
  if (unlikely(idle_policy(static_cast<int>(curr->policy)))) {
    if (!idle_policy(static_cast<int>(p->policy))) goto preempt;
    return;
  }
  // Batch and idle tasks never preempt by virtual time.
  if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(SF_WAKEUP_PREEMPT)) return;
  update_curr(cfs);
  if (wakeup_preempt_entity(se, pse) == 1) {
    if (!next_marked) set_next_buddy(pse);
    goto preempt;
  }
  return;
preempt:
  resched_curr(rq);
  // The preempted task becomes last buddy, so it can get the CPU back soon, unless it is leaving
  // the queue or is the idle task.
  if (!se->on_queue || curr == rq->idle) return;
  if (sched_feat(SF_PREEMPTED_LAST_BUDDY) && scale && !idle_policy(static_cast<int>(curr->policy)))
    cfs->last_buddy = se;
}

static void check_preempt_tick(cfs_rq *cfs, fair_entity *curr) {
  rq *rq = rq_of(cfs);
  // Ideal slice in real time against real time used since the slice began.
  u32 ideal = static_cast<u32>(sched_slice(cfs->nr_running, curr));
  u32 ran = static_cast<u32>(curr->total_runtime - curr->slice_start_runtime);
  if (ran > ideal) {
    resched_curr(rq);
    clear_buddies(cfs, curr);
    return;
  }
  // Not before it ran a minimum, so that slices do not get too short.
  if (ran < sysctl_sched_min_granularity) return;
  // Not null: the caller requires more than one entity and the running one is outside the tree.
  fair_entity *left = __pick_first_entity(cfs);
  s64 delta = static_cast<s64>(curr->vruntime - left->vruntime);
  if (delta < 0) return;
  // Real slice length compared with a virtual lead. Example: ideal 2 ms, curr at 105, leftmost at
  // 102: the 3 ms lead reschedules.
  if (delta > static_cast<s64>(ideal)) resched_curr(rq);
}

static void task_tick_fair(rq *rq, task_struct *curr, int queued) {
  fair_entity *se = &curr->se;
  cfs_rq *cfs = &rq->cfs;
  update_curr(cfs);
  update_load_avg(se);
  if (queued) {
    // From the precise tick, whose expiry matches the slice.
    resched_curr(rq);
    return;
  }
  // While the precise timer is armed the regular tick leaves slice expiry to it, unless the
  // feature asks for both.
  if (!sched_feat(SF_TICK_WITH_HIRES_TICK) && hrtimer_active(&rq->hrtick_expiry_timer)) return;
  if (cfs->nr_running > 1) check_preempt_tick(cfs, se);
}

static void yield_task_fair(rq *rq) {
  task_struct *curr = rq->curr;
  cfs_rq *cfs = &rq->cfs;
  fair_entity *se = &curr->se;
  // A lone runnable task has nothing to yield to.
  if (unlikely(rq->nr_running == 1)) return;
  clear_buddies(cfs, se);
  // Batch tasks are not charged here.
  if (curr->policy != SCHED_BATCH) {
    update_rq_clock(rq);
    update_curr(cfs);
    // The coming schedule need not read the clock again.
    rq->clock_skip_flags |= RQCF_REQ_SKIP;
  }
  // Makes the next pick prefer the second entity, within the limit pick_next_task_fair sets.
  cfs->skip_buddy = se;
}

static bool yield_to_task_fair(rq *rq, task_struct *p, bool) {
  fair_entity *se = &p->se;
  // Nothing to favour when the target is not queued; the caller then sees false.
  if (!se->on_queue) return false;
  if (!idle_policy(static_cast<int>(p->policy))) set_next_buddy(se);
  yield_task_fair(rq);
  return true;
}

static void task_fork_fair(task_struct *p) {
  rq *rq = this_rq();
  spin_lock(&rq->lock);
  update_rq_clock(rq);
  cfs_rq *cfs = &rq->cfs;
  fair_entity *se = &p->se, *curr = cfs->curr;
  if (curr) {
    update_curr(cfs);
    // The child starts at the parent's charged vruntime; place_entity then only moves it forward.
    // Example: parent 100, floor 98, vslice 3: child 101.
    se->vruntime = curr->vruntime;
  }
  place_entity(cfs, se, true);
  // Swapped only when the parent is behind the child, then the parent is rescheduled.
  if (sysctl_sched_child_runs_first && curr && static_cast<s64>(curr->vruntime - se->vruntime) < 0) {
    u64 t = curr->vruntime;
    curr->vruntime = se->vruntime;
    se->vruntime = t;
    resched_curr(rq);
  }
  // Relative until wake_up_new_task queues it.
  se->vruntime -= cfs->min_vruntime;
  spin_unlock(&rq->lock);
}

// The entity's vruntime holds only its lag from the floor.
static bool vruntime_normalized(task_struct *p) {
  // True when queued, when it never ran (task_fork_fair left it relative), or while waking
  // (migrate_task_rq_fair subtracted the floor).
  if (p->queued || !p->se.total_runtime || p->state == TASK_WAKING) return true;
  return false;
}

static void switched_from_fair(rq *rq, task_struct *p) {
  fair_entity *se = &p->se;
  cfs_rq *cfs = &rq->cfs;
  // A task that slept while fair gets the usual wake-up placement, then is stored relative like
  // the others.
  if (!vruntime_normalized(p)) {
    // A sleep spent in another class earns no more than the credit.
    place_entity(cfs, se, false);
    se->vruntime -= cfs->min_vruntime;
  }
  detach_entity_cfs_rq(se);
}

static void switched_to_fair(rq *rq, task_struct *p) {
  fair_entity *se = &p->se;
  cfs_rq *cfs = &rq->cfs;
  attach_entity_cfs_rq(se);
  // Turns a stored lag back into an absolute vruntime against this queue's floor.
  if (!vruntime_normalized(p)) se->vruntime += cfs->min_vruntime;
  if (task_on_rq_queued(p)) {
    if (rq->curr == p)
      resched_curr(rq);
    else
      check_preempt_curr(rq, p, 0);
  }
}

static void prio_changed_fair(rq *rq, task_struct *p, int oldprio) {
  if (!task_on_rq_queued(p)) return;
  if (rq->curr == p) {
    // A larger prio number is less urgent, so the running task is rescheduled only when it lost
    // urgency.
    if (p->prio > oldprio) resched_curr(rq);
  } else {
    check_preempt_curr(rq, p, 0);
  }
}

// Under p's pi_lock only, before p's CPU changes: the old queue's floor is
// read through the copy protocol.
static void migrate_task_rq_fair(task_struct *p) {
  fair_entity *se = &p->se;
  if (p->state == TASK_WAKING) {
    cfs_rq *cfs = cfs_rq_of(se);
    u64 min, copy;
    // Loops until floor and mirror match, so no half-updated floor is subtracted; the task is then
    // carried as a lag.
    do {
      copy = READ_ONCE(cfs->min_vruntime_mirror);
      smp_rmb();
      min = READ_ONCE(cfs->min_vruntime);
    } while (min != copy);
    se->vruntime -= min;
  }
  remove_entity_load_avg(se);
  // Zeroed timestamps mark the entity as not yet timed on the new queue.
  se->avg.last_update = 0;
  se->run_start = 0;
}

static void task_dead_fair(task_struct *p) { remove_entity_load_avg(&p->se); }

static unsigned int get_rr_interval_fair(rq *rq, task_struct *p) {
  if (rq->load.weight == 0) return 0;
  fair_entity *se = &p->se;
  // Slice in whole milliseconds: a 2.5 ms slice reports 2; 0 when the run queue carries no load.
  return static_cast<u32>(sched_slice(cfs_rq_of(se)->nr_running, se)) / static_cast<u32>(NSEC_PER_MSEC);
}

// Online or offline changes the CPU count that update_sysctl scales by.
static void rq_online_fair(rq *) { update_sysctl(); }
static void rq_offline_fair(rq *) { update_sysctl(); }

// Task groups are not scheduled as units in this build.
int alloc_fair_sched_group() { return 1; }
void free_fair_sched_group() {}
void online_fair_sched_group() {}
void unregister_fair_sched_group() {}
void init_cfs_bandwidth() {}

// Positional table: idle_sched_class is the next lower class, and the fair class has no task_woken
// hook.
const sched_class fair_sched_class = {
    &idle_sched_class,
    enqueue_task_fair,
    dequeue_task_fair,
    yield_task_fair,
    yield_to_task_fair,
    check_preempt_wakeup,
    pick_next_task_fair,
    put_prev_task_fair,
    select_task_rq_fair,
    migrate_task_rq_fair,
    nullptr,  // task_woken
    set_cpus_allowed_common,
    rq_online_fair,
    rq_offline_fair,
    set_curr_task_fair,
    task_tick_fair,
    task_fork_fair,
    task_dead_fair,
    switched_from_fair,
    switched_to_fair,
    prio_changed_fair,
    get_rr_interval_fair,
    update_curr_fair,
};

}  // namespace varnu
