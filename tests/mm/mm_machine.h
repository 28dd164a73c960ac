// Test support for the physical-memory tests: resets the memory code's
// boot-time state and builds a memory picture over a block of the host
// port's page arena, running the boot sequence the processor port and
// start_kernel run (memblock, the boot bitmap allocator, sparse sections,
// zone set-up, zone lists, the hand-over of boot memory, per-CPU page sets
// and the watermarks).
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/arena.h"
#include "host/machine.h"
#include "host/standins.h"
#include "host/test.h"

#include <varnu/bootmem.h>
#include <varnu/memblock.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/percpu.h>
#include <varnu/vmstat.h>

#include "../../mm/internal.h"
#include "../../mm/mm_placeholders.h"

namespace varnu {
DECLARE_PER_CPU(per_cpu_pageset, boot_pageset);
}

namespace mmtest {

using namespace varnu;

// Every piece of boot-time state the memory code keeps, back to its value
// at load.
inline void reset_mm_state() {
  memset(memblock_memory_init_regions, 0, sizeof memblock_memory_init_regions);
  memset(memblock_reserved_init_regions, 0, sizeof memblock_reserved_init_regions);
  memblock.bottom_up = false;
  memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
  memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions};
  memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions};
  memblock_debug = 0;
  memblock_can_resize = 0;
  memblock_memory_in_slab = 0;
  memblock_reserved_in_slab = 0;
  system_has_some_mirror = false;

  bootmem_node_data[0] = bootmem_data{};
  list_init(&bdata_list);
  bootmem_debug = 0;
  min_low_pfn = max_low_pfn = max_pfn = 0;

  memset(mem_section, 0, sizeof mem_section);

  memset(static_cast<void *>(&contig_page_data), 0, sizeof contig_page_data);
  contig_page_data.bdata = &bootmem_node_data[0];

  memset(vm_zone_stat, 0, sizeof vm_zone_stat);
  memset(vm_node_stat, 0, sizeof vm_node_stat);
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    memset(per_cpu_ptr(&vm_event_states, cpu), 0, sizeof(vm_event_state));
    memset(per_cpu_ptr(&boot_pageset, cpu), 0, sizeof(per_cpu_pageset));
  }

  totalram_pages = totalreserve_pages = totalcma_pages = 0;
  nr_kernel_pages = nr_all_pages = 0;
  highest_memmap_pfn = 0;
  dma_reserve = 0;
  required_kernelcore = required_movablecore = 0;
  mirrored_kernelcore = false;
  memset(zone_movable_pfn, 0, sizeof zone_movable_pfn);
  memset(arch_zone_lowest_possible_pfn, 0, sizeof arch_zone_lowest_possible_pfn);
  memset(arch_zone_highest_possible_pfn, 0, sizeof arch_zone_highest_possible_pfn);
  reset_managed_pages_done = false;
  early_pfnnid_cache = {};
  min_free_kbytes = 1024;
  user_min_free_kbytes = -1;
  watermark_scale_factor = 10;
  sysctl_lowmem_reserve_ratio[0] = 32;
  percpu_pagelist_fraction = 0;
  page_group_by_mobility_disabled = 0;
  movable_zone = 0;
  vm_total_pages = 0;
  saved_gfp_mask = 0;
  // After boot every flag is allowed.
  gfp_allowed_mask = __GFP_BITS_MASK;
  mm_placeholders = mm_placeholder_hooks{};
  bad_page_rs = {};
  tainted_mask = 0;
}

struct ram_range {
  unsigned long offset;  // from the start of the block
  unsigned long size;
};

struct boot_options {
  const char *movablecore = nullptr;
  const char *kernelcore = nullptr;
  bool per_cpu_pagesets = true;  // setup_per_cpu_pageset
  bool watermarks = true;        // init_per_zone_wmark_min
  // Runs after zone set-up, before the hand-over of boot memory.
  std::function<void()> before_handover;
};

// A booted memory picture over a naturally aligned arena block of
// 2^order frames.  RAM ranges are given relative to the block; the block's
// first frame plays the kernel image (never freed) and the boot bitmap
// follows it, as the processor port places them.
class memory {
 public:
  memory(unsigned order, std::vector<ram_range> ranges, boot_options opt = {}) : order_(order) {
    reset_mm_state();
    block_ = static_cast<char *>(host::arena_alloc_frames(order));
    if (!block_) ADD_FAILURE() << "no arena block of order " << order;
    base_ = __pa(block_);
    start_pfn_ = base_ >> PAGE_SHIFT;
    end_pfn_ = start_pfn_ + (1UL << order);

    for (const ram_range &r : ranges) memblock_add_node(base_ + r.offset, r.size, 0);
    if (opt.movablecore) cmdline_parse_movablecore(const_cast<char *>(opt.movablecore));
    if (opt.kernelcore) cmdline_parse_kernelcore(const_cast<char *>(opt.kernelcore));

    // The boot bitmap covers frames 0 to the end of the block.
    unsigned long bitmap_pfn = start_pfn_ + 1;
    unsigned long mapsize = init_bootmem_node(NODE_DATA(0), bitmap_pfn, 0, end_pfn_);
    max_low_pfn = max_pfn = end_pfn_;
    for (const ram_range &r : ranges) {
      unsigned long s = base_ + r.offset, e = s + r.size;
      if (s < base_ + PAGE_SIZE) s = base_ + PAGE_SIZE;  // the "kernel image"
      if (e > s) free_bootmem(s, e - s);
    }
    reserve_bootmem(PFN_PHYS(bitmap_pfn), mapsize, BOOTMEM_DEFAULT);
    for (const ram_range &r : ranges)
      memory_present(0, (base_ + r.offset) >> PAGE_SHIFT, (base_ + r.offset + r.size) >> PAGE_SHIFT);
    sparse_init();

    unsigned long max_zone_pfn[MAX_NR_ZONES] = {end_pfn_, 0};
    free_area_init_nodes(max_zone_pfn);
    build_all_zonelists(nullptr, nullptr);
    page_alloc_init();
    if (opt.before_handover) opt.before_handover();
    totalram_before_ = totalram_pages;
    handed_over_ = free_all_bootmem();
    if (opt.per_cpu_pagesets) setup_per_cpu_pageset();
    if (opt.watermarks) init_per_zone_wmark_min();
    page_alloc_init_late();
  }

  ~memory() {
    // Per-CPU lists go back first, so a leak shows as missing pages.
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) drain_pages(cpu);
    for (zone &z : NODE_DATA(0)->node_zones) {
      if (z.pageset && z.pageset != &boot_pageset) free_percpu(z.pageset);
      z.pageset = &boot_pageset;
    }
    if (NODE_DATA(0)->per_cpu_nodestats) free_percpu(NODE_DATA(0)->per_cpu_nodestats);
    NODE_DATA(0)->per_cpu_nodestats = nullptr;
    if (block_) host::arena_free_frames(block_, order_);
    reset_mm_state();
  }

  memory(const memory &) = delete;
  memory &operator=(const memory &) = delete;

  zone *normal() { return &NODE_DATA(0)->node_zones[ZONE_NORMAL]; }
  zone *movable() { return &NODE_DATA(0)->node_zones[ZONE_MOVABLE]; }
  phys_addr_t base() const { return base_; }
  unsigned long start_pfn() const { return start_pfn_; }
  unsigned long end_pfn() const { return end_pfn_; }
  unsigned long handed_over() const { return handed_over_; }
  unsigned long totalram_before_handover() const { return totalram_before_; }

 private:
  unsigned order_;
  char *block_ = nullptr;
  phys_addr_t base_ = 0;
  unsigned long start_pfn_ = 0, end_pfn_ = 0;
  unsigned long handed_over_ = 0;
  unsigned long totalram_before_ = 0;
};

// Free blocks per order of a zone (all migrate types).
inline std::vector<unsigned long> free_blocks(zone *z) {
  std::vector<unsigned long> v;
  for (unsigned o = 0; o < MAX_ORDER; o++) v.push_back(z->free_area[o].nr_free);
  return v;
}

// Pages on a free list, counted by walking it.
inline unsigned long list_length(list_link *head) {
  unsigned long n = 0;
  for (list_link *l = head->next; l != head; l = l->next) n++;
  return n;
}

inline unsigned long free_pages_exact_count(zone *z) { return zone_page_state_snapshot(z, NR_FREE_PAGES); }

inline unsigned long pcp_count(zone *z, unsigned cpu) {
  return static_cast<unsigned long>(per_cpu_ptr(z->pageset, cpu)->pcp.count);
}

// Runs fn on CPU 1 (its boot thread) until it returns.
struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

// Both CPUs online for the duration of a scope.
struct both_cpus_online {
  unsigned long saved = __cpu_online_mask.bits[0];
  both_cpus_online() { __cpu_online_mask.bits[0] = 3; }
  ~both_cpus_online() { __cpu_online_mask.bits[0] = saved; }
};

// The printk records' texts joined (continuations in place), for searching.
inline std::string log_text() {
  std::string s;
  for (const auto &r : host::printk_log()) s += r.text;
  return s;
}

}  // namespace mmtest
