// Rate limits: at most `burst` events per `interval` ticks, with a count of
// the events refused.  Behind every rate-limited kernel message.
#pragma once

#include <varnu/printk.h>
#include <varnu/spinlock.h>

namespace varnu {

// Report the refused events when the state is released, not when an
// interval changes.
constexpr unsigned long RATELIMIT_MSG_ON_RELEASE = 1UL << 0;

struct ratelimit_state {
  spinlock lock;
  int interval;         // ticks; 0 disables limiting
  int burst;            // events allowed per interval; 0 allows none
  int printed;          // events allowed in the current interval
  int missed;           // events refused since the last report
  unsigned long begin;  // tick count at the start of the interval; 0 = not started
  unsigned long flags;
};

#define RATELIMIT_STATE_INIT(interval_init, burst_init) \
  { __SPIN_LOCK_UNLOCKED, (interval_init), (burst_init), 0, 0, 0, 0 }

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
  ::varnu::ratelimit_state name = RATELIMIT_STATE_INIT(interval_init, burst_init)

__always_inline void ratelimit_state_init(ratelimit_state *rs, int interval, int burst) {
  *rs = ratelimit_state{__SPIN_LOCK_UNLOCKED, interval, burst, 0, 0, 0, 0};
}

__always_inline void ratelimit_set_flags(ratelimit_state *rs, unsigned long flags) {
  rs->flags = flags;
}

// 1 when the event may proceed, 0 when it is suppressed.  `func` names the
// caller in the report of suppressed events.  Any context; a state whose
// lock is busy refuses without counting.
int ___ratelimit(ratelimit_state *rs, const char *func);
#define __ratelimit(state) ::varnu::___ratelimit(state, __func__)

// PLACEHOLDER for `current->comm` (tasks issue): until tasks exist the
// library runs as the boot processor's idle task.
const char *__ratelimit_current_comm();

// Releases a state: with the report-on-release flag, says how many events
// were refused under the current task's name.
__always_inline void ratelimit_state_exit(ratelimit_state *rs) {
  if (!(rs->flags & RATELIMIT_MSG_ON_RELEASE)) return;
  if (rs->missed) {
    printk(KERN_WARNING "%s: %d output lines suppressed due to ratelimiting\n",
           __ratelimit_current_comm(), rs->missed);
    rs->missed = 0;
  }
}

}  // namespace varnu
