// The windowed minimum and maximum scenarios in the test image.
#include "host/ktest.h"

#include <varnu/minmax.h>

#include "lib/minmax_cases.h"

namespace {

using namespace varnu;

// Each row feeds one measurement to the running maximum or minimum, as the scenario's flag
// chooses.
KTEST_TABLE(LibMinmax, Scenarios, minmax_cases::scenarios, c) {
  minmax m;
  KTEST_EXPECT_EQ(minmax_reset(&m, c.start.t, c.start.v), c.start.v);
  for (int i = 0; i < c.nrows; i++) {
    const auto &r = c.rows[i];
    u32 best = c.max ? minmax_running_max(&m, c.win, r.t, r.v) : minmax_running_min(&m, c.win, r.t, r.v);
    // The value returned and the value minmax_get reports afterwards must both equal the row's
    // best.
    KTEST_EXPECT_EQ(best, r.best);
    KTEST_EXPECT_EQ(minmax_get(&m), r.best);
    // All three stored samples must match the row's expected times and values, in order.
    for (int k = 0; k < 3; k++) {
      KTEST_EXPECT_EQ(m.s[k].t, r.s[k].t);
      KTEST_EXPECT_EQ(m.s[k].v, r.s[k].v);
    }
  }
}

}  // namespace
