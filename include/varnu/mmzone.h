// Physical memory records: the memory node (`pglist_data`, the single
// `contig_page_data`), its zones with their free areas, watermarks and
// per-CPU page lists, pageblocks with their migrate types, and the memory
// sections through which frame numbers and page descriptors convert.
#pragma once

#include <mips/page.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/cpumask.h>
#include <varnu/list.h>
#include <varnu/mm_types.h>
#include <varnu/mmstat_items.h>
#include <varnu/page-flags.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct task_struct;
struct bootmem_data;

// --- Geometry ----------------------------------------------------------------

constexpr unsigned int MAX_ORDER = 11;  // orders 0 to 10; order 10 = 4 MiB
constexpr unsigned int MAX_ORDER_NR_PAGES = 1u << (MAX_ORDER - 1);
constexpr unsigned int pageblock_order = MAX_ORDER - 1;
constexpr unsigned long pageblock_nr_pages = 1UL << pageblock_order;
constexpr unsigned int PAGE_ALLOC_COSTLY_ORDER = 3;

enum migratetype : int {
  MIGRATE_UNMOVABLE = 0,
  MIGRATE_MOVABLE = 1,
  MIGRATE_RECLAIMABLE = 2,
  MIGRATE_PCPTYPES = 3,  // the types with per-CPU lists
  MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
  MIGRATE_TYPES = 4
};
extern const char *const migratetype_names[MIGRATE_TYPES];
// 1 when memory is too small for mobility grouping (set at boot).
extern int page_group_by_mobility_disabled;

enum zone_type { ZONE_NORMAL = 0, ZONE_MOVABLE = 1, MAX_NR_ZONES = 2 };
extern const char *const zone_names[MAX_NR_ZONES];

constexpr int MAX_ZONES_PER_ZONELIST = MAX_NUMNODES * MAX_NR_ZONES;

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

// --- Records -----------------------------------------------------------------

struct free_area {
  list_link free_list[MIGRATE_TYPES];
  unsigned long nr_free;  // blocks of this order, all types
};

// One CPU's page lists of one zone.
struct per_cpu_pages {
  int count;  // pages on the three lists
  int high;   // at this count a batch goes back to the buddy lists
  int batch;  // pages moved at a time
  list_link lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
  per_cpu_pages pcp;
  // Owned by the statistics code: threshold and per-item deltas.
  s8 stat_threshold;
  s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct per_cpu_nodestat {
  s8 stat_threshold;
  s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

struct pglist_data;

struct zone {
  // Read-mostly fields.
  unsigned long watermark[NR_WMARK];
  unsigned long nr_reserved_highatomic;  // pages of HighAtomic pageblocks
  // Pages kept from allocations that could use a higher zone, by the highest
  // zone index a request may use.
  long lowmem_reserve[MAX_NR_ZONES];
  pglist_data *zone_pgdat;
  per_cpu_pageset *pageset;  // a per-CPU pointer
  unsigned long zone_start_pfn;
  unsigned long managed_pages;
  unsigned long spanned_pages;
  unsigned long present_pages;
  const char *name;
  int initialized;

  // Written by the allocator.
  alignas(64) struct free_area free_area[MAX_ORDER];
  unsigned long flags;
  spinlock lock;  // the free areas and the HighAtomic count

  // Statistics.
  alignas(64) unsigned long percpu_drift_mark;
  bool contiguous;  // every pageblock of the span lies in this zone
  atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
  struct zone *zone;
  int zone_idx;
};

struct zonelist {
  zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];  // ended by a NULL zone
};

enum lru_list {
  LRU_INACTIVE_ANON,
  LRU_ACTIVE_ANON,
  LRU_INACTIVE_FILE,
  LRU_ACTIVE_FILE,
  LRU_UNEVICTABLE,
  NR_LRU_LISTS
};

// Reclaim statistics of one LRU vector, index 0 anonymous, 1 file.
struct zone_reclaim_stat {
  unsigned long recent_rotated[2];  // pages (re)activated
  unsigned long recent_scanned[2];  // pages added, activated or deactivated
};

struct pglist_data;

// The five LRU lists of a node (or of a memory cgroup on it).
struct lruvec {
  list_link lists[NR_LRU_LISTS];
  zone_reclaim_stat reclaim_stat;
  // The refault clock: counts evictions and activations.
  atomic_t inactive_age;
  pglist_data *pgdat;  // filled by the lookup that hands the vector out
};

// Node flags set by reclaim.
enum pgdat_flags { PGDAT_CONGESTED = 0, PGDAT_DIRTY = 1, PGDAT_WRITEBACK = 2 };

struct pglist_data {
  zone node_zones[MAX_NR_ZONES];
  zonelist node_zonelists[1];
  int nr_zones;  // highest initialised zone index + 1
  unsigned long node_start_pfn;
  unsigned long node_present_pages;
  unsigned long node_spanned_pages;
  int node_id;
  waitqueue_head kswapd_wait;
  waitqueue_head pfmemalloc_wait;
  task_struct *kswapd;
  int kswapd_order;
  int kswapd_classzone_idx;
  unsigned long totalreserve_pages;

  alignas(64) spinlock lru_lock;
  struct lruvec lruvec;
  unsigned int inactive_ratio;
  unsigned long flags;

  alignas(64) per_cpu_nodestat *per_cpu_nodestats;  // a per-CPU pointer
  atomic_t vm_stat[NR_VM_NODE_STAT_ITEMS];

  bootmem_data *bdata;  // the boot bitmap allocator's descriptor
};
typedef pglist_data pg_data_t;

extern pglist_data contig_page_data;
#define NODE_DATA(nid) (&::varnu::contig_page_data)

__always_inline int zone_idx(const zone *z) {
  return static_cast<int>(z - z->zone_pgdat->node_zones);
}
__always_inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
__always_inline bool managed_zone(const zone *z) { return z->managed_pages != 0; }
__always_inline unsigned long zone_end_pfn(const zone *z) { return z->zone_start_pfn + z->spanned_pages; }
__always_inline bool zone_spans_pfn(const zone *z, unsigned long pfn) {
  return z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z);
}
__always_inline bool zone_is_empty(const zone *z) { return z->spanned_pages == 0; }
__always_inline unsigned long pgdat_end_pfn(const pglist_data *pgdat) {
  return pgdat->node_start_pfn + pgdat->node_spanned_pages;
}

__always_inline zonelist *node_zonelist(int nid, gfp_t flags) { return NODE_DATA(nid)->node_zonelists; }
__always_inline zone *zonelist_zone(zoneref *z) { return z->zone; }
__always_inline int zonelist_zone_idx(const zoneref *z) { return z->zone_idx; }

// Zone-list walks (the node mask is not consulted: one node).
zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, nodemask_t *nodes);
__always_inline zoneref *first_zones_zonelist(zonelist *zl, int highest_zoneidx, nodemask_t *nodes) {
  return __next_zones_zonelist(zl->_zonerefs, highest_zoneidx, nodes);
}
#define for_each_zone_zonelist_nodemask(zn, zref, zlist, highidx, nodemask)                         \
  for (zref = ::varnu::first_zones_zonelist(zlist, highidx, nodemask), zn = zref->zone; zn;        \
       zref = ::varnu::__next_zones_zonelist(++zref, highidx, nodemask), zn = zref->zone)
#define for_each_zone_zonelist(zn, zref, zlist, highidx) \
  for_each_zone_zonelist_nodemask(zn, zref, zlist, highidx, nullptr)

// Node and zone iteration (one node).
pglist_data *first_online_pgdat();
pglist_data *next_online_pgdat(pglist_data *pgdat);
zone *next_zone(zone *z);
#define for_each_online_pgdat(pgdat) \
  for (pgdat = ::varnu::first_online_pgdat(); pgdat; pgdat = ::varnu::next_online_pgdat(pgdat))
#define for_each_zone(z) for (z = (::varnu::first_online_pgdat())->node_zones; z; z = ::varnu::next_zone(z))
#define for_each_populated_zone(z) \
  for_each_zone(z) if (!::varnu::populated_zone(z)) ; else

// --- Memory sections -----------------------------------------------------------

constexpr unsigned int PFN_SECTION_SHIFT = 16;  // 2^16 frames = 256 MiB
constexpr unsigned long PAGES_PER_SECTION = 1UL << PFN_SECTION_SHIFT;
constexpr unsigned long PAGE_SECTION_MASK = ~(PAGES_PER_SECTION - 1);
constexpr unsigned int SECTIONS_SHIFT = 7;
constexpr unsigned long NR_MEM_SECTIONS = 1UL << SECTIONS_SHIFT;  // frames below 2^23
constexpr unsigned long MAX_PHYSMEM_PFN = NR_MEM_SECTIONS << PFN_SECTION_SHIFT;

// Section map word: bit 0 present, bit 1 has page descriptors; above them
// the early node id (before sparse_init) or the encoded descriptor array.
constexpr unsigned long SECTION_MARKED_PRESENT = 1UL << 0;
constexpr unsigned long SECTION_HAS_MEM_MAP = 1UL << 1;
constexpr unsigned long SECTION_MAP_LAST_BIT = 1UL << 2;
constexpr unsigned long SECTION_MAP_MASK = ~(SECTION_MAP_LAST_BIT - 1);
constexpr unsigned int SECTION_NID_SHIFT = 2;

struct mem_section {
  unsigned long section_mem_map;
  unsigned long *pageblock_flags;  // the usemap: 4 bits per pageblock
};
static_assert(sizeof(mem_section) == 8);
extern struct mem_section mem_section[NR_MEM_SECTIONS];

// Marks the sections of a frame range present (node in the early id).
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_memory_present_with_active_regions(int nid);
// Usemaps and descriptor arrays for every present section.
void sparse_init();
unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn);
page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
unsigned long __section_nr(struct mem_section *ms);
unsigned long usemap_size();
void vmemmap_populate_print_last();

// Page flags word: the zone index in bit 24, the section in bits 25-31.
constexpr unsigned int ZONES_PGSHIFT = 24;
constexpr unsigned long ZONES_MASK = 1;
constexpr unsigned int SECTIONS_PGSHIFT = 25;
constexpr unsigned long SECTIONS_MASK = (1UL << SECTIONS_SHIFT) - 1;

__always_inline unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
__always_inline unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
__always_inline struct mem_section *__nr_to_section(unsigned long nr) {
  return nr < NR_MEM_SECTIONS ? &mem_section[nr] : nullptr;
}
__always_inline struct mem_section *__pfn_to_section(unsigned long pfn) {
  return __nr_to_section(pfn_to_section_nr(pfn));
}
__always_inline page *__section_mem_map_addr(const struct mem_section *s) {
  return reinterpret_cast<page *>(s->section_mem_map & SECTION_MAP_MASK);
}
__always_inline bool present_section(const struct mem_section *s) {
  return s && (s->section_mem_map & SECTION_MARKED_PRESENT);
}
__always_inline bool valid_section(const struct mem_section *s) {
  return s && (s->section_mem_map & SECTION_HAS_MEM_MAP);
}
__always_inline bool valid_section_nr(unsigned long nr) { return valid_section(__nr_to_section(nr)); }
// A frame with a page descriptor.
__always_inline bool pfn_valid(unsigned long pfn) {
  return pfn_to_section_nr(pfn) < NR_MEM_SECTIONS && valid_section(__pfn_to_section(pfn));
}
#define early_pfn_valid(pfn) ::varnu::pfn_valid(pfn)

__always_inline unsigned long page_to_section(const page *p) {
  return (p->flags >> SECTIONS_PGSHIFT) & SECTIONS_MASK;
}
__always_inline page *pfn_to_page(unsigned long pfn) {
  return __section_mem_map_addr(__pfn_to_section(pfn)) + pfn;
}
__always_inline unsigned long page_to_pfn(const page *p) {
  return static_cast<unsigned long>(p - __section_mem_map_addr(__nr_to_section(page_to_section(p))));
}

__always_inline zone_type page_zonenum(const page *p) {
  return static_cast<zone_type>((p->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
__always_inline zone *page_zone(const page *p) { return &NODE_DATA(0)->node_zones[page_zonenum(p)]; }
__always_inline pglist_data *page_pgdat(const page *p) { return NODE_DATA(0); }
__always_inline int page_to_nid(const page *p) { return 0; }
// Same zone (and node): the zone bit of the flags words agrees.
__always_inline bool page_zone_id_equal(const page *a, const page *b) {
  return ((a->flags ^ b->flags) >> ZONES_PGSHIFT & ZONES_MASK) == 0;
}
__always_inline void set_page_links(page *p, zone_type zone, int nid, unsigned long pfn) {
  p->flags &= ~((ZONES_MASK << ZONES_PGSHIFT) | (SECTIONS_MASK << SECTIONS_PGSHIFT));
  p->flags |= (static_cast<unsigned long>(zone) & ZONES_MASK) << ZONES_PGSHIFT;
  p->flags |= (pfn_to_section_nr(pfn) & SECTIONS_MASK) << SECTIONS_PGSHIFT;
}

// --- Pageblocks ------------------------------------------------------------------

constexpr unsigned int PB_migrate_end = 2;  // migrate type: bits 0-2 of the four
constexpr unsigned long MIGRATETYPE_MASK = 7;
constexpr unsigned int NR_PAGEBLOCK_BITS = 4;

unsigned long get_pfnblock_flags_mask(page *p, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask);
void set_pfnblock_flags_mask(page *p, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
                             unsigned long mask);
void set_pageblock_migratetype(page *p, int migratetype);
__always_inline int get_pfnblock_migratetype(page *p, unsigned long pfn) {
  return static_cast<int>(get_pfnblock_flags_mask(p, pfn, PB_migrate_end, MIGRATETYPE_MASK));
}
__always_inline int get_pageblock_migratetype(page *p) {
  return get_pfnblock_migratetype(p, page_to_pfn(p));
}
__always_inline bool is_migrate_highatomic(int mt) { return mt == MIGRATE_HIGHATOMIC; }

// The migrate type of a request's flags (Unmovable while grouping is off).
__always_inline int gfpflags_to_migratetype(gfp_t gfp_flags) {
  if (unlikely(page_group_by_mobility_disabled)) return MIGRATE_UNMOVABLE;
  return static_cast<int>((gfp_flags >> 3) & 3);
}

// --- Shared counters ---------------------------------------------------------------

extern unsigned long totalram_pages;
extern unsigned long totalreserve_pages;
extern unsigned long totalcma_pages;
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern unsigned long highest_memmap_pfn;
extern int movable_zone;

__always_inline unsigned long min_wmark_pages(const zone *z) { return z->watermark[WMARK_MIN]; }
__always_inline unsigned long low_wmark_pages(const zone *z) { return z->watermark[WMARK_LOW]; }
__always_inline unsigned long high_wmark_pages(const zone *z) { return z->watermark[WMARK_HIGH]; }

}  // namespace varnu
