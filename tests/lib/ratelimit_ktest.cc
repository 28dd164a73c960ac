// The rate-limit scenarios in the test image: which events of each burst
// are allowed.  (The suppression reports go to the early console here; the
// host test checks their text.)
#include "host/ktest.h"

#include <varnu/jiffies.h>
#include <varnu/ratelimit.h>

#include "lib/ratelimit_cases.h"

namespace {

using namespace varnu;

KTEST_TABLE(LibRatelimit, Scenarios, ratelimit_cases::scenarios, c) {
  unsigned long saved = jiffies;
  ratelimit_state rs;
  ratelimit_state_init(&rs, c.interval, c.burst_limit);
  ratelimit_set_flags(&rs, c.flags);
  for (int b = 0; b < c.nbursts; b++) {
    const auto &burst = c.bursts[b];
    jiffies = burst.now;
    for (int e = 0; e < burst.events; e++) KTEST_EXPECT_EQ(___ratelimit(&rs, "ratelimit_case"), e < burst.allowed ? 1 : 0);
  }
  ratelimit_state_exit(&rs);
  if (c.flags & RATELIMIT_MSG_ON_RELEASE) KTEST_EXPECT_EQ(rs.missed, 0);
  jiffies = saved;
}

}  // namespace
