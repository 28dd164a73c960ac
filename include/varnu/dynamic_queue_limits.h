// Dynamic queue limits: how many bytes (objects) a transmit queue may hold
// in the driver.  The limit rises when the queue ran dry while it was over
// the limit (the limit starved the device) and falls by the slack it kept
// over a hold time (the limit was more than the device needed).
//
// One producer path (queuing, under the transmit queue's lock) and one
// completion path (`dql_completed`, from the completion handler); the
// fields of each lie on their own data-cache line.
#pragma once

#include <varnu/bug.h>
#include <varnu/compiler.h>

namespace varnu {

constexpr unsigned int DQL_MAX_OBJECT = 0x0fffffff;  // UINT_MAX / 16, per queuing
constexpr unsigned int DQL_MAX_LIMIT = 0x70000000;   // UINT_MAX / 2 - UINT_MAX / 16

struct dql {
  // Producer.
  u32 num_queued;    // total queued (wraps)
  u32 adj_limit;     // limit + total completed at the last completion
  u32 last_obj_cnt;  // count of the last queuing

  // Completion, on its own 64-byte data-cache line.
  u32 limit __aligned(64);
  u32 num_completed;     // total completed (wraps)
  u32 prev_ovlimit;      // over-limit at the previous completion
  u32 prev_num_queued;   // total queued at the previous completion
  u32 prev_last_obj_cnt;  // last queuing's count at the previous completion
  u32 lowest_slack;      // 0xffffffff: none yet
  unsigned long slack_start_time;  // ticks

  // Configuration.
  u32 max_limit;
  u32 min_limit;
  unsigned long slack_hold_time;  // ticks
};

// Records `count` objects handed to the device.
__always_inline void dql_queued(dql *d, unsigned int count) {
  BUG_ON(count > DQL_MAX_OBJECT);
  d->last_obj_cnt = count;
  // The completion path reads num_queued once per completion.
  WRITE_ONCE(d->num_queued, d->num_queued + count);
}

// Room left under the limit; negative when over it.
__always_inline int dql_avail(const dql *d) {
  return static_cast<int>(READ_ONCE(d->adj_limit) - READ_ONCE(d->num_queued));
}

void dql_completed(dql *d, unsigned int count);
void dql_reset(dql *d);
int dql_init(dql *d, unsigned long hold_time);

}  // namespace varnu
