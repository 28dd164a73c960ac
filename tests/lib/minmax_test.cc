// Windowed minimum and maximum: the scenario table with the three samples
// after every measurement.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"
#include "lib/minmax_cases.h"

#include <varnu/minmax.h>

namespace {

using namespace varnu;

class Minmax : public ::testing::TestWithParam<minmax_cases::scenario> {};

TEST_P(Minmax, Scenario) {
  const auto &c = GetParam();
  minmax m;
  EXPECT_EQ(minmax_reset(&m, c.start.t, c.start.v), c.start.v);
  for (int i = 0; i < c.nrows; i++) {
    const auto &r = c.rows[i];
    u32 best = c.max ? minmax_running_max(&m, c.win, r.t, r.v)
                     : minmax_running_min(&m, c.win, r.t, r.v);
    EXPECT_EQ(best, r.best) << "row " << i;
    EXPECT_EQ(minmax_get(&m), r.best) << "row " << i;
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(m.s[k].t, r.s[k].t) << "row " << i << " sample " << k;
      EXPECT_EQ(m.s[k].v, r.s[k].v) << "row " << i << " sample " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Minmax, ::testing::ValuesIn(minmax_cases::scenarios));

// Against a brute-force window: the result is never better than the true
// best of the window and always a value seen within it.
TEST(MinmaxProperty, ResultIsAValueFromTheWindow) {
  minmax m;
  unsigned int seed = 1;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  std::vector<std::pair<u32, u32>> seen;
  const u32 win = 1000;
  u32 t = 0;
  minmax_reset(&m, t, 500);
  seen.push_back({t, 500});
  for (int i = 0; i < 20000; i++) {
    t += next() % 50;
    u32 v = 100 + next() % 900;
    seen.push_back({t, v});
    u32 best = minmax_running_min(&m, win, t, v);
    u32 true_min = ~0u;
    bool found = false;
    for (auto it = seen.rbegin(); it != seen.rend() && t - it->first <= win; ++it) {
      true_min = std::min(true_min, it->second);
      found |= it->second == best;
    }
    ASSERT_GE(best, true_min) << "at " << t;
    ASSERT_TRUE(found) << "at " << t << ": " << best << " is not from the window";
  }
}

}  // namespace
