// Heapsort and binary search against std::sort and std::equal_range, with
// the Part's edge cases: no calls for 0 or 1 element, the swap chosen by
// size and alignment, searches that never read outside the array.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/sort.h>

namespace {

int compares, swaps;

// Records of `size` bytes: a key in the first byte, an id in the next
// (when there is room), filler after.
int cmp_key(const void *a, const void *b) {
  compares++;
  return *static_cast<const unsigned char *>(a) - *static_cast<const unsigned char *>(b);
}

int cmp_int(const void *a, const void *b) {
  compares++;
  int x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return x < y ? -1 : x > y;
}

void counting_swap(void *a, void *b, int size) {
  swaps++;
  varnu::generic_swap(a, b, size);
}

TEST(Sort, NoElementOrOneCallsNothing) {
  int one = 7;
  compares = swaps = 0;
  varnu::sort(nullptr, 0, 4, cmp_int, counting_swap);
  varnu::sort(&one, 1, 4, cmp_int, counting_swap);
  EXPECT_EQ(compares, 0);
  EXPECT_EQ(swaps, 0);
  EXPECT_EQ(one, 7);
}

TEST(Sort, SwapHelpers) {
  unsigned char a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  unsigned char b[12] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  varnu::generic_swap(a, b, 3);
  EXPECT_EQ(a[0], 21);
  EXPECT_EQ(a[2], 23);
  EXPECT_EQ(a[3], 4);
  EXPECT_EQ(b[2], 3);
  EXPECT_EQ(b[3], 24);
  alignas(8) varnu::u64 x = 0x1122334455667788ULL, y = 42;
  varnu::u64_swap(&x, &y, 8);
  EXPECT_EQ(x, 42u);
  EXPECT_EQ(y, 0x1122334455667788ULL);
  varnu::u32 p = 1, q = 2;
  varnu::u32_swap(&p, &q, 4);
  EXPECT_EQ(p, 2u);
  EXPECT_EQ(q, 1u);
}

// Random arrays of every size up to 300, several element sizes and
// offsets from an aligned base (0 and 4: 8-byte elements only 4-aligned;
// 1: everything unaligned).  Under the sanitizer a word swap on an
// unaligned element would stop the test, so this also shows that those
// arrays get the byte-by-byte swap.
TEST(Sort, MatchesStdSort) {
  std::mt19937 rng(17);
  const size_t sizes[] = {1, 2, 3, 4, 5, 8, 12, 16};
  const size_t offsets[] = {0, 1, 4};
  for (size_t size : sizes) {
    for (size_t off : offsets) {
      for (size_t n = 0; n <= 300; n += 1 + n / 8) {
        std::vector<unsigned char> buf(n * size + 16);
        unsigned char *base =
            buf.data() + (8 - reinterpret_cast<uintptr_t>(buf.data()) % 8) % 8 + off;
        std::vector<std::vector<unsigned char>> recs(n, std::vector<unsigned char>(size));
        for (size_t i = 0; i < n; i++) {
          for (size_t k = 0; k < size; k++) recs[i][k] = rng() % 16;  // many equal keys
          std::memcpy(base + i * size, recs[i].data(), size);
        }
        compares = 0;
        varnu::sort(base, n, size, cmp_key, nullptr);
        // Keys ascending, and the records a permutation of the input.
        std::vector<std::vector<unsigned char>> got(n, std::vector<unsigned char>(size));
        for (size_t i = 0; i < n; i++) std::memcpy(got[i].data(), base + i * size, size);
        for (size_t i = 1; i < n; i++) ASSERT_LE(got[i - 1][0], got[i][0]);
        std::sort(recs.begin(), recs.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, recs) << "size " << size << " n " << n << " offset " << off;
        if (n > 1) EXPECT_LE(compares, 3 * n * std::log2(double(n)) + 2 * n);
      }
    }
  }
}

TEST(Sort, UsesTheCallersSwap) {
  std::vector<int> v = {5, 3, 9, 1, 7, 1, 0, 8};
  std::vector<int> want = v;
  std::sort(want.begin(), want.end());
  swaps = 0;
  varnu::sort(v.data(), v.size(), sizeof(int), cmp_int, counting_swap);
  EXPECT_EQ(v, want);
  EXPECT_GT(swaps, 0);
}

// ---------------------------------------------------------------------------
// bsearch

const int *search_base;
size_t search_n;
std::vector<long> probed;

int cmp_probe(const void *key, const void *elt) {
  compares++;
  long idx = static_cast<const int *>(elt) - search_base;
  probed.push_back(idx);
  int k = *static_cast<const int *>(key), e = *static_cast<const int *>(elt);
  return k < e ? -1 : k > e;
}

void *search(int key, const std::vector<int> &v) {
  search_base = v.data();
  search_n = v.size();
  probed.clear();
  compares = 0;
  return varnu::bsearch(&key, v.data(), v.size(), sizeof(int), cmp_probe);
}

TEST(Bsearch, EdgeCases) {
  std::vector<int> none;
  EXPECT_EQ(search(3, none), nullptr);
  EXPECT_EQ(compares, 0);

  std::vector<int> v = {10, 20, 30, 40, 50};
  auto inside = [&] {
    for (long i : probed)
      if (i < 0 || i >= static_cast<long>(v.size())) return false;
    return true;
  };
  EXPECT_EQ(search(5, v), nullptr);  // smaller than all
  EXPECT_TRUE(inside());
  EXPECT_EQ(search(55, v), nullptr);  // larger than all
  EXPECT_TRUE(inside());
  EXPECT_EQ(search(35, v), nullptr);  // between two
  EXPECT_EQ(search(10, v), &v[0]);
  EXPECT_EQ(search(50, v), &v[4]);
  EXPECT_EQ(search(30, v), &v[2]);
  EXPECT_EQ(compares, 1);  // the middle first

  std::vector<int> one = {7};
  EXPECT_EQ(search(7, one), &one[0]);
  EXPECT_EQ(search(6, one), nullptr);
  EXPECT_EQ(search(8, one), nullptr);
}

TEST(Bsearch, MatchesEqualRange) {
  std::mt19937 rng(3);
  for (int round = 0; round < 400; round++) {
    // Heap-allocated exactly: a read outside is an ASan report.
    size_t n = rng() % 100;
    std::vector<int> v(n);
    for (auto &x : v) x = rng() % 60;
    std::sort(v.begin(), v.end());
    for (int key = -2; key < 62; key++) {
      auto *hit = static_cast<int *>(search(key, v));
      auto range = std::equal_range(v.begin(), v.end(), key);
      if (range.first == range.second) {
        ASSERT_EQ(hit, nullptr);
      } else {
        ASSERT_NE(hit, nullptr);
        ASSERT_EQ(*hit, key);  // any one of the equal elements
        ASSERT_GE(hit, &*range.first);
      }
      ASSERT_LE(static_cast<size_t>(compares), n ? size_t(std::log2(n)) + 1 : 0);
    }
  }
}

}  // namespace
