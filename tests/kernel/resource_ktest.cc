// Range lists and resource trees in the test image: the 64-bit range
// operations and the tree's claim, adoption, gap and resize rules, run on
// the processor itself.
#include "host/ktest.h"

#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/range.h>

namespace {

using namespace varnu;

// Compares only the start and end of the first n entries.
bool ranges_are(const range *r, const range *want, int n) {
  for (int i = 0; i < n; i++)
    if (r[i].start != want[i].start || r[i].end != want[i].end) return false;
  return true;
}

KTEST(KernelRange, MergeSubtractAndSort) {
  // Four slots with three in use; slot 3 is free.
  range r[4] = {{0, 10}, {20, 30}, {50, 60}, {}};
  // Adding 10..20 joins it with both neighbours at their shared ends. The result is 0..30 and
  // 50..60 in the first two slots, and the count in use, 2, is returned.
  KTEST_EXPECT_EQ(add_range_with_merge(r, 4, 3, 10, 20), 2);
  const range merged[4] = {{50, 60}, {0, 30}, {}, {}};
  KTEST_EXPECT_TRUE(ranges_are(r, merged, 4));

  range s[4] = {{0, 10}, {20, 30}, {}, {}};
  // Cutting 3..5 out of 0..10 keeps 0..3 in place and puts the upper piece, 5..10, in the first
  // free slot.
  subtract_range(s, 4, 3, 5);
  const range split[4] = {{0, 3}, {20, 30}, {5, 10}, {}};
  KTEST_EXPECT_TRUE(ranges_are(s, split, 4));

  // Empty slots are dropped and the rest sorted by start. A start of 2^63 sorts after 2^32, so the
  // comparison is unsigned. The result is the count kept.
  range c[4] = {{}, {0x8000000000000000ull, 0x8000000000000010ull}, {}, {0x100000000ull, 0x100000010ull}};
  KTEST_EXPECT_EQ(clean_sort_range(c, 4), 2);
  KTEST_EXPECT_EQ(c[0].start, 0x100000000ull);
  KTEST_EXPECT_EQ(c[1].start, 0x8000000000000000ull);
  KTEST_EXPECT_EQ(c[2].end, 0ull);
}

KTEST(KernelResource, ClaimAndAdopt) {
  resource root = {0, 0xffff, "root", IORESOURCE_MEM};
  resource child = {0x150, 0x250, "child", IORESOURCE_MEM};
  resource clash = {0x100, 0x1ff, "clash", IORESOURCE_MEM};
  resource after = {0x300, 0x3ff, "after", IORESOURCE_MEM};
  KTEST_EXPECT_EQ(request_resource_conflict(&root, &child), nullptr);
  // clash (0x100 to 0x1ff) overlaps child (0x150 to 0x250), so child is returned and clash is not
  // added.
  KTEST_EXPECT_EQ(request_resource_conflict(&root, &clash), &child);
  KTEST_EXPECT_EQ(request_resource_conflict(&root, &after), nullptr);
  // The children stay sorted by start: after lands right behind child.
  KTEST_EXPECT_EQ(child.sibling, &after);

  resource a = {0x1000, 0x10ff, "a", IORESOURCE_MEM};
  resource b = {0x1800, 0x18ff, "b", IORESOURCE_MEM};
  resource big = {0x1000, 0x1fff, "big", IORESOURCE_MEM};
  KTEST_EXPECT_EQ(request_resource(&root, &a), 0);
  KTEST_EXPECT_EQ(request_resource(&root, &b), 0);
  // big (0x1000 to 0x1fff) fully covers a and b. It adopts them as its children, in order, and
  // takes their place after "after".
  KTEST_EXPECT_EQ(insert_resource(&root, &big), 0);
  KTEST_EXPECT_EQ(big.child, &a);
  KTEST_EXPECT_EQ(a.sibling, &b);
  KTEST_EXPECT_EQ(b.parent, &big);
  KTEST_EXPECT_EQ(after.sibling, &big);

  resource straddle = {0x1f00, 0x20ff, "straddle", IORESOURCE_MEM};
  resource cover = {0x1e00, 0x2fff, "cover", IORESOURCE_MEM};
  KTEST_EXPECT_EQ(request_resource(&root, &cover), -EBUSY);  // overlaps big
  // straddle crosses big's end at 0x1fff. It can neither go inside big nor take big as a child, so
  // big is reported.
  KTEST_EXPECT_EQ(insert_resource_conflict(&root, &straddle), &big);

  KTEST_EXPECT_EQ(remove_resource(&big), 0);  // its children move up
  KTEST_EXPECT_EQ(a.parent, &root);
  // a and b take big's former place among root's children.
  KTEST_EXPECT_EQ(after.sibling, &a);
  // big is no longer in the tree, so releasing it fails with -EINVAL.
  KTEST_EXPECT_EQ(release_resource(&big), -EINVAL);
}

KTEST(KernelResource, GapsAndResizing) {
  resource root = {0x10000, 0x1ffff, "root", IORESOURCE_IO};
  resource low = {0x10000, 0x10fff, "low", IORESOURCE_IO};
  resource high = {0x18000, 0x1ffff, "high", IORESOURCE_IO};
  KTEST_EXPECT_EQ(request_resource(&root, &low), 0);
  KTEST_EXPECT_EQ(request_resource(&root, &high), 0);

  resource n = {0, 0, "new", IORESOURCE_IO};
  // The only gap is 0x11000 to 0x17fff. The first start aligned to 0x4000 is 0x14000, so the 0x800
  // bytes get 0x14000 to 0x147ff.
  KTEST_EXPECT_EQ(allocate_resource(&root, &n, 0x800, 0, 0xffffffff, 0x4000, nullptr, nullptr), 0);
  KTEST_EXPECT_EQ(n.start, 0x14000u);
  KTEST_EXPECT_EQ(n.end, 0x147ffu);
  resource none = {0, 0, "none", IORESOURCE_IO};
  // 0x8000 bytes cannot fit, because the gap is only 0x7000 bytes.
  KTEST_EXPECT_EQ(allocate_resource(&root, &none, 0x8000, 0, 0xffffffff, 1, nullptr, nullptr), -EBUSY);

  // n now ends at 0x17fff, the last free byte before high.
  KTEST_EXPECT_EQ(adjust_resource(&n, 0x14000, 0x4000), 0);
  KTEST_EXPECT_EQ(adjust_resource(&n, 0x14000, 0x4001), -EBUSY);  // reaches high
  // 0x10fff is low's last byte.
  KTEST_EXPECT_EQ(adjust_resource(&n, 0x10fff, 0x10), -EBUSY);    // reaches back to low
  KTEST_EXPECT_EQ(lookup_resource(&root, 0x14000), &n);
  // The size comes from the last successful adjust; the failing adjusts left n unchanged.
  KTEST_EXPECT_EQ(resource_size(&n), 0x4000u);
}

}  // namespace
