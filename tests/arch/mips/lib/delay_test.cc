// Delay-loop counts from a time and the loops per tick.
#include <gtest/gtest.h>

#include "host/test.h"

#include <mips/delay.h>

namespace {

using namespace varnu;

// Bits 32-63 of the 96-bit product (t * lpj) * factor, from two 32x64
// partial products.
u32 reference(u32 t, u32 lpj, u32 factor) {
  u64 p = static_cast<u64>(t) * lpj;
  u64 lo = static_cast<u64>(static_cast<u32>(p)) * factor;
  u64 hi = (p >> 32) * factor;
  return static_cast<u32>((lo >> 32) + hi);
}

TEST(Delay, Table) {
  EXPECT_EQ(UDELAY_FACTOR, 0x418958u);
  EXPECT_EQ(delay_loops_for(1, 500000, UDELAY_FACTOR), 500u);  // upper half of 500,000 * 4,295,000
  EXPECT_EQ(delay_loops_for(0, 500000, UDELAY_FACTOR), 0u);
  EXPECT_EQ(delay_loops_for(1000, 500000, UDELAY_FACTOR), 500003u);  // 1 ms: one tick, factor rounded up
  EXPECT_EQ(delay_loops_for(1000, 500000, NDELAY_FACTOR), 582u);     // 1 us: factor rounded up, 16% over
  EXPECT_EQ(delay_loops_for(1, 1, UDELAY_FACTOR), 0u);
}

TEST(Delay, AgainstPartialProducts) {
  u32 x = 0x1234567;
  for (int i = 0; i < 50000; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    u32 t = x % 20000, lpj = x / 20000 % 4000000;
    ASSERT_EQ(delay_loops_for(t, lpj, UDELAY_FACTOR), reference(t, lpj, UDELAY_FACTOR)) << t << " " << lpj;
    ASSERT_EQ(delay_loops_for(t, lpj, NDELAY_FACTOR), reference(t, lpj, NDELAY_FACTOR)) << t << " " << lpj;
    // Never short of the exact t * lpj * HZ / 10^6, and at most a hair over.
    u64 exact = static_cast<u64>(t) * lpj * 1000 / 1000000;
    u32 got = delay_loops_for(t, lpj, UDELAY_FACTOR);
    ASSERT_GE(got, exact);
    ASSERT_LE(got, exact + exact / 100000 + 1);
  }
}

}  // namespace
