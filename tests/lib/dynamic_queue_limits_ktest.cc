// The dynamic-queue-limit scenarios in the test image.
#include "host/ktest.h"

#include <varnu/dynamic_queue_limits.h>
#include <varnu/jiffies.h>

#include "lib/dynamic_queue_limits_cases.h"

namespace {

using namespace varnu;

KTEST_TABLE(LibDql, Scenarios, dql_cases::scenarios, c) {
  dql d = {};
  // jiffies is a global clock shared with every other test, so it is saved here and put back at
  // the end.
  unsigned long saved = jiffies;
  jiffies = 1000;
  KTEST_EXPECT_EQ(dql_init(&d, 1000), 0);
  for (int i = 0; i < c.nsteps; i++) {
    const auto &s = c.steps[i];
    // Each step repeats its operation s.times times, and limit and avail are checked only once all
    // the repeats are done.
    for (int k = 0; k < s.times; k++) {
      switch (s.op) {
        case dql_cases::QUEUE: dql_queued(&d, s.n); break;
        case dql_cases::COMPLETE: dql_completed(&d, s.n); break;
        case dql_cases::TICK: jiffies = s.n; break;
        case dql_cases::MIN_LIMIT: d.min_limit = s.n; break;
      }
    }
    KTEST_EXPECT_EQ(d.limit, s.limit);
    KTEST_EXPECT_EQ(dql_avail(&d), s.avail);
  }
  jiffies = saved;
}

}  // namespace
