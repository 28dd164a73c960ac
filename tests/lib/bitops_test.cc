// Bit operations on words and arrays: the search helpers against a bit
// loop, and the atomic and plain read-modify-write forms.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/bitops.h>

namespace {

using namespace varnu;

TEST(Bitops, WordSearchesAgainstABitLoop) {
  // Each word is nonzero, so the bit loops below terminate. The words include set bits at both
  // ends, a middle run and all ones.
  for (unsigned long w : {1UL, 2UL, 3UL, 0x80000000UL, 0x80000001UL, 0x00f00000UL, 0xffffffffUL, 0x12345678UL}) {
    int lo = 0, hi = 31;
    while (!((w >> lo) & 1)) lo++;
    while (!((w >> hi) & 1)) hi--;
    EXPECT_EQ(__ffs(w), static_cast<unsigned long>(lo)) << std::hex << w;
    EXPECT_EQ(__fls(w), static_cast<unsigned long>(hi)) << std::hex << w;
    // fls and ffs count from 1, __fls and __ffs from 0.
    EXPECT_EQ(fls(w), hi + 1);
    EXPECT_EQ(varnu::ffs(static_cast<int>(w)), lo + 1);
    // ffz needs a zero bit, so all ones is skipped; otherwise it equals the lowest set bit of ~w.
    if (~w) EXPECT_EQ(ffz(w), __ffs(~w));
  }
  EXPECT_EQ(fls(0), 0);
  EXPECT_EQ(varnu::ffs(0), 0);
  EXPECT_EQ(fls64(0), 0);
  // fls64 handles bits above 31: bit 40 gives 41.
  EXPECT_EQ(fls64(1ULL << 40), 41);
  EXPECT_EQ(fls64(5), 3);
  // The top bit wraps around: 0x80000001 rotated left by 1 is 3, and ror32 takes it back.
  EXPECT_EQ(rol32(0x80000001, 1), 3u);
  EXPECT_EQ(rol32(0x12345678, 0), 0x12345678u);
  EXPECT_EQ(ror32(3, 1), 0x80000001u);
}

TEST(Bitops, AtomicAndPlainForms) {
  unsigned long m[3] = {0, 0, 0};
  set_bit(0, m);
  set_bit(33, m);
  set_bit(95, m);
  // Bit 33 is bit 1 of word 1, and bit 95 is the top bit of word 2.
  EXPECT_EQ(m[0], 1UL);
  EXPECT_EQ(m[1], 2UL);
  EXPECT_EQ(m[2], 0x80000000UL);
  EXPECT_TRUE(test_bit(33, m));
  EXPECT_FALSE(test_bit(34, m));
  EXPECT_TRUE(test_and_set_bit(33, m));
  EXPECT_FALSE(test_and_set_bit(34, m));
  // The test_and forms return the old bit. Bit 34 is now set too, so word 1 is 2 | 4 = 6.
  EXPECT_EQ(m[1], 6UL);
  EXPECT_TRUE(test_and_clear_bit(34, m));
  EXPECT_FALSE(test_and_clear_bit(34, m));
  // Bit 64 is bit 0 of word 2; toggling it twice returns it to clear.
  EXPECT_FALSE(test_and_change_bit(64, m));
  EXPECT_TRUE(test_and_change_bit(64, m));
  change_bit(1, m);
  clear_bit(0, m);
  // Setting bit 1 and clearing bit 0 leave word 0 at 2.
  EXPECT_EQ(m[0], 2UL);
  EXPECT_FALSE(test_and_set_bit_lock(5, m));
  EXPECT_TRUE(test_and_set_bit_lock(5, m));
  clear_bit_unlock(5, m);
  EXPECT_FALSE(test_bit(5, m));

  // The double-underscore forms are the non-atomic variants and must give the same results.
  unsigned long p[2] = {0, 0};
  __set_bit(40, p);
  EXPECT_TRUE(__test_and_set_bit(40, p));
  EXPECT_FALSE(__test_and_change_bit(41, p));
  EXPECT_TRUE(__test_and_clear_bit(41, p));
  __change_bit(0, p);
  __clear_bit(40, p);
  EXPECT_EQ(p[0], 1UL);
  EXPECT_EQ(p[1], 0UL);
}

TEST(Bitops, ForEachSetAndClearBit) {
  unsigned long m[2] = {0x80000011UL, 0x5UL};
  unsigned long bit;
  std::vector<unsigned long> set, clear;
  // The loop visits set bits in ascending order below 35: 0, 4 and 31 in word 0, then 32 and 34
  // from 0x5.
  for_each_set_bit(bit, m, 35) set.push_back(bit);
  EXPECT_EQ(set, (std::vector<unsigned long>{0, 4, 31, 32, 34}));
  for_each_clear_bit(bit, m, 35) clear.push_back(bit);
  // 35 bits minus 5 set leaves 30 clear, from 1 to 33.
  EXPECT_EQ(clear.size(), 30u);
  EXPECT_EQ(clear.front(), 1UL);
  EXPECT_EQ(clear.back(), 33UL);
}

}  // namespace
