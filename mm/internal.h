// Declarations shared by the physical-memory files only.
#pragma once

#include <varnu/bitops.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>

namespace varnu {

// floor(log2(n)) for n > 0.
__always_inline int mm_ilog2(unsigned long n) { return fls(static_cast<unsigned int>(n)) - 1; }
// The smallest order whose block holds `size` bytes (size > 0).
__always_inline unsigned int mm_get_order(unsigned long size) {
  size = (size - 1) >> PAGE_SHIFT;
  return static_cast<unsigned int>(fls(static_cast<unsigned int>(size)));
}
__always_inline unsigned long mm_roundup_pow_of_two(unsigned long n) {
  return n <= 1 ? 1 : 1UL << fls(static_cast<unsigned int>(n - 1));
}
__always_inline unsigned long mm_rounddown_pow_of_two(unsigned long n) { return 1UL << mm_ilog2(n); }

// Page-allocator internals used by the boot-time code.
void __free_pages_ok(page *p, unsigned int order);
void set_zone_contiguous(zone *z);
void clear_zone_contiguous(zone *z);
page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone *z);
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn);
int early_pfn_to_nid(unsigned long pfn);
int zone_batchsize(zone *z);
void pageset_set_high_and_batch(zone *z, per_cpu_pageset *p);
void __build_all_zonelists(void *data);
void setup_per_zone_wmarks();
void setup_per_zone_lowmem_reserve();
void calculate_totalreserve_pages();
unsigned long nr_free_zone_pages(int offset);
void reset_all_zones_managed_pages();
bool __zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                         unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                       unsigned int alloc_flags);
bool zone_watermark_ok_safe(zone *z, unsigned int order, unsigned long mark, int classzone_idx);
void drain_pages(unsigned int cpu);
void drain_pages_zone(unsigned int cpu, zone *z);
void free_pcppages_bulk(zone *z, int count, per_cpu_pages *pcp);
int page_alloc_cpu_dead(unsigned int cpu);
int move_freepages_block(zone *z, page *p, int migratetype);
page *__rmqueue_smallest(zone *z, unsigned int order, int migratetype);

// Boot-time state of zone set-up.
struct mminit_pfnnid_cache {
  unsigned long last_start;
  unsigned long last_end;
  int last_nid;
};
extern mminit_pfnnid_cache early_pfnnid_cache;
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern unsigned long required_kernelcore;
extern unsigned long required_movablecore;
extern bool mirrored_kernelcore;
extern unsigned long dma_reserve;
extern unsigned long vm_total_pages;
extern gfp_t saved_gfp_mask;
// Zones' managed counts are reset once per boot, at the hand-over.
extern bool reset_managed_pages_done;

// The bad-page report's rate limit: bursts of 60 reports, then only
// counting until a minute after the burst's first report.
struct bad_page_limit {
  unsigned long resume;
  unsigned long nr_shown;
  unsigned long nr_unshown;
};
extern bad_page_limit bad_page_rs;

// Allocation-mode bits of a zone walk.
constexpr unsigned int AFLAG_WMARK_MIN = 0;
constexpr unsigned int AFLAG_WMARK_LOW = 1;
constexpr unsigned int AFLAG_WMARK_HIGH = 2;
constexpr unsigned int AFLAG_NO_WATERMARKS = 0x04;
constexpr unsigned int AFLAG_WMARK_MASK = AFLAG_NO_WATERMARKS - 1;
constexpr unsigned int AFLAG_HARDER = 0x10;
constexpr unsigned int AFLAG_HIGH = 0x20;
constexpr unsigned int AFLAG_CPUSET = 0x40;

}  // namespace varnu
