// Range lists: the edge cases of adding, merging, subtracting and packing,
// and a seeded property test against a bit-set model of the covered
// addresses.
#include <bitset>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/range.h>

namespace {

using namespace varnu;

std::string text(const range *r, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "[" + std::to_string(r[i].start) + "," + std::to_string(r[i].end) + ")";
  return s;
}

TEST(Range, AddRange) {
  range r[2] = {};
  EXPECT_EQ(add_range(r, 2, 0, 5, 5), 0);  // empty
  EXPECT_EQ(add_range(r, 2, 0, 6, 5), 0);
  EXPECT_EQ(add_range(r, 2, 0, 0, 10), 1);
  EXPECT_EQ(add_range(r, 2, 1, 20, 30), 2);
  EXPECT_EQ(add_range(r, 2, 2, 40, 50), 2);  // full: dropped
  EXPECT_EQ(text(r, 2), "[0,10)[20,30)");
}

TEST(Range, MergeAbsorbsOverlappingAndTouching) {
  range r[4] = {{0, 10}, {20, 30}, {50, 60}, {}};
  EXPECT_EQ(add_range_with_merge(r, 4, 3, 10, 20), 2);
  EXPECT_EQ(text(r, 4), "[50,60)[0,30)[0,0)[0,0)");

  range s[3] = {{0, 10}, {}, {20, 30}};  // an empty slot in the middle is passed over
  EXPECT_EQ(add_range_with_merge(s, 3, 3, 5, 25), 2);
  EXPECT_EQ(text(s, 2), "[0,0)[0,30)");

  range f[2] = {{0, 10}, {20, 30}};
  EXPECT_EQ(add_range_with_merge(f, 2, 2, 100, 110), 2);  // full and disjoint: lost
  EXPECT_EQ(text(f, 2), "[0,10)[20,30)");
  EXPECT_EQ(add_range_with_merge(f, 2, 2, 7, 7), 2);
  EXPECT_EQ(add_range_with_merge(f, 2, 2, 0, 0xffffffffffffffffull), 1);
  EXPECT_EQ(f[0].end, 0xffffffffffffffffull);
}

TEST(Range, Subtract) {
  range r[6] = {{0, 10}, {20, 30}, {40, 50}, {60, 70}, {}, {}};
  subtract_range(r, 6, 25, 65);
  EXPECT_EQ(text(r, 6), "[0,10)[20,25)[0,0)[65,70)[0,0)[0,0)");
  subtract_range(r, 6, 3, 5);  // split: the upper part into the first empty slot
  EXPECT_EQ(text(r, 6), "[0,3)[20,25)[5,10)[65,70)[0,0)[0,0)");
  subtract_range(r, 6, 9, 9);  // empty: nothing
  EXPECT_EQ(text(r, 6), "[0,3)[20,25)[5,10)[65,70)[0,0)[0,0)");
  subtract_range(r, 6, 0, 100);
  EXPECT_EQ(text(r, 6), "[0,0)[0,0)[0,0)[0,0)[0,0)[0,0)");
}

TEST(Range, SubtractWithoutFreeSlots) {
  host::printk_clear();
  range r[3] = {{0, 10}, {0, 10}, {0, 10}};
  subtract_range(r, 3, 5, 6);
  EXPECT_EQ(text(r, 3), "[0,5)[0,5)[0,5)");
  int messages = 0;
  for (const auto &rec : host::printk_log()) {
    EXPECT_EQ(rec.text, "subtract_range: run out of slot in ranges\n");
    EXPECT_EQ(rec.level, 3);
    messages++;
  }
  EXPECT_EQ(messages, 3);
}

TEST(Range, CleanSort) {
  range r[4] = {{}, {30, 40}, {}, {0, 10}};
  EXPECT_EQ(clean_sort_range(r, 4), 2);
  EXPECT_EQ(text(r, 4), "[0,10)[30,40)[0,0)[0,0)");
  range e[3] = {};
  EXPECT_EQ(clean_sort_range(e, 3), 0);
  range full[3] = {{7, 8}, {1, 2}, {4, 5}};
  EXPECT_EQ(clean_sort_range(full, 3), 3);
  EXPECT_EQ(text(full, 3), "[1,2)[4,5)[7,8)");
  range big[2] = {{0x8000000000000000ull, 0x8000000000000001ull}, {1, 2}};
  sort_range(big, 2);  // unsigned 64-bit order
  EXPECT_EQ(big[0].start, 1u);
}

// Random additions and subtractions on a list large enough never to run out
// of slots: the list always covers exactly what the model covers, and
// merged additions never leave two entries that overlap or touch.
TEST(Range, PropertyAgainstABitSet) {
  constexpr int N = 96, AZ = 64, ITER = 400;
  std::mt19937 rng(0x2a6e);
  for (int round = 0; round < 20; round++) {
    range r[AZ] = {};
    int nr = 0;
    std::bitset<N> model;
    bool subtracted = false;
    for (int i = 0; i < ITER / 20; i++) {
      u64 a = rng() % N, b = rng() % N;
      if (a > b) std::swap(a, b);
      if (rng() % 3 != 0) {
        nr = add_range_with_merge(r, AZ, nr, a, b);
        for (u64 x = a; x < b; x++) model.set(x);
      } else {
        subtract_range(r, AZ, a, b);
        for (u64 x = a; x < b; x++) model.reset(x);
        subtracted = true;
        nr = clean_sort_range(r, AZ);
      }
      std::bitset<N> have;
      for (int k = 0; k < AZ; k++) {
        if (r[k].end == 0) continue;
        ASSERT_LT(r[k].start, r[k].end);
        for (u64 x = r[k].start; x < r[k].end; x++) {
          ASSERT_FALSE(have.test(x)) << "overlap at " << x;
          have.set(x);
        }
      }
      ASSERT_EQ(have, model) << "round " << round << " step " << i;
      if (!subtracted) {
        for (int p = 0; p < nr; p++)
          for (int q = 0; q < nr; q++)
            if (p != q) ASSERT_TRUE(r[p].end < r[q].start || r[q].end < r[p].start);
      }
    }
  }
}

}  // namespace
