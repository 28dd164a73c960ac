// The buddy allocator over a booted 16 MiB picture: splitting and merging,
// per-CPU lists, watermarks, lowmem reserves, fallback stealing and
// pageblock types, the HighAtomic reserve, bad-page reports and their rate
// limit, zeroed and compound pages, exact allocations, page fragments, the
// slow path's failure rules and the reports.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "host/user_memory.h"
#include "mm/mm_machine.h"

#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/sysctl.h>

namespace {

using namespace varnu;
using namespace varnu::host;

// Everything the allocator would still hand out, taken and given back.
struct taken {
  page *p;
  unsigned order;
};

class Alloc : public testing::Test {
 protected:
  // 32 MiB: enough pages for mobility grouping.
  void SetUp() override { mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}}); }
  void TearDown() override {
    release();
    // Every page is back where it started.
    drain_local_pages(nullptr);
    EXPECT_EQ(mmtest::free_pages_exact_count(z()), start_free_) << "pages leaked";
    mem.reset();
  }

  zone *z() { return mem->normal(); }
  // Per-CPU lists as a 64 MiB zone has them (high 18, batch 3); this
  // zone is too small for batches of its own.
  void use_pcp_lists() {
    unsigned long managed = z()->managed_pages;
    z()->managed_pages = 16384;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) pageset_set_high_and_batch(z(), per_cpu_ptr(z()->pageset, cpu));
    z()->managed_pages = managed;
  }
  void remember_start() {
    drain_local_pages(nullptr);
    start_free_ = mmtest::free_pages_exact_count(z());
  }

  // Takes every free page, largest blocks first.
  void exhaust(gfp_t extra = __GFP_MOVABLE) {
    for (int order = MAX_ORDER - 1; order >= 0; order--) {
      while (page *p = alloc_pages(__GFP_MEMALLOC | __GFP_NOWARN | extra, order)) held.push_back({p, unsigned(order)});
    }
    ASSERT_EQ(mmtest::free_pages_exact_count(z()), 0u);
  }
  void release() {
    for (taken &t : held) __free_pages(t.p, t.order);
    held.clear();
  }
  // Gives back one held block, chosen by the test.
  void give_back(page *p) {
    auto it = std::find_if(held.begin(), held.end(), [&](const taken &t) { return t.p == p; });
    ASSERT_NE(it, held.end());
    __free_pages(it->p, it->order);
    held.erase(it);
  }

  std::unique_ptr<mmtest::memory> mem;
  std::vector<taken> held;
  unsigned long start_free_ = 0;
};

bool free_at_order(page *p, unsigned order) {
  return PageBuddy(p) && page_private(p) == order;
}

TEST_F(Alloc, TheHandOverLeavesMaximalBlocks) {
  remember_start();
  // 32 MiB minus the boot allocator's share (in the first pageblock).
  EXPECT_EQ(z()->free_area[10].nr_free, 7u);
  EXPECT_EQ(page_group_by_mobility_disabled, 0);
  EXPECT_EQ(z()->managed_pages, totalram_pages);
  unsigned long total = 0;
  for (unsigned o = 0; o < MAX_ORDER; o++) total += z()->free_area[o].nr_free << o;
  EXPECT_EQ(total, start_free_);
}

TEST_F(Alloc, BuddiesMergeUpToOrderTen) {
  remember_start();
  std::vector<unsigned long> before = mmtest::free_blocks(z());
  page *block = alloc_pages(GFP_KERNEL, 10);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(page_to_pfn(block) % 1024, 0u);
  // Two order-0 buddies make one order-1 block.
  split_page(block, 10);
  __free_pages(block, 0);
  __free_pages(block + 1, 0);
  drain_local_pages(nullptr);
  EXPECT_TRUE(free_at_order(block, 1));
  EXPECT_FALSE(PageBuddy(block + 1));
  // All 1024 pages of the pageblock: one order-10 block again.
  for (unsigned i = 2; i < 1024; i++) __free_pages(block + i, 0);
  drain_local_pages(nullptr);
  EXPECT_TRUE(free_at_order(block, 10));
  EXPECT_EQ(mmtest::free_blocks(z()), before);
}

TEST_F(Alloc, BlocksOfDifferentZonesNeverMerge) {
  remember_start();
  page *pair = alloc_pages(GFP_KERNEL, 1);
  ASSERT_NE(pair, nullptr);
  split_page(pair, 1);
  // The second page poses as a free order-0 block of the Movable zone.
  page *other = pair + 1;
  unsigned long flags = other->flags;
  set_page_links(other, ZONE_MOVABLE, 0, page_to_pfn(other));
  __SetPageBuddy(other);
  set_page_private(other, 0);
  __free_pages(pair, 0);
  drain_local_pages(nullptr);
  EXPECT_TRUE(free_at_order(pair, 0));
  // Back in its own zone, the second page merges with the first.
  __ClearPageBuddy(other);
  other->flags = flags;
  __free_pages(other, 0);
  drain_local_pages(nullptr);
  EXPECT_FALSE(free_at_order(pair, 0));
  EXPECT_FALSE(PageBuddy(other));
  EXPECT_TRUE(is_free_buddy_page(other));
}

TEST(ZoneBatch, BatchAndHighByZoneSize) {
  struct {
    unsigned long managed;
    int fraction;
    int batch_size, high, batch;
  } cases[] = {
      {2000, 0, 0, 0, 1},
      {16384, 0, 3, 18, 3},  // 64 MiB
      {65536, 0, 15, 90, 15},
      {131072, 0, 31, 186, 31},  // 512 MiB: the largest batch
      {1u << 20, 0, 31, 186, 31},
      {16384, 8, 3, 2048, 96},  // high / 4 capped at 96
      {256, 8, 0, 32, 8},
      {16, 8, 0, 2, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.managed << " pages, fraction " << c.fraction);
    zone z{};
    z.managed_pages = c.managed;
    EXPECT_EQ(zone_batchsize(&z), c.batch_size);
    percpu_pagelist_fraction = c.fraction;
    per_cpu_pageset pset{};
    pageset_set_high_and_batch(&z, &pset);
    EXPECT_EQ(pset.pcp.high, c.high);
    EXPECT_EQ(pset.pcp.batch, c.batch);
  }
  percpu_pagelist_fraction = 0;
}

TEST_F(Alloc, AFullPerCpuListReturnsItsColdestBatch) {
  remember_start();
  use_pcp_lists();
  per_cpu_pages *pcp = &this_cpu_ptr(z()->pageset)->pcp;
  drain_local_pages(nullptr);
  ASSERT_EQ(pcp->count, 0);
  int high = pcp->high, batch = pcp->batch;
  ASSERT_GT(high, batch);
  std::vector<page *> pages;
  for (int i = 0; i < high; i++) {
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    pages.push_back(p);
  }
  drain_local_pages(nullptr);
  for (int i = 0; i < high - 1; i++) __free_pages(pages[i], 0);
  EXPECT_EQ(pcp->count, high - 1);
  // The free that fills the list moves exactly one batch: the earliest
  // freed (coldest) pages.
  __free_pages(pages[high - 1], 0);
  EXPECT_EQ(pcp->count, high - batch);
  for (int i = 0; i < high; i++) EXPECT_EQ(is_free_buddy_page(pages[i]), i < batch) << i;
}

TEST_F(Alloc, AnEmptyPerCpuListRefillsABatchInPhysicalOrder) {
  remember_start();
  use_pcp_lists();
  per_cpu_pages *pcp = &this_cpu_ptr(z()->pageset)->pcp;
  // Only one free block, of order 10.
  exhaust();
  page *block = nullptr;
  for (taken &t : held)
    if (t.order == 10) block = t.p;
  give_back(block);
  drain_local_pages(nullptr);
  page *first = alloc_pages(GFP_KERNEL | __GFP_MOVABLE | __GFP_MEMALLOC, 0);
  ASSERT_EQ(first, block);
  EXPECT_EQ(pcp->count, pcp->batch - 1);
  unsigned long pfn = page_to_pfn(first);
  for (page *p : list_entries(&pcp->lists[MIGRATE_MOVABLE], page, lru)) EXPECT_EQ(page_to_pfn(p), ++pfn);
  // Cold requests take from the tail: the highest frame.
  page *cold = alloc_pages(GFP_KERNEL | __GFP_MOVABLE | __GFP_COLD | __GFP_MEMALLOC, 0);
  EXPECT_EQ(page_to_pfn(cold), page_to_pfn(first) + pcp->batch - 1);
  // Hot frees come back first.
  __free_pages(first, 0);
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_MOVABLE | __GFP_MEMALLOC, 0), first);
  __free_pages(first, 0);
  __free_pages(cold, 0);
}

TEST_F(Alloc, WatermarksFromMinFreeKbytes) {
  remember_start();
  unsigned long managed = z()->managed_pages;
  z()->managed_pages = 16384;  // a 64 MiB zone
  min_free_kbytes = 2048;
  setup_per_zone_wmarks();
  EXPECT_EQ(min_wmark_pages(z()), 512u);
  EXPECT_EQ(low_wmark_pages(z()), 640u);
  EXPECT_EQ(high_wmark_pages(z()), 768u);
  EXPECT_EQ(totalreserve_pages, 768u);
  // A larger scale factor widens the gap.
  watermark_scale_factor = 1000;
  setup_per_zone_wmarks();
  EXPECT_EQ(low_wmark_pages(z()), 512u + 1638u);
  watermark_scale_factor = 10;

  struct {
    unsigned long pages;
    int user;
    int expect;
  } defaults[] = {
      {16384, -1, 1024},   // 64 MiB: sqrt(1048576)
      {128, -1, 128},      // 512 KiB: sqrt gives 90, the floor is 128
      {1u << 22, -1, 16384},
      {16384, 5000, 5000},  // the user's larger value stays
  };
  for (auto &d : defaults) {
    SCOPED_TRACE(d.pages);
    printk_clear();
    z()->managed_pages = d.pages;
    z()->watermark[WMARK_HIGH] = 0;
    user_min_free_kbytes = d.user;
    min_free_kbytes = d.user > 0 ? d.user : 1024;
    init_per_zone_wmark_min();
    EXPECT_EQ(min_free_kbytes, d.expect);
    EXPECT_EQ(printk_contains("min_free_kbytes is not updated to 1024 because user defined value 5000 is preferred\n"),
              d.user == 5000);
  }
  user_min_free_kbytes = -1;
  z()->managed_pages = managed;
  init_per_zone_wmark_min();
}

// vm.min_free_kbytes through its sysctl row: a write moves the watermarks
// at once and outranks the start-up default; reads give the value; a
// negative or malformed write changes nothing.
TEST_F(Alloc, MinFreeKbytesSysctlRow) {
  remember_start();
  ctl_table *vm = nullptr;
  for (ctl_table *t = sysctl_base_table; t->procname; t++)
    if (!strcmp(t->procname, "vm")) vm = t->child;
  ASSERT_NE(vm, nullptr);
  ctl_table *row = nullptr;
  for (ctl_table *t = vm; t->procname; t++)
    if (!strcmp(t->procname, "min_free_kbytes")) row = t;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->mode, 0644);
  EXPECT_EQ(row->data, &min_free_kbytes);

  constexpr u32 kBuf = 0x20000;
  host::user_space us;
  us.map(kBuf, 4096);
  host::user_thread_scope scope(us);
  auto io = [&](int write, std::string text, int *ret) {
    us.poke(kBuf, text.data(), text.size());
    size_t len = write ? text.size() : 64;
    loff_t pos = 0;
    *ret = row->proc_handler(row, write, reinterpret_cast<void __user *>(kBuf), &len, &pos);
    std::string out(write ? 0 : len, '\0');
    if (!write) us.peek(kBuf, out.data(), len);
    return out;
  };

  const unsigned long managed = z()->managed_pages;
  z()->managed_pages = 16384;  // a 64 MiB zone
  int ret = 1;
  io(1, "2048\n", &ret);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(min_free_kbytes, 2048);
  EXPECT_EQ(user_min_free_kbytes, 2048);
  EXPECT_EQ(min_wmark_pages(z()), 512u);
  EXPECT_EQ(low_wmark_pages(z()), 640u);
  EXPECT_EQ(high_wmark_pages(z()), 768u);
  EXPECT_EQ(io(0, "", &ret), "2048\n");
  EXPECT_EQ(ret, 0);

  // The start-up default (1024 for this zone) does not replace it.
  printk_clear();
  z()->watermark[WMARK_HIGH] = 0;
  init_per_zone_wmark_min();
  EXPECT_EQ(min_free_kbytes, 2048);
  EXPECT_TRUE(printk_contains("min_free_kbytes is not updated to 1024 because user defined value 2048 is preferred\n"));

  struct {
    const char *text;
    int ret;
  } bad[] = {{"-1\n", -EINVAL}, {"abc\n", -EINVAL}};
  for (auto &b : bad) {
    SCOPED_TRACE(b.text);
    io(1, b.text, &ret);
    EXPECT_EQ(ret, b.ret);
    EXPECT_EQ(min_free_kbytes, 2048);
    EXPECT_EQ(user_min_free_kbytes, 2048);
    EXPECT_EQ(min_wmark_pages(z()), 512u);
  }
  // 0 is accepted: no reserve at all.
  io(1, "0", &ret);
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(min_wmark_pages(z()), 0u);
  EXPECT_EQ(user_min_free_kbytes, 0);

  user_min_free_kbytes = -1;
  z()->managed_pages = managed;
  init_per_zone_wmark_min();
}

TEST_F(Alloc, WatermarkTests) {
  remember_start();
  zone t{};
  t.lowmem_reserve[1] = 10;
  struct {
    const char *what;
    unsigned order;
    unsigned long mark;
    int classzone;
    unsigned flags;
    long free;
    bool ok;
  } cases[] = {
      {"above mark + reserve", 0, 100, 1, 0, 111, true},
      {"at mark + reserve", 0, 100, 1, 0, 110, false},
      {"HIGH and HARDER: min 38", 0, 100, 0, AFLAG_HIGH | AFLAG_HARDER, 39, true},
      {"HIGH and HARDER at 38", 0, 100, 0, AFLAG_HIGH | AFLAG_HARDER, 38, false},
      {"HIGH: min 50", 0, 100, 0, AFLAG_HIGH, 51, true},
      {"HARDER: min 75", 0, 100, 0, AFLAG_HARDER, 76, true},
      {"order 2 counts 3 pages less", 2, 100, 0, 0, 103, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(__zone_watermark_ok(&t, c.order, c.mark, c.classzone, c.flags, c.free), c.ok);
  }
  // The HighAtomic reserve counts against requests without HARDER.
  t.nr_reserved_highatomic = 1024;
  EXPECT_FALSE(__zone_watermark_ok(&t, 0, 100, 0, 0, 1100));
  EXPECT_TRUE(__zone_watermark_ok(&t, 0, 100, 0, AFLAG_HARDER, 1100));
  // Higher orders need a block of that order or more on a list other
  // than HighAtomic, unless HARDER.
  t.nr_reserved_highatomic = 0;
  for (auto &area : t.free_area)
    for (auto &l : area.free_list) list_init(&l);
  page fake{};
  list_add(&fake.lru, &t.free_area[3].free_list[MIGRATE_HIGHATOMIC]);
  t.free_area[3].nr_free = 1;
  EXPECT_FALSE(__zone_watermark_ok(&t, 2, 0, 0, 0, 1000));
  EXPECT_TRUE(__zone_watermark_ok(&t, 2, 0, 0, AFLAG_HARDER, 1000));
  EXPECT_FALSE(__zone_watermark_ok(&t, 4, 0, 0, AFLAG_HARDER, 1000));
  list_del(&fake.lru);
  list_add(&fake.lru, &t.free_area[3].free_list[MIGRATE_RECLAIMABLE]);
  EXPECT_TRUE(__zone_watermark_ok(&t, 2, 0, 0, 0, 1000));
}

TEST_F(Alloc, LowmemReserveAgainstMovable) {
  // A Movable zone: every zone list walk sees it first.
  mem.reset();
  mmtest::boot_options opt;
  opt.movablecore = "4M";
  mem = std::make_unique<mmtest::memory>(12, std::vector<mmtest::ram_range>{{0, 16u << 20}}, opt);
  remember_start();
  zone *mv = mem->movable();
  ASSERT_EQ(mv->managed_pages, 1024u);
  EXPECT_EQ(z()->lowmem_reserve[ZONE_MOVABLE], 1024 / 32);
  EXPECT_EQ(z()->lowmem_reserve[ZONE_NORMAL], 0);
  EXPECT_EQ(NODE_DATA(0)->node_zonelists[0]._zonerefs[0].zone, mv);
  EXPECT_EQ(NODE_DATA(0)->node_zonelists[0]._zonerefs[1].zone, z());
  sysctl_lowmem_reserve_ratio[0] = 0;
  setup_per_zone_lowmem_reserve();
  EXPECT_EQ(sysctl_lowmem_reserve_ratio[0], 1);
  EXPECT_EQ(z()->lowmem_reserve[ZONE_MOVABLE], 1024);
  // The reserve total: each zone's high mark plus its largest reserve.
  EXPECT_EQ(totalreserve_pages, min(z()->managed_pages, high_wmark_pages(z()) + 1024) + high_wmark_pages(mv));
  // Movable requests go to the Movable zone, kernel requests to Normal.
  page *m = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
  page *k = alloc_pages(GFP_KERNEL, 0);
  ASSERT_TRUE(m && k);
  EXPECT_EQ(page_zone(m), mv);
  EXPECT_EQ(page_zone(k), z());
  __free_pages(m, 0);
  __free_pages(k, 0);
  drain_local_pages(nullptr);
  EXPECT_EQ(mmtest::free_pages_exact_count(mv), 1024u);
}

TEST_F(Alloc, FallbackStealsWholePageblocksForUnmovable) {
  remember_start();
  exhaust();
  // One free Movable pageblock.
  page *block = nullptr;
  for (taken &t : held)
    if (t.order == 10) block = t.p;
  ASSERT_NE(block, nullptr);
  give_back(block);
  EXPECT_EQ(get_pageblock_migratetype(block), MIGRATE_MOVABLE);
  page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, block);
  EXPECT_EQ(get_pageblock_migratetype(block), MIGRATE_UNMOVABLE);
  __free_pages(p, 0);
}

TEST_F(Alloc, FallbackClaimsAPageblockOnlyWhenHalfOfItMoves) {
  remember_start();
  exhaust();
  page *block = nullptr;
  for (taken &t : held)
    if (t.order == 10) block = t.p;
  ASSERT_NE(block, nullptr);
  give_back(block);
  // Keep the lower half (Movable), leaving 512 free pages of the block.
  page *low = alloc_pages(__GFP_MOVABLE | __GFP_MEMALLOC | __GFP_NOWARN, 9);
  ASSERT_EQ(low, block);
  // 256 of them taken too: 256 free, fewer than half the pageblock.
  page *mid = alloc_pages(__GFP_MOVABLE | __GFP_MEMALLOC | __GFP_NOWARN, 8);
  ASSERT_EQ(mid, block + 512);
  page *u = alloc_pages(__GFP_RECLAIMABLE | __GFP_MEMALLOC | __GFP_NOWARN, 0);
  ASSERT_EQ(u, block + 768);
  EXPECT_EQ(get_pageblock_migratetype(block), MIGRATE_MOVABLE);
  // The rest moved to the Reclaimable lists nonetheless.
  unsigned long reclaimable = 0;
  for (unsigned o = 0; o < MAX_ORDER; o++)
    reclaimable += mmtest::list_length(&z()->free_area[o].free_list[MIGRATE_RECLAIMABLE]) << o;
  EXPECT_EQ(reclaimable, 255u);
  __free_pages(u, 0);
  __free_pages(mid, 8);
  // Now 512 free pages of the block: a steal claims it.
  drain_local_pages(nullptr);
  page *u2 = alloc_pages(__GFP_RECLAIMABLE | __GFP_MEMALLOC | __GFP_NOWARN, 0);
  ASSERT_NE(u2, nullptr);
  EXPECT_EQ(get_pageblock_migratetype(block), MIGRATE_RECLAIMABLE);
  __free_pages(u2, 0);
  __free_pages(low, 9);
}

TEST_F(Alloc, SmallMovableRequestsTakeWithoutStealing) {
  remember_start();
  exhaust();
  page *block = nullptr;
  for (taken &t : held)
    if (t.order == 10) block = t.p;
  ASSERT_NE(block, nullptr);
  give_back(block);
  // Make the pageblock Unmovable, with only an order-4 block free in it.
  page *u = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_MEMALLOC, 0);
  ASSERT_EQ(u, block);
  ASSERT_EQ(get_pageblock_migratetype(block), MIGRATE_UNMOVABLE);
  __free_pages(u, 0);
  drain_local_pages(nullptr);
  std::vector<std::pair<page *, unsigned>> keep;
  for (unsigned o = 9; o >= 5; o--) {
    page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_MEMALLOC, o);
    ASSERT_NE(p, nullptr);
    keep.push_back({p, o});
  }
  page *o4 = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_MEMALLOC, 4);
  ASSERT_NE(o4, nullptr);
  keep.push_back({o4, 4});
  // Left: 16 free pages in an order-4 block (Unmovable lists).
  ASSERT_EQ(mmtest::free_pages_exact_count(z()), 16u);
  page *m = alloc_pages(__GFP_MOVABLE | __GFP_NOWARN | __GFP_MEMALLOC, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(get_pageblock_migratetype(block), MIGRATE_UNMOVABLE);
  __free_pages(m, 0);
  for (auto &k : keep) __free_pages(k.first, k.second);
}

TEST_F(Alloc, HighAtomicReserveIsKeptForHarderRequests) {
  remember_start();
  // Watermarks such that the fast path fails and the slow path's HARDER
  // minimum passes.
  unsigned long free = mmtest::free_pages_exact_count(z());
  z()->watermark[WMARK_MIN] = free;
  z()->watermark[WMARK_LOW] = free + 100;
  z()->watermark[WMARK_HIGH] = free + 200;
  page *p = alloc_pages(GFP_ATOMIC, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_HIGHATOMIC);
  EXPECT_EQ(z()->nr_reserved_highatomic, pageblock_nr_pages);
  // A second HARDER request of the same pageblock reserves nothing more.
  page *q = alloc_pages(GFP_ATOMIC, 1);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(z()->nr_reserved_highatomic, pageblock_nr_pages);
  __free_pages(q, 1);
  __free_pages(p, 1);
  drain_local_pages(nullptr);
  // The freed pages went back to the HighAtomic lists.
  unsigned long highatomic = 0;
  for (unsigned o = 0; o < MAX_ORDER; o++)
    highatomic += mmtest::list_length(&z()->free_area[o].free_list[MIGRATE_HIGHATOMIC]) << o;
  EXPECT_EQ(highatomic, pageblock_nr_pages);
  init_per_zone_wmark_min();
}

TEST_F(Alloc, BadPagesAreReportedAndLeftOut) {
  remember_start();
  struct {
    const char *reason;
    void (*spoil)(page *);
    unsigned order;
  } cases[] = {
      {"nonzero mapcount", [](page *p) { atomic_set(&p->_mapcount, 0); }, 0},
      {"non-NULL mapping", [](page *p) { p->mapping = reinterpret_cast<address_space *>(0x1230); }, 0},
      {"page still charged to cgroup", [](page *p) { p->mem_cgroup = reinterpret_cast<mem_cgroup *>(0x40); }, 0},
      {"PAGE_FLAGS_CHECK_AT_FREE flag(s) set", [](page *p) { SetPageLocked(p); }, 2},
      {"nonzero mapcount", [](page *p) { atomic_set(&p->_mapcount, 3); }, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.reason);
    printk_clear();
    drain_local_pages(nullptr);
    unsigned long before = mmtest::free_pages_exact_count(z());
    page *p = alloc_pages(GFP_KERNEL, c.order);
    ASSERT_NE(p, nullptr);
    c.spoil(p);
    __free_pages(p, c.order);
    drain_local_pages(nullptr);
    EXPECT_TRUE(printk_contains(std::string("page dumped because: ") + c.reason));
    EXPECT_TRUE(printk_contains("BUG: Bad page state in process swapper/0  pfn:"));
    // Out of circulation.
    EXPECT_EQ(mmtest::free_pages_exact_count(z()), before - (1u << c.order));
    EXPECT_FALSE(PageBuddy(p));
    EXPECT_EQ(atomic_read(&p->_mapcount), -1);
    if (c.reason[0] == 'P') EXPECT_TRUE(printk_contains("bad because of flags: 0x1(locked)\n"));
  }
  EXPECT_EQ(tainted_mask, 1UL << TAINT_BAD_PAGE);
  // The lost pages do not count against the test.
  start_free_ -= 1 + 1 + 1 + 4 + 4;
}

TEST_F(Alloc, BadPageReportsAreRateLimited) {
  remember_start();
  jiffies = 1000;
  auto reports = [] {
    unsigned n = 0;
    for (auto &r : printk_log())
      if (r.text.find("BUG: Bad page state in process") != std::string::npos) n++;
    return n;
  };
  auto spoil_and_free = [] {
    page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(p, nullptr);
    p->mapping = reinterpret_cast<address_space *>(0x1230);
    __free_pages(p, 0);
    drain_local_pages(nullptr);
  };
  for (int i = 0; i < 62; i++) spoil_and_free();
  EXPECT_EQ(reports(), 60u);
  EXPECT_EQ(bad_page_rs.nr_unshown, 2u);
  jiffies = 1000 + 59999;  // still within the minute of the burst's first report
  spoil_and_free();
  EXPECT_EQ(reports(), 60u);
  jiffies = 1000 + 60000;
  spoil_and_free();
  EXPECT_EQ(reports(), 61u);
  EXPECT_TRUE(printk_contains("BUG: Bad page state: 3 messages suppressed\n"));
  start_free_ -= 64;
  jiffies = 0;
}

TEST_F(Alloc, NewPagesAreCheckedWhenTaken) {
  remember_start();
  exhaust();
  page *victim = held.back().p;
  ASSERT_EQ(held.back().order, 0u);
  give_back(victim);
  drain_local_pages(nullptr);
  SetPageDirty(victim);  // corrupted while free
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_MEMALLOC, 0), nullptr);
  EXPECT_TRUE(printk_contains("page dumped because: PAGE_FLAGS_CHECK_AT_PREP flag set"));
  EXPECT_TRUE(printk_contains("bad because of flags: 0x10(dirty)\n"));
  EXPECT_EQ(mmtest::free_pages_exact_count(z()), 0u);
  start_free_ -= 1;
}

TEST_F(Alloc, ZeroedPages) {
  remember_start();
  for (unsigned order : {0u, 2u}) {
    page *p = alloc_pages(GFP_KERNEL, order);
    ASSERT_NE(p, nullptr);
    memset(page_address(p), 0xa5, PAGE_SIZE << order);
    __free_pages(p, order);
    page *q = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
    ASSERT_NE(q, nullptr);
    if (order == 0) EXPECT_EQ(q, p);  // the hot page comes back
    auto *bytes = static_cast<unsigned char *>(page_address(q));
    EXPECT_TRUE(std::all_of(bytes, bytes + (PAGE_SIZE << order), [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(page_ref_count(q), 1);
    EXPECT_EQ(q->index, 0u);
    __free_pages(q, order);
  }
}

TEST_F(Alloc, CompoundPages) {
  remember_start();
  for (unsigned order : {1u, 3u}) {
    SCOPED_TRACE(order);
    page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, order);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(PageHead(p));
    EXPECT_EQ(compound_order(p), order);
    EXPECT_EQ(p[1].compound_dtor, COMPOUND_PAGE_DTOR);
    EXPECT_EQ(atomic_read(&p[1].compound_mapcount), -1);
    for (unsigned i = 1; i < (1u << order); i++) {
      EXPECT_TRUE(PageTail(p + i));
      EXPECT_EQ(compound_head(p + i), p);
      EXPECT_EQ(page_ref_count(p + i), 0);
      if (i > 1) EXPECT_EQ(reinterpret_cast<unsigned long>(p[i].mapping), TAIL_MAPPING);
    }
    get_page(p + 1);  // references go to the head
    EXPECT_EQ(page_ref_count(p), 2);
    page_ref_sub(p, 1);
    // The destructor frees the whole block with no complaint.
    ASSERT_TRUE(put_page_testzero(p));
    free_compound_page(p);
    EXPECT_FALSE(printk_contains("Bad page"));
  }
}

TEST_F(Alloc, ExactAllocationsFreeTheTail) {
  remember_start();
  drain_local_pages(nullptr);
  unsigned long before = mmtest::free_pages_exact_count(z());
  void *v = alloc_pages_exact(5 * PAGE_SIZE - 100, GFP_KERNEL);
  ASSERT_NE(v, nullptr);
  drain_local_pages(nullptr);
  EXPECT_EQ(mmtest::free_pages_exact_count(z()), before - 5);
  page *p = virt_to_page(v);
  for (int i = 0; i < 5; i++) EXPECT_EQ(page_ref_count(p + i), 1);
  free_pages_exact(v, 5 * PAGE_SIZE - 100);
  drain_local_pages(nullptr);
  EXPECT_EQ(mmtest::free_pages_exact_count(z()), before);
  EXPECT_EQ(alloc_pages_exact(0, GFP_KERNEL), nullptr);
  void *w = alloc_pages_exact_nid(0, PAGE_SIZE, GFP_KERNEL);
  ASSERT_NE(w, nullptr);
  free_pages_exact(w, PAGE_SIZE);
}

TEST_F(Alloc, PageFragments) {
  remember_start();
  page_frag_cache nc{};
  char *a = static_cast<char *>(page_frag_alloc(&nc, 1000, GFP_KERNEL));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(nc.size, 32768u);
  page *head = virt_to_head_page(a);
  EXPECT_EQ(compound_order(head), 3u);
  EXPECT_EQ(a, static_cast<char *>(nc.va) + 32768 - 1000);  // carved from the end
  char *b = static_cast<char *>(page_frag_alloc(&nc, 24000, GFP_KERNEL));
  EXPECT_EQ(b, a - 24000);
  // Both freed: a request larger than what is left reuses the block.
  page_frag_free(a);
  page_frag_free(b);
  char *c = static_cast<char *>(page_frag_alloc(&nc, 9000, GFP_KERNEL));
  EXPECT_EQ(c, static_cast<char *>(nc.va) + 32768 - 9000);
  EXPECT_EQ(virt_to_head_page(c), head);
  // With c still in use, running out starts a new block.
  char *d = static_cast<char *>(page_frag_alloc(&nc, 30000, GFP_KERNEL));
  ASSERT_NE(d, nullptr);
  EXPECT_NE(virt_to_head_page(d), head);
  page_frag_free(c);  // the last fragment of the old block frees it
  page_frag_free(d);
  // A fragment larger than a whole block cannot be served.
  EXPECT_EQ(page_frag_alloc(&nc, 40000, GFP_KERNEL), nullptr);
  EXPECT_EQ(nc.va, nullptr);
}

TEST_F(Alloc, ReservedAreasAreFreedWithOrWithoutPoison) {
  remember_start();
  for (int poison : {0xcc, 256}) {
    SCOPED_TRACE(poison);
    page *p = alloc_pages(GFP_KERNEL, 2);
    ASSERT_NE(p, nullptr);
    split_page(p, 2);
    char *start = static_cast<char *>(page_address(p));
    memset(start, 0x11, 4 * PAGE_SIZE);
    // Boot-reserved pages: reserved flag, not managed.
    for (int i = 0; i < 4; i++) SetPageReserved(p + i);
    adjust_managed_page_count(p, -4);
    unsigned long managed = z()->managed_pages;
    printk_clear();
    EXPECT_EQ(free_reserved_area(start + 100, start + 4 * PAGE_SIZE, poison, "test"), 3u);
    EXPECT_TRUE(printk_contains("Freeing test memory: 12K\n"));
    EXPECT_EQ(z()->managed_pages, managed + 3);
    EXPECT_EQ(static_cast<unsigned char>(start[PAGE_SIZE + 7]), poison == 256 ? 0x11 : 0xcc);
    ClearPageReserved(p);
    init_page_count(p);
    __free_pages(p, 0);
    adjust_managed_page_count(p, 1);
  }
}

TEST_F(Alloc, IsolatingAFreeBlock) {
  remember_start();
  exhaust();
  page *block = nullptr;
  for (taken &t : held)
    if (t.order == 10) block = t.p;
  give_back(block);
  for (taken &t : held)
    if (t.order == 10) {
      give_back(t.p);
      break;
    }
  init_per_zone_wmark_min();
  // Taking it would cross the low watermark.
  z()->watermark[WMARK_LOW] = 1024;
  EXPECT_EQ(__isolate_free_page(block, 10), 0);
  z()->watermark[WMARK_LOW] = 0;
  unsigned long flags;
  spin_lock_irqsave(&z()->lock, flags);
  EXPECT_EQ(__isolate_free_page(block, 10), 1024);
  spin_unlock_irqrestore(&z()->lock, flags);
  EXPECT_FALSE(PageBuddy(block));
  EXPECT_FALSE(is_free_buddy_page(block + 5));
  EXPECT_EQ(mmtest::free_pages_exact_count(z()), 1024u);
  // Handed back as a whole block.
  set_page_refcounted(block);
  __free_pages(block, 10);
  EXPECT_TRUE(is_free_buddy_page(block + 5));
  init_per_zone_wmark_min();
}

TEST_F(Alloc, DrainAllPagesEmptiesTheLists) {
  remember_start();
  use_pcp_lists();
  page *p = alloc_pages(GFP_KERNEL, 0);
  __free_pages(p, 0);
  EXPECT_GT(mmtest::pcp_count(z(), 0), 0u);
  drain_all_pages(nullptr);
  EXPECT_EQ(mmtest::pcp_count(z(), 0), 0u);
  // The CPU-dead callback drains a dead CPU's lists and folds its counts.
  p = alloc_pages(GFP_KERNEL, 0);
  __free_pages(p, 0);
  EXPECT_EQ(page_alloc_cpu_dead(0), 0);
  EXPECT_EQ(mmtest::pcp_count(z(), 0), 0u);
}

// --- The slow path -----------------------------------------------------------

unsigned reclaim_calls;
unsigned long reclaim_progress_rounds;
unsigned long reclaim_ticks;

unsigned long counting_reclaim(zonelist *, int, gfp_t, nodemask_t *) {
  reclaim_calls++;
  jiffies += reclaim_ticks;
  return reclaim_calls <= reclaim_progress_rounds ? 1 : 0;
}

class SlowPath : public Alloc {
 protected:
  void SetUp() override {
    Alloc::SetUp();
    reclaim_calls = 0;
    reclaim_progress_rounds = 0;
    reclaim_ticks = 0;
    // A fresh interval of the failure warnings' rate limit.
    jiffies += 100000;
    mm_placeholders.try_to_free_pages = counting_reclaim;
    remember_start();
    exhaust();
  }
};

TEST_F(SlowPath, AtomicRequestsNeverReclaim) {
  EXPECT_EQ(alloc_pages(GFP_ATOMIC, 0), nullptr);
  EXPECT_EQ(reclaim_calls, 0u);
  EXPECT_TRUE(printk_contains("page allocation failure: order:0, mode:0x1080020(GFP_ATOMIC)\n"));
  EXPECT_TRUE(printk_contains("Mem-Info:\n"));
}

TEST_F(SlowPath, OneReclaimRoundForNoRetryAndCostlyOrders) {
  struct {
    gfp_t gfp;
    unsigned order;
  } cases[] = {
      {GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 0},
      {GFP_KERNEL | __GFP_NOWARN, 4},
  };
  for (auto &c : cases) {
    reclaim_calls = 0;
    EXPECT_EQ(alloc_pages(c.gfp, c.order), nullptr);
    EXPECT_EQ(reclaim_calls, 1u);
  }
  // Without progress an ordinary request gives up after the out-of-memory
  // step finds nothing to kill.
  reclaim_calls = 0;
  EXPECT_EQ(alloc_pages(GFP_KERNEL, 0), nullptr);
  EXPECT_EQ(reclaim_calls, 1u);
  EXPECT_TRUE(printk_contains("page allocation failure: order:0, mode:0x14000c0(GFP_KERNEL)\n"));
}

TEST_F(SlowPath, StallWarningsEveryTenSeconds) {
  // Reclaim "progresses" for a while, 5 s a round, and a reclaimable
  // estimate keeps the retry test passing.
  reclaim_progress_rounds = 7;
  reclaim_ticks = 5000;
  mm_placeholders.zone_reclaimable_pages = [](zone *) { return 100000UL; };
  EXPECT_EQ(alloc_pages(GFP_KERNEL, 0), nullptr);
  EXPECT_TRUE(printk_contains("page allocation stalls for 15000ms, order:0"));
  EXPECT_TRUE(printk_contains("page allocation stalls for 25000ms, order:0"));
  EXPECT_TRUE(printk_contains("page allocation stalls for 35000ms, order:0"));
  EXPECT_FALSE(printk_contains("stalls for 20000ms"));
  // 7 rounds with progress, then 16 without, until the reclaimable
  // estimate is used up.
  EXPECT_EQ(reclaim_calls, 7u + 16u);
}

TEST_F(SlowPath, FailureRules) {
  // Orders above 10 fail at once, with a one-time warning unless NOWARN.
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 11), nullptr);
  EXPECT_TRUE(take_warnings().empty());
  EXPECT_EQ(alloc_pages(GFP_KERNEL, 11), nullptr);
  EXPECT_EQ(take_warnings().size(), 1u);
  // Reclaim never recurses.
  current_task_flags() |= PF_MEMALLOC;
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0), nullptr);
  current_task_flags() = 0;
  EXPECT_EQ(reclaim_calls, 0u);
  // An OOM victim does not reclaim either.
  set_bit(TIF_OOM_VICTIM, &current_thread_info()->flags);
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0), nullptr);
  clear_bit(TIF_OOM_VICTIM, &current_thread_info()->flags);
  EXPECT_EQ(reclaim_calls, 0u);
}

TEST(PfmemallocAllowed, Rules) {
  struct {
    gfp_t gfp;
    unsigned task_flags;
    bool in_interrupt, in_softirq, victim;
    bool allowed;
  } cases[] = {
      {GFP_KERNEL, 0, false, false, false, false},
      {GFP_KERNEL | __GFP_MEMALLOC, 0, false, false, false, true},
      {GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOMEMALLOC, 0, false, false, false, false},
      {GFP_KERNEL, PF_MEMALLOC, false, false, false, true},
      {GFP_KERNEL, PF_MEMALLOC, true, false, false, false},
      {GFP_KERNEL, PF_MEMALLOC, true, true, false, true},
      {GFP_KERNEL, 0, false, false, true, true},
      {GFP_KERNEL, 0, true, false, true, false},
  };
  static bool irq, softirq;
  mmtest::reset_mm_state();
  mm_placeholders.in_interrupt = [] { return irq; };
  mm_placeholders.in_serving_softirq = [] { return softirq; };
  for (auto &c : cases) {
    current_task_flags() = c.task_flags;
    irq = c.in_interrupt;
    softirq = c.in_softirq;
    if (c.victim) set_bit(TIF_OOM_VICTIM, &current_thread_info()->flags);
    EXPECT_EQ(gfp_pfmemalloc_allowed(c.gfp), c.allowed);
    clear_bit(TIF_OOM_VICTIM, &current_thread_info()->flags);
  }
  current_task_flags() = 0;
  mmtest::reset_mm_state();
}

TEST(GfpFlags, ZoneAndMigrateType) {
  EXPECT_EQ(gfp_zone(GFP_KERNEL), ZONE_NORMAL);
  EXPECT_EQ(gfp_zone(GFP_HIGHUSER_MOVABLE), ZONE_MOVABLE);
  EXPECT_EQ(gfp_zone(__GFP_MOVABLE | __GFP_HIGHMEM | __GFP_DMA), ZONE_NORMAL);
  EXPECT_EQ(gfp_zone(__GFP_MOVABLE), ZONE_NORMAL);
  EXPECT_EQ(gfp_zone(__GFP_HIGHMEM), ZONE_NORMAL);
  EXPECT_EQ(gfpflags_to_migratetype(GFP_KERNEL), MIGRATE_UNMOVABLE);
  EXPECT_EQ(gfpflags_to_migratetype(GFP_HIGHUSER_MOVABLE), MIGRATE_MOVABLE);
  EXPECT_EQ(gfpflags_to_migratetype(GFP_TEMPORARY), MIGRATE_RECLAIMABLE);
  page_group_by_mobility_disabled = 1;
  EXPECT_EQ(gfpflags_to_migratetype(GFP_HIGHUSER_MOVABLE), MIGRATE_UNMOVABLE);
  page_group_by_mobility_disabled = 0;
  // The combined names are made of the single bits.
  EXPECT_EQ(GFP_KERNEL, __GFP_RECLAIM | __GFP_IO | __GFP_FS);
  EXPECT_EQ(GFP_ATOMIC, __GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM);
  EXPECT_EQ(GFP_HIGHUSER_MOVABLE, GFP_USER | __GFP_HIGHMEM | __GFP_MOVABLE);
  EXPECT_EQ(__GFP_BITS_MASK, 0x1FFFFFFu);
}

TEST_F(Alloc, PageblockTypesWithGroupingOff) {
  remember_start();
  page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
  page_group_by_mobility_disabled = 1;
  set_pageblock_migratetype(p, MIGRATE_MOVABLE);
  EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
  set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
  EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_HIGHATOMIC);
  page_group_by_mobility_disabled = 0;
  set_pageblock_migratetype(p, MIGRATE_MOVABLE);
  // Four bits per pageblock, the first of a word in its top bits.
  unsigned long pfn = page_to_pfn(p);
  unsigned long *bitmap = __pfn_to_section(pfn)->pageblock_flags;
  unsigned long k = ((pfn & (PAGES_PER_SECTION - 1)) >> 10);
  EXPECT_EQ((bitmap[k / 8] >> (29 - 4 * (k % 8))) & 7, static_cast<unsigned long>(MIGRATE_MOVABLE));
  __free_pages(p, 0);
}

TEST_F(Alloc, FreeAreaReport) {
  remember_start();
  printk_clear();
  show_free_areas(0);
  std::string log = mmtest::log_text();
  EXPECT_NE(log.find("active_anon:0 inactive_anon:0 isolated_anon:0\n active_file:0"), std::string::npos);
  EXPECT_NE(log.find("Node 0 active_anon:0kB"), std::string::npos);
  EXPECT_NE(log.find("all_unreclaimable? no\n"), std::string::npos);
  EXPECT_NE(log.find("Normal free:"), std::string::npos);
  EXPECT_NE(log.find("lowmem_reserve[]: 0 0\n"), std::string::npos);
  // An order with no blocks prints its count and size alone.
  unsigned long nr9 = z()->free_area[9].nr_free;
  char frag[32];
  snprintf(frag, sizeof frag, "%lu*2048kB ", nr9);
  EXPECT_NE(log.find(frag), std::string::npos);
  EXPECT_NE(log.find("*4096kB (M) = "), std::string::npos);
  EXPECT_NE(log.find("0 total pagecache pages\n"), std::string::npos);
  // The memory summary around it.
  printk_clear();
  show_mem(0);
  log = mmtest::log_text();
  char totals[128];
  snprintf(totals, sizeof totals, "%lu pages RAM\n0 pages HighMem/MovableOnly\n%lu pages reserved\n",
           z()->present_pages, z()->present_pages - z()->managed_pages);
  EXPECT_NE(log.find(totals), std::string::npos) << log;
  EXPECT_EQ(log.rfind("Mem-Info:\n", 0), 0u);
}

TEST_F(Alloc, MemoryBanner) {
  remember_start();
  set_kernel_image_sizes(3 << 20, 200 << 10, 900 << 10, 300 << 10, 150 << 10);
  printk_clear();
  mem_init_print_info(nullptr);
  char want[256];
  unsigned long present = NODE_DATA(0)->node_present_pages;
  snprintf(want, sizeof want,
           "Memory: %luK/%luK available (3072K kernel code, 200K rwdata, 900K rodata, 300K init, 150K bss, "
           "%luK reserved, 0K cma-reserved)\n",
           global_page_state(NR_FREE_PAGES) * 4, present * 4, (present - totalram_pages) * 4);
  EXPECT_TRUE(printk_contains(want)) << mmtest::log_text();
  mem_init_print_info("extra");
  EXPECT_TRUE(printk_contains("cma-reserved, extra)\n"));
  set_kernel_image_sizes(0, 0, 0, 0, 0);
}

}  // namespace
