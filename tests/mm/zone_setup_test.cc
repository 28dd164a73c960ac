// Zone set-up from the memblock picture for the box's RAM maps (256 MiB
// with the default reserved media memory, 512 MiB and 1 GiB), the Movable
// zone options, the memmap cost, the zone-list summary line with its
// "Total pages", and the boot hash tables sized from them.
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/bootmem.h>
#include <varnu/errno.h>

namespace {

using namespace varnu;
using namespace varnu::host;

struct region {
  phys_addr_t base, size;
};

// Sizes the zones of a RAM map as setup_arch and paging_init do, without
// page descriptors (no section is given a memory map here): only the
// sizing, the printouts and the zone list.
void size_zones(const std::vector<region> &ram, const char *movablecore = nullptr, const char *kernelcore = nullptr) {
  mmtest::reset_mm_state();
  unsigned long max = 0;
  for (const region &r : ram) {
    memblock_add_node(r.base, r.size, 0);
    max = std::max<unsigned long>(max, (r.base + r.size) >> PAGE_SHIFT);
  }
  if (movablecore) cmdline_parse_movablecore(const_cast<char *>(movablecore));
  if (kernelcore) cmdline_parse_kernelcore(const_cast<char *>(kernelcore));
  unsigned long max_zone_pfn[MAX_NR_ZONES] = {std::min(max, 0x50000UL), 0};
  free_area_init_nodes(max_zone_pfn);
  build_all_zonelists(nullptr, nullptr);
}

struct ram_map {
  const char *name;
  std::vector<region> ram;
  unsigned long spanned, present, memmap, managed;
  int batch;
  const char *zone_range;
  const char *node_ranges;
  // Boot hash tables: entries of PID, Dentry cache, Inode-cache, TCP
  // established, TCP bind, UDP.
  unsigned long pid, dentry, inode, tcp, bind, udp;
};

// The board's memory regions (the first controller: up to 256 MiB at 0,
// the rest at 0x20000000).  With 256 MiB the default "bmem=192M@64M"
// keeps [64 MiB, 256 MiB) from the boot allocator, but memblock and the
// zone still cover all of it, so the zone sizes do not change.
const ram_map maps[] = {
    {"256 MiB, bmem 192M@64M",
     {{0, 0x10000000}},
     65536, 65536, 576, 64960, 15,
     "  Normal   [mem 0x0000000000000000-0x000000000fffffff]\n",
     "  node   0: [mem 0x0000000000000000-0x000000000fffffff]\n",
     1024, 32768, 16384, 2048, 2048, 256},
    {"512 MiB",
     {{0, 0x10000000}, {0x20000000, 0x10000000}},
     196608, 131072, 1152, 129920, 31,
     "  Normal   [mem 0x0000000000000000-0x000000002fffffff]\n",
     "  node   0: [mem 0x0000000000000000-0x000000000fffffff]\n"
     "  node   0: [mem 0x0000000020000000-0x000000002fffffff]\n",
     2048, 65536, 32768, 4096, 4096, 256},
    {"1 GiB",
     {{0, 0x10000000}, {0x20000000, 0x30000000}},
     327680, 262144, 2304, 259840, 31,
     "  Normal   [mem 0x0000000000000000-0x000000004fffffff]\n",
     "  node   0: [mem 0x0000000000000000-0x000000000fffffff]\n"
     "  node   0: [mem 0x0000000020000000-0x000000004fffffff]\n",
     4096, 131072, 65536, 8192, 8192, 512},
};

TEST(ZoneSetup, RamMapsOfTheBoard) {
  for (const ram_map &m : maps) {
    SCOPED_TRACE(m.name);
    printk_clear();
    size_zones(m.ram);
    zone *z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    zone *mv = &NODE_DATA(0)->node_zones[ZONE_MOVABLE];
    EXPECT_EQ(z->zone_start_pfn, 0u);
    EXPECT_EQ(z->spanned_pages, m.spanned);
    EXPECT_EQ(z->present_pages, m.present);
    EXPECT_EQ(absent_pages_in_range(0, m.spanned), m.spanned - m.present);
    EXPECT_EQ(z->managed_pages, m.managed);
    EXPECT_EQ(zone_batchsize(z), m.batch);
    EXPECT_EQ(mv->spanned_pages, 0u);
    EXPECT_EQ(NODE_DATA(0)->node_present_pages, m.present);
    EXPECT_EQ(NODE_DATA(0)->nr_zones, 1);
    EXPECT_EQ(nr_kernel_pages, m.managed);
    EXPECT_EQ(nr_all_pages, m.managed);

    std::string log = mmtest::log_text();
    char line[256];
    EXPECT_NE(log.find(std::string("Zone ranges:\n") + m.zone_range + "Movable zone start for each node\n" +
                       "Early memory node ranges\n" + m.node_ranges),
              std::string::npos)
        << log;
    snprintf(line, sizeof line, "Initmem setup node 0 [mem 0x0000000000000000-0x%016lx]\n",
             (m.spanned << PAGE_SHIFT) - 1);
    EXPECT_NE(log.find(line), std::string::npos);
    snprintf(line, sizeof line, "On node 0 totalpages: %lu\n", m.present);
    EXPECT_NE(log.find(line), std::string::npos);
    snprintf(line, sizeof line, "  Normal zone: %lu pages used for memmap\n  Normal zone: 0 pages reserved\n"
             "  Normal zone: %lu pages, LIFO batch:%d\n", m.memmap, m.present, m.batch);
    EXPECT_NE(log.find(line), std::string::npos);
    snprintf(line, sizeof line,
             "Built 1 zonelists in Zone order, mobility grouping on.  Total pages: %lu\n", m.managed);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  mmtest::reset_mm_state();
}

TEST(ZoneSetup, MovableZoneOptions) {
  struct {
    const char *what;
    const char *movablecore, *kernelcore;
    unsigned long movable_start;
  } cases[] = {
      {"movablecore=64M", "64M", nullptr, 49152},
      {"kernelcore=128M", nullptr, "128M", 32768},
      {"kernelcore=100M rounds up to 1024 frames", nullptr, "100M", 25600},
      {"both: the larger kernel share wins", "32M", "224M", 57344},
      {"kernelcore without a number", nullptr, "abc", 0},
      {"kernelcore above all memory", nullptr, "1G", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    printk_clear();
    size_zones({{0, 0x10000000}}, c.movablecore, c.kernelcore);
    EXPECT_EQ(zone_movable_pfn[0], c.movable_start);
    zone *z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
    zone *mv = &NODE_DATA(0)->node_zones[ZONE_MOVABLE];
    if (c.movable_start) {
      EXPECT_EQ(z->spanned_pages, c.movable_start);
      EXPECT_EQ(mv->zone_start_pfn, c.movable_start);
      EXPECT_EQ(mv->spanned_pages, 65536 - c.movable_start);
      EXPECT_EQ(NODE_DATA(0)->nr_zones, 2);
      char line[64];
      snprintf(line, sizeof line, "  Node 0: 0x%016lx\n", c.movable_start << PAGE_SHIFT);
      EXPECT_TRUE(printk_contains(line));
      // The zone list: Movable first.
      EXPECT_EQ(NODE_DATA(0)->node_zonelists[0]._zonerefs[0].zone, mv);
    } else {
      EXPECT_EQ(z->spanned_pages, 65536u);
      EXPECT_EQ(mv->spanned_pages, 0u);
    }
  }
  // "kernelcore=mirror": every range here lies below 4 GiB.
  printk_clear();
  size_zones({{0, 0x10000000}}, nullptr, "mirror");
  EXPECT_TRUE(mirrored_kernelcore);
  EXPECT_EQ(zone_movable_pfn[0], 0u);
  EXPECT_TRUE(printk_contains("This configuration results in unmirrored kernel memory."));
  EXPECT_EQ(cmdline_parse_kernelcore(nullptr), -EINVAL);
  mmtest::reset_mm_state();
}

TEST(ZoneSetup, SmallMemoryTurnsMobilityGroupingOff) {
  printk_clear();
  size_zones({{0, 8u << 20}});
  EXPECT_EQ(page_group_by_mobility_disabled, 1);
  EXPECT_TRUE(printk_contains("Built 1 zonelists in Zone order, mobility grouping off.  Total pages: 2030\n"));
  mmtest::reset_mm_state();
}

TEST(ZoneSetup, AnEmptyNode) {
  printk_clear();
  size_zones({});
  EXPECT_TRUE(printk_contains("Could not find start_pfn for node 1\n"));
  EXPECT_TRUE(printk_contains("Could not find start_pfn for node 0\n"));
  EXPECT_TRUE(printk_contains("  Normal   empty\n"));
  EXPECT_TRUE(printk_contains("Initmem setup node 0 [mem 0x0000000000000000-0x0000000000000000]\n"));
  EXPECT_EQ(NODE_DATA(0)->node_present_pages, 0u);
  EXPECT_EQ(NODE_DATA(0)->node_zonelists[0]._zonerefs[0].zone, nullptr);
  mmtest::reset_mm_state();
}

TEST(ZoneSetup, FrameToNodeLookups) {
  size_zones({{0x100000, 0x100000}, {0x400000, 0x100000}});
  EXPECT_EQ(early_pfn_to_nid(0x100), 0);
  EXPECT_EQ(early_pfn_to_nid(0x300), 0);  // in no range
  EXPECT_EQ(early_pfnnid_cache.last_start, 0x100u);
  EXPECT_EQ(early_pfnnid_cache.last_end, 0x200u);
  EXPECT_EQ(absent_pages_in_range(0, 0x600), 0x600u - 0x200u);
  EXPECT_EQ(node_map_pfn_alignment(), 0u);  // one node: nothing to separate
  mmtest::reset_mm_state();
}

// The boot hash tables for each map: the early ones from a boot bitmap
// node, the later ones from a booted buddy allocator, with the map's page
// counts in place.
TEST(BootHashTables, SizesAndLinesForEachRamSize) {
  for (const ram_map &m : maps) {
    SCOPED_TRACE(m.name);
    mmtest::memory mem(13, {{0, 32u << 20}});
    nr_kernel_pages = nr_all_pages = m.managed;
    // A small boot bitmap node for the early tables.
    char *node = static_cast<char *>(arena_alloc_frames(10));
    ASSERT_NE(node, nullptr);
    unsigned long first = __pa(node) >> PAGE_SHIFT;
    // The handed-over node's record starts again over this block.
    list_del(&bootmem_node_data[0].list);
    bootmem_node_data[0] = bootmem_data{};
    init_bootmem_node(NODE_DATA(0), first, first, first + 1024);
    free_bootmem(PFN_PHYS(first + 1), 1023 * PAGE_SIZE);
    printk_clear();

    unsigned int pid_shift = 4, shift = 0, mask = 0;
    struct {
      const char *name;
      unsigned long bucket, numentries;
      int scale, flags;
      unsigned int *shift;
      unsigned long low, high, expect;
    } tables[] = {
        {"PID", 4, 0, 18, HASH_EARLY | HASH_SMALL, &pid_shift, 0, 4096, m.pid},
        {"Dentry cache", 4, 0, 13, HASH_EARLY, &shift, 0, 0, m.dentry},
        {"Inode-cache", 4, 0, 14, HASH_EARLY, &shift, 0, 0, m.inode},
        {"TCP established", 4, 0, 17, 0, &shift, 0, 524288, m.tcp},
        {"TCP bind", 8, m.tcp, 17, 0, &shift, 0, 65536, m.bind},
        {"UDP", 32, 0, 21, 0, &shift, 256, 65536, m.udp},
        {"UDP-Lite", 32, 0, 21, 0, &shift, 256, 65536, m.udp},
    };
    for (auto &t : tables) {
      SCOPED_TRACE(t.name);
      void *table = alloc_large_system_hash(t.name, t.bucket, t.numentries, t.scale, t.flags, t.shift, &mask,
                                            t.low, t.high);
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(1UL << *t.shift, t.expect);
      EXPECT_EQ(mask, t.expect - 1);
      unsigned long size = t.bucket * t.expect;
      int order = 0;
      while ((1UL << (order + 12)) < size) order++;
      char line[128];
      snprintf(line, sizeof line, "%s hash table entries: %lu (order: %d, %lu bytes)\n", t.name, t.expect,
               mm_ilog2(size) - 12, size);
      EXPECT_TRUE(printk_contains(line)) << mmtest::log_text();
      if (!(t.flags & HASH_EARLY)) free_pages_exact(table, size);
    }
    bootmem_node_data[0].node_bootmem_map = nullptr;  // the bitmap goes with the block
    arena_free_frames(node, 10);
    nr_kernel_pages = nr_all_pages = 0;
  }
}

TEST(BootHashTables, Limits) {
  mmtest::memory mem(13, {{0, 32u << 20}});
  unsigned int shift = 0;
  // 1000 entries become 1024.
  void *t = alloc_large_system_hash("Test", 4, 1000, 14, 0, &shift, nullptr, 0, 0);
  EXPECT_EQ(shift, 10u);
  free_pages_exact(t, 4096);
  // A sixteenth of memory at most when no high limit is given.
  nr_all_pages = 1024;  // 4 MiB: at most 256 KiB, 65536 buckets
  t = alloc_large_system_hash("Test", 4, 1u << 20, 14, 0, &shift, nullptr, 0, 0);
  EXPECT_EQ(shift, 16u);
  free_pages_exact(t, 4u << 16);
  // Computed tables smaller than a page grow to a page unless small.
  nr_kernel_pages = 256;
  nr_all_pages = 256;
  t = alloc_large_system_hash("Test", 4, 0, 20, 0, &shift, nullptr, 0, 0);
  EXPECT_EQ(shift, 10u);
  free_pages_exact(t, 4096);
  EXPECT_TRUE(printk_contains("Test hash table entries: 1024 (order: 0, 4096 bytes)\n"));
  // Too big to allocate: halved until it fits, then the panic text.
  printk_clear();
  nr_all_pages = 1u << 20;
  t = alloc_large_system_hash("Big", 4, 1u << 22, 14, 0, &shift, nullptr, 0, 0);
  EXPECT_EQ(shift, 20u);  // 4 MiB: order 10
  free_pages_exact(t, 4u << 20);
  // The boot allocator was handed over: nothing for early tables.
  auto bug = catch_panic([&] { alloc_large_system_hash("Early", 4, 1024, 14, HASH_EARLY, nullptr, nullptr, 0, 0); });
  EXPECT_TRUE(bug.has_value());
  EXPECT_TRUE(printk_contains("Kernel panic - not syncing: Failed to allocate Early hash table\n"));
}

TEST(StartUpValues, PageClusterAndCommitBatch) {
  mmtest::reset_mm_state();
  struct {
    unsigned long totalram;
    int cluster, batch;
  } cases[] = {
      {3072, 2, 32},       // 12 MiB
      {4096, 3, 32},       // 16 MiB
      {65536, 3, 128},     // 256 MiB: 65536 / 2 / 256
      {262144, 3, 512},
  };
  for (auto &c : cases) {
    totalram_pages = c.totalram;
    swap_setup();
    mm_compute_batch_init();
    EXPECT_EQ(page_cluster, c.cluster) << c.totalram;
    EXPECT_EQ(vm_committed_as_batch, c.batch) << c.totalram;
  }
  mmtest::reset_mm_state();
}

}  // namespace
