// Dynamic queue limits: the scenario table, the set-up values and the
// failed checks on impossible counts.
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"
#include "lib/dynamic_queue_limits_cases.h"

#include <varnu/dynamic_queue_limits.h>
#include <varnu/jiffies.h>

namespace {

using namespace varnu;

class Dql : public ::testing::TestWithParam<dql_cases::scenario> {};

TEST_P(Dql, Scenario) {
  const auto &c = GetParam();
  dql d = {};
  // dql_init copies jiffies into slack_start_time, so starting at 1000 gives the TICK steps'
  // absolute times the same meaning in every scenario; the clock is not restored afterwards.
  jiffies = 1000;
  ASSERT_EQ(dql_init(&d, 1000), 0);
  for (int i = 0; i < c.nsteps; i++) {
    const auto &s = c.steps[i];
    for (int k = 0; k < s.times; k++) {
      switch (s.op) {
        case dql_cases::QUEUE: dql_queued(&d, s.n); break;
        case dql_cases::COMPLETE: dql_completed(&d, s.n); break;
        case dql_cases::TICK: jiffies = s.n; break;
        case dql_cases::MIN_LIMIT: d.min_limit = s.n; break;
      }
    }
    EXPECT_EQ(d.limit, s.limit) << "step " << i;
    EXPECT_EQ(dql_avail(&d), s.avail) << "step " << i;
  }
}

// Each scenario of the shared table becomes one instance of Dql.Scenario.
INSTANTIATE_TEST_SUITE_P(Cases, Dql, ::testing::ValuesIn(dql_cases::scenarios));

TEST(DqlSetup, InitAndReset) {
  dql d = {};
  // Set before dql_init to show that init leaves adj_limit alone.
  d.adj_limit = 1234;
  jiffies = 77;
  EXPECT_EQ(dql_init(&d, 500), 0);
  EXPECT_EQ(d.max_limit, 0x70000000u);
  EXPECT_EQ(d.min_limit, 0u);
  EXPECT_EQ(d.slack_hold_time, 500u);
  EXPECT_EQ(d.limit, 0u);
  EXPECT_EQ(d.lowest_slack, 0xffffffffu);
  EXPECT_EQ(d.slack_start_time, 77u);
  EXPECT_EQ(d.adj_limit, 1234u);  // reset leaves it as it was

  // The counters are made nonzero first, so the zeros checked after dql_reset come from the reset.
  dql_queued(&d, 40);
  dql_completed(&d, 40);
  // A new clock value shows that reset takes slack_start_time from jiffies again.
  jiffies = 90;
  dql_reset(&d);
  EXPECT_EQ(d.num_queued, 0u);
  EXPECT_EQ(d.num_completed, 0u);
  EXPECT_EQ(d.last_obj_cnt, 0u);
  EXPECT_EQ(d.prev_num_queued, 0u);
  EXPECT_EQ(d.prev_last_obj_cnt, 0u);
  EXPECT_EQ(d.prev_ovlimit, 0u);
  EXPECT_EQ(d.limit, 0u);
  EXPECT_EQ(d.slack_start_time, 90u);

  // The producer and completion fields lie on different cache lines.
  static_assert(offsetof(dql, limit) % 64 == 0);
  static_assert(offsetof(dql, limit) >= offsetof(dql, last_obj_cnt) + 4);
}

TEST(DqlChecks, ImpossibleCountsAreFailedChecks) {
  dql d = {};
  dql_init(&d, 1000);
  // Queuing 0x10000000 objects in one call must trip a bug check.
  EXPECT_TRUE(host::catch_bug([&] { dql_queued(&d, 0x10000000); }));
  dql_queued(&d, 5);
  // Completing 6 when only 5 are queued must trip one as well.
  EXPECT_TRUE(host::catch_bug([&] { dql_completed(&d, 6); }));
}

}  // namespace
