// The runner's own demonstrations.  KtestSelf runs with every selection:
// a record whose needs the image lacks is skipped with the reason.  The
// explicit ones run only when named, and their ctest entries expect them
// to fail: a table with one wrong case (the failure names record and
// case), and a record that never returns (the simulator's watchdog ends
// the run).
#include "host/ktest.h"

namespace {

using varnu::u32;

KTEST_F(KtestSelf, SkippedUntilTheImageRunsBothCpus, varnu::KTEST_NEEDS_SMP) {
  KTEST_EXPECT_TRUE(true);
}

struct sum_case {
  u32 a, b, sum;
};
constexpr sum_case sums[] = {{1, 2, 3}, {2, 2, 5}, {40, 2, 42}};

KTEST_TABLE_F(KtestBroken, SumOfCases, varnu::KTEST_EXPLICIT, sums, c) { KTEST_EXPECT_EQ(c.a + c.b, c.sum); }

KTEST_F(KtestHang, NeverReturns, varnu::KTEST_EXPLICIT) {
  for (;;) __asm__ __volatile__("nop");
}

}  // namespace
