// Boot memory blocks: insertion, merging, splitting and removal of ranges,
// the empty-array reset, the top-down search, 32-bit clipping, the capacity
// before resizing, array growth, the iterators, limits and the debug lines.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/errno.h>
#include <varnu/memblock.h>

namespace {

using namespace varnu;
using namespace varnu::host;

// Copy of one memblock entry with a defaulted ==, so whole arrays can be compared in one
// expectation.
struct region {
  phys_addr_t base, size;
  unsigned long flags;
  int nid;
  bool operator==(const region &) const = default;
};

// Lets gtest print regions in failures: base, size and flags in hex, then the node.
std::ostream &operator<<(std::ostream &os, const region &r) {
  return os << "{" << std::hex << r.base << "+" << r.size << " f" << r.flags << std::dec << " n" << r.nid << "}";
}

// Copies the first cnt entries; an emptied array still has cnt 1, with one empty entry.
std::vector<region> regions(memblock_type *t) {
  std::vector<region> v;
  for (unsigned long i = 0; i < t->cnt; i++)
    v.push_back({t->regions[i].base, t->regions[i].size, t->regions[i].flags, t->regions[i].nid});
  return v;
}

class Memblock : public testing::Test {
 protected:
  // memblock is global state, so it is reset both before and after each test.
  void SetUp() override { mmtest::reset_mm_state(); }
  void TearDown() override { mmtest::reset_mm_state(); }
};

TEST_F(Memblock, AddMergesTouchingAndOverlappingRanges) {
  // The two ranges overlap on [0x2000, 0x3000), so they merge into one entry from 0x1000 to
  // 0x5000.
  ASSERT_EQ(memblock_add_node(0x1000, 0x2000, 0), 0);
  ASSERT_EQ(memblock_add_node(0x2000, 0x3000, 0), 0);
  EXPECT_EQ(regions(&memblock.memory), (std::vector<region>{{0x1000, 0x4000, 0, 0}}));
  EXPECT_EQ(memblock.memory.total_size, 0x4000u);
  // A range touching the end merges too; a distinct node stays apart.
  memblock_add_node(0x5000, 0x1000, 0);
  // There is a gap at 0x6000–0x7000, so this entry stays separate.
  memblock_add_range(&memblock.memory, 0x7000, 0x1000, 0 /*nid*/, 0);
  // This range touches the previous one, but its node differs, so it is not merged; it is stored
  // with nid 1.
  memblock_add_range(&memblock.memory, 0x8000, 0x1000, MAX_NUMNODES, 0);
  EXPECT_EQ(regions(&memblock.memory),
            (std::vector<region>{{0x1000, 0x5000, 0, 0}, {0x7000, 0x1000, 0, 0}, {0x8000, 0x1000, 0, 1}}));
  // Total: 0x5000 + 0x1000 + 0x1000.
  EXPECT_EQ(memblock.memory.total_size, 0x7000u);
}

TEST_F(Memblock, AddAcrossTwoEntriesInsertsOnlyTheGap) {
  struct {
    unsigned long flags;
    std::vector<region> expect;
    size_t warnings;
  } cases[] = {
      {0, {{0x1000, 0x3000, 0, 0}}, 0},
      // Another flag: the old entries keep theirs, the gap takes the new one.
      {MEMBLOCK_MIRROR, {{0x1000, 0x1000, 0, 0}, {0x2000, 0x1000, MEMBLOCK_MIRROR, 0}, {0x3000, 0x1000, 0, 0}}, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.flags);
    // Each case starts over from two entries at 0x1000 and 0x3000.
    mmtest::reset_mm_state();
    memblock_add_node(0x1000, 0x1000, 0);
    memblock_add_node(0x3000, 0x1000, 0);
    // Only [0x2000, 0x3000) is new; with flags 0 all three pieces merge, while with MIRROR the gap
    // stays apart and one warning is logged.
    ASSERT_EQ(memblock_add_range(&memblock.memory, 0x1000, 0x3000, 0, c.flags), 0);
    EXPECT_EQ(regions(&memblock.memory), c.expect);
    EXPECT_EQ(memblock.memory.total_size, 0x3000u);
    EXPECT_EQ(take_warnings().size(), c.warnings);
  }
}

TEST_F(Memblock, RemoveSplitsAndEmptiesToTheResetState) {
  memblock_add_node(0x1000, 0x4000, 0);
  // Removing the middle page splits the entry into a left part and a right part.
  ASSERT_EQ(memblock_remove(0x2000, 0x1000), 0);
  EXPECT_EQ(regions(&memblock.memory), (std::vector<region>{{0x1000, 0x1000, 0, 0}, {0x3000, 0x2000, 0, 0}}));
  EXPECT_EQ(memblock.memory.total_size, 0x3000u);
  // Removing everything (and more) leaves count 1, an empty entry of "no
  // node".
  ASSERT_EQ(memblock_remove(0, 0x10000), 0);
  EXPECT_EQ(regions(&memblock.memory), (std::vector<region>{{0, 0, 0, MAX_NUMNODES}}));
  EXPECT_EQ(memblock.memory.total_size, 0u);
  // The next add fills entry 0 again, without a warning.
  memblock_add_node(0x8000, 0x1000, 0);
  EXPECT_EQ(regions(&memblock.memory), (std::vector<region>{{0x8000, 0x1000, 0, 0}}));
  EXPECT_TRUE(take_warnings().empty());
}

TEST_F(Memblock, RangesEndAtTheTopOfTheAddressSpace) {
  memblock_add_node(0xFFFFF000, 0x2000, 0);
  // The end is capped at the top of the 32-bit space: 0xFFFFFFFF - 0xFFFFF000 gives the size
  // 0xFFF.
  EXPECT_EQ(regions(&memblock.memory), (std::vector<region>{{0xFFFFF000, 0xFFF, 0, 0}}));
  // Zero sizes are ignored everywhere.
  EXPECT_EQ(memblock_add_node(0x1000, 0, 0), 0);
  EXPECT_EQ(memblock_reserve(0x1000, 0), 0);
  EXPECT_EQ(memblock.memory.cnt, 1u);
  EXPECT_EQ(memblock.reserved.regions[0].size, 0u);
}

TEST_F(Memblock, TopDownSearch) {
  // Memory is [0, 0x10000); in these searches, 0 as the result means nothing was found.
  memblock_add_node(0, 0x10000, 0);
  struct {
    const char *what;
    phys_addr_t start, end, size, align, expect;
  } cases[] = {
      {"the top", 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0x1000, 0x1000, 0xF000},
      {"aligned down", 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0x1800, 0x1000, 0xE000},
      {"below an end", 0, 0x8000, 0x1000, 0x1000, 0x7000},
      {"page 0 never", 0, 0x1000, 0x1000, 0x1000, 0},
      {"the whole memory needs page 0", 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0x10000, 0x1000, 0},
      {"all but page 0", 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0xF000, 0x1000, 0x1000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(memblock_find_in_range(c.start, c.end, c.size, c.align), c.expect);
  }
  // Reserved ranges are skipped.
  memblock_reserve(0xE000, 0x2000);
  EXPECT_EQ(memblock_find_in_range(0, 0, 0x1000, 0x1000), 0xD000u);
  EXPECT_EQ(memblock_find_in_range(0, 0, 0xD000, 0x1000), 0x1000u);
  EXPECT_EQ(memblock_find_in_range(0, 0, 0xD001, 0x1000), 0u);
  // The current limit bounds a search to "anywhere accessible".
  memblock_set_current_limit(0x6000);
  EXPECT_EQ(memblock_find_in_range(0, 0, 0x1000, 0x1000), 0x5000u);
}

TEST_F(Memblock, The129thRangeBeforeResizeFails) {
  // The stride of 0x2000 leaves gaps, so no two ranges merge and each takes its own entry.
  for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
    ASSERT_EQ(memblock_reserve(0x10000 + i * 0x2000, 0x1000), 0);
  EXPECT_EQ(memblock.reserved.cnt, 128u);
  phys_addr_t total = memblock.reserved.total_size;
  // Without resizing allowed, the 129th entry is refused, and neither the count nor the total
  // changes.
  EXPECT_EQ(memblock_reserve(0x100000 + 128 * 0x2000, 0x1000), -ENOMEM);
  EXPECT_EQ(memblock.reserved.cnt, 128u);
  EXPECT_EQ(memblock.reserved.total_size, total);
  // An isolating operation that needs a split fails the same way.
  memblock_add_node(0x10000, 0x1000, 0);
  // Freeing from inside the first reserved entry would need an extra entry for the split, so it is
  // refused too.
  EXPECT_EQ(memblock_free(0x10000 + 0x400, 0x100), -ENOMEM);
  EXPECT_EQ(memblock.reserved.cnt, 128u);
}

TEST_F(Memblock, ArraysGrowFromMemblockItselfOnceAllowed) {
  // Real memory for the new storage: an arena block.
  char *block = static_cast<char *>(arena_alloc_frames(6));
  ASSERT_NE(block, nullptr);
  phys_addr_t base = __pa(block);
  // The block's physical address becomes memory, so a bigger array can be allocated from it.
  memblock_add_node(base, 64 * PAGE_SIZE, 0);
  memblock_allow_resize();
  // 129 reservations of 32 bytes at a 64-byte stride; the last one forces the array to double.
  for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS + 1; i++)
    ASSERT_EQ(memblock_reserve(base + i * 64, 32), 0) << i;
  EXPECT_EQ(memblock.reserved.max, 256u);
  EXPECT_NE(memblock.reserved.regions, memblock_reserved_init_regions);
  // The new storage is reserved, and found outside the ranges being added.
  phys_addr_t addr = 0;
  // 256 entries fit in one page, which memblock reserves for itself.
  EXPECT_EQ(get_allocated_memblock_reserved_regions_info(&addr), PAGE_SIZE);
  EXPECT_EQ(addr, __pa(memblock.reserved.regions));
  EXPECT_TRUE(memblock_is_region_reserved(addr, PAGE_SIZE));
  EXPECT_EQ(memblock.reserved.cnt, 130u);  // 129 ranges + the storage
  // The memory array never grew, so it has no allocated storage to report.
  EXPECT_EQ(get_allocated_memblock_memory_regions_info(&addr), 0u);
  // The arrays now point into the arena block, so the state is reset before the block is freed.
  mmtest::reset_mm_state();
  arena_free_frames(block, 6);
}

TEST_F(Memblock, GrowthFailureIsReported) {
  // No memory has been added, so doubling finds no space for the new array.
  memblock_allow_resize();
  // No memory at all to put a bigger array in.
  for (unsigned i = 0; i < INIT_MEMBLOCK_REGIONS; i++) memblock_reserve(0x10000 + i * 0x2000, 0x1000);
  EXPECT_EQ(memblock_reserve(0x800000, 0x1000), -ENOMEM);
  EXPECT_TRUE(printk_contains("memblock: Failed to double reserved array from 128 to 256 entries !\n"));
}

TEST_F(Memblock, FlagsAndNodesIsolateAndMerge) {
  memblock_add_node(0x10000, 0x10000, 0);
  // Marking the middle splits one entry into three.
  ASSERT_EQ(memblock_mark_nomap(0x14000, 0x4000), 0);
  EXPECT_EQ(regions(&memblock.memory), (std::vector<region>{{0x10000, 0x4000, 0, 0},
                                                            {0x14000, 0x4000, MEMBLOCK_NOMAP, 0},
                                                            {0x18000, 0x8000, 0, 0}}));
  EXPECT_TRUE(memblock_is_memory(0x15000));
  EXPECT_FALSE(memblock_is_map_memory(0x15000));
  // 0x13fff is the last byte before the no-map part.
  EXPECT_TRUE(memblock_is_map_memory(0x13fff));
  // Clearing a flag that is not set and setting a node merge back.
  ASSERT_EQ(memblock_mark_hotplug(0x18000, 0x1000), 0);
  // Clearing the flag again makes the piece equal to its neighbour, so it merges back.
  ASSERT_EQ(memblock_clear_hotplug(0x18000, 0x1000), 0);
  EXPECT_EQ(memblock.memory.cnt, 3u);
  ASSERT_EQ(memblock_mark_mirror(0x10000, 0x4000), 0);
  EXPECT_TRUE(system_has_some_mirror);
  // Once any mirror exists, searches ask for mirrored memory first.
  EXPECT_EQ(choose_memblock_flags(), MEMBLOCK_MIRROR);
  // The node is set over all entries, whatever their flags.
  ASSERT_EQ(memblock_set_node(0x10000, 0x10000, &memblock.memory, 5), 0);
  for (unsigned long i = 0; i < memblock.memory.cnt; i++) EXPECT_EQ(memblock.memory.regions[i].nid, 5);
}

TEST_F(Memblock, MirrorSearchFallsBackWithAWarningLine) {
  memblock_add_node(0x10000, 0x10000, 0);
  memblock_mark_mirror(0x10000, 0x1000);
  // A mirrored page exists: found in it.
  EXPECT_EQ(memblock_find_in_range(0, 0, 0x1000, 0x1000), 0x10000u);
  EXPECT_FALSE(printk_contains("mirrored memory"));
  // Too big for the mirror: retried without it.
  EXPECT_EQ(memblock_find_in_range(0, 0, 0x2000, 0x1000), 0x1E000u);
  EXPECT_TRUE(printk_contains("Could not allocate 0x00002000 bytes of mirrored memory\n"));
}

TEST_F(Memblock, Queries) {
  memblock_add_node(0x10000, 0x8000, 0);
  memblock_add_node(0x20800, 0x2000, 0);  // not page aligned
  memblock_reserve(0x12000, 0x1000);
  // Memory is 0x8000 + 0x2000, counted in bytes including the unaligned entry.
  EXPECT_EQ(memblock_phys_mem_size(), 0xA000u);
  EXPECT_EQ(memblock_reserved_size(), 0x1000u);
  EXPECT_EQ(memblock_start_of_DRAM(), 0x10000u);
  // The end is 0x20800 + 0x2000.
  EXPECT_EQ(memblock_end_of_DRAM(), 0x22800u);
  EXPECT_TRUE(memblock_is_reserved(0x12fff));
  EXPECT_FALSE(memblock_is_reserved(0x13000));
  EXPECT_TRUE(memblock_is_region_memory(0x11000, 0x7000));
  EXPECT_FALSE(memblock_is_region_memory(0x11000, 0x8000));
  // One byte past 0x12000 overlaps the reservation; stopping at 0x12000 does not.
  EXPECT_TRUE(memblock_is_region_reserved(0x11000, 0x1001));
  EXPECT_FALSE(memblock_is_region_reserved(0x11000, 0x1000));
  // Whole frames only: [0x21000, 0x22000) of the unaligned entry.
  EXPECT_EQ(memblock_mem_size(~0UL), 0x9000u);
  // The limit is a frame number: frames 0x10–0x13 give 0x4000.
  EXPECT_EQ(memblock_mem_size(0x14), 0x4000u);
  unsigned long s, e;
  // Frame 0x12 lies in the entry covering frames 0x10 to 0x18, on node 0.
  EXPECT_EQ(memblock_search_pfn_nid(0x12, &s, &e), 0);
  EXPECT_EQ(s, 0x10u);
  EXPECT_EQ(e, 0x18u);
  EXPECT_EQ(memblock_search_pfn_nid(0x19, &s, &e), -1);
}

TEST_F(Memblock, Iterators) {
  memblock_add_node(0x1000, 0x8000, 0);
  memblock_add_node(0x20000, 0x800, 0);  // no whole frame
  memblock_add_node(0x30000, 0x2000, 0);
  memblock_reserve(0x3000, 0x1000);
  memblock_reserve(0x6000, 0x1000);

  std::vector<std::pair<unsigned long, unsigned long>> pfns;
  unsigned long sp, ep;
  int i, nid;
  // The unaligned entry at 0x20000 contains no whole frame, so it is skipped.
  for_each_mem_pfn_range(i, MAX_NUMNODES, &sp, &ep, &nid) pfns.push_back({sp, ep});
  EXPECT_EQ(pfns, (std::vector<std::pair<unsigned long, unsigned long>>{{1, 9}, {0x30, 0x32}}));

  std::vector<std::pair<phys_addr_t, phys_addr_t>> fwd, rev;
  phys_addr_t s, e;
  u64 k;
  // Free ranges are memory minus reservations in bytes, so the partial entry at 0x20000 appears
  // here.
  for_each_free_mem_range(k, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) fwd.push_back({s, e});
  for_each_free_mem_range_reverse(k, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) rev.push_back({s, e});
  std::vector<std::pair<phys_addr_t, phys_addr_t>> want = {
      {0x1000, 0x3000}, {0x4000, 0x6000}, {0x7000, 0x9000}, {0x20000, 0x20800}, {0x30000, 0x32000}};
  EXPECT_EQ(fwd, want);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(rev, want);

  // "No node" in a walk: a one-time warning, then any node.
  int n = 0;
  // The walk ends when the index is set to ~0; with no second type nothing is excluded, so each of
  // the three memory entries is visited.
  for (k = 0, __next_mem_range(&k, MAX_NUMNODES, 0, &memblock.memory, nullptr, &s, &e, nullptr); k != ~0ULL;
       __next_mem_range(&k, MAX_NUMNODES, 0, &memblock.memory, nullptr, &s, &e, nullptr))
    n++;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(take_warnings().size(), 1u);
  EXPECT_TRUE(printk_contains("Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"));

  std::vector<std::pair<phys_addr_t, phys_addr_t>> res;
  // The end of each reserved region is inclusive, one byte short of the range end.
  for (k = 0, __next_reserved_mem_region(&k, &s, &e); k != ~0ULL; __next_reserved_mem_region(&k, &s, &e))
    res.push_back({s, e});
  EXPECT_EQ(res, (std::vector<std::pair<phys_addr_t, phys_addr_t>>{{0x3000, 0x3fff}, {0x6000, 0x6fff}}));
}

TEST_F(Memblock, MemoryLimits) {
  memblock_add_node(0x10000, 0x10000, 0);
  memblock_add_node(0x40000, 0x10000, 0);
  memblock_reserve(0x48000, 0x10000);
  auto before = regions(&memblock.memory);
  // A limit of 0 does nothing, and 0x20000 and 0x30000 are at least the 0x20000 bytes of memory.
  for (phys_addr_t limit : {0u, 0x20000u, 0x30000u}) {
    memblock_enforce_memory_limit(limit);
    EXPECT_EQ(regions(&memblock.memory), before) << limit;
  }
  // 0x14000 bytes keep all of the first entry plus 0x4000 of the second; the reservation at
  // 0x48000 lies past the cut and is removed entirely.
  memblock_enforce_memory_limit(0x14000);
  EXPECT_EQ(regions(&memblock.memory), (std::vector<region>{{0x10000, 0x10000, 0, 0}, {0x40000, 0x4000, 0, 0}}));
  EXPECT_EQ(regions(&memblock.reserved), (std::vector<region>{{0, 0, 0, MAX_NUMNODES}}));

  // The map-keeping variant leaves no-map entries.
  mmtest::reset_mm_state();
  memblock_add_node(0x10000, 0x10000, 0);
  memblock_add_node(0x40000, 0x10000, 0);
  memblock_mark_nomap(0x48000, 0x2000);
  // Unlike the plain limit, the no-map entry past the limit stays.
  memblock_mem_limit_remove_map(0x14000);
  EXPECT_EQ(regions(&memblock.memory), (std::vector<region>{{0x10000, 0x10000, 0, 0},
                                                            {0x40000, 0x4000, 0, 0},
                                                            {0x48000, 0x2000, MEMBLOCK_NOMAP, 0}}));
}

TEST_F(Memblock, TrimRoundsEntriesInward) {
  memblock_add_node(0x10100, 0x2000, 0);  // keeps [0x11000, 0x12000)
  memblock_add_node(0x20100, 0x800, 0);   // vanishes
  memblock_add_node(0x30000, 0x1000, 0);  // already aligned
  // Bases round up and ends round down to 0x1000: [0x20100, 0x20900) gives a base of 0x21000,
  // above its end of 0x20000, so it vanishes.
  memblock_trim_memory(0x1000);
  EXPECT_EQ(regions(&memblock.memory), (std::vector<region>{{0x11000, 0x1000, 0, 0}, {0x30000, 0x1000, 0, 0}}));
}

TEST_F(Memblock, AllocationReservesAndPanicsWhenAsked) {
  char *block = static_cast<char *>(arena_alloc_frames(4));
  ASSERT_NE(block, nullptr);
  phys_addr_t base = __pa(block);
  memblock_add_node(base, 16 * PAGE_SIZE, 0);

  // The search is top-down, so the block takes the last 0x100 bytes of the added memory.
  phys_addr_t a = memblock_alloc(0x100, 0);  // align 0: the cache line
  EXPECT_EQ(a, base + 16 * PAGE_SIZE - 0x100);
  EXPECT_TRUE(memblock_is_reserved(a));
  // The range ends at base + 4 pages, so the highest page in it starts at base + 3 pages.
  phys_addr_t b = memblock_alloc_range(PAGE_SIZE, PAGE_SIZE, base, base + 4 * PAGE_SIZE, MEMBLOCK_NONE);
  EXPECT_EQ(b, base + 3 * PAGE_SIZE);
  // 64 pages are more than the 16 added, so this variant returns 0 rather than panicking.
  EXPECT_EQ(__memblock_alloc_base(64 * PAGE_SIZE, PAGE_SIZE, MEMBLOCK_ALLOC_ACCESSIBLE), 0u);

  auto bug = catch_panic([&] { memblock_alloc_base(64 * PAGE_SIZE, PAGE_SIZE, 0x12345000); });
  EXPECT_TRUE(bug.has_value());
  EXPECT_TRUE(printk_contains("ERROR: Failed to allocate 0x40000 bytes below 0x12345000.\n"));

  // The virtual allocator zeroes what it returns.
  memset(block + 8 * PAGE_SIZE, 0x5a, PAGE_SIZE);
  void *v = memblock_virt_alloc_try_nid_nopanic(PAGE_SIZE, PAGE_SIZE, base + 8 * PAGE_SIZE,
                                                base + 9 * PAGE_SIZE, 0);
  ASSERT_EQ(v, block + 8 * PAGE_SIZE);
  for (unsigned i = 0; i < PAGE_SIZE; i++) ASSERT_EQ(static_cast<char *>(v)[i], 0);
  // Retries from 0 when the range above min is taken.
  void *w = memblock_virt_alloc_try_nid_nopanic(PAGE_SIZE, PAGE_SIZE, base + 15 * PAGE_SIZE, 0, NUMA_NO_NODE);
  EXPECT_NE(w, nullptr);
  EXPECT_EQ(memblock_virt_alloc_try_nid_nopanic(32 * PAGE_SIZE, 0, 0, 0, NUMA_NO_NODE), nullptr);
  bug = catch_panic([&] { memblock_virt_alloc_try_nid(32 * PAGE_SIZE, 0, 0, 0, NUMA_NO_NODE); });
  EXPECT_TRUE(bug.has_value());
  // 131072 is 32 pages of 4096 bytes.
  EXPECT_TRUE(printk_contains("memblock_virt_alloc_try_nid: Failed to allocate 131072 bytes"));

  // State is reset before the frames it points into are freed.
  mmtest::reset_mm_state();
  arena_free_frames(block, 4);
}

TEST_F(Memblock, DebugOptionPrintsAddAndReserveLines) {
  char arg[] = "nodebugx";  // contains the word
  char other[] = "verbose";
  // A word without "debug" leaves debugging off, so the add below prints nothing.
  early_memblock(other);
  memblock_add(0x1000, 0x1000);
  EXPECT_TRUE(printk_log().empty());
  early_memblock(arg);
  EXPECT_EQ(memblock_debug, 1);
  memblock_add(0x10000, 0x1000);
  memblock_reserve(0x10000, 0x100);
  memblock_free(0x10000, 0x100);
  const auto &log = printk_log();
  // Three lines: add, reserve and free, with inclusive ends such as 0x10fff.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].text.starts_with("memblock_add: [0x00000000010000-0x00000000010fff] flags 0x0 ")) << log[0].text;
  EXPECT_TRUE(log[1].text.starts_with("memblock_reserve: [0x00000000010000-0x000000000100ff] flags 0x0 ")) << log[1].text;
  EXPECT_TRUE(log[2].text.starts_with("   memblock_free: [0x00000000010000-0x000000000100ff] ")) << log[2].text;
  // Level 6 is the info log level.
  EXPECT_EQ(log[0].level, 6);
}

TEST_F(Memblock, DumpAll) {
  memblock_add_node(0x1000, 0x1000, 0);
  memblock_reserve(0x1000, 0x10);
  // The dump covers one memory entry and one 0x10-byte reservation, with inclusive ends in the
  // entry lines.
  __memblock_dump_all();
  EXPECT_TRUE(printk_contains("MEMBLOCK configuration:\n"));
  EXPECT_TRUE(printk_contains(" memory size = 0x1000 reserved size = 0x10\n"));
  EXPECT_TRUE(printk_contains(" memory.cnt  = 0x1\n"));
  EXPECT_TRUE(printk_contains(" memory[0x0]\t[0x00000000001000-0x00000000001fff], 0x1000 bytes on node 0 flags: 0x0\n"));
  EXPECT_TRUE(printk_contains(" reserved[0x0]\t[0x00000000001000-0x0000000000100f], 0x10 bytes flags: 0x0\n"));
}

}  // namespace
