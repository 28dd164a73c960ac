// The slab allocator over a booted 32 MiB memory picture: cache layouts and
// orders, the size classes, merging, the per-CPU and shared arrays, the
// free limit, reaping, shrinking, /proc/slabinfo, destruction with live
// objects, the checks on bad frees, and a two-CPU stress with pages running
// out.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "host/user_memory.h"
#include "mm/mm_machine.h"

#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/slab.h>

#include "../../mm/slab.h"

namespace {

using namespace varnu;
using namespace varnu::host;

// Both CPUs online for the scope (the port starts with the boot CPU only).
struct online_scope {
  // Holds the first word of the online mask so that the destructor restores it. Writing 3 sets
  // bits 0 and 1, which marks CPUs 0 and 1 online.
  unsigned long saved = __cpu_online_mask.bits[0];
  online_scope() { __cpu_online_mask.bits[0] = 3; }
  ~online_scope() { __cpu_online_mask.bits[0] = saved; }
};

// Every test runs on a freshly booted memory picture with the slab allocator initialised, and the
// whole picture is torn down afterwards.
class Slab : public testing::Test {
 protected:
  void SetUp() override { boot(); }
  void TearDown() override { shutdown(); }

  // Builds one RAM range of 32 MiB starting at 0, then runs kmem_cache_init. With late false,
  // kmem_cache_init_late is skipped. That leaves slab_state at UP and the boot-size arrays in
  // place, as BootSequenceStates checks.
  void boot(bool late = true) {
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    kmem_cache_init();
    if (late) kmem_cache_init_late();
  }
  // Resets the slab state before the memory it lives in is released. Once mem is reset, a second
  // call returns at once, so a test may shut down and reboot before TearDown runs.
  void shutdown() {
    if (!mem) return;
    slab_reset_for_test();
    mem.reset();
  }

  // Scans slab_caches linearly and returns the first cache with that exact name, or nullptr. A
  // cache that merged into another is found only under the other cache's name, as MergeRules
  // shows.
  static kmem_cache *by_name(const char *name) {
    for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list))
      if (!strcmp(c->name, name)) return c;
    return nullptr;
  }
  // Only node 0 is read; the booted picture has a single RAM range.
  static kmem_cache_node *node(kmem_cache *c) { return c->node[0]; }
  // Returns the per-CPU array of the given CPU, which is CPU 0 by default.
  static slab_array *ac(kmem_cache *c, unsigned cpu = 0) { return per_cpu_ptr(c->cpu_cache, cpu); }
  static unsigned long slab_pages() {
    return global_page_state(NR_SLAB_UNRECLAIMABLE) + global_page_state(NR_SLAB_RECLAIMABLE);
  }

  // Pages in the slab lists of every cache.
  static unsigned long listed_slab_pages() {
    // Counts total_slabs shifted by gfporder, so a cache with order-2 slabs adds four pages per
    // slab. Caches without a node 0 structure are skipped.
    unsigned long n = 0;
    for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list))
      if (c->node[0]) n += c->node[0]->total_slabs << c->gfporder;
    return n;
  }

  std::unique_ptr<mmtest::memory> mem;
};

// --- Layouts -------------------------------------------------------------------

struct layout_case {
  const char *what;
  size_t size, align;
  unsigned long flags;
  bool ctor;
  u32 layout;  // CFLGS_* bit or 0 for on-slab
  // num is the number of objects per slab, order is gfporder, slot is s->size after alignment, and
  // colour is the number of colour offsets.
  u32 num, order, slot, colour;
};

// A constructor that does nothing. Giving a cache any constructor keeps it from merging and can
// change the freelist placement, as the layout table shows.
void nop_ctor(void *) {}

// With 4096-byte pages, a 100-byte object is rounded to a 104-byte slot (8-byte alignment), and
// 4096 / 104 gives 39 objects with 40 bytes left over.
constexpr layout_case layout_cases[] = {
    // 240 objects: 256 would exceed the 255 a one-byte freelist can index.
    {"16 bytes", 16, 0, 0, false, 0, 240, 0, 16, 0},
    {"100 bytes", 100, 0, 0, false, CFLGS_OBJFREELIST_SLAB, 39, 0, 104, 0},
    {"constructor, 100 bytes", 100, 0, 0, true, 0, 39, 0, 104, 0},
    {"rcu pages, 100 bytes", 100, 0, SLAB_RCU_FREE_PAGES, false, 0, 39, 0, 104, 0},
    // 128 one-byte entries do not fit in a 20-byte object, and the
    // freelist's class (128 bytes) is more than half the slot: on-slab.
    {"20 bytes line aligned", 20, 0, SLAB_LINE_ALIGN, false, 0, 124, 0, 32, 0},
    {"200 bytes", 200, 0, 0, false, CFLGS_OBJFREELIST_SLAB, 20, 0, 200, 1},
    {"3000 bytes", 3000, 0, 0, false, CFLGS_OBJFREELIST_SLAB, 1, 0, 3000, 17},
    // Off-slab: the on-slab freelist would not fit in the waste.
    {"constructor, 2048 bytes", 2048, 0, 0, true, CFLGS_OFF_SLAB, 2, 0, 2048, 0},
    {"constructor, 2048 bytes, no leak scan", 2048, 0, SLAB_NO_LEAK_SCAN, true, 0, 1, 0, 2048, 31},
};

TEST_F(Slab, LayoutsOfNewCaches) {
  for (const layout_case &c : layout_cases) {
    SCOPED_TRACE(c.what);
    // The constructor is passed only when the case asks for one.
    kmem_cache *s = kmem_cache_create(c.what, c.size, c.align, c.flags, c.ctor ? nop_ctor : nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags & (CFLGS_OBJFREELIST_SLAB | CFLGS_OFF_SLAB), c.layout);
    EXPECT_EQ(s->num, c.num);
    EXPECT_EQ(s->gfporder, c.order);
    EXPECT_EQ(s->size, c.slot);
    EXPECT_EQ(s->colour, c.colour);
    // The layout fits in the slab.
    size_t slab = PAGE_SIZE << s->gfporder;
    // The bytes consumed are the colour area, (colour - 1) * colour_off, plus num slots. For the
    // 16-byte case this is 0 + 240 * 16 = 3840.
    size_t used = (s->colour ? (s->colour - 1) * s->colour_off : 0) + size_t(s->num) * s->size;
    // Only an on-slab freelist costs space outside the objects, one byte per object. For the
    // 16-byte case this gives 3840 + 240 = 4080, which is at most 4096.
    if (!(s->flags & (CFLGS_OBJFREELIST_SLAB | CFLGS_OFF_SLAB))) used += s->num;
    EXPECT_LE(used, slab);
    // Objects work.
    void *o = kmem_cache_alloc(s, GFP_KERNEL);
    ASSERT_NE(o, nullptr);
    // Writes over the whole requested size, so a slot smaller than the object would corrupt a
    // neighbour or the freelist.
    memset(o, 0xa5, c.size);
    kmem_cache_free(s, o);
    kmem_cache_destroy(s);
  }
}

TEST_F(Slab, SizeClassLayouts) {
  // 256-byte objects fill an order-0 page exactly (16 * 256), so no bytes remain for colouring and
  // the colour count is 0.
  kmem_cache *c256 = by_name("kmalloc-256");
  ASSERT_NE(c256, nullptr);
  EXPECT_EQ(c256->gfporder, 0u);
  EXPECT_EQ(c256->num, 16u);
  EXPECT_EQ(c256->flags & CFLGS_OBJFREELIST_SLAB, CFLGS_OBJFREELIST_SLAB);
  EXPECT_EQ(c256->colour, 0u);
  EXPECT_EQ(c256->align, 128);
  // The largest class holds a single object in an order-10 slab.
  kmem_cache *c4m = by_name("kmalloc-4194304");
  ASSERT_NE(c4m, nullptr);
  EXPECT_EQ(c4m->gfporder, 10u);
  EXPECT_EQ(c4m->num, 1u);
  // No cache is named for 128 bytes. Requests up to 128 bytes go to kmalloc-node, as the boundary
  // table below shows.
  EXPECT_EQ(by_name("kmalloc-128"), nullptr);
  ASSERT_NE(by_name("kmalloc-node"), nullptr);
  EXPECT_EQ(by_name("kmem_cache")->object_size, int(sizeof(kmem_cache)));
  EXPECT_EQ(by_name("kmem_cache")->refcount, -1);
  // After the late initialisation the allocator reports FULL and available.
  EXPECT_EQ(slab_state, u32(FULL));
  EXPECT_TRUE(slab_is_available());
}

// --- Size classes ------------------------------------------------------------

struct class_case {
  size_t size;
  const char *name;  // nullptr: no class
};

// Sizes 1 to 128 map to kmalloc-node, and 129 to 256 map to kmalloc-256. Above that each size
// rounds up to the next power of two, so 4097 maps to 8192. Past 4194304 there is no class.
constexpr class_case class_cases[] = {
    {1, "kmalloc-node"},       {8, "kmalloc-node"},       {72, "kmalloc-node"},     {96, "kmalloc-node"},
    {128, "kmalloc-node"},     {129, "kmalloc-256"},      {192, "kmalloc-256"},     {193, "kmalloc-256"},
    {256, "kmalloc-256"},      {257, "kmalloc-512"},      {4096, "kmalloc-4096"},   {4097, "kmalloc-8192"},
    {4194304, "kmalloc-4194304"}, {4194305, nullptr},
};

TEST_F(Slab, KmallocSlabBoundaries) {
  for (const class_case &c : class_cases) {
    SCOPED_TRACE(c.size);
    kmem_cache *s = kmalloc_slab(c.size, 0);
    if (!c.name) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s->name, c.name);
    }
  }
  // One warning for the whole boot.
  EXPECT_EQ(kmalloc_slab(4194305, 0), nullptr);
  // The loop already asked once for 4194305. With this second request there are still only one
  // warning, so the warning fires once per boot.
  EXPECT_EQ(take_warnings().size(), 1u);
  EXPECT_EQ(kmalloc_slab(4194305, __GFP_NOWARN), nullptr);
  // A size of 0 yields the value 16 rather than a cache; __kmalloc(0) returns the same marker
  // below.
  EXPECT_EQ(kmalloc_slab(0, 0), reinterpret_cast<kmem_cache *>(16));
}

TEST_F(Slab, ZeroSizeMarkerAndKsize) {
  void *z = __kmalloc(0, GFP_KERNEL);
  EXPECT_EQ(z, reinterpret_cast<void *>(16));
  // kfree of the marker and of nullptr both return without trapping, and ksize of the marker is 0.
  kfree(z);
  kfree(nullptr);
  EXPECT_EQ(ksize(z), 0u);
  void *p = __kmalloc(1, GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);  // every block is 128-byte aligned
  // A 1-byte request is served from kmalloc-node, so its usable size is 128.
  EXPECT_EQ(ksize(p), 128u);
  kfree(p);
  // ksize on nullptr raises a bug trap, unlike kfree.
  EXPECT_TRUE(catch_bug([] { ksize(nullptr); }).has_value());
  EXPECT_EQ(__kmalloc(4194305, GFP_KERNEL | __GFP_NOWARN), nullptr);
}

TEST_F(Slab, KmallocEverySizeClass) {
  // Shifts 7 to 22 cover 128 bytes to 4 MiB. Each size is exactly a class size, so ksize must
  // equal the request.
  for (unsigned shift = 7; shift <= 22; shift++) {
    size_t size = size_t(1) << shift;
    SCOPED_TRACE(size);
    // __GFP_ZERO must clear the block end to end; both the first and last bytes are checked.
    auto *p = static_cast<unsigned char *>(__kmalloc(size, GFP_KERNEL | __GFP_ZERO));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[size - 1], 0);
    memset(p, 0x5a, size);
    EXPECT_EQ(ksize(p), size);
    kfree(p);
  }
}

// --- Merging -------------------------------------------------------------------

TEST_F(Slab, MergeRules) {
  kmem_cache *c256 = by_name("kmalloc-256");
  // A 256-byte cache with no constructor merges into kmalloc-256 and adds one reference.
  // Destroying it removes only that reference and leaves kmalloc-256 listed.
  int ref = c256->refcount;
  kmem_cache *m = kmem_cache_create("merged-256", 256, 0, 0, nullptr);
  EXPECT_EQ(m, c256);
  EXPECT_EQ(c256->refcount, ref + 1);
  kmem_cache_destroy(m);
  EXPECT_EQ(c256->refcount, ref);
  EXPECT_EQ(by_name("kmalloc-256"), c256);
  EXPECT_EQ(by_name("merged-256"), nullptr);

  kmem_cache *a = kmem_cache_create("hundred", 100, 0, 0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 104u);
  EXPECT_EQ(a->align, 8);
  // 102 bytes round to the same 104-byte slot, so this cache merges into hundred. object_size
  // grows to 102, the larger of the two.
  kmem_cache *b = kmem_cache_create("hundred-two", 102, 0, 0, nullptr);
  EXPECT_EQ(b, a);
  EXPECT_EQ(a->object_size, 102);
  // 96 bytes gives a 96-byte slot, which differs from 104, so no merge happens.
  kmem_cache *c = kmem_cache_create("ninety-six", 96, 0, 0, nullptr);
  EXPECT_NE(c, a);
  // A constructor or RCU-freed pages always give a cache of their own.
  kmem_cache *d = kmem_cache_create("ctor", 100, 0, 0, nop_ctor);
  kmem_cache *e = kmem_cache_create("rcu", 100, 0, SLAB_RCU_FREE_PAGES, nullptr);
  EXPECT_NE(d, a);
  EXPECT_NE(e, a);
  EXPECT_NE(d, e);
  // __GFP_ZERO clears the largest object size among the creators.
  auto *o = static_cast<unsigned char *>(kmem_cache_alloc(a, GFP_KERNEL));
  // All 104 slot bytes are set to 0xff. The check then relies on the next allocation returning
  // this same object.
  memset(o, 0xff, 104);
  kmem_cache_free(a, o);
  o = static_cast<unsigned char *>(kmem_cache_alloc(a, GFP_KERNEL | __GFP_ZERO));
  // Zeroing covers object_size, now 102, so byte 101 is cleared and byte 102 keeps 0xff.
  EXPECT_EQ(o[101], 0);
  EXPECT_EQ(o[102], 0xff);
  kmem_cache_free(a, o);
  // Each creation needs its own destroy. Only after all five is hundred gone from the list.
  for (kmem_cache *x : {e, d, c, b, a}) kmem_cache_destroy(x);
  EXPECT_EQ(by_name("hundred"), nullptr);
}

TEST_F(Slab, NoMergeOption) {
  char opt[] = "";
  // Any option string turns merging off, so two 256-byte caches with identical parameters stay
  // distinct and apart from kmalloc-256.
  slab_nomerge_setup(opt);
  kmem_cache *a = kmem_cache_create("one", 256, 0, 0, nullptr);
  kmem_cache *b = kmem_cache_create("two", 256, 0, 0, nullptr);
  EXPECT_NE(a, by_name("kmalloc-256"));
  EXPECT_NE(a, b);
  kmem_cache_destroy(b);
  kmem_cache_destroy(a);
}

TEST_F(Slab, BadCreationFlags) {
  // Each of these flag values is refused. Creation returns nullptr and logs error -22, which is
  // -EINVAL.
  for (unsigned long bad : {0x40000000ul, 0x80000000ul, 0x1ul, 0x1000ul}) {
    SCOPED_TRACE(bad);
    printk_clear();
    EXPECT_EQ(kmem_cache_create("bad", 64, 0, bad, nullptr), nullptr);
    EXPECT_TRUE(printk_contains("kmem_cache_create(bad) failed with error -22"));
    // The same refusal with SLAB_FAIL_PANIC panics instead, and the panic text names the cache and
    // the error.
    auto msg = catch_panic([bad] { kmem_cache_create("bad", 64, 0, bad | SLAB_FAIL_PANIC, nullptr); });
    ASSERT_TRUE(msg.has_value());
    EXPECT_NE(msg->find("kmem_cache_create: Failed to create slab 'bad'. Error -22"), std::string::npos);
  }
}

TEST_F(Slab, AlignmentRule) {
  // With SLAB_LINE_ALIGN, 20 bytes give 32 and 33 bytes give 64. Without it the result is at least
  // 8, so a requested 5 becomes 8, and a requested 10 becomes 12.
  EXPECT_EQ(calculate_alignment(SLAB_LINE_ALIGN, 0, 20), 32u);
  EXPECT_EQ(calculate_alignment(SLAB_LINE_ALIGN, 0, 33), 64u);
  EXPECT_EQ(calculate_alignment(0, 0, 33), 8u);
  EXPECT_EQ(calculate_alignment(0, 5, 33), 8u);
  EXPECT_EQ(calculate_alignment(0, 10, 33), 12u);
}

// --- Array sizes, free limits, reaping ------------------------------------------

TEST_F(Slab, DefaultArraySizes) {
  struct {
    size_t size;
    u32 limit, batch, shared;
  } cases[] = {{3000, 24, 12, 8}, {8192, 8, 4, 0}, {200000, 1, 1, 0}, {100, 120, 60, 8}, {700, 54, 27, 8}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    // The constructor keeps each cache from merging, so the defaults are computed for this cache
    // alone.
    kmem_cache *s = kmem_cache_create("sized", c.size, 0, 0, nop_ctor);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->limit, c.limit);
    EXPECT_EQ(s->batchcount, c.batch);
    EXPECT_EQ(s->shared, c.shared);
    if (c.shared) {
      ASSERT_NE(node(s)->shared, nullptr);
      // The shared array holds shared * batchcount entries, for example 8 * 12 = 96 for 3000-byte
      // objects.
      EXPECT_EQ(node(s)->shared->limit, c.shared * c.batch);
      EXPECT_EQ(node(s)->shared->batchcount, SHARED_ARRAY_BATCH_MARKER);
    } else {
      EXPECT_EQ(node(s)->shared, nullptr);
    }
    kmem_cache_destroy(s);
  }
}

TEST_F(Slab, FreeLimitReleasesFreeSlabs) {
  // 256-byte objects: batch 60, 16 per slab, two CPUs online: 196.
  online_scope both;
  kmem_cache *s = kmem_cache_create("limit", 256, 0, 0, nop_ctor);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->num, 16u);
  // With two CPUs online the limit is 196. CpuDeathEmptiesItsArray shows it drops by one
  // batchcount when a CPU goes away.
  EXPECT_EQ(node(s)->free_limit, 196u);
  std::vector<void *> objs;
  // 2000 objects need 125 slabs of 16, far beyond what the free limit allows to stay free.
  for (int i = 0; i < 2000; i++) objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
  for (void *o : objs) kmem_cache_free(s, o);
  // Frees beyond the limit released free slabs at once.
  EXPECT_LE(node(s)->free_objects, 196u);
  // A zero return means no slab is left; ReapDrainsAFifthOfIdleArrays gets 1 while objects are
  // still allocated.
  EXPECT_EQ(kmem_cache_shrink(s), 0);
  EXPECT_EQ(node(s)->total_slabs, 0u);
  kmem_cache_destroy(s);
}

TEST_F(Slab, ReapDrainsAFifthOfIdleArrays) {
  kmem_cache *s = kmem_cache_create("reap", 256, 0, 0, nop_ctor);
  ASSERT_EQ(s->limit, 120u);
  struct {
    u32 avail, after;
  } cases[] = {{10, 5}, {50, 26}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.avail);
    std::vector<void *> objs;
    for (u32 i = 0; i < c.avail; i++) objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    // The shrink runs while the objects are allocated. It empties the per-CPU array first, so
    // after the frees avail equals exactly c.avail.
    EXPECT_EQ(kmem_cache_shrink(s), 1);
    for (void *o : objs) kmem_cache_free(s, o);
    ASSERT_EQ(ac(s)->avail, c.avail);
    // Touched since the last pass: only marked untouched.
    ac(s)->touched = 1;
    cache_reap_cpu();
    EXPECT_EQ(ac(s)->avail, c.avail);
    EXPECT_EQ(ac(s)->touched, 0u);
    cache_reap_cpu();
    EXPECT_EQ(ac(s)->avail, c.after);
    // The newest entries stay.
    EXPECT_EQ(ac(s)->entry[ac(s)->avail - 1], objs.back());
    // Empties the array so the next case starts from zero.
    kmem_cache_shrink(s);
  }
  kmem_cache_destroy(s);
}

TEST_F(Slab, FlushMovesOldestToShared) {
  kmem_cache *s = kmem_cache_create("flush", 256, 0, 0, nop_ctor);
  std::vector<void *> objs;
  // 121 objects are one more than the per-CPU limit of 120. The shrink between allocation and free
  // leaves the array empty before the frees begin.
  for (int i = 0; i < 121; i++) objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
  kmem_cache_shrink(s);
  for (int i = 0; i < 121; i++) kmem_cache_free(s, objs[i]);
  // The 121st free flushed the oldest 60 to the shared array.
  EXPECT_EQ(ac(s)->avail, 61u);
  EXPECT_EQ(node(s)->shared->avail, 60u);
  // The shared array receives the oldest entries in order. The local array keeps objs[60] through
  // objs[120], with the newest last.
  EXPECT_EQ(node(s)->shared->entry[0], objs[0]);
  EXPECT_EQ(ac(s)->entry[0], objs[60]);
  EXPECT_EQ(ac(s)->entry[60], objs[120]);
  kmem_cache_destroy(s);
}

TEST_F(Slab, InObjectFreelistOfAFullSlab) {
  // With SLAB_NO_LEAK_SCAN and no constructor, a 256-byte cache keeps its freelist inside an
  // object.
  kmem_cache *s = kmem_cache_create("inobj", 256, 0, SLAB_NO_LEAK_SCAN, nullptr);
  ASSERT_TRUE(s->flags & CFLGS_OBJFREELIST_SLAB);
  ASSERT_NE(s, by_name("kmalloc-256"));
  // Boot-size behaviour is easier to follow: one object per array.
  ASSERT_EQ(do_tune_cpucache(s, 1, 1, 0, GFP_KERNEL), 0);
  std::vector<void *> objs;
  for (u32 i = 0; i < s->num; i++) objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
  page *p = virt_to_head_page(objs[0]);
  // The last object handed out held the freelist.
  EXPECT_EQ(objs.back(), static_cast<char *>(page_address(p)) + (s->num - 1) * s->size);
  // The shrink flushes the per-CPU array, so the slab's own state can be read.
  kmem_cache_shrink(s);
  EXPECT_EQ(p->index, 0u);  // a full slab has no freelist
  kmem_cache_free(s, objs[3]);
  kmem_cache_shrink(s);  // back into the slab
  // After the free and shrink, page->index points to objs[3], which now holds the freelist. The
  // next allocation hands that object back.
  EXPECT_EQ(p->index, reinterpret_cast<unsigned long>(objs[3]));
  void *again = kmem_cache_alloc(s, GFP_KERNEL);
  EXPECT_EQ(again, objs[3]);
  // The slot is reassigned so the final loop frees every object exactly once.
  objs[3] = again;
  for (void *o : objs) kmem_cache_free(s, o);
  kmem_cache_destroy(s);
}

TEST_F(Slab, ShrinkLeavesNoSlab) {
  unsigned long before = slab_pages();
  // SLAB_RECLAIMABLE makes these pages count under NR_SLAB_RECLAIMABLE. 300 objects of 500 bytes
  // need several slabs.
  kmem_cache *s = kmem_cache_create("shrink", 500, 0, SLAB_RECLAIMABLE, nullptr);
  std::vector<void *> objs;
  for (int i = 0; i < 300; i++) objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
  EXPECT_GT(global_page_state(NR_SLAB_RECLAIMABLE), 0u);
  for (void *o : objs) kmem_cache_free(s, o);
  EXPECT_EQ(kmem_cache_shrink(s), 0);
  EXPECT_EQ(node(s)->total_slabs, 0u);
  EXPECT_EQ(global_page_state(NR_SLAB_RECLAIMABLE), 0u);
  kmem_cache_destroy(s);
  // Allows at most one page more than before the cache existed.
  EXPECT_LE(slab_pages(), before + 1);
}

TEST_F(Slab, DestroyWithLiveObjectsKeepsTheCache) {
  kmem_cache *s = kmem_cache_create("busy", 64, 0, 0, nop_ctor);
  void *o = kmem_cache_alloc(s, GFP_KERNEL);
  printk_clear();
  // Live objects make destroy log a message and keep the cache listed with refcount 0.
  kmem_cache_destroy(s);
  EXPECT_TRUE(printk_contains("kmem_cache_destroy busy: Slab cache still has objects"));
  EXPECT_EQ(by_name("busy"), s);
  EXPECT_EQ(s->refcount, 0);
  // Still usable; the last free and a new destroy release it.
  kmem_cache_free(s, o);
  // Refcount is set back to 1 so this destroy drops it to 0 and releases the now empty cache.
  s->refcount = 1;
  kmem_cache_destroy(s);
  EXPECT_EQ(by_name("busy"), nullptr);
}

TEST_F(Slab, RcuFreedPagesWaitForAGracePeriod) {
  // SLAB_RCU_FREE_PAGES delays returning a freed slab's pages until rcu_grace_period runs. Until
  // then the page stays marked as a slab page.
  kmem_cache *s = kmem_cache_create("rcu-pages", 200, 0, SLAB_RCU_FREE_PAGES, nullptr);
  void *o = kmem_cache_alloc(s, GFP_KERNEL);
  page *p = virt_to_head_page(o);
  kmem_cache_free(s, o);
  kmem_cache_shrink(s);
  EXPECT_TRUE(PageSlab(p));  // still a slab page until the grace period
  EXPECT_GT(rcu_callbacks_pending(), 0u);
  rcu_grace_period();
  EXPECT_FALSE(PageSlab(p));
  kmem_cache_destroy(s);
}

TEST_F(Slab, CpuDeathEmptiesItsArray) {
  kmem_cache *s = kmem_cache_create("hotplug", 256, 0, 0, nop_ctor);
  std::vector<void *> objs;
  for (int i = 0; i < 20; i++) objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
  for (void *o : objs) kmem_cache_free(s, o);
  // Pretend CPU 0's objects belong to CPU 1's array, then CPU 1 dies.
  std::swap(*ac(s, 0), *ac(s, 1));
  for (u32 i = 0; i < ac(s, 1)->avail; i++) std::swap(ac(s, 0)->entry[i], ac(s, 1)->entry[i]);
  u32 limit = node(s)->free_limit;
  slab_dead_cpu(1);
  EXPECT_EQ(ac(s, 1)->avail, 0u);
  // A dead CPU's array is emptied and the node's free_limit falls by one batchcount.
  EXPECT_EQ(node(s)->free_limit, limit - s->batchcount);
  EXPECT_NE(node(s)->shared, nullptr);  // CPU 0 is still online
  // Preparing the CPU again restores the earlier free_limit.
  EXPECT_EQ(slab_prepare_cpu(1), 0);
  EXPECT_EQ(node(s)->free_limit, limit);
  kmem_cache_destroy(s);
}

// --- /proc/slabinfo --------------------------------------------------------------

std::string slabinfo() {
  // A call with a null buffer and size 0 returns the text length. The second call writes into n +
  // 1 bytes, leaving room for a terminator, which resize then drops.
  size_t n = slabinfo_text(nullptr, 0);
  std::string s(n + 1, '\0');
  slabinfo_text(s.data(), s.size());
  s.resize(n);
  return s;
}

std::string line_of(const std::string &text, const std::string &name) {
  // Matching a newline before the name and a space after it makes the match start a line. A longer
  // name that begins with the same text does not match. An empty string means no such line.
  size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

long write_slabinfo(const std::string &text) {
  // The text is placed at user address 0x10000 in a mapped page, and slabinfo_write reads it from
  // there. The result is the byte count taken or a negative errno.
  user_space us;
  us.map(0x10000, 4096);
  user_thread_scope scope(us);
  us.poke(0x10000, text.data(), text.size());
  return slabinfo_write(reinterpret_cast<const char *>(0x10000), text.size());
}

TEST_F(Slab, SlabinfoText) {
  kmem_cache *s = kmem_cache_create("info-cache", 300, 0, 0, nop_ctor);
  void *o = kmem_cache_alloc(s, GFP_KERNEL);
  std::string t = slabinfo();
  EXPECT_EQ(t.substr(0, t.find('\n', t.find('\n') + 1) + 1),
            "slabinfo - version: 2.1\n"
            "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab> : tunables <limit> "
            "<batchcount> <sharedfactor> : slabdata <active_slabs> <num_slabs> <sharedavail>\n");
  char want[200];
  // 300 bytes give a 304-byte slot. One allocation already shows a full slab, s->num objects, as
  // active, and one slab counts as active and total. The tunables are 54, 27 and 8.
  snprintf(want, sizeof want, "%-17s %6lu %6lu %6u %4u %4d : tunables %4u %4u %4u : slabdata %6lu %6lu %6lu",
           "info-cache", (unsigned long)s->num, (unsigned long)s->num, 304u, s->num, 1, 54u, 27u, 8u, 1ul, 1ul, 0ul);
  EXPECT_EQ(line_of(t, "info-cache"), want);
  // Newest first.
  EXPECT_LT(t.find("info-cache"), t.find("kmalloc-node"));
  EXPECT_NE(line_of(t, "kmem_cache"), "");
  kmem_cache_free(s, o);
  kmem_cache_destroy(s);
}

TEST_F(Slab, SlabinfoWrite) {
  kmem_cache *c = by_name("kmalloc-256");
  // All zeros is accepted and returns the text length, 17, but leaves the limit at 120.
  EXPECT_EQ(write_slabinfo("kmalloc-256 0 0 0"), 17);
  EXPECT_EQ(c->limit, 120u);
  // Setting 16 8 0 changes limit and batchcount, and a shared factor of 0 removes the shared
  // array.
  EXPECT_EQ(write_slabinfo("kmalloc-256 16 8 0"), 18);
  EXPECT_EQ(c->limit, 16u);
  EXPECT_EQ(c->batchcount, 8u);
  EXPECT_EQ(c->shared, 0u);
  EXPECT_EQ(node(c)->shared, nullptr);
  EXPECT_NE(line_of(slabinfo(), "kmalloc-256").find("tunables   16    8    0"), std::string::npos);
  // An unknown name, a line without all three numbers, and a 129-byte line each return -EINVAL.
  EXPECT_EQ(write_slabinfo("no-such-cache 16 8 0"), -EINVAL);
  EXPECT_EQ(write_slabinfo("kmalloc-256"), -EINVAL);
  EXPECT_EQ(write_slabinfo("kmalloc-256 1 2"), -EINVAL);
  EXPECT_EQ(write_slabinfo(std::string(129, 'x')), -EINVAL);
  // Writing the defaults back returns 20 and recreates the shared array.
  EXPECT_EQ(write_slabinfo("kmalloc-256 120 60 8"), 20);
  EXPECT_NE(node(c)->shared, nullptr);
}

// --- krealloc and friends -------------------------------------------------------

TEST_F(Slab, Krealloc) {
  char *p = static_cast<char *>(__kmalloc(100, GFP_KERNEL));
  strcpy(p, "kept");
  // 100 bytes live in a 128-byte block, so growing to 128 or 120 keeps the same pointer.
  EXPECT_EQ(krealloc(p, 128, GFP_KERNEL), p);
  EXPECT_EQ(__krealloc(p, 120, GFP_KERNEL), p);
  // 200 bytes exceed the block, so the contents are copied to a new one; __krealloc leaves p
  // allocated.
  char *q = static_cast<char *>(__krealloc(p, 200, GFP_KERNEL));
  ASSERT_NE(q, p);
  EXPECT_STREQ(q, "kept");
  EXPECT_STREQ(p, "kept");  // __krealloc never frees the old block
  kfree(q);
  // krealloc copies "kept" into a 1000-byte block. p is still live here because __krealloc did not
  // free it.
  char *r = static_cast<char *>(krealloc(p, 1000, GFP_KERNEL));
  EXPECT_STREQ(r, "kept");
  // A new size of 0 returns the zero-size marker 16. With a null pointer and size 0, __krealloc
  // returns the same marker.
  EXPECT_EQ(krealloc(r, 0, GFP_KERNEL), reinterpret_cast<void *>(16));
  EXPECT_EQ(__krealloc(nullptr, 0, GFP_KERNEL), reinterpret_cast<void *>(16));
  // A null pointer makes krealloc allocate a fresh 10-byte block.
  void *n = krealloc(nullptr, 10, GFP_KERNEL);
  ASSERT_NE(n, nullptr);
  kzfree(n);
}

TEST_F(Slab, Bulk) {
  kmem_cache *s = kmem_cache_create("bulk", 48, 0, 0, nullptr);
  void *objs[300];
  // All 300 requested objects must come back, and the set shows they are distinct.
  EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, 300, objs), 300);
  std::set<void *> seen(objs, objs + 300);
  EXPECT_EQ(seen.size(), 300u);
  // The first half is freed with a null cache argument, and the second half with the cache.
  kmem_cache_free_bulk(nullptr, 150, objs);
  kmem_cache_free_bulk(s, 150, objs + 150);
  kmem_cache_destroy(s);
}

// --- Bad frees ------------------------------------------------------------------

TEST_F(Slab, FreeOfMemoryThatIsNoSlabObjectTraps) {
  page *p = alloc_pages(GFP_KERNEL, 0);
  void *addr = page_address(p);
  // A page taken straight from the page allocator was never a slab object, so kfree traps.
  EXPECT_TRUE(catch_bug([addr] { kfree(addr); }).has_value());
  __free_pages(p, 0);
}

TEST_F(Slab, DoubleFreeIsCaughtAtTheSlab) {
  kmem_cache *s = kmem_cache_create("double", 64, 0, 0, nop_ctor);
  // With one-entry arrays, the repeated free and the shrink reach the slab itself, where the trap
  // fires.
  ASSERT_EQ(do_tune_cpucache(s, 1, 1, 0, GFP_KERNEL), 0);
  void *o = kmem_cache_alloc(s, GFP_KERNEL);
  kmem_cache_free(s, o);
  kmem_cache_shrink(s);
  EXPECT_TRUE(catch_bug([&] {
    kmem_cache_free(s, o);
    kmem_cache_free(s, o);
    kmem_cache_shrink(s);
  }).has_value());
  // The trap stopped the free with the list lock held; the cache is not
  // used again (the test's reset forgets it).
  spin_unlock(&node(s)->list_lock);
  local_irq_enable();
}

// --- Two CPUs, pages running out --------------------------------------------------

std::string slabinfo();

struct stress_state {
  std::vector<kmem_cache *> caches;
  // Maps each live start address to its size and cache. A null cache means the block came from
  // __kmalloc and must go to kfree.
  std::map<uintptr_t, std::pair<size_t, kmem_cache *>> live;  // shadow map: start -> size, cache
  // Pages held back from the page allocator to make slab growth fail.
  std::vector<page *> hog;
  std::mt19937 rng;
  unsigned long failures = 0, double_handouts = 0;
  int steps;
};

void stress_step(stress_state *st) {
  // Of 100 outcomes, 10 change page pressure, 45 allocate, and the rest free a random live object.
  // When nothing is live, an allocation happens instead of a free.
  unsigned r = st->rng() % 100;
  if (r < 10) {
    // Take or give back pages so that allocations run out now and then.
    if (st->rng() % 2) {
      // Takes up to 800 single pages without waiting and keeps only those granted. The other
      // branch returns at most 300.
      for (int i = 0; i < 800; i++)
        if (page *p = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0)) st->hog.push_back(p);
    } else {
      for (int i = 0; i < 300 && !st->hog.empty(); i++) {
        __free_pages(st->hog.back(), 0);
        st->hog.pop_back();
      }
    }
    return;
  }
  if (r < 55 || st->live.empty()) {
    kmem_cache *c = nullptr;
    size_t size;
    void *o;
    // One step in three makes a __kmalloc of 1 to 5000 bytes. The others take an object of
    // object_size from a random cache.
    if (st->rng() % 3 == 0) {
      size = 1 + st->rng() % 5000;
      o = __kmalloc(size, GFP_ATOMIC | __GFP_NOWARN);
    } else {
      c = st->caches[st->rng() % st->caches.size()];
      size = c->object_size;
      o = kmem_cache_alloc(c, GFP_ATOMIC | __GFP_NOWARN);
    }
    // A failed allocation is counted, since it is expected once the hog has taken the pages.
    if (!o) {
      st->failures++;
      return;
    }
    uintptr_t a = reinterpret_cast<uintptr_t>(o);
    // No overlap with any live object.
    auto next = st->live.lower_bound(a);
    if ((next != st->live.end() && next->first < a + size) ||
        (next != st->live.begin() && std::prev(next)->first + std::prev(next)->second.first > a))
      st->double_handouts++;
    // The whole block is written, so a slot shorter than the request would spill into a neighbour.
    memset(o, 0x3c, size);
    st->live[a] = {size, c};
    return;
  }
  auto it = st->live.begin();
  // Picks a uniformly random live entry by stepping the map iterator.
  std::advance(it, st->rng() % st->live.size());
  if (it->second.second)
    kmem_cache_free(it->second.second, reinterpret_cast<void *>(it->first));
  else
    kfree(reinterpret_cast<void *>(it->first));
  st->live.erase(it);
}

TEST_F(Slab, TwoCpuStressWithPagesRunningOut) {
  online_scope both;
  for (u32 seed : seeds(3)) {
    SCOPED_TRACE(seed);
    // Shrinking every cache first makes the slab page count a baseline that the end of the test
    // can match.
    for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list)) kmem_cache_shrink(c);
    unsigned long slab_before = listed_slab_pages();
    // Per-CPU page lists are drained before counting, so the free count covers every free page.
    drain_local_pages(nullptr);
    unsigned long free_before = mmtest::free_pages_exact_count(mem->normal());
    stress_state st[2];
    std::vector<kmem_cache *> caches;
    // Odd indexes get SLAB_RECLAIMABLE, and the 100-byte cache gets a constructor, so both page
    // counters and a constructed cache are exercised.
    const size_t sizes[] = {16, 40, 100, 256, 700, 3000, 9000};
    for (size_t i = 0; i < std::size(sizes); i++) {
      std::string name = "stress-" + std::to_string(sizes[i]);
      caches.push_back(kmem_cache_create(name.c_str(), sizes[i], 0, i % 2 ? SLAB_RECLAIMABLE : 0,
                                         i == 2 ? nop_ctor : nullptr));
      ASSERT_NE(caches.back(), nullptr);
    }
    {
      machine_options opt;
      opt.max_steps = 50000000;
      machine m(seed, opt);
      for (int cpu = 0; cpu < 2; cpu++) {
        st[cpu].caches = caches;
        // Each CPU gets its own random sequence derived from the seed.
        st[cpu].rng.seed(seed * 2 + cpu);
        st[cpu].steps = 1500;
      }
      auto body = [](void *arg) {
        auto *s = static_cast<stress_state *>(arg);
        for (int i = 0; i < s->steps; i++) {
          stress_step(s);
          // Yields every seventh step so the two CPUs interleave.
          if (i % 7 == 0) host::yield();
        }
      };
      thread_stack_head head{};
      head.cpu = 1;
      // CPU 1 runs the body on its own state while CPU 0 runs it in this thread. The loop then
      // yields until CPU 1 halts.
      m.start_cpu(1, &head, body, &st[1]);
      body(&st[0]);
      while (!cpu_halted(1)) yield_to(1);
    }
    for (auto &s : st) {
      EXPECT_EQ(s.double_handouts, 0u);
      // Requires at least one failed allocation on each CPU, which shows pages really ran out.
      EXPECT_GT(s.failures, 0u) << "no allocation ever failed";
    }
    // Objects of both CPUs overlap nowhere either.
    std::map<uintptr_t, size_t> all;
    // Merges both shadow maps by address, then checks that every block starts at or after the end
    // of the previous one.
    for (auto &s : st)
      for (auto &e : s.live) all[e.first] = e.second.first;
    uintptr_t end = 0;
    for (auto &e : all) {
      EXPECT_GE(e.first, end);
      end = e.first + e.second;
    }
    // Frees every object still live and returns the hogged pages before the caches are destroyed.
    for (auto &s : st) {
      for (auto &e : s.live) {
        if (e.second.second)
          kmem_cache_free(e.second.second, reinterpret_cast<void *>(e.first));
        else
          kfree(reinterpret_cast<void *>(e.first));
      }
      for (page *p : s.hog) __free_pages(p, 0);
    }
    for (kmem_cache *c : caches) kmem_cache_destroy(c);
    // A second shrink of the remaining caches releases slabs emptied by the frees, so the page
    // count can match the baseline.
    for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list)) kmem_cache_shrink(c);
    EXPECT_EQ(by_name("stress-16"), nullptr);
    // Every page came back: the slabs of the caches that stay are the
    // same as before, and the zone has its free pages back.
    EXPECT_EQ(listed_slab_pages(), slab_before) << slabinfo();
    drain_local_pages(nullptr);
    EXPECT_EQ(mmtest::free_pages_exact_count(mem->normal()), free_before);
  }
}

// --- Start-up ---------------------------------------------------------------------

TEST_F(Slab, BootSequenceStates) {
  shutdown();
  // Without the late initialisation the state stays UP and kmalloc-node keeps a limit of 1. The
  // late call raises the state to FULL and the limit to 120.
  boot(false);
  EXPECT_EQ(slab_state, u32(UP));
  EXPECT_EQ(by_name("kmalloc-node")->limit, 1u);
  EXPECT_NE(node(by_name("kmem_cache")), nullptr);
  kmem_cache_init_late();
  EXPECT_EQ(slab_state, u32(FULL));
  EXPECT_EQ(by_name("kmalloc-node")->limit, 120u);
}

// The end-of-boot retune allocates every cache's final per-CPU arrays
// without sleeping, before the old boot-size ones are freed: all of it must
// fit in the first per-CPU chunk's dynamic area (at least 20480 bytes),
// since no other chunk can be made then.
TEST_F(Slab, BootRetuneFitsTheFirstPerCpuChunk) {
  size_t boot_arrays = 0, final_arrays = 0;
  // Each cache adds one boot-size array and one array sized by its final limit; both sets exist
  // together during the retune.
  for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list)) {
    boot_arrays += sizeof(slab_array) + sizeof(void *) * BOOT_CPUCACHE_ENTRIES;
    final_arrays += sizeof(slab_array) + sizeof(void *) * c->limit;
  }
  EXPECT_EQ(boot_arrays, 17 * 20u);
  EXPECT_LE(boot_arrays + final_arrays, 20480u) << "boot arrays " << boot_arrays << ", final " << final_arrays;
  // And leaves room for the caches the rest of start-up creates.
  EXPECT_LE(final_arrays, 20480u / 4);
}

TEST_F(Slab, MaxOrderOption) {
  shutdown();
  char twenty[] = "20", minus[] = "-3";
  // "20" is clamped to 10 and "-3" to 0. Either call marks the order as set.
  slab_max_order_setup(twenty);
  EXPECT_EQ(slab_max_order, 10);
  slab_max_order_setup(minus);
  EXPECT_EQ(slab_max_order, 0);
  EXPECT_TRUE(slab_max_order_set);
  boot();
  // An order set on the command line is kept across boot.
  EXPECT_EQ(slab_max_order, 0);  // the 32 MiB rule no longer applies
}

TEST_F(Slab, MaxOrderFollowsMemorySize) {
  // 32 MiB exactly is not more than 8192 pages.
  EXPECT_EQ(slab_max_order, 0);
}

}  // namespace
