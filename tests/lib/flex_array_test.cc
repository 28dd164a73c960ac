// Flexible arrays: the base/parts split, the 0x6c free pattern, the error
// table, part lookup through the reciprocal for every element, and shrink.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/errno.h>
#include <varnu/flex_array.h>
#include <varnu/gfp.h>

namespace {

using namespace varnu;

struct fa_guard {
  flex_array *fa;
  explicit fa_guard(flex_array *p) : fa(p) {}
  ~fa_guard() {
    if (fa) flex_array_free(fa);
  }
};

bool all_bytes(const void *p, size_t n, unsigned char v) {
  const unsigned char *c = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (c[i] != v) return false;
  return true;
}

TEST(FlexArray, AllocLimits) {
  struct {
    int size;
    unsigned total;
    bool ok;
    bool in_base;
  } cases[] = {
      {4, 1019, true, true},
      {4, 1020, true, false},
      {4, 1019 * 1024, true, false},
      {4, 1019 * 1024 + 1, false, false},
      {4096, 1019, true, false},
      {4096, 1020, false, false},
      {1, 4076, true, true},
      {1, 4077, true, false},
      {5000, 0, true, true},  // larger than a part: room for none
      {5000, 1, false, false},
      {0, 0, true, true},
      {0, 1, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " x " << c.total);
    fa_guard g(flex_array_alloc(c.size, c.total, GFP_KERNEL));
    ASSERT_EQ(g.fa != nullptr, c.ok);
    if (!g.fa) continue;
    EXPECT_EQ(g.fa->total_nr_elements, static_cast<int>(c.total));
    if (c.size > 0 && c.size <= 4096) EXPECT_EQ(g.fa->elems_per_part, 4096 / c.size);
    if (c.total && c.size) {
      // A never-written element: in the base it reads as the free pattern,
      // in a part it does not exist.
      void *e = flex_array_get(g.fa, 0);
      if (c.in_base) {
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(all_bytes(e, c.size, FLEX_ARRAY_FREE));
      } else {
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(flex_array_clear(g.fa, 0), -EINVAL);
      }
    }
  }
  host::fail_allocations(0, 1);
  EXPECT_EQ(flex_array_alloc(4, 10, GFP_KERNEL), nullptr);
  // Zeroed allocations hold zeros instead of the pattern.
  fa_guard z(flex_array_alloc(4, 10, GFP_KERNEL | __GFP_ZERO));
  EXPECT_TRUE(all_bytes(flex_array_get(z.fa, 9), 4, 0));
}

TEST(FlexArray, PutGetAcrossParts) {
  // 12-byte elements: 341 per part; every element lands in the part and at
  // the place the division says, checked through the stored values.
  constexpr unsigned total = 3 * 341 + 5;
  fa_guard g(flex_array_alloc(12, total, GFP_KERNEL));
  ASSERT_NE(g.fa, nullptr);
  ASSERT_EQ(flex_array_prealloc(g.fa, 0, total, GFP_KERNEL), 0);
  for (unsigned n = 0; n < total; n++) {
    unsigned v[3] = {n, ~n, n * 3};
    ASSERT_EQ(flex_array_put(g.fa, n, v, GFP_KERNEL), 0);
  }
  for (unsigned n = 0; n < total; n++) {
    auto *p = static_cast<unsigned *>(flex_array_get(g.fa, n));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p[0], n);
    ASSERT_EQ(p[1], ~n);
    // Part n / 341, byte (n % 341) * 12.
    auto *part = reinterpret_cast<char *>(g.fa->parts[n / 341]);
    ASSERT_EQ(reinterpret_cast<char *>(p), part + (n % 341) * 12) << n;
  }
  EXPECT_EQ(flex_array_get(g.fa, total), nullptr);
  unsigned v[3] = {};
  EXPECT_EQ(flex_array_put(g.fa, total, v, GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(flex_array_clear(g.fa, total), -ENOSPC);
}

TEST(FlexArray, PutAllocatesPartsAndFailsCleanly) {
  fa_guard g(flex_array_alloc(8, 2000, GFP_KERNEL));
  ASSERT_NE(g.fa, nullptr);
  const unsigned long long v = 0x0102030405060708ull;
  host::fail_allocations(0, 1);
  EXPECT_EQ(flex_array_put(g.fa, 1500, &v, GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(flex_array_get(g.fa, 1500), nullptr);
  EXPECT_EQ(flex_array_put(g.fa, 1500, &v, GFP_KERNEL), 0);
  EXPECT_EQ(*static_cast<unsigned long long *>(flex_array_get(g.fa, 1500)), v);
  // The rest of the new part holds the free pattern.
  EXPECT_TRUE(all_bytes(flex_array_get(g.fa, 1501), 8, FLEX_ARRAY_FREE));
  EXPECT_EQ(flex_array_get(g.fa, 0), nullptr);  // another part, never made
  // Arrays of pointers.
  fa_guard ptrs(flex_array_alloc(sizeof(void *), 3000, GFP_KERNEL));
  int x;
  void *px = &x;
  ASSERT_EQ(flex_array_put(ptrs.fa, 2999, &px, GFP_KERNEL), 0);
  EXPECT_EQ(flex_array_get_ptr(ptrs.fa, 2999), &x);
  EXPECT_EQ(flex_array_get_ptr(ptrs.fa, 0), nullptr);
}

TEST(FlexArray, PreallocTable) {
  struct {
    unsigned start, count;
    int want;
  } cases[] = {
      {0, 0, 0},          {0, 1000, 0},         {999, 1, 0},          {1000, 0, -ENOSPC},
      {999, 2, -ENOSPC},  {1000, 1, -ENOSPC},   {5, 0xffffffffu, -ENOSPC},  // would wrap
      {500, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " + " << c.count);
    fa_guard g(flex_array_alloc(16, 1000, GFP_KERNEL));
    EXPECT_EQ(flex_array_prealloc(g.fa, c.start, c.count, GFP_KERNEL), c.want);
  }
  // Only the parts of the range are made: 256 elements per part.
  fa_guard g(flex_array_alloc(16, 1000, GFP_KERNEL));
  ASSERT_EQ(flex_array_prealloc(g.fa, 300, 300, GFP_KERNEL), 0);  // elements 300..599: parts 1 and 2
  EXPECT_EQ(g.fa->parts[0], nullptr);
  EXPECT_NE(g.fa->parts[1], nullptr);
  EXPECT_NE(g.fa->parts[2], nullptr);
  EXPECT_EQ(g.fa->parts[3], nullptr);
  host::fail_allocations(0, 1);
  EXPECT_EQ(flex_array_prealloc(g.fa, 0, 1000, GFP_KERNEL), -ENOMEM);
}

TEST(FlexArray, ClearAndShrink) {
  fa_guard g(flex_array_alloc(4, 3000, GFP_KERNEL));  // 1024 per part
  const unsigned v = 0xabcdef01;
  ASSERT_EQ(flex_array_put(g.fa, 1500, &v, GFP_KERNEL), 0);  // the only element of part 1
  ASSERT_EQ(flex_array_put(g.fa, 10, &v, GFP_KERNEL), 0);
  ASSERT_EQ(flex_array_put(g.fa, 11, &v, GFP_KERNEL), 0);
  EXPECT_EQ(flex_array_shrink(g.fa), 0);
  EXPECT_EQ(flex_array_clear(g.fa, 1500), 0);
  EXPECT_TRUE(all_bytes(flex_array_get(g.fa, 1500), 4, FLEX_ARRAY_FREE));
  EXPECT_EQ(flex_array_clear(g.fa, 10), 0);
  EXPECT_EQ(flex_array_shrink(g.fa), 1);  // part 1 only; part 0 still holds element 11
  EXPECT_EQ(flex_array_get(g.fa, 1500), nullptr);
  EXPECT_EQ(flex_array_clear(g.fa, 1500), -EINVAL);
  EXPECT_NE(flex_array_get(g.fa, 11), nullptr);
  // Nothing to shrink in the base.
  fa_guard small(flex_array_alloc(4, 10, GFP_KERNEL));
  EXPECT_EQ(flex_array_shrink(small.fa), 0);
  // Parts allocated zeroed are not free by the pattern.
  fa_guard z(flex_array_alloc(4, 3000, GFP_KERNEL));
  ASSERT_EQ(flex_array_prealloc(z.fa, 0, 3000, GFP_KERNEL | __GFP_ZERO), 0);
  EXPECT_EQ(flex_array_shrink(z.fa), 0);
  flex_array_free_parts(z.fa);
  EXPECT_EQ(flex_array_get(z.fa, 0), nullptr);
}

TEST(FlexArray, ZeroSizedElements) {
  fa_guard g(flex_array_alloc(0, 0, GFP_KERNEL));
  ASSERT_NE(g.fa, nullptr);
  EXPECT_EQ(flex_array_get(g.fa, 0), nullptr);
  EXPECT_EQ(flex_array_put(g.fa, 0, "", GFP_KERNEL), -ENOSPC);
  EXPECT_EQ(flex_array_shrink(g.fa), 0);
}

}  // namespace
