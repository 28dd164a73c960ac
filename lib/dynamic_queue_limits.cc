// Dynamic queue limits.  All arithmetic is on unsigned 32-bit counters that
// wrap; differences are judged by their sign.
#include <varnu/dynamic_queue_limits.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>

namespace varnu {

namespace {

// a - b when that is positive as a signed number, else 0.
__always_inline u32 posdiff(u32 a, u32 b) {
  return static_cast<s32>(a - b) > 0 ? a - b : 0;
}

// a is after or equal to b.
__always_inline bool after_eq(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }

}  // namespace

void dql_completed(dql *d, unsigned int count) {
  u32 num_queued = READ_ONCE(d->num_queued);
  BUG_ON(count > num_queued - d->num_completed);

  u32 completed = d->num_completed + count;
  u32 limit = d->limit;
  u32 ovlimit = posdiff(num_queued - d->num_completed, limit);
  u32 inprogress = num_queued - completed;
  u32 prev_inprogress = d->prev_num_queued - d->num_completed;
  bool all_prev_completed = after_eq(completed, d->prev_num_queued);

  if ((ovlimit && !inprogress) || (d->prev_ovlimit && all_prev_completed)) {
    // The queue ran dry while over the limit (or finished everything that
    // was queued while it was over): the limit starved the device.  Raise
    // it by what completed since the last completion and the last
    // over-limit.
    limit += posdiff(completed, d->prev_num_queued) + d->prev_ovlimit;
    d->slack_start_time = READ_ONCE(jiffies);
    d->lowest_slack = 0xffffffffu;
  } else if (inprogress && prev_inprogress && !all_prev_completed) {
    // Objects stayed queued across two completions: the limit may be
    // more than needed.  Track the least slack and take it off once the
    // hold time has passed.
    u32 slack = posdiff(limit + d->prev_ovlimit, 2 * (completed - d->num_completed));
    if (d->prev_ovlimit) slack = max(slack, posdiff(d->prev_last_obj_cnt, d->prev_ovlimit));
    d->lowest_slack = min(d->lowest_slack, slack);

    if (time_after(READ_ONCE(jiffies), d->slack_start_time + d->slack_hold_time)) {
      limit = posdiff(limit, d->lowest_slack);
      d->slack_start_time = READ_ONCE(jiffies);
      d->lowest_slack = 0xffffffffu;
    }
  }

  limit = clamp(limit, d->min_limit, d->max_limit);
  if (limit != d->limit) {
    d->limit = limit;
    ovlimit = 0;
  }

  d->adj_limit = limit + completed;
  d->prev_ovlimit = ovlimit;
  d->prev_last_obj_cnt = d->last_obj_cnt;
  d->num_completed = completed;
  d->prev_num_queued = num_queued;
}

void dql_reset(dql *d) {
  d->limit = 0;
  d->num_queued = 0;
  d->num_completed = 0;
  d->last_obj_cnt = 0;
  d->prev_num_queued = 0;
  d->prev_last_obj_cnt = 0;
  d->prev_ovlimit = 0;
  d->lowest_slack = 0xffffffffu;
  d->slack_start_time = READ_ONCE(jiffies);
}

int dql_init(dql *d, unsigned long hold_time) {
  d->max_limit = DQL_MAX_LIMIT;
  d->min_limit = 0;
  d->slack_hold_time = hold_time;
  dql_reset(d);
  return 0;
}

}  // namespace varnu
