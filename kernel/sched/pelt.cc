// Per-entity load tracking: the geometrically decayed load and utilisation
// of every fair entity and queue.  Time counts in units of 1024 ns; a
// period is 1024 units; a contribution n periods old counts y^n with
// y^32 = 1/2.  The averages are the sums divided by their maximum, 47742.
#include "sched.h"

namespace varnu {

// y^n * 2^32 for n = 0..31.
static const u32 runnable_avg_yN_inv[32] = {
    4294967295, 4202935002, 4112874772, 4024744346, 3938502374, 3854108390, 3771522795, 3690706838,
    3611622601, 3534232977, 3458501652, 3384393093, 3311872528, 3240905929, 3171459998, 3103502150,
    3037000499, 2971923841, 2908241641, 2845924020, 2784941737, 2725266178, 2666869343, 2609723833,
    2553802832, 2499080104, 2445529971, 2393127306, 2341847523, 2291666560, 2242560871, 2194507416,
};

// The contribution of n whole periods, n = 0..32.
static const u32 runnable_avg_yN_sum[33] = {
    0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
    9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
    17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

// The contribution of 32 * k whole periods, k = 0..11.
static const u32 __accumulated_sum_N32[12] = {
    0, 23371, 35056, 40899, 43820, 45281, 46011, 46376, 46559, 46650, 46696, 46719,
};

// (a * mul) >> 32 with the full 96-bit product.
static u64 mul_u64_u32_shr32(u64 a, u32 mul) {
  u64 lo = static_cast<u64>(static_cast<u32>(a)) * mul;
  u64 hi = (a >> 32) * mul;
  return hi + (lo >> 32);
}

// Decays val by n periods.
u64 decay_load(u64 val, u64 n) {
  if (unlikely(n > LOAD_AVG_PERIOD * 63)) return 0;
  if (unlikely(n >= LOAD_AVG_PERIOD)) {
    val >>= n / LOAD_AVG_PERIOD;
    n %= LOAD_AVG_PERIOD;
  }
  return mul_u64_u32_shr32(val, runnable_avg_yN_inv[n]);
}

u32 __compute_runnable_contrib(u64 n) {
  if (n >= LOAD_AVG_MAX_N) return LOAD_AVG_MAX;
  if (n <= LOAD_AVG_PERIOD) return runnable_avg_yN_sum[n];
  u32 c = __accumulated_sum_N32[n / LOAD_AVG_PERIOD];
  n %= LOAD_AVG_PERIOD;
  if (n) c = static_cast<u32>((static_cast<u64>(c) * runnable_avg_yN_inv[n]) >> 32);
  return c + runnable_avg_yN_sum[n];
}

// Accumulates record sa up to `now` with weight w (0 when not runnable);
// for a queue's own record, cfs's queued pair moves along.  1 when a period
// boundary was crossed (the averages were recomputed).
int __update_load_avg(u64 now, load_track *sa, u32 weight, bool running, cfs_rq *cfs) {
  s64 d = static_cast<s64>(now - sa->last_update);
  if (d < 0) {
    sa->last_update = now;
    return 0;
  }
  u64 delta = static_cast<u64>(d) >> 10;
  // Gaps below a unit add up until a whole unit has passed.
  if (!delta) return 0;
  sa->last_update = now;

  const u64 w = weight;
  if (sa->partial_period + delta < 1024) {
    sa->load_decayed_sum += w * delta;
    if (cfs) cfs->queued_load_sum += w * delta;
    if (running) sa->util_decayed_sum += static_cast<u32>(1024 * delta);
    sa->partial_period += static_cast<u32>(delta);
    return 0;
  }

  u64 first = 1024 - sa->partial_period;
  sa->partial_period = 0;
  sa->load_decayed_sum += w * first;
  if (cfs) cfs->queued_load_sum += w * first;
  if (running) sa->util_decayed_sum += static_cast<u32>(1024 * first);

  u64 rest = delta - first;
  u64 periods = rest / 1024;
  u64 rem = rest % 1024;
  sa->load_decayed_sum = decay_load(sa->load_decayed_sum, periods + 1);
  if (cfs) cfs->queued_load_sum = decay_load(cfs->queued_load_sum, periods + 1);
  sa->util_decayed_sum = static_cast<u32>(decay_load(sa->util_decayed_sum, periods + 1));

  u64 c = __compute_runnable_contrib(periods);
  sa->load_decayed_sum += w * c;
  if (cfs) cfs->queued_load_sum += w * c;
  if (running) sa->util_decayed_sum += static_cast<u32>(1024 * c);

  sa->load_decayed_sum += w * rem;
  if (cfs) cfs->queued_load_sum += w * rem;
  if (running) sa->util_decayed_sum += static_cast<u32>(1024 * rem);
  sa->partial_period = static_cast<u32>(rem);

  sa->load_avg = static_cast<u32>(sa->load_decayed_sum / LOAD_AVG_MAX);
  if (cfs) cfs->queued_load_avg = static_cast<u32>(cfs->queued_load_sum / LOAD_AVG_MAX);
  sa->util_avg = sa->util_decayed_sum / LOAD_AVG_MAX;
  return 1;
}

// v -= r, floored at 0 as an unsigned value.
template <typename T, typename U>
static void sub_positive(T *v, U r) {
  T old = *v;
  T res = static_cast<T>(old - static_cast<T>(r));
  *v = res > old ? 0 : res;
}

void update_cfs_rq_load_avg(u64 now, cfs_rq *cfs) {
  load_track *sa = &cfs->avg;
  if (atomic_read(&cfs->removed_load)) {
    u32 r = static_cast<u32>(atomic_xchg(&cfs->removed_load, 0));
    sub_positive(&sa->load_avg, r);
    sub_positive(&sa->load_decayed_sum, static_cast<u64>(r) * LOAD_AVG_MAX);
  }
  if (atomic_read(&cfs->removed_util)) {
    u32 r = static_cast<u32>(atomic_xchg(&cfs->removed_util, 0));
    sub_positive(&sa->util_avg, r);
    sub_positive(&sa->util_decayed_sum, r * LOAD_AVG_MAX);
  }
  __update_load_avg(now, sa, cfs->load.weight, cfs->curr != nullptr, cfs);
  smp_wmb();
  cfs->last_update_copy = sa->last_update;
}

// The entity-and-queue update.
void update_load_avg(fair_entity *se, bool skip_entity_aging) {
  cfs_rq *cfs = cfs_rq_of(se);
  u64 now = rq_clock_task(rq_of(cfs));
  if (se->avg.last_update && !skip_entity_aging)
    __update_load_avg(now, &se->avg, se->on_queue * se->load.weight, cfs->curr == se, nullptr);
  update_cfs_rq_load_avg(now, cfs);
}

static void attach_entity_load_avg(cfs_rq *cfs, fair_entity *se) {
  se->avg.last_update = cfs->avg.last_update;
  cfs->avg.load_avg += se->avg.load_avg;
  cfs->avg.load_decayed_sum += se->avg.load_decayed_sum;
  cfs->avg.util_avg += se->avg.util_avg;
  cfs->avg.util_decayed_sum += se->avg.util_decayed_sum;
}

// The queued-load addition (enqueue, after the update).
void enqueue_entity_load_avg(cfs_rq *cfs, fair_entity *se) {
  cfs->queued_load_avg += se->avg.load_avg;
  cfs->queued_load_sum += se->avg.load_decayed_sum;
  if (!se->avg.last_update) attach_entity_load_avg(cfs, se);
}

// The queued-load removal (dequeue, after the update).
void dequeue_entity_load_avg(cfs_rq *cfs, fair_entity *se) {
  s32 a = static_cast<s32>(cfs->queued_load_avg - se->avg.load_avg);
  cfs->queued_load_avg = a > 0 ? static_cast<u32>(a) : 0;
  s64 s = static_cast<s64>(cfs->queued_load_sum - se->avg.load_decayed_sum);
  cfs->queued_load_sum = s > 0 ? static_cast<u64>(s) : 0;
}

void attach_entity_cfs_rq(fair_entity *se) {
  update_load_avg(se, !sched_feat(SF_ATTACH_AGED_LOAD));
  attach_entity_load_avg(cfs_rq_of(se), se);
}

void detach_entity_cfs_rq(fair_entity *se) {
  cfs_rq *cfs = cfs_rq_of(se);
  update_load_avg(se);
  sub_positive(&cfs->avg.load_avg, se->avg.load_avg);
  sub_positive(&cfs->avg.load_decayed_sum, se->avg.load_decayed_sum);
  sub_positive(&cfs->avg.util_avg, se->avg.util_avg);
  sub_positive(&cfs->avg.util_decayed_sum, se->avg.util_decayed_sum);
}

// A new task counts as fully loaded until it has a history.
void init_entity_runnable_average(fair_entity *se) {
  load_track *sa = &se->avg;
  sa->last_update = 0;
  sa->partial_period = 1023;  // the first update crosses a boundary at once
  sa->load_avg = se->load.weight;
  sa->load_decayed_sum = static_cast<u64>(se->load.weight) * LOAD_AVG_MAX;
  sa->util_avg = 0;
  sa->util_decayed_sum = 0;
}

// A new task starts with a share of its CPU's spare utilisation.
void post_init_entity_util_avg(fair_entity *se) {
  cfs_rq *cfs = cfs_rq_of(se);
  load_track *sa = &se->avg;
  long cap = (1024L - static_cast<long>(cfs->avg.util_avg)) / 2;
  if (cap > 0) {
    if (cfs->avg.util_avg != 0) {
      u64 u = static_cast<u64>(cfs->avg.util_avg) * se->load.weight / (cfs->avg.load_avg + 1);
      sa->util_avg = u > static_cast<u64>(cap) ? static_cast<u32>(cap) : static_cast<u32>(u);
    } else {
      sa->util_avg = static_cast<u32>(cap);
    }
    sa->util_decayed_sum = sa->util_avg * LOAD_AVG_MAX;
  }
  if (task_of(se)->sched_class != &fair_sched_class) {
    // Attached when it enters the fair class.
    se->avg.last_update = rq_clock_task(rq_of(cfs));
    return;
  }
  attach_entity_cfs_rq(se);
}

// Decays an entity's averages to its queue's last update, without the
// queue's lock: the 64-bit time base is read through its copy.
void sync_entity_load_avg(fair_entity *se) {
  cfs_rq *cfs = cfs_rq_of(se);
  u64 last, copy;
  do {
    copy = READ_ONCE(cfs->last_update_copy);
    smp_rmb();
    last = READ_ONCE(cfs->avg.last_update);
  } while (last != copy);
  __update_load_avg(last, &se->avg, 0, false, nullptr);
}

void remove_entity_load_avg(fair_entity *se) {
  cfs_rq *cfs = cfs_rq_of(se);
  sync_entity_load_avg(se);
  atomic_add(static_cast<int>(se->avg.load_avg), &cfs->removed_load);
  atomic_add(static_cast<int>(se->avg.util_avg), &cfs->removed_util);
}

void update_blocked_averages(int cpu) {
  rq *rq = cpu_rq(cpu);
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  update_rq_clock(rq);
  update_cfs_rq_load_avg(rq_clock_task(rq), &rq->cfs);
  spin_unlock_irqrestore(&rq->lock, flags);
}

void cpu_load_update_active(rq *rq) {
  u32 load = rq->cfs.queued_load_avg;
  rq->load_updates++;
  rq->cpu_load[0] = load;
  for (int i = 1; i < 5; i++) {
    u32 scale = 1u << i;
    u32 old = rq->cpu_load[i];
    u32 nw = load;
    // A rising figure reaches the load instead of stopping just below it.
    if (nw > old) nw += scale - 1;
    rq->cpu_load[i] = (old * (scale - 1) + nw) >> i;
  }
  sched_avg_update(rq);
}

}  // namespace varnu
