// The always-on wake-up timer on the simulated board: its time stamps
// advance with virtual time at 27 MHz.  The processor's Count register
// (half the undivided processor clock, 375 MHz in the simulator's default
// configuration) measures the same stretch of time.
#include "host/ktest.h"

#include <mips/mipsregs.h>
#include <mips/vazudav.h>

namespace {

using namespace varnu;

// Spins for `counts` ticks of Count.
void spin_counts(u32 counts) {
  u32 start = static_cast<u32>(read_c0_count());
  while (static_cast<u32>(read_c0_count()) - start < counts) {
  }
}

KTEST(WakeUpTimer, AdvancesWithVirtualTime) {
  constexpr u32 COUNT_HZ = 375000000;
  constexpr u32 WKTMR_HZ = 27000000;
  // 20 ms, and then 1.1 s, which crosses a second of the timer.
  static const u32 stretches_ms[] = {20, 1100};
  for (u32 ms : stretches_ms) {
    wktmr_time t0, t1;
    wktmr_read(&t0);
    spin_counts(COUNT_HZ / 1000 * ms);
    wktmr_read(&t1);
    u32 elapsed = wktmr_elapsed(&t0);
    u32 want = WKTMR_HZ / 1000 * ms;
    KTEST_EXPECT_GE(elapsed, want);
    KTEST_EXPECT_LT(elapsed, want + want / 100);
    KTEST_EXPECT_LE(t1.pre, WKTMR_HZ);
    if (ms > 1000) KTEST_EXPECT_GE(t1.sec - t0.sec, 1u);
  }
}

}  // namespace
