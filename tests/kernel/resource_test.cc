// Resource trees: claiming, insertion with adoption, removal, resizing, gap
// allocation, busy regions with nesting and muxed waits, device-managed
// claims, walks over system RAM, the intersection test, the proc lines and
// the boot options.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <mips/thread_info.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/registry_placeholders.h>
#include <varnu/slab.h>

#include <varnu/device.h>
#include <varnu/devres.h>

// Linker-defined bounds of the boot-option record section; being weak, they resolve to null when
// no record is linked in, and the registration loop below then finds nothing.
extern "C" const varnu::setup_record __start_varnu_setup[] __attribute__((weak));
extern "C" const varnu::setup_record __stop_varnu_setup[] __attribute__((weak));

namespace {

using namespace varnu;

// Builds a detached resource with no parent, sibling or child, so each test can link it into a
// tree by hand; flags default to memory.
resource make(const char *name, u32 start, u32 end, u32 flags = IORESOURCE_MEM) {
  resource r = {};
  r.name = name;
  r.start = start;
  r.end = end;
  r.flags = flags;
  return r;
}

// The tree below root as text: "name[start-end]{children}" in order, with
// every parent link checked.
std::string shape(const resource *root) {
  // Recurses into each child's subtree before moving to the next sibling, so the string lists the
  // tree depth-first in sibling order, with children in braces and siblings separated by single
  // spaces.
  std::string s;
  for (const resource *c = root->child; c != nullptr; c = c->sibling) {
    // Checks each child's parent link as it is visited, so a broken back-link fails the test even
    // when the text matches.
    EXPECT_EQ(c->parent, root) << c->name;
    char buf[64];
    snprintf(buf, sizeof(buf), "%s[%x-%x]", c->name, c->start, c->end);
    s += buf;
    if (c->child != nullptr) s += "{" + shape(c) + "}";
    if (c->sibling != nullptr) s += " ";
  }
  return s;
}

// Gives every test its own root covering 0-0xffff; SetUp clears the captured printk log, so later
// checks for an empty log or a given line see only this test's output.
struct Resource : ::testing::Test {
  resource root = make("root", 0, 0xffff);
  void SetUp() override { host::printk_clear(); }
  void TearDown() override {
    // Resets the registry hooks, so a test that installs a hook cannot affect the next one.
    registry_placeholders = {};
  }
};

TEST_F(Resource, ClaimReportsTheConflict) {
  // a is 0x150-0x250, so b at 0x100-0x1ff overlaps a's first bytes and is refused, while c at
  // 0x300 is clear.
  resource a = make("a", 0x150, 0x250), b = make("b", 0x100, 0x1ff), c = make("c", 0x300, 0x3ff);
  EXPECT_EQ(request_resource_conflict(&root, &a), nullptr);
  EXPECT_EQ(request_resource_conflict(&root, &b), &a);
  EXPECT_EQ(request_resource(&root, &b), -EBUSY);
  EXPECT_EQ(request_resource(&root, &c), 0);
  EXPECT_EQ(shape(&root), "a[150-250] c[300-3ff]");

  // outside ends at 0x10000, one past the root's 0xffff, and empty has start above end; both are
  // reported as conflicting with the root itself.
  resource outside = make("outside", 0xff00, 0x10000), empty = make("empty", 0x10, 0xf);
  EXPECT_EQ(request_resource_conflict(&root, &outside), &root);
  EXPECT_EQ(request_resource_conflict(&root, &empty), &root);
  resource first = make("first", 0, 0x14f);
  EXPECT_EQ(request_resource(&root, &first), 0);
  EXPECT_EQ(shape(&root), "first[0-14f] a[150-250] c[300-3ff]");
  // lookup_resource matches only on the exact start address: 0x151 lies inside a but is not its
  // start, so nothing is found.
  EXPECT_EQ(lookup_resource(&root, 0x150), &a);
  EXPECT_EQ(lookup_resource(&root, 0x151), nullptr);
}

TEST_F(Resource, InsertAdoptsWhatItCovers) {
  // big (0x1000-0x1fff) will exactly cover a and b but not other at 0x3000, so only the first two
  // are adopted.
  resource a = make("a", 0x1000, 0x10ff), b = make("b", 0x1800, 0x18ff), other = make("other", 0x3000, 0x30ff);
  ASSERT_EQ(request_resource(&root, &a), 0);
  ASSERT_EQ(request_resource(&root, &b), 0);
  ASSERT_EQ(request_resource(&root, &other), 0);
  resource big = make("big", 0x1000, 0x1fff);
  EXPECT_EQ(insert_resource(&root, &big), 0);
  EXPECT_EQ(shape(&root), "big[1000-1fff]{a[1000-10ff] b[1800-18ff]} other[3000-30ff]");

  // Contained in an existing resource: goes down into it.
  resource inner = make("inner", 0x1200, 0x12ff);
  // inner (0x1200-0x12ff) lies wholly inside big and overlaps none of its children, so it is
  // linked between a and b instead of beside big.
  EXPECT_EQ(insert_resource(&root, &inner), 0);
  EXPECT_EQ(shape(&root), "big[1000-1fff]{a[1000-10ff] inner[1200-12ff] b[1800-18ff]} other[3000-30ff]");

  // Partial overlap with a child: that child is the conflict.
  resource part = make("part", 0x1100, 0x17ff);
  // straddle runs from 0x1f00 past big's end at 0x1fff, so big is the resource it partly overlaps.
  resource straddle = make("straddle", 0x1f00, 0x20ff);
  EXPECT_EQ(insert_resource_conflict(&root, &straddle), &big);
  // over spans 0x1150-0x18fe: it would contain inner but covers b (0x1800-0x18ff) only in part, so
  // b is returned.
  resource over = make("over", 0x1150, 0x18fe);
  EXPECT_EQ(insert_resource_conflict(&root, &over), &b);
  // part is 0x1100-0x17ff: a ends at 0x10ff and b starts at 0x1800, so inner is the only child
  // inside it.
  EXPECT_EQ(insert_resource(&root, &part), 0);  // adopts inner only
  EXPECT_EQ(shape(&root),
            "big[1000-1fff]{a[1000-10ff] part[1100-17ff]{inner[1200-12ff]} b[1800-18ff]} other[3000-30ff]");

  // An identical range becomes the parent of the old one.
  resource twin = make("twin", 0x3000, 0x30ff);
  EXPECT_EQ(insert_resource(&root, &twin), 0);
  // Keeps only the tail of the text from "twin" onward, since the part before it was already
  // checked.
  EXPECT_EQ(shape(&root).substr(shape(&root).find("twin")), "twin[3000-30ff]{other[3000-30ff]}");

  // Inserting a resource that is already in the tree warns.
  EXPECT_EQ(insert_resource_conflict(&big, &a), &a);
  // The warning list is drained here, so the counts checked later start from zero.
  EXPECT_EQ(host::take_warnings().size(), 1u);

  // Removal moves the children up; release takes them along.
  EXPECT_EQ(remove_resource(&part), 0);
  EXPECT_EQ(shape(&root),
            "big[1000-1fff]{a[1000-10ff] inner[1200-12ff] b[1800-18ff]} twin[3000-30ff]{other[3000-30ff]}");
  // part no longer has a parent after removal, so a second removal is refused.
  EXPECT_EQ(remove_resource(&part), -EINVAL);
  EXPECT_EQ(release_resource(&twin), 0);
  EXPECT_EQ(shape(&root), "big[1000-1fff]{a[1000-10ff] inner[1200-12ff] b[1800-18ff]}");
  // Release detaches twin from the tree but leaves its own subtree linked beneath it.
  EXPECT_EQ(twin.child, &other);
  EXPECT_EQ(release_resource(&twin), -EINVAL);
}

TEST_F(Resource, ExpandToFit) {
  resource a = make("a", 0x100, 0x1ff), b = make("b", 0x300, 0x3ff);
  request_resource(&root, &a);
  request_resource(&root, &b);
  resource n = make("n", 0x180, 0x320);
  // n (0x180-0x320) overlaps a at its low end and b at its high end, so it grows to 0x100-0x3ff
  // and adopts both.
  insert_resource_expand_to_fit(&root, &n);
  EXPECT_EQ(n.start, 0x100u);
  EXPECT_EQ(n.end, 0x3ffu);
  EXPECT_EQ(shape(&root), "n[100-3ff]{a[100-1ff] b[300-3ff]}");
  EXPECT_TRUE(host::printk_contains("Expanded resource n due to conflict with a\n"));
  EXPECT_TRUE(host::printk_contains("Expanded resource n due to conflict with b\n"));
  // Level -1 is what the host log records for a message without a level prefix.
  EXPECT_EQ(host::printk_log()[0].level, -1);  // the default level
}

TEST_F(Resource, Adjust) {
  resource a = make("a", 0x100, 0x1ff), b = make("b", 0x200, 0x2ff), c = make("c", 0x400, 0x4ff);
  request_resource(&root, &a);
  request_resource(&root, &b);
  request_resource(&root, &c);
  resource kid = make("kid", 0x220, 0x22f);
  request_resource(&b, &kid);

  // Arguments are start and size: b grown to 0x200-0x400 would touch c, which starts at 0x400.
  EXPECT_EQ(adjust_resource(&b, 0x200, 0x201), -EBUSY);  // reaches c
  EXPECT_EQ(adjust_resource(&b, 0x1ff, 0x100), -EBUSY);  // reaches back into a
  // The new range 0x230-0x23f would no longer contain kid at 0x220-0x22f.
  EXPECT_EQ(adjust_resource(&b, 0x230, 0x10), -EBUSY);   // cuts off kid
  // c moved to 0xff00 with size 0x200 would end at 0x100ff, beyond the root's 0xffff.
  EXPECT_EQ(adjust_resource(&c, 0xff00, 0x200), -EBUSY); // leaves the root
  // Size 0x1ff from 0x200 gives end 0x3fe, below c at 0x400, so the resize succeeds.
  EXPECT_EQ(adjust_resource(&b, 0x200, 0x1ff), 0);
  EXPECT_EQ(b.end, 0x3feu);
  // 0x210-0x22f still contains kid, so shrinking is allowed.
  EXPECT_EQ(adjust_resource(&b, 0x210, 0x20), 0);
  resource loose = make("loose", 5, 6);
  // 100 plus 10 bytes gives an end of 109.
  EXPECT_EQ(adjust_resource(&loose, 100, 10), 0);  // no parent: only children matter
  EXPECT_EQ(loose.end, 109u);
}

// Alignment callback: counts its calls through data and rounds the offered gap's start up to a
// multiple of 0x40.
resource_size_t align_to_0x40(void *data, const resource *avail, resource_size_t size, resource_size_t) {
  *static_cast<int *>(data) += 1;
  return (avail->start + 0x3f) & ~0x3fu;
}

// At this point the root holds a at 0-0xff and b at 0x200-0x2ff, leaving free gaps at 0x100-0x1ff
// and above 0x2ff.
TEST_F(Resource, AllocateFindsGaps) {
  resource a = make("a", 0, 0xff), b = make("b", 0x200, 0x2ff);
  request_resource(&root, &a);
  request_resource(&root, &b);

  resource n1 = make("n1", 0, 0);
  // Arguments after the size are min, max and alignment; the first free block of 0x100 bytes
  // aligned to 0x100 is exactly the gap between a and b.
  EXPECT_EQ(allocate_resource(&root, &n1, 0x100, 0, 0xffff, 0x100, nullptr, nullptr), 0);
  EXPECT_EQ(n1.start, 0x100u);  // the gap between a and b
  EXPECT_EQ(n1.end, 0x1ffu);

  resource n2 = make("n2", 0, 0);
  // Above min 0x250 the free space starts at 0x300, and rounding up to a 0x1000 boundary gives
  // 0x1000.
  EXPECT_EQ(allocate_resource(&root, &n2, 0x10, 0x250, 0xffff, 0x1000, nullptr, nullptr), 0);
  EXPECT_EQ(n2.start, 0x1000u);  // aligned, above min

  resource n3 = make("n3", 0, 0);
  int calls = 0;
  // The free gap after b starts at 0x300 and is clipped to min 0x301; the callback rounds that to
  // 0x340, and 0x340-0x35f stays below max 0x400.
  EXPECT_EQ(allocate_resource(&root, &n3, 0x20, 0x301, 0x400, 1, align_to_0x40, &calls), 0);
  EXPECT_EQ(n3.start, 0x340u);
  EXPECT_GE(calls, 1);

  resource n4 = make("n4", 0, 0);
  // 0x10000 bytes is the whole root, which already has children.
  EXPECT_EQ(allocate_resource(&root, &n4, 0x10000, 0, 0xffff, 1, nullptr, nullptr), -EBUSY);
  resource n5 = make("n5", 0, 0);
  // From 0x300, a 0x20-byte block ends at 0x31f, one past max 0x31e.
  EXPECT_EQ(allocate_resource(&root, &n5, 0x20, 0x300, 0x31e, 1, nullptr, nullptr), -EBUSY);  // max too low
  resource io = make("io", 0, 0, IORESOURCE_IO);
  resource unset = make("unset", 0, 0, IORESOURCE_MEM | IORESOURCE_UNSET);
  EXPECT_EQ(allocate_resource(&root, &unset, 0x10, 0, 0xffff, 1, nullptr, nullptr), 0);  // placed
  (void)io;

  // A block that would wrap past the top of the space never fits.
  resource top = make("top", 0, 0xffffffff);
  // low takes everything below 0xfffff000, leaving a final free gap of only 0x1000 bytes before
  // the top of the 32-bit space.
  resource low = make("low", 0, 0xfffff000 - 1);
  request_resource(&top, &low);
  resource wrap = make("wrap", 0, 0);
  // 0x2000 bytes from 0xfffff000 would run past 0xffffffff and wrap around.
  EXPECT_EQ(allocate_resource(&top, &wrap, 0x2000, 0, 0xffffffff, 1, nullptr, nullptr), -EBUSY);
}

TEST_F(Resource, AllocateMovesOrResizesAPlacedResource) {
  // a sits at 0x100-0x1ff with free space up to b at 0x300; this is the room that in-place growth
  // can use.
  resource a = make("a", 0x100, 0x1ff), b = make("b", 0x300, 0x3ff);
  request_resource(&root, &a);
  request_resource(&root, &b);
  // Grows in place into the free space after it.
  EXPECT_EQ(allocate_resource(&root, &a, 0x180, 0x100, 0xffff, 1, nullptr, nullptr), 0);
  EXPECT_EQ(a.start, 0x100u);
  // 0x100 plus 0x180 bytes ends at 0x27f, still below b, so start is kept.
  EXPECT_EQ(a.end, 0x27fu);
  // Shrinks in place.
  EXPECT_EQ(allocate_resource(&root, &a, 0x80, 0x100, 0xffff, 1, nullptr, nullptr), 0);
  EXPECT_EQ(a.end, 0x17fu);
  // Too big for its gap: moves.
  EXPECT_EQ(allocate_resource(&root, &a, 0x400, 0, 0xffff, 1, nullptr, nullptr), 0);
  // The only space below b is 0x0-0x2ff, just 0x300 bytes, so the 0x400-byte block goes to the
  // first gap after b, 0x400-0x7ff.
  EXPECT_EQ(a.start, 0x400u);
  EXPECT_EQ(shape(&root), "b[300-3ff] a[400-7ff]");
  // With children it may not move.
  resource kid = make("kid", 0x400, 0x40f);
  request_resource(&a, &kid);
  // Min 0x1000 forces a move away from 0x400, which is refused while a has a child.
  EXPECT_EQ(allocate_resource(&root, &a, 0x400, 0x1000, 0xffff, 1, nullptr, nullptr), -EBUSY);
}

TEST_F(Resource, AlignmentAndReleaseChildren) {
  resource r = make("r", 0x1000, 0x1fff, IORESOURCE_MEM | IORESOURCE_SIZEALIGN);
  // With SIZEALIGN the alignment is the size (0x1000), with STARTALIGN the start (here also
  // 0x1000), and with neither it is zero.
  EXPECT_EQ(resource_alignment(&r), 0x1000u);
  r.flags = IORESOURCE_MEM | IORESOURCE_STARTALIGN;
  EXPECT_EQ(resource_alignment(&r), 0x1000u);
  r.flags = IORESOURCE_MEM;
  EXPECT_EQ(resource_alignment(&r), 0u);

  request_resource(&root, &r);
  resource k1 = make("k1", 0x1000, 0x10ff), k2 = make("k2", 0x1800, 0x180f), g = make("g", 0x1800, 0x1803);
  request_resource(&r, &k1);
  request_resource(&r, &k2);
  request_resource(&k2, &g);
  // Every descendant is detached and rebased to start at zero with its size kept, so k1 (0x100
  // bytes) becomes 0-0xff and g (4 bytes) becomes 0-3.
  release_child_resources(&r);
  EXPECT_EQ(r.child, nullptr);
  EXPECT_EQ(k2.parent, nullptr);
  EXPECT_EQ(k2.child, nullptr);
  EXPECT_EQ(k1.start, 0u);
  EXPECT_EQ(k1.end, 0xffu);
  EXPECT_EQ(k2.end, 0xfu);
  EXPECT_EQ(g.end, 3u);
  EXPECT_TRUE(host::printk_contains("release child resource [mem 0x00001000-0x000010ff]\n"));
}

// --- Busy regions ----------------------------------------------------------------------------

TEST_F(Resource, RegionsNestInsideDevices) {
  // desc is set here so the test can check that a region requested inside dev copies its parent's
  // descriptor.
  resource dev = make("dev", 0x1000, 0x1fff);
  dev.desc = 7;
  request_resource(&root, &dev);

  // Arguments are start, size, name and extra flags; the region goes down into dev because dev
  // wholly contains 0x1100-0x11ff.
  resource *r = __request_region(&root, 0x1100, 0x100, "drv", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->parent, &dev);
  // The type bits are taken from the parent and BUSY is added.
  EXPECT_EQ(r->flags, IORESOURCE_MEM | IORESOURCE_BUSY);
  EXPECT_EQ(r->desc, 7u);
  EXPECT_STREQ(r->name, "drv");

  // Inside a busy region: refused.
  EXPECT_EQ(__request_region(&root, 0x1100, 0x10, "other", 0), nullptr);
  // Sticking out of the device: refused.
  EXPECT_EQ(__request_region(&root, 0x1f00, 0x200, "wide", 0), nullptr);

  // An exact start and size match frees the region without any log output.
  __release_region(&root, 0x1100, 0x100);
  EXPECT_EQ(dev.child, nullptr);
  EXPECT_TRUE(host::printk_log().empty());

  // Releasing a part or something absent only warns.
  resource *again = __request_region(&root, 0x1100, 0x100, "drv", 0);
  // Only half the region's size is given, so nothing matches; the warning names the requested
  // range and the region stays.
  __release_region(&root, 0x1100, 0x80);
  EXPECT_TRUE(host::printk_contains("Trying to free nonexistent resource <0000000000001100-000000000000117f>\n"));
  EXPECT_EQ(host::printk_log().back().level, 4);
  EXPECT_EQ(dev.child, again);
  __release_region(&root, 0x1100, 0x100);

  // The system-RAM bit is kept with the type.
  resource ram = make("System RAM", 0x4000, 0x7fff, IORESOURCE_SYSTEM_RAM);
  request_resource(&root, &ram);
  // A region inside System RAM keeps the system-RAM type bit rather than plain memory.
  resource *k = __request_region(&root, 0x4000, 0x1000, "Kernel code", 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->flags, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
  __release_region(&root, 0x4000, 0x1000);
}

TEST_F(Resource, RegionRecordAllocationFailure) {
  // With the record allocation failing, the request returns null and leaves the tree untouched.
  host::fail_allocations(0, 1);
  EXPECT_EQ(__request_region(&root, 0x10, 0x10, "x", 0), nullptr);
  host::stop_failing_allocations();
  EXPECT_EQ(root.child, nullptr);
}

// Records that came from boot memory are kept for reuse, never freed.
TEST_F(Resource, BootMemoryRecordsAreReused) {
  resource *r = __request_region(&root, 0x10, 0x10, "x", 0);
  ASSERT_NE(r, nullptr);
  // The lambda has no captures, so it reaches the record through a static.
  static resource *boot;
  boot = r;
  // Reports this record as not coming from the slab, so release keeps it for reuse instead of
  // freeing it.
  registry_placeholders.is_slab_object = [](const void *p) { return p != boot; };
  __release_region(&root, 0x10, 0x10);
  resource *again = __request_region(&root, 0x20, 0x10, "y", 0);
  // The next request gets the kept record back, filled in with the new range.
  EXPECT_EQ(again, r);  // the same record, handed out again
  EXPECT_EQ(again->start, 0x20u);
  // The hook is cleared before the last release, so that record is handled the ordinary way.
  registry_placeholders.is_slab_object = nullptr;
  __release_region(&root, 0x20, 0x10);
}

// Runs a function on simulated CPU 1: the stack head marks CPU 1, and the trampoline casts its
// argument back to this object, so the object must outlive the CPU's run.
struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    // The captureless trampoline receives this object and calls its stored function.
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  // Keeps handing the host to CPU 1 until it halts, that is, until fn has returned.
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

// A muxed request that meets a muxed region waits until it is released;
// a plain request fails at once.
TEST(ResourceSmp, MuxedRegionsAreSharedInTurn) {
  // Each seed gives a different interleaving of the two simulated CPUs; host::seed_line reports
  // which one failed.
  for (u32 seed : host::seeds(4)) {
    host::machine m(seed);
    resource root = make("PCI IO", 0, 0xffff, IORESOURCE_IO);
    // The region is held muxed, so a later muxed request for it waits instead of failing.
    resource *first = __request_region(&root, 0x2e, 2, "superio", IORESOURCE_MUXED);
    ASSERT_NE(first, nullptr);
    // Without the muxed flag the conflict is reported at once.
    EXPECT_EQ(__request_region(&root, 0x2e, 2, "plain", 0), nullptr);

    bool got = false;
    resource *second = nullptr;
    second_cpu cpu1(m, [&] {
      second = __request_region(&root, 0x2e, 2, "superio2", IORESOURCE_MUXED);
      got = true;
    });
    // Fifty turns on CPU 1 give the waiter time to reach the wait; got still false shows it is
    // blocked.
    for (int i = 0; i < 50; i++) host::yield_to(1);
    EXPECT_FALSE(got) << host::seed_line(seed);  // still waiting
    // Releasing the muxed region wakes the waiter on CPU 1, which then claims the same range.
    __release_region(&root, 0x2e, 2);
    cpu1.join();
    EXPECT_TRUE(got);
    ASSERT_NE(second, nullptr) << host::seed_line(seed);
    EXPECT_STREQ(second->name, "superio2");
    // After the first region was released the waiter's region is the root's only child.
    EXPECT_EQ(root.child, second);
    __release_region(&root, 0x2e, 2);
  }
}

// --- Device-managed claims -----------------------------------------------------------------

TEST_F(Resource, DeviceManagedClaimsGoWithTheDriver) {
  // A bare device with its devres lock and list set up by hand, enough for the device-managed
  // calls below.
  device dev{};
  dev.init_name = "res0";
  dev.kobj.name = "res0";
  spin_lock_init(&dev.devres_lock);
  list_init(&dev.devres_head);
  // Counts the device's devres records by walking the circular list back to its head.
  auto records = [&dev] {
    size_t n = 0;
    for (list_link *l = dev.devres_head.next; l != &dev.devres_head; l = l->next) n++;
    return n;
  };
  resource a = make("a", 0x100, 0x1ff), b = make("b", 0x180, 0x27f);
  EXPECT_EQ(devm_request_resource(&dev, &root, &a), 0);
  // b (0x180-0x27f) overlaps a, so it is refused at level 3 with both ranges named, and no record
  // is added.
  EXPECT_EQ(devm_request_resource(&dev, &root, &b), -EBUSY);
  EXPECT_TRUE(host::printk_contains_at_level(
      3, "resource collision: [mem 0x00000180-0x0000027f] conflicts with a [mem 0x00000100-0x000001ff]\n"));
  EXPECT_EQ(records(), 1u);

  resource *r = __devm_request_region(&dev, &root, 0x400, 0x10, "regs");
  ASSERT_NE(r, nullptr);
  // The same range is already busy, so the second managed request fails and adds no record.
  EXPECT_EQ(__devm_request_region(&dev, &root, 0x400, 0x10, "again"), nullptr);
  EXPECT_EQ(records(), 2u);

  // Returns the number of records released: one resource and one region.
  EXPECT_EQ(devres_release_all(&dev), 2);
  EXPECT_EQ(root.child, nullptr);
  EXPECT_EQ(a.parent, nullptr);
  EXPECT_EQ(records(), 0u);

  // Early release.
  EXPECT_EQ(devm_request_resource(&dev, &root, &a), 0);
  // Early release frees both the claim and its devres record, so later teardown has nothing left
  // to undo.
  devm_release_resource(&dev, &a);
  EXPECT_EQ(root.child, nullptr);
  EXPECT_EQ(records(), 0u);
  r = __devm_request_region(&dev, &root, 0x400, 0x10, "regs");
  __devm_release_region(&dev, &root, 0x400, 0x10);
  EXPECT_EQ(root.child, nullptr);
  EXPECT_EQ(records(), 0u);
  // Releasing what the device does not hold warns.
  devm_release_resource(&dev, &a);
  // a is no longer held by the device, so the release only warns.
  EXPECT_EQ(host::take_warnings().size(), 1u);

  // With the record allocation failing the claim returns -ENOMEM.
  host::fail_allocations(0, 1);
  EXPECT_EQ(devm_request_resource(&dev, &root, &a), -ENOMEM);
  host::stop_failing_allocations();
}

// --- The memory tree: walks, intersection, checks ---------------------------------------------

// A small memory map in the real iomem_resource, taken down afterwards.
struct MemoryMap : Resource {
  // RAM 0-0x0fffffff, a device at 0x10000000-0x1000ffff, and a second RAM block of 0x1800 bytes,
  // so it ends half-way through a 0x1000-byte page; the kernel code sits inside the first RAM.
  resource ram = make("System RAM", 0x00000000, 0x0fffffff, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
  resource dev = make("dev", 0x10000000, 0x1000ffff, IORESOURCE_MEM);
  resource ram2 = make("System RAM", 0x20000000, 0x200017ff, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
  resource code = make("Kernel code", 0x00010000, 0x0001ffff, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY);
  void SetUp() override {
    Resource::SetUp();
    ASSERT_EQ(request_resource(&iomem_resource, &ram), 0);
    ASSERT_EQ(request_resource(&iomem_resource, &dev), 0);
    ASSERT_EQ(request_resource(&iomem_resource, &ram2), 0);
    ASSERT_EQ(request_resource(&ram, &code), 0);
  }
  // Releasing the three top-level entries empties iomem_resource; code stays linked under ram, off
  // the tree.
  void TearDown() override {
    release_resource(&ram);
    release_resource(&dev);
    release_resource(&ram2);
    Resource::TearDown();
    EXPECT_EQ(iomem_resource.child, nullptr);
  }
};

TEST_F(MemoryMap, RegionIntersects) {
  // 0x1000-0x1fff lies wholly inside the first RAM block.
  EXPECT_EQ(region_intersects(0x1000, 0x1000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_INTERSECTS);
  // 0x0ffff000-0x10000fff covers the last RAM page and the start of dev.
  EXPECT_EQ(region_intersects(0x0ffff000, 0x2000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_MIXED);
  EXPECT_EQ(region_intersects(0x10001000, 0x100, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_DISJOINT);
  EXPECT_EQ(region_intersects(0x30000000, 0x100, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_DISJOINT);
  // Spanning a whole device between RAM ranges.
  EXPECT_EQ(region_intersects(0x0fff0000, 0x10020000, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE), REGION_MIXED);
  // With a descriptor that nothing carries, RAM is "other".
  EXPECT_EQ(region_intersects(0x1000, 0x1000, IORESOURCE_SYSTEM_RAM, 5), REGION_DISJOINT);
}

TEST_F(MemoryMap, WalksOverSystemRam) {
  std::vector<std::pair<u64, u64>> seen;
  auto collect = [](u64 s, u64 e, void *arg) {
    static_cast<std::vector<std::pair<u64, u64>> *>(arg)->push_back({s, e});
    return 0;
  };
  // The callback sees each RAM block clipped to the range: the first from 0x0ffff000, ram2 up to
  // 0x20000fff.
  EXPECT_EQ(walk_system_ram_res(0x0ffff000, 0x20000fff, &seen, collect), 0);
  EXPECT_EQ(seen, (std::vector<std::pair<u64, u64>>{{0x0ffff000, 0x0fffffff}, {0x20000000, 0x20000fff}}));

  seen.clear();
  EXPECT_EQ(walk_system_ram_res(0x0, 0xffffffffull, &seen, collect), 0);
  EXPECT_EQ(seen.size(), 2u);  // first level only: not "Kernel code"

  seen.clear();
  auto stop = [](u64 s, u64 e, void *arg) {
    static_cast<std::vector<std::pair<u64, u64>> *>(arg)->push_back({s, e});
    return 9;
  };
  // A nonzero callback return stops the walk after the first block and is passed back.
  EXPECT_EQ(walk_system_ram_res(0, 0xffffffffull, &seen, stop), 9);
  EXPECT_EQ(seen.size(), 1u);

  // The device range holds no System RAM, so the walk returns -1.
  EXPECT_EQ(walk_system_ram_res(0x10000000, 0x1000ffff, &seen, collect), -1);

  // All levels, by flags: the kernel image too.
  seen.clear();
  EXPECT_EQ(walk_iomem_res_desc(IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, 0x10000, 0x1ffff,
                                &seen, collect),
            0);
  EXPECT_EQ(seen.size(), 1u);

  // Whole pages only: ram2 ends half-way through a page.
  std::vector<std::pair<unsigned long, unsigned long>> frames;
  auto pages = [](unsigned long pfn, unsigned long n, void *arg) {
    static_cast<std::vector<std::pair<unsigned long, unsigned long>> *>(arg)->push_back({pfn, n});
    return 0;
  };
  // Arguments are a first page frame and a page count: frames 0xffff to 0x2000e; ram's last frame
  // is 0xffff, and ram2 fills only frame 0x20000, since frame 0x20001 is half-covered.
  EXPECT_EQ(walk_system_ram_range(0xffff, 0x10010, &frames, pages), 0);
  EXPECT_EQ(frames, (std::vector<std::pair<unsigned long, unsigned long>>{{0xffff, 1}, {0x20000, 1}}));
}

TEST_F(MemoryMap, SanityCheckAndExclusiveness) {
  resource small = make("small", 0x10000000, 0x100007ff, IORESOURCE_MEM);
  ASSERT_EQ(request_resource(&dev, &small), 0);
  // A request inside small is accepted; one 0x2000 long runs past small's end at 0x100007ff and is
  // reported.
  EXPECT_EQ(iomem_map_sanity_check(0x10000000, 0x800), 0);
  EXPECT_EQ(iomem_map_sanity_check(0x10000000, 0x2000), -1);
  EXPECT_TRUE(host::printk_contains(
      "resource sanity check: requesting [mem 0x10000000-0x10001fff], which spans more than small "
      "[mem 0x10000000-0x100007ff]\n"));
  small.flags |= IORESOURCE_BUSY;
  // Once small is busy, the request is no longer refused.
  EXPECT_EQ(iomem_map_sanity_check(0x10000000, 0x2000), 0);
  release_resource(&small);

  // An exclusive region of 0x100 bytes at 0x10002000, used to test the strict check.
  resource *ex = __request_region(&iomem_resource, 0x10002000, 0x100, "secret", IORESOURCE_EXCLUSIVE);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(iomem_is_exclusive(0x10002010), 0);  // checks off by default
  char relaxed[] = "relaxed", strict[] = "strict";
  EXPECT_EQ(strict_iomem(strict), 1);
  // The check goes by page: 0x10002f00 shares the 0x10002000 page with the region, while
  // 0x10003000 is the next page.
  EXPECT_EQ(iomem_is_exclusive(0x10002f00), 1);
  EXPECT_EQ(iomem_is_exclusive(0x10003000), 0);
  EXPECT_EQ(strict_iomem(relaxed), 1);
  EXPECT_EQ(iomem_is_exclusive(0x10002010), 0);
  __release_region(&iomem_resource, 0x10002000, 0x100);
}

// --- /proc/iomem and /proc/ioports lines ---------------------------------------------------------

std::string proc_text(resource *root, bool privileged) {
  std::string out;
  // resource_next steps depth-first through the whole tree, so each line below comes out in proc
  // order.
  for (resource *r = root->child; r != nullptr; r = resource_next(r)) {
    char line[128];
    resource_show_line(line, sizeof(line), root, r, privileged);
    out += line;
  }
  return out;
}

TEST_F(MemoryMap, ProcIomemLines) {
  // A chain of six nested resources under code, the last one with no name.
  resource deep[6];
  resource *parent = &code;
  for (int i = 0; i < 6; i++) {
    deep[i] = make(i == 5 ? nullptr : "deep", 0x10000 + i, 0x1ffff - i, IORESOURCE_MEM);
    ASSERT_EQ(request_resource(parent, &deep[i]), 0);
    parent = &deep[i];
  }
  // Indentation is two spaces per level but stops at ten spaces, so the fifth and sixth deep
  // entries share the fourth's indent; a null name prints as <BAD>.
  EXPECT_EQ(proc_text(&iomem_resource, true),
            "00000000-0fffffff : System RAM\n"
            "  00010000-0001ffff : Kernel code\n"
            "    00010000-0001ffff : deep\n"
            "      00010001-0001fffe : deep\n"
            "        00010002-0001fffd : deep\n"
            "          00010003-0001fffc : deep\n"
            "          00010004-0001fffb : deep\n"
            "          00010005-0001fffa : <BAD>\n"
            "10000000-1000ffff : dev\n"
            "20000000-200017ff : System RAM\n");
  // Without privilege every address is printed as zero, while names and nesting are kept.
  EXPECT_EQ(proc_text(&iomem_resource, false),
            "00000000-00000000 : System RAM\n"
            "  00000000-00000000 : Kernel code\n"
            "    00000000-00000000 : deep\n"
            "      00000000-00000000 : deep\n"
            "        00000000-00000000 : deep\n"
            "          00000000-00000000 : deep\n"
            "          00000000-00000000 : deep\n"
            "          00000000-00000000 : <BAD>\n"
            "00000000-00000000 : dev\n"
            "00000000-00000000 : System RAM\n");
  // Releasing the outermost deep entry takes the chain out of code before TearDown.
  release_resource(&deep[0]);
}

TEST_F(Resource, ProcIoportsLinesUseFourDigits) {
  resource serial = make("serial", 0x3f8, 0x3ff, IORESOURCE_IO);
  request_resource(&root, &serial);
  char line[64];
  resource_show_line(line, sizeof(line), &root, &serial, true);
  // Port ranges print with four hex digits instead of the eight used for memory.
  EXPECT_STREQ(line, "03f8-03ff : serial\n");
}

// --- Boot options and boot-time reservations ---------------------------------------------------------

// reserve= keeps at most four pairs; a conflicting pair gives its slot to
// the next one.  (The option's records are static: one test only.)
TEST(ResourceBoot, ReserveOption) {
  // Pairs are start and size: 0x300+32 gives 0x300-0x31f; the second 0x300 pair conflicts and
  // frees its slot; 0x20000000 goes to the memory tree; 0x400 and 0x500 fill the remaining slots,
  // and 0x600 is the fifth pair.
  char opt[] = "0x300,32,0x300,4,0x20000000,0x1000,0x400,0x10,0x500,0x10,0x600,0x10";
  EXPECT_EQ(reserve_setup(opt), 1);
  resource *port = lookup_resource(&ioport_resource, 0x300);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->end, 0x31fu);
  EXPECT_STREQ(port->name, "reserved");
  // Reserved entries carry only the busy flag, with no type bits.
  EXPECT_EQ(port->flags, IORESOURCE_BUSY);
  resource *mem = lookup_resource(&iomem_resource, 0x20000000);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->end, 0x20000fffu);
  EXPECT_NE(lookup_resource(&ioport_resource, 0x400), nullptr);
  EXPECT_NE(lookup_resource(&ioport_resource, 0x500), nullptr);
  EXPECT_EQ(lookup_resource(&ioport_resource, 0x600), nullptr);  // a fifth pair is ignored
  // Releasing the reserved entries leaves both global trees empty for other tests.
  for (u32 s : {0x300u, 0x400u, 0x500u}) release_resource(lookup_resource(&ioport_resource, s));
  release_resource(mem);
  EXPECT_EQ(ioport_resource.child, nullptr);
  EXPECT_EQ(iomem_resource.child, nullptr);
}

// Both options are ordinary boot options of the main pass.
TEST(ResourceBoot, OptionsAreRegistered) {
  int found = 0;
  // Walks every boot-option record between the section bounds, matching on the option string.
  for (const setup_record *r = __start_varnu_setup; r < __stop_varnu_setup; r++) {
    if (std::string(r->name) == "reserve=") {
      EXPECT_EQ(r->handler, reserve_setup);
      EXPECT_EQ(r->early_only, 0);
      found++;
    } else if (std::string(r->name) == "iomem=") {
      EXPECT_EQ(r->handler, strict_iomem);
      EXPECT_EQ(r->early_only, 0);
      found++;
    }
  }
  EXPECT_EQ(found, 2);
  // "iomem=": "relaxed" is checked first, then "strict".
  char relaxed[] = "relaxed", strict[] = "strict", both[] = "relaxed,strict";
  // Each call updates strict_iomem_checks; with "relaxed,strict" the later match leaves it at 1.
  EXPECT_EQ(strict_iomem(strict), 1);
  EXPECT_EQ(strict_iomem_checks, 1);
  EXPECT_EQ(strict_iomem(relaxed), 1);
  EXPECT_EQ(strict_iomem_checks, 0);
  EXPECT_EQ(strict_iomem(both), 1);
  EXPECT_EQ(strict_iomem_checks, 1);
  // The global is reset, so later tests start with checks off.
  strict_iomem_checks = 0;
}

TEST_F(Resource, ReserveRegionWithSplit) {
  resource a = make("a", 0x100, 0x1ff), b = make("b", 0x800, 0x8ff);
  request_resource(&root, &a);
  request_resource(&root, &b);
  // 0-0x3ff is split around a, giving 0-0xff and 0x200-0x3ff; b at 0x800 lies outside the request.
  reserve_region_with_split(&root, 0x0, 0x3ff, "res");
  EXPECT_EQ(shape(&root), "res[0-ff] a[100-1ff] res[200-3ff] b[800-8ff]");
  EXPECT_TRUE(host::printk_log().empty());

  // Partly outside the root: clipped, reported.
  reserve_region_with_split(&root, 0xff00, 0x1ffff, "top");
  EXPECT_TRUE(host::printk_contains(
      "resource: requested range [0xff00-0x1ffff] not in root [mem 0x00000000-0x0000ffff flags 0x200]\n"));
  EXPECT_TRUE(host::printk_contains("resource: fixing request to [0xff00-0xffff]\n"));
  resource *top = lookup_resource(&root, 0xff00);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->end, 0xffffu);
  // Split reservations carry only the busy flag.
  EXPECT_EQ(top->flags, IORESOURCE_BUSY);

  // Wholly taken: nothing.
  reserve_region_with_split(&root, 0x100, 0x1ff, "none");
  // Wholly outside: given up.
  reserve_region_with_split(&root, 0x20000, 0x2ffff, "far");
  // 0x20000 is wholly beyond the root, so nothing is added.
  EXPECT_EQ(lookup_resource(&root, 0x20000), nullptr);

  // The records are allocated: release them.
  for (resource *r = root.child; r != nullptr;) {
    // next is read first because release unlinks r from the sibling chain.
    resource *next = r->sibling;
    // a and b live on the stack; only the records made by the split are released and freed.
    if (r != &a && r != &b) {
      release_resource(r);
      kfree(r);
    }
    r = next;
  }
}

TEST(ResourceList, EntriesCarryTheirResource) {
  list_link head = LIST_LINK_INIT(head);
  resource outer = make("outer", 1, 2);
  // With no resource given, the entry points at its own embedded resource; the extra size is 16
  // bytes.
  resource_entry *e1 = resource_list_create_entry(nullptr, 16);
  resource_entry *e2 = resource_list_create_entry(&outer, 0);
  ASSERT_NE(e1, nullptr);
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e1->res, &e1->__res);
  EXPECT_EQ(e2->res, &outer);
  list_add_tail(&e1->node, &head);
  list_add_tail(&e2->node, &head);
  // Freeing the list unlinks every entry, leaving head empty.
  resource_list_free(&head);
  EXPECT_TRUE(list_empty(&head));
  host::fail_allocations(0, 1);
  // With the allocation failing, no entry is created and null is returned.
  EXPECT_EQ(resource_list_create_entry(nullptr, 0), nullptr);
  host::stop_failing_allocations();
}

}  // namespace
