// Rate limits: the scenario table (bursts, reports, the release report),
// and a busy lock refusing without counting.
#include <string>

#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"
#include "lib/ratelimit_cases.h"

#include <varnu/jiffies.h>
#include <varnu/irqflags.h>
#include <varnu/ratelimit.h>

namespace {

using namespace varnu;

// The kernel log since the last clear, as text with the level markers.
std::string logged() {
  std::string s;
  for (const auto &r : host::printk_log()) {
    if (r.level >= 0) s += std::string("\001") + char('0' + r.level);
    s += r.text;
  }
  return s;
}

class Ratelimit : public ::testing::TestWithParam<ratelimit_cases::scenario> {};

TEST_P(Ratelimit, Scenario) {
  const auto &c = GetParam();
  ratelimit_state rs;
  ratelimit_state_init(&rs, c.interval, c.burst_limit);
  ratelimit_set_flags(&rs, c.flags);
  for (int b = 0; b < c.nbursts; b++) {
    const auto &burst = c.bursts[b];
    jiffies = burst.now;
    for (int e = 0; e < burst.events; e++) {
      host::printk_clear();
      int ok = ___ratelimit(&rs, "test_caller");
      EXPECT_EQ(ok, e < burst.allowed ? 1 : 0) << "burst " << b << " event " << e;
      std::string want;
      if (e == 0 && burst.reported)
        want = "\0014test_caller: " + std::to_string(burst.reported) + " callbacks suppressed\n";
      EXPECT_EQ(logged(), want) << "burst " << b << " event " << e;
    }
  }
  host::printk_clear();
  ratelimit_state_exit(&rs);
  std::string want;
  if (c.released)
    want = "\0014swapper/0: " + std::to_string(c.released) +
           " output lines suppressed due to ratelimiting\n";
  EXPECT_EQ(logged(), want);
  if (c.flags & RATELIMIT_MSG_ON_RELEASE) EXPECT_EQ(rs.missed, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ratelimit, ::testing::ValuesIn(ratelimit_cases::scenarios));

// Another processor holding the state's lock: the event is refused and not
// counted as missed.
TEST(RatelimitLock, BusyLockRefusesWithoutCounting) {
  DEFINE_RATELIMIT_STATE(rs, 100, 5);
  jiffies = 500;
  EXPECT_EQ(__ratelimit(&rs), 1);
  ASSERT_EQ(_raw_spin_trylock(&rs.lock), 1);
  EXPECT_EQ(__ratelimit(&rs), 0);
  EXPECT_EQ(rs.missed, 0);
  EXPECT_EQ(rs.printed, 1);
  _raw_spin_unlock(&rs.lock);
  EXPECT_EQ(__ratelimit(&rs), 1);
  EXPECT_EQ(rs.printed, 2);

  // With no limiting (interval 0) the lock is not even looked at.
  DEFINE_RATELIMIT_STATE(open_rs, 0, 0);
  ASSERT_EQ(_raw_spin_trylock(&open_rs.lock), 1);
  EXPECT_EQ(__ratelimit(&open_rs), 1);
}

TEST(RatelimitLock, InterruptStateIsRestored) {
  DEFINE_RATELIMIT_STATE(rs, 100, 1);
  jiffies = 7;
  local_irq_enable();
  ___ratelimit(&rs, "x");
  EXPECT_FALSE(irqs_disabled());
  ASSERT_EQ(_raw_spin_trylock(&rs.lock), 1);
  ___ratelimit(&rs, "x");  // the refused path restores too
  EXPECT_FALSE(irqs_disabled());
  _raw_spin_unlock(&rs.lock);
  local_irq_disable();
  ___ratelimit(&rs, "x");
  EXPECT_TRUE(irqs_disabled());
}

}  // namespace
