// The LFSR113 generator: the step vector, byte filling, seeding rules and
// their lower bounds, the reseed latch, and the choice of the weak entropy
// sample.
#include <cstring>
#include <set>
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/prandom.h>

namespace {

using namespace varnu;

TEST(Prandom, StepFromAllOnes) {
  rnd_state s = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
  EXPECT_EQ(prandom_u32_state(&s), 0x000807e0u);
  EXPECT_EQ(s.s1, 0xfff80000u);
  EXPECT_EQ(s.s2, 0xffffffe0u);
  EXPECT_EQ(s.s3, 0xfffff800u);
  EXPECT_EQ(s.s4, 0xfff00000u);
}

TEST(Prandom, BytesTakeOneValuePerWordAndOneForTheTail) {
  const rnd_state start = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
  for (size_t len : {0u, 1u, 3u, 4u, 7u, 8u, 13u}) {
    rnd_state a = start, b = start;
    u8 buf[20 + 3];
    ::memset(buf, 0xee, sizeof(buf));
    prandom_bytes_state(&a, buf + 3, len);  // any alignment
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
      u32 v = prandom_u32_state(&b);
      for (int k = 0; k < 4; k++) ASSERT_EQ(buf[3 + i + k], static_cast<u8>(v >> (8 * k))) << len;
    }
    if (i < len) {
      u32 v = prandom_u32_state(&b);
      for (int k = 0; i < len; i++, k++) ASSERT_EQ(buf[3 + i], static_cast<u8>(v >> (8 * k))) << len;
    }
    EXPECT_EQ(0, ::memcmp(&a, &b, sizeof(a))) << "values consumed for length " << len;
    EXPECT_EQ(buf[3 + len], 0xee) << "wrote past length " << len;
  }
}

TEST(Prandom, SevenBytesConsumeTwoValues) {
  rnd_state a = {11, 22, 33, 444}, b = a;
  u8 buf[7];
  prandom_bytes_state(&a, buf, 7);
  prandom_u32_state(&b);
  u32 second = prandom_u32_state(&b);
  EXPECT_EQ(0, ::memcmp(&a, &b, sizeof(a)));
  EXPECT_EQ(buf[4], static_cast<u8>(second));
  EXPECT_EQ(buf[5], static_cast<u8>(second >> 8));
  EXPECT_EQ(buf[6], static_cast<u8>(second >> 16));
}

void step(rnd_state *s, int n) {
  for (int i = 0; i < n; i++) prandom_u32_state(s);
}

// prandom_seed XORs the entropy into s1 and raises it to 2 at least; entropy
// equal to s1 leaves 0, which becomes 2.  Then 10 discarded steps.
TEST(Prandom, MixSeedRaisesS1ToItsMinimum) {
  rnd_state s = {0xabcdef01, 0x55555555, 0x66666666, 0x77777777};
  prandom_detail::mix_seed(&s, 0xabcdef01);
  rnd_state want = {2, 0x55555555, 0x66666666, 0x77777777};
  step(&want, 10);
  EXPECT_EQ(0, ::memcmp(&s, &want, sizeof(s)));

  s = {0x100, 0x55555555, 0x66666666, 0x77777777};
  prandom_detail::mix_seed(&s, 0x0ff);  // 0x1ff stays
  want = {0x1ff, 0x55555555, 0x66666666, 0x77777777};
  step(&want, 10);
  EXPECT_EQ(0, ::memcmp(&s, &want, sizeof(s)));
}

TEST(Prandom, FullSeedRaisesEachWordToItsMinimum) {
  const u32 r[4] = {1, 7, 15, 127};
  rnd_state s;
  prandom_detail::full_seed(&s, r);
  rnd_state want = {3, 15, 31, 255};
  step(&want, 10);
  EXPECT_EQ(0, ::memcmp(&s, &want, sizeof(s)));

  const u32 r2[4] = {2, 8, 16, 128};  // at the minimums: unchanged
  prandom_detail::full_seed(&s, r2);
  want = {2, 8, 16, 128};
  step(&want, 10);
  EXPECT_EQ(0, ::memcmp(&s, &want, sizeof(s)));
}

TEST(Prandom, WeakSeedChainsTheLcg) {
  rnd_state s;
  prandom_detail::weak_seed(&s, 0);  // L(0) = 0 -> 2, L(2) = 138138, ...
  u32 s1 = 2, s2 = 138138u, s3 = s2 * 69069u, s4 = s3 * 69069u;
  rnd_state want = {s1, s2, s3 < 16 ? s3 + 16 : s3, s4 < 128 ? s4 + 128 : s4};
  step(&want, 10);
  EXPECT_EQ(0, ::memcmp(&s, &want, sizeof(s)));
}

TEST(Prandom, WeakSeedingGivesVaryingOutput) {
  ASSERT_EQ(prandom_init(), 0);
  std::set<u32> seen;
  for (int i = 0; i < 1000; i++) seen.insert(prandom_u32());
  EXPECT_GT(seen.size(), 990u);
}

TEST(Prandom, EntropySampleChoice) {
  struct {
    u32 prid;
    bool counter;
    u32 want;  // 1 Count, 2 Random, 0 zero
  } cases[] = {
      {0x0002a044, false, 1},  // a company other than the legacy one: Count
      {0x0002a044, true, 1},
      {0x00000450, true, 1},   // legacy with the counter from 0x450 on
      {0x00000450, false, 2},  // legacy without the counter: Random
      {0x0000044f, true, 2},
      {0x00000300, true, 0},   // implementations 0x03 and 0x06 give 0
      {0x00000312, false, 0},
      {0x00000600, false, 0},
      {0x00000600, true, 1},   // ...but the counter rule comes first
      {0x00000700, false, 2},
  };
  for (const auto &c : cases) {
    u32 got = prandom_cp0_sample(c.prid, c.counter, 0xc0c0c0c0, 0x5a5a5a5a);
    u32 want = c.want == 1 ? 0xc0c0c0c0 : c.want == 2 ? 0x5a5a5a5a : 0;
    EXPECT_EQ(got, want) << std::hex << c.prid << " " << c.counter;
  }
}

// Each possible CPU's state takes its own 16 bytes from the pool.
TEST(Prandom, FullStateSeedingGivesEachCpuItsOwnState) {
  rnd_state states[2];
  ::memset(states, 0, sizeof(states));
  prandom_seed_full_state(states);
  EXPECT_NE(0, ::memcmp(&states[0], &states[1], sizeof(states[0])));
  rnd_state again[2];
  ::memcpy(again, states, sizeof(again));
  prandom_seed_full_state(again);
  EXPECT_NE(0, ::memcmp(&again[0], &states[0], sizeof(states[0])));
}

}  // namespace
