// Zone set-up and the numbers the allocator tests against: zone sizes from
// the memblock picture, page descriptors and pageblock types, the zone
// list and mobility grouping, per-CPU list sizes, watermarks and lowmem
// reserves, the minimum free reserve, the memory banner, and the
// free-area report.
#include <mips/page.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/cmdline.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/math.h>
#include <varnu/memblock.h>
#include <varnu/mm.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/start_kernel.h>
#include <varnu/stop_machine.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>

#include "internal.h"
#include "mm_placeholders.h"

namespace varnu {

DECLARE_PER_CPU(per_cpu_pageset, boot_pageset);

// Reserve in KiB from which setup_per_zone_wmarks derives the min watermarks.
// init_per_zone_wmark_min overwrites it with a size-based value unless user_min_free_kbytes is at
// least as large.
int min_free_kbytes = 1024;
// A value of -1 means no administrator value yet. Because any non-negative computed minimum is
// larger, the first init_per_zone_wmark_min always replaces min_free_kbytes.
int user_min_free_kbytes = -1;
// Counted in ten-thousandths of a zone's managed pages. With 10, a zone of 1,000,000 pages gets a
// watermark gap of at least 1000 pages.
int watermark_scale_factor = 10;
// Only the first entry starts at 32; the rest start at 0. setup_per_zone_lowmem_reserve raises any
// entry below 1 to 1 in place before dividing by it.
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {32};
// Zero sizes per-CPU lists from zone_batchsize. Any other value makes a list's high mark
// managed_pages divided by it.
int percpu_pagelist_fraction;
// Both totals accumulate the estimated free size of every zone set up by free_area_init_core,
// after memmap and dma_reserve are taken off.
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
unsigned long dma_reserve;
// Raised by memmap_init_zone to the last frame of every zone it initialises, so it ends as the
// highest frame with a descriptor.
unsigned long highest_memmap_pfn;
// Set by find_usable_zone_for_movable before any other reader uses it.
int movable_zone;
unsigned long vm_total_pages;
// Non-zero only between pm_restrict_gfp_mask and pm_restore_gfp_mask; it holds the mask to put
// back.
gfp_t saved_gfp_mask;

// Only the ZONE_NORMAL entries are filled, by free_area_init_nodes. Every other zone keeps the
// zero bounds from its memset, so it spans nothing.
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
// First frame of each node's Movable zone. Zero means the node has none, and
// adjust_zone_range_for_zone_movable then leaves the zones alone.
unsigned long zone_movable_pfn[MAX_NUMNODES];
unsigned long required_kernelcore;
unsigned long required_movablecore;
bool mirrored_kernelcore;
// Makes reset_all_zones_managed_pages run once; later calls return at once.
bool reset_managed_pages_done;
// Last range found by early_pfn_to_nid, guarded by early_pfn_lock so concurrent lookups do not
// tear its three fields.
mminit_pfnnid_cache early_pfnnid_cache;

// build_all_zonelists only ever prints the entry at index 2.
const char *const zonelist_order_name[3] = {"Default", "Node", "Zone"};

namespace {

DEFINE_SPINLOCK(early_pfn_lock);

// The one context memmap_init_zone tests for. It makes the loop skip frames early_pfn_valid
// rejects and mirrored ranges of Movable.
constexpr int MEMMAP_EARLY = 0;

bool memblock_is_mirror(const memblock_region *r) { return r->flags & MEMBLOCK_MIRROR; }

// Takes the lowest start over the memblock ranges the walk yields for nid. When the walk yields
// nothing, the ~0UL seed survives and the function warns and returns frame 0.
unsigned long find_min_pfn_for_node(int nid) {
  unsigned long min_pfn = ~0UL;
  unsigned long start_pfn;
  int i;
  for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr) min_pfn = min(min_pfn, start_pfn);
  if (min_pfn == ~0UL) {
    pr_warn("Could not find start_pfn for node %d\n", nid);
    return 0;
  }
  return min_pfn;
}

// Takes the lowest start and highest end over the node's ranges, so holes between ranges stay
// inside the span. A node with no ranges comes out as [0, 0), which both zone sizing helpers treat
// as an empty node.
void get_pfn_range_for_nid(int nid, unsigned long *start_pfn, unsigned long *end_pfn) {
  unsigned long this_start_pfn, this_end_pfn;
  int i;
  *start_pfn = ~0UL;
  *end_pfn = 0;
  for_each_mem_pfn_range(i, nid, &this_start_pfn, &this_end_pfn, nullptr) {
    *start_pfn = min(*start_pfn, this_start_pfn);
    *end_pfn = max(*end_pfn, this_end_pfn);
  }
  if (*start_pfn == ~0UL) *start_pfn = 0;
}

// The zone Movable takes its frames from: Normal, or -1 when it is empty.
void find_usable_zone_for_movable() {
  // Normal counts as usable only if its highest possible frame lies above its lowest. An empty
  // Normal has low equal to high, which gives -1.
  movable_zone = arch_zone_highest_possible_pfn[ZONE_NORMAL] > arch_zone_lowest_possible_pfn[ZONE_NORMAL]
                     ? ZONE_NORMAL
                     : -1;
}

// Sums the lengths of every range the walk yields. usable_nodes ends as 1 if any range has pages
// and 0 otherwise, and the kernelcore spreading divides by it.
unsigned long early_calculate_totalpages(int *usable_nodes) {
  unsigned long totalpages = 0;
  unsigned long start_pfn, end_pfn;
  int i, nid;
  bool node_has_memory = false;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
    unsigned long pages = end_pfn - start_pfn;
    totalpages += pages;
    if (pages) node_has_memory = true;
  }
  *usable_nodes = node_has_memory ? 1 : 0;
  return totalpages;
}

// Where the Movable zone starts, from "kernelcore" and "movablecore".
void find_zone_movable_pfns_for_nodes() {
  int usable_nodes;
  unsigned long totalpages = early_calculate_totalpages(&usable_nodes);
  unsigned long usable_startpfn;

  // movable_zone must be known before its lowest frame is read as usable_startpfn further down.
  find_usable_zone_for_movable();

  // In mirror mode, each node's Movable zone starts at the lowest base among its unmirrored
  // regions at or above the 0x100000-frame line. Unmirrored regions below that line only raise the
  // warning.
  if (mirrored_kernelcore) {
    bool mem_below_4gb_not_mirrored = false;
    for (unsigned long k = 0; k < memblock.memory.cnt; k++) {
      memblock_region *r = &memblock.memory.regions[k];
      if (memblock_is_mirror(r)) continue;
      usable_startpfn = memblock_region_memory_base_pfn(r);
      // All of this machine's memory lies below 4 GiB.
      if (usable_startpfn < 0x100000) {
        mem_below_4gb_not_mirrored = true;
        continue;
      }
      // A region whose nid is out of range is charged to node 0 rather than indexing past
      // zone_movable_pfn.
      int nid = r->nid < MAX_NUMNODES ? r->nid : 0;
      // Zero means not set yet, so the first qualifying region sets the value and later ones can
      // only lower it.
      zone_movable_pfn[nid] = zone_movable_pfn[nid] ? min(usable_startpfn, zone_movable_pfn[nid]) : usable_startpfn;
    }
    if (mem_below_4gb_not_mirrored) pr_warn("This configuration results in unmirrored kernel memory.");
    // Mirror mode ignores kernelcore and movablecore sizes and goes straight to rounding.
    goto round;
  }

  if (required_movablecore) {
    // Rounded up to whole max-order blocks: with MAX_ORDER_NR_PAGES of 1024, a request of 1500
    // pages becomes 2048. It is then capped at the total.
    required_movablecore = round_up(required_movablecore, static_cast<unsigned long>(MAX_ORDER_NR_PAGES));
    required_movablecore = min(totalpages, required_movablecore);
    unsigned long corepages = totalpages - required_movablecore;
    // The movable request becomes a kernelcore request. With 100000 pages in total and 30720
    // movable, kernelcore becomes at least 69280, and a larger explicit kernelcore wins.
    required_kernelcore = max(required_kernelcore, corepages);
  }

  // If no kernelcore is asked for, or it covers all memory, no Movable zone is made and every
  // zone_movable_pfn stays zero.
  if (!required_kernelcore || required_kernelcore >= totalpages) return;

  // Frames below the start of the zone Movable borrows from can only ever be kernel memory.
  usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];

  // Each pass hands every node an equal share of what is still required. Pass over the nodes again
  // with one fewer node while more than one page per remaining node is still owed.
  for (;;) {
    // Spread kernelcore over the nodes with memory.
    unsigned long kernelcore_node = required_kernelcore / usable_nodes;
    for (int nid = 0; nid < MAX_NUMNODES; nid++) {
      // Once less than one share remains, the share shrinks to an equal part of the remainder.
      if (required_kernelcore < kernelcore_node) kernelcore_node = required_kernelcore / usable_nodes;
      unsigned long kernelcore_remaining = kernelcore_node;
      unsigned long start_pfn, end_pfn;
      int i;
      for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
        // A later pass resumes each range where the previous pass left the node's Movable start.
        start_pfn = max(start_pfn, zone_movable_pfn[nid]);
        if (start_pfn >= end_pfn) continue;
        // Frames below the zone Movable takes from count only as kernel
        // memory.
        if (start_pfn < usable_startpfn) {
          unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
          // Both counters are lowered with min so they saturate at zero instead of wrapping.
          kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
          required_kernelcore -= min(kernel_pages, required_kernelcore);
          if (end_pfn <= usable_startpfn) {
            // A range wholly below usable_startpfn is all kernel memory, so Movable cannot start
            // before its end.
            zone_movable_pfn[nid] = end_pfn;
            continue;
          }
          start_pfn = usable_startpfn;
        }
        unsigned long size_pages = end_pfn - start_pfn;
        if (size_pages > kernelcore_remaining) size_pages = kernelcore_remaining;
        // Movable starts right after the kernel share taken from this range. For a range [0x2000,
        // 0x6000) with 0x1000 pages still owed, Movable starts at 0x3000.
        zone_movable_pfn[nid] = start_pfn + size_pages;
        required_kernelcore -= min(required_kernelcore, size_pages);
        kernelcore_remaining -= size_pages;
        // This node's share is met, so its remaining ranges stay movable.
        if (!kernelcore_remaining) break;
      }
    }
    usable_nodes--;
    // Stop when no node is left or the remainder is no more than one page per remaining node.
    if (!(usable_nodes && required_kernelcore > static_cast<unsigned long>(usable_nodes))) break;
  }

round:
  // Every start is rounded up to a max-order boundary so no max-order block straddles Movable and
  // the zone below. Zero stays zero.
  for (int nid = 0; nid < MAX_NUMNODES; nid++)
    zone_movable_pfn[nid] = round_up(zone_movable_pfn[nid], static_cast<unsigned long>(MAX_ORDER_NR_PAGES));
}

// Does nothing for a node with no Movable zone. Otherwise Movable runs from zone_movable_pfn to
// the lower of the node end and the donor zone's top. A zone straddling that start is cut at it,
// except in mirror mode. A zone lying wholly above it gets start equal to end, which makes it
// empty.
void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type, unsigned long node_start_pfn,
                                        unsigned long node_end_pfn, unsigned long *zone_start_pfn,
                                        unsigned long *zone_end_pfn) {
  if (!zone_movable_pfn[nid]) return;
  if (zone_type == ZONE_MOVABLE) {
    *zone_start_pfn = zone_movable_pfn[nid];
    *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
  } else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
             *zone_end_pfn > zone_movable_pfn[nid]) {
    *zone_end_pfn = zone_movable_pfn[nid];
  } else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
    *zone_start_pfn = *zone_end_pfn;
  }
}

// Starts from the zone's architecture bounds, applies the Movable split, then clips to the node.
// Example: Normal [0x100, 0x9000) on node [0x200, 0x8000) spans 0x7e00 frames and starts at 0x200.
unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
                                         unsigned long node_end_pfn, unsigned long *zone_start_pfn,
                                         unsigned long *zone_end_pfn) {
  if (!node_start_pfn && !node_end_pfn) return 0;
  *zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
  *zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
  adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn, zone_start_pfn,
                                     zone_end_pfn);
  // A zone lying wholly outside the node spans nothing.
  if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn) return 0;
  *zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
  *zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
  return *zone_end_pfn - *zone_start_pfn;
}

// Starts from the range length and subtracts each memory range clipped into it; ranges outside
// clip to zero width. For [0, 100) with memory at [10, 40) and [60, 200), 100 − 30 − 40 leaves 30
// absent frames.
unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn) {
  unsigned long nr_absent = range_end_pfn - range_start_pfn;
  unsigned long start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
    start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
    end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
    nr_absent -= end_pfn - start_pfn;
  }
  return nr_absent;
}

unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
                                        unsigned long node_end_pfn) {
  if (!node_start_pfn && !node_end_pfn) return 0;
  unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
  unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
  // The node bounds are clamped into the zone first, so the hole count covers only the zone part
  // of the node.
  unsigned long zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
  unsigned long zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
  adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn, &zone_start_pfn,
                                     &zone_end_pfn);
  unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

  // With mirrored kernelcore, Movable holds the unmirrored ranges and
  // Normal the mirrored ones.
  if (mirrored_kernelcore && zone_movable_pfn[nid]) {
    for (unsigned long k = 0; k < memblock.memory.cnt; k++) {
      memblock_region *r = &memblock.memory.regions[k];
      unsigned long start_pfn = clamp(memblock_region_memory_base_pfn(r), zone_start_pfn, zone_end_pfn);
      unsigned long end_pfn = clamp(memblock_region_memory_end_pfn(r), zone_start_pfn, zone_end_pfn);
      // In mirror mode, mirrored memory inside Movable and unmirrored memory inside Normal count
      // as holes, because each belongs to the other zone.
      if (zone_type == ZONE_MOVABLE && memblock_is_mirror(r)) nr_absent += end_pfn - start_pfn;
      if (zone_type == ZONE_NORMAL && !memblock_is_mirror(r)) nr_absent += end_pfn - start_pfn;
    }
  }
  return nr_absent;
}

// Fills each zone's start, spanned and present counts, and the node totals. free_area_init_core
// reads these, so this must run first.
void calculate_node_totalpages(pglist_data *pgdat, unsigned long node_start_pfn, unsigned long node_end_pfn) {
  unsigned long realtotalpages = 0, totalpages = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    zone *z = pgdat->node_zones + i;
    unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
    unsigned long size =
        zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
    unsigned long real_size = size - zone_absent_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn);
    // An empty zone keeps start 0 rather than the clipped bound.
    z->zone_start_pfn = size ? zone_start_pfn : 0;
    z->spanned_pages = size;
    z->present_pages = real_size;
    totalpages += size;
    realtotalpages += real_size;
  }
  pgdat->node_spanned_pages = totalpages;
  pgdat->node_present_pages = realtotalpages;
  printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

// The descriptors of a sparse zone cost spanned pages, or present pages
// when holes make up more than a sixteenth.
unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages) {
  unsigned long pages = spanned_pages;
  // Example: spanned 1000 and present 900 gives a threshold of 900 + 56 = 956. That is below 1000,
  // so only 900 descriptors are charged. The byte cost is then rounded up to whole pages.
  if (spanned_pages > present_pages + (present_pages >> 4)) pages = present_pages;
  return PAGE_ALIGN(pages * sizeof(page)) >> PAGE_SHIFT;
}

void pageset_update(per_cpu_pages *pcp, unsigned long high, unsigned long batch) {
  // A reader never sees a batch larger than high.
  pcp->batch = 1;
  smp_wmb();
  pcp->high = static_cast<int>(high);
  smp_wmb();
  pcp->batch = static_cast<int>(batch);
}

void pageset_set_batch(per_cpu_pageset *p, unsigned long batch) {
  // high is six times batch, and batch is never below 1. A batch of 31 gives high 186; a batch of
  // 0 gives high 0 and batch 1.
  pageset_update(&p->pcp, 6 * batch, max(1UL, 1 * batch));
}

void pageset_set_high(per_cpu_pageset *p, unsigned long high) {
  // batch is a quarter of high, at least 1, and capped at PAGE_SHIFT * 8. With PAGE_SHIFT 12 the
  // cap is 96, so high 1000 gets batch 96 instead of 250.
  unsigned long batch = max(1UL, high / 4);
  if ((high / 4) > (PAGE_SHIFT * 8)) batch = PAGE_SHIFT * 8;
  pageset_update(&p->pcp, high, batch);
}

void pageset_init(per_cpu_pageset *p) {
  // Zeroes the whole set, then makes the list of each per-CPU migrate type empty.
  memset(p, 0, sizeof(*p));
  per_cpu_pages *pcp = &p->pcp;
  pcp->count = 0;
  for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) list_init(&pcp->lists[mt]);
}

void setup_pageset(per_cpu_pageset *p, unsigned long batch) {
  pageset_init(p);
  pageset_set_batch(p, batch);
}

void zone_pcp_init(zone *z) {
  // Every zone starts on the shared boot set until setup_zone_pageset gives it its own.
  z->pageset = &boot_pageset;
  if (populated_zone(z))
    printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", z->name, z->present_pages,
           static_cast<unsigned int>(zone_batchsize(z)));
}

void zone_init_free_lists(zone *z) {
  // Each order's list for every migrate type starts empty, with a free count of zero.
  for (unsigned int order = 0; order < MAX_ORDER; order++) {
    for (int t = 0; t < MIGRATE_TYPES; t++) list_init(&z->free_area[order].free_list[t]);
    z->free_area[order].nr_free = 0;
  }
}

// Links the descriptor to its zone, node and frame, resets its reference and map counts, and gives
// it an empty LRU link.
void __init_single_page(page *p, unsigned long pfn, zone_type zone, int nid) {
  set_page_links(p, zone, nid, pfn);
  init_page_count(p);
  page_mapcount_reset(p);
  list_init(&p->lru);
}

// Runs per zone in increasing index. It estimates managed pages, names and locks the zone, and
// puts it on the boot per-CPU set. Zones that span frames also get free lists and page
// descriptors.
void free_area_init_core(pglist_data *pgdat) {
  int nid = pgdat->node_id;
  init_waitqueue_head(&pgdat->kswapd_wait);
  init_waitqueue_head(&pgdat->pfmemalloc_wait);
  spin_lock_init(&pgdat->lru_lock);
  lruvec_init(&pgdat->lruvec);

  for (int j = 0; j < MAX_NR_ZONES; j++) {
    zone *z = pgdat->node_zones + j;
    unsigned long size = z->spanned_pages;
    unsigned long freesize = z->present_pages;
    unsigned long memmap_pages = calc_memmap_size(size, freesize);

    // If the memmap cost exceeds the present pages, freesize is left as it was and only a warning
    // is printed.
    if (freesize >= memmap_pages) {
      freesize -= memmap_pages;
      if (memmap_pages) printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
    } else {
      pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages, freesize);
    }
    // dma_reserve comes only off zone index 0, and only when more than it remains.
    if (j == 0 && freesize > dma_reserve) {
      freesize -= dma_reserve;
      printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
    }
    nr_kernel_pages += freesize;
    nr_all_pages += freesize;

    // An estimate: the hand-over of boot memory recounts it.
    z->managed_pages = freesize;
    z->name = zone_names[j];
    z->zone_pgdat = pgdat;
    spin_lock_init(&z->lock);
    zone_pcp_init(z);

    // Empty zones get no free lists or descriptors, so nr_zones ends one past the highest zone
    // that spans frames.
    if (!size) continue;
    // init_currently_empty_zone returns 0 on every path, so this check never fires.
    BUG_ON(init_currently_empty_zone(z, z->zone_start_pfn, size));
    memmap_init_zone(size, nid, j, z->zone_start_pfn, MEMMAP_EARLY);
  }
}

// Builds node 0's single zonelist from the node's managed zones, highest index first. Allocation
// falls back from higher zones to lower ones. A null entry ends the list.
void build_zonelists(pglist_data *pgdat) {
  zonelist *zl = &pgdat->node_zonelists[0];
  int nr_zones = 0;
  // Highest zone index first.
  int zone_type = MAX_NR_ZONES;
  do {
    zone_type--;
    zone *z = pgdat->node_zones + zone_type;
    if (managed_zone(z)) zl->_zonerefs[nr_zones++] = {z, zone_type};
  } while (zone_type);
  zl->_zonerefs[nr_zones] = {nullptr, 0};
}

void setup_zone_pageset(zone *z) {
  // No zone can run without per-CPU lists, so allocation failure panics. Sets are made for every
  // CPU id below nr_cpu_ids, online or not.
  z->pageset = alloc_percpu(per_cpu_pageset);
  if (!z->pageset) panic("Failed to allocate the per-CPU page lists of zone %s\n", z->name);
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    per_cpu_pageset *pcp = per_cpu_ptr(z->pageset, cpu);
    pageset_init(pcp);
    pageset_set_high_and_batch(z, pcp);
  }
}

// Bit i of type selects letter i. For example, 0b0101 prints "(UE) ".
void show_migration_types(unsigned char type) {
  static const char types[MIGRATE_TYPES] = {'U', 'M', 'E', 'H'};
  char tmp[MIGRATE_TYPES + 1];
  char *p = tmp;
  for (int i = 0; i < MIGRATE_TYPES; i++)
    if (type & (1 << i)) *p++ = types[i];
  *p = '\0';
  printk(KERN_CONT "(%s) ", tmp);
}

// Shifts pages into KiB. With PAGE_SHIFT 12 the shift is 2, so 5 pages print as 20 KiB.
unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

bool skip_free_areas_node(unsigned int filter, int nid) {
  // Cpusets are not built: every node is allowed.
  return false;
}

// memparse reads a size that may carry a unit suffix, and the size is then turned into frames.
// With 4 KiB pages, "512M" gives 131072. A missing argument gives -EINVAL.
int cmdline_parse_core(char *p, unsigned long *core) {
  if (!p) return -EINVAL;
  unsigned long long coremem = memparse(p, &p);
  *core = static_cast<unsigned long>(coremem >> PAGE_SHIFT);
  // A frame count that does not fit 32 bits.
  WARN_ON((coremem >> PAGE_SHIFT) > 0xffffffffULL);
  return 0;
}

// True only if p starts with word followed by the end of the string or a comma. "mirror" and
// "mirror,x" match, "mirrored" does not. A shorter p stops at its terminator, which differs from
// the next letter of word.
bool parse_option_is(const char *p, const char *word) {
  size_t n = strlen(word);
  for (size_t i = 0; i < n; i++)
    if (p[i] != word[i]) return false;
  return p[n] == '\0' || p[n] == ',';
}

}  // namespace

// --- Boot options -----------------------------------------------------------

int cmdline_parse_kernelcore(char *p) {
  // "mirror" only sets the flag and leaves required_kernelcore as it was. Any other text is read
  // as a size.
  if (p && parse_option_is(p, "mirror")) {
    mirrored_kernelcore = true;
    return 0;
  }
  return cmdline_parse_core(p, &required_kernelcore);
}

int cmdline_parse_movablecore(char *p) { return cmdline_parse_core(p, &required_movablecore); }

// --- Frame-to-node lookups --------------------------------------------------------

int early_pfn_to_nid(unsigned long pfn) {
  spin_lock(&early_pfn_lock);
  mminit_pfnnid_cache &state = early_pfnnid_cache;
  int nid;
  if (state.last_start <= pfn && pfn < state.last_end) {
    nid = state.last_nid;
  } else {
    unsigned long start_pfn, end_pfn;
    nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
    if (nid != -1) {
      state.last_start = start_pfn;
      state.last_end = end_pfn;
      state.last_nid = nid;
    }
  }
  if (nid < 0) nid = 0;
  spin_unlock(&early_pfn_lock);
  return nid;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn) {
  return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

// Each boundary where the node changes adds a mask; the result is the lowest set bit of their
// union, the coarsest alignment common to all. Node 0 at [0, 0x8000) and node 1 from 0x8000 give
// 0x8000. With no node change it returns 0.
unsigned long node_map_pfn_alignment() {
  unsigned long accl_mask = 0, last_end = 0;
  unsigned long start, end, mask;
  int last_nid = -1;
  int i, nid;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
    // Skips frame 0, whose lowest set bit is undefined, as well as the first range and ranges on
    // the same node as the last.
    if (!start || last_nid < 0 || last_nid == nid) {
      last_nid = nid;
      last_end = end;
      continue;
    }
    // The coarsest alignment that still separates the two nodes.
    mask = ~((1UL << __ffs(start)) - 1);
    while (mask && last_end <= (start & (mask << 1))) mask <<= 1;
    accl_mask |= mask;
  }
  return ~accl_mask + 1;
}

// --- Zone and node set-up ------------------------------------------------------------

int init_currently_empty_zone(zone *z, unsigned long zone_start_pfn, unsigned long size) {
  pglist_data *pgdat = z->zone_pgdat;
  // Each call overwrites nr_zones. free_area_init_core calls in increasing index, so the last zone
  // that spans frames sets it.
  pgdat->nr_zones = zone_idx(z) + 1;
  z->zone_start_pfn = zone_start_pfn;
  zone_init_free_lists(z);
  z->initialized = 1;
  return 0;
}

// For each early-valid frame, sets up its descriptor. It marks the descriptor at each pageblock
// start MIGRATE_MOVABLE, so every block starts as movable.
void memmap_init_zone(unsigned long size, int nid, unsigned long zone_idx, unsigned long start_pfn, int context) {
  unsigned long end_pfn = start_pfn + size;
  memblock_region *r = nullptr;
  if (highest_memmap_pfn < end_pfn - 1) highest_memmap_pfn = end_pfn - 1;

  for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
    if (context == MEMMAP_EARLY) {
      if (!early_pfn_valid(pfn)) continue;
      // Mirrored ranges belong to Normal: skip them in Movable.
      if (mirrored_kernelcore && zone_idx == ZONE_MOVABLE) {
        // The cached region is reused until pfn passes its end. Then the first region ending above
        // pfn is looked up again.
        if (!r || pfn >= memblock_region_memory_end_pfn(r)) {
          r = nullptr;
          for (unsigned long k = 0; k < memblock.memory.cnt; k++) {
            if (pfn < memblock_region_memory_end_pfn(&memblock.memory.regions[k])) {
              r = &memblock.memory.regions[k];
              break;
            }
          }
        }
        if (r && pfn >= memblock_region_memory_base_pfn(r) && memblock_is_mirror(r)) {
          // Jumps to the region's last frame, so the loop's increment resumes just past the
          // mirrored region.
          pfn = memblock_region_memory_end_pfn(r) - 1;
          continue;
        }
      }
    }
    page *p = pfn_to_page(pfn);
    __init_single_page(p, pfn, static_cast<zone_type>(zone_idx), nid);
    // The mask test finds pageblock starts, which relies on pageblock_nr_pages being a power of
    // two.
    if (!(pfn & (pageblock_nr_pages - 1))) set_pageblock_migratetype(p, MIGRATE_MOVABLE);
  }
}

// Sizes come from the memblock ranges, not from the arguments. The node's range must be known
// before the zones are sized, and the zones sized before free_area_init_core reads them.
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                         unsigned long *zholes_size) {
  pglist_data *pgdat = NODE_DATA(nid);
  unsigned long start_pfn = 0, end_pfn = 0;

  // A node set up twice would already have nr_zones or a kswapd index set.
  WARN_ON(pgdat->nr_zones || pgdat->kswapd_classzone_idx);
  pgdat->node_id = nid;
  pgdat->node_start_pfn = node_start_pfn;
  pgdat->per_cpu_nodestats = nullptr;

  get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
  pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, static_cast<unsigned long long>(start_pfn)
          << PAGE_SHIFT, end_pfn ? (static_cast<unsigned long long>(end_pfn) << PAGE_SHIFT) - 1 : 0ULL);
  calculate_node_totalpages(pgdat, start_pfn, end_pfn);
  free_area_init_core(pgdat);
}

void free_area_init(unsigned long *zones_size) { free_area_init_node(0, zones_size, 0, nullptr); }

void free_area_init_nodes(unsigned long *max_zone_pfn) {
  memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
  memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));

  unsigned long start_pfn = find_min_pfn_for_node(MAX_NUMNODES);
  // Raising end to start keeps Normal's bounds ordered, so an empty Normal shows low equal to
  // high.
  unsigned long end_pfn = max(max_zone_pfn[ZONE_NORMAL], start_pfn);
  arch_zone_lowest_possible_pfn[ZONE_NORMAL] = start_pfn;
  arch_zone_highest_possible_pfn[ZONE_NORMAL] = end_pfn;

  // Must be zeroed before the search, which treats zero as not yet set.
  memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
  find_zone_movable_pfns_for_nodes();

  pr_info("Zone ranges:\n");
  pr_info("  %-8s ", zone_names[ZONE_NORMAL]);
  if (arch_zone_lowest_possible_pfn[ZONE_NORMAL] == arch_zone_highest_possible_pfn[ZONE_NORMAL])
    pr_cont("empty\n");
  else
    pr_cont("[mem %#018Lx-%#018Lx]\n",
            static_cast<unsigned long long>(arch_zone_lowest_possible_pfn[ZONE_NORMAL]) << PAGE_SHIFT,
            (static_cast<unsigned long long>(arch_zone_highest_possible_pfn[ZONE_NORMAL]) << PAGE_SHIFT) - 1);

  pr_info("Movable zone start for each node\n");
  for (int i = 0; i < MAX_NUMNODES; i++)
    if (zone_movable_pfn[i])
      pr_info("  Node %d: %#018Lx\n", i, static_cast<unsigned long long>(zone_movable_pfn[i]) << PAGE_SHIFT);

  pr_info("Early memory node ranges\n");
  int i, nid;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
    pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid, static_cast<unsigned long long>(start_pfn) << PAGE_SHIFT,
            (static_cast<unsigned long long>(end_pfn) << PAGE_SHIFT) - 1);

  // Only node 0 is set up, starting at its own lowest frame.
  free_area_init_node(0, nullptr, find_min_pfn_for_node(0), nullptr);
}

// Zeroes every zone's managed count on each online node, once.
void reset_all_zones_managed_pages() {
  if (reset_managed_pages_done) return;
  pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    for (zone *z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++) z->managed_pages = 0;
  }
  reset_managed_pages_done = true;
}

// --- Zone lists and per-CPU lists -------------------------------------------------------

void __build_all_zonelists(void *data) {
  auto *self = static_cast<pglist_data *>(data);
  // data may be null. A given node other than 0 is rebuilt first, and node 0 is always rebuilt.
  if (self && self != NODE_DATA(0)) build_zonelists(self);
  build_zonelists(NODE_DATA(0));
  // Every CPU's boot set is reset with batch 0, which pageset_set_batch turns into high 0 and
  // batch 1.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) setup_pageset(per_cpu_ptr(&boot_pageset, cpu), 0);
}

void build_all_zonelists(pglist_data *pgdat, zone *z) {
  // One zone-list order here: "Zone".  After boot the rebuild runs with
  // every other processor stopped.
  if (system_state == SYSTEM_BOOTING) {
    __build_all_zonelists(pgdat);
  } else {
    // The lambda captures nothing, so it converts to the plain callback stop_machine takes. The
    // node pointer travels as its data.
    stop_machine(
        [](void *data) {
          __build_all_zonelists(data);
          return 0;
        },
        pgdat, nullptr);
  }
  // Counted after the rebuild, because nr_free_zone_pages walks node 0's new zonelist.
  vm_total_pages = nr_free_pagecache_pages();
  // Grouping by mobility needs at least one pageblock per migrate type.
  page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
  pr_info("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1, zonelist_order_name[2],
          page_group_by_mobility_disabled ? "off" : "on", static_cast<long>(vm_total_pages));
}

// Example with 4 KiB pages and 262144 managed pages: 256 is capped to 128, a quarter gives 32, and
// 32 + 16 = 48 rounds down to 32, so the batch is 31.
int zone_batchsize(zone *z) {
  // About a quarter of a per-mille of the zone, at most 512 KiB of pages.
  unsigned long batch = z->managed_pages / 1024;
  if (batch * PAGE_SIZE > 512 * 1024) batch = (512 * 1024) / PAGE_SIZE;
  batch /= 4;
  if (batch < 1) batch = 1;
  // Batches of 2^n - 1 pages.
  return static_cast<int>(mm_rounddown_pow_of_two(batch + batch / 2) - 1);
}

void pageset_set_high_and_batch(zone *z, per_cpu_pageset *p) {
  // A non-zero fraction sizes the list from its high mark; otherwise the batch size drives both
  // values.
  if (percpu_pagelist_fraction)
    pageset_set_high(p, z->managed_pages / static_cast<unsigned long>(percpu_pagelist_fraction));
  else
    pageset_set_batch(p, static_cast<unsigned long>(zone_batchsize(z)));
}

// Replaces the boot set of each populated zone with its own per-CPU sets, then gives each online
// node per-CPU statistics. Any allocation failure panics.
void setup_per_cpu_pageset() {
  zone *z;
  for_each_populated_zone(z) setup_zone_pageset(z);
  pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    pgdat->per_cpu_nodestats = alloc_percpu(per_cpu_nodestat);
    if (!pgdat->per_cpu_nodestats) panic("Failed to allocate the per-CPU node statistics\n");
  }
}

// With interrupts off, a zone with its own sets folds in each online CPU's statistics, frees the
// sets and falls back to the boot set. A zone already on the boot set is left alone.
void zone_pcp_reset(zone *z) {
  unsigned long flags;
  local_irq_save(flags);
  if (z->pageset != &boot_pageset) {
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
      if (!cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask)) continue;
      drain_zonestat(z, per_cpu_ptr(z->pageset, cpu));
    }
    free_percpu(z->pageset);
    z->pageset = &boot_pageset;
  }
  local_irq_restore(flags);
}

int page_alloc_init() {
  // The CPU-dead hook is registered only when the hook table provides one; otherwise the result is
  // 0. A negative result warns and is returned.
  int ret = mm_placeholders.cpuhp_setup_state_nocalls
                ? mm_placeholders.cpuhp_setup_state_nocalls(31, "mm/page_alloc:dead", nullptr, page_alloc_cpu_dead)
                : 0;
  WARN_ON(ret < 0);
  return ret;
}

// end_pfn is exclusive, so it is moved to the last frame. Only the two end frames are checked:
// both must be valid, the first must belong to z, and the last must share its zone id.
page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone *z) {
  end_pfn--;
  if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn)) return nullptr;
  page *start_page = pfn_to_page(start_pfn);
  if (page_zone(start_page) != z) return nullptr;
  page *end_page = pfn_to_page(end_pfn);
  if (!page_zone_id_equal(start_page, end_page)) return nullptr;
  return start_page;
}

void set_zone_contiguous(zone *z) {
  unsigned long block_start_pfn = z->zone_start_pfn;
  // The first block may be partial: ALIGN of start + 1 finds the next boundary. A zone starting at
  // 0x1100 with 0x200-frame blocks first tests [0x1100, 0x1200).
  unsigned long block_end_pfn = ALIGN(block_start_pfn + 1, pageblock_nr_pages);
  for (; block_start_pfn < zone_end_pfn(z); block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
    block_end_pfn = min(block_end_pfn, zone_end_pfn(z));
    // One failing block leaves contiguous as it was; it is set only when every block passes.
    if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z)) return;
  }
  z->contiguous = true;
}

void clear_zone_contiguous(zone *z) { z->contiguous = false; }

void page_alloc_init_late() {
  zone *z;
  for_each_populated_zone(z) set_zone_contiguous(z);
}

// --- Watermarks and reserves -------------------------------------------------------------

unsigned long nr_free_zone_pages(int offset) {
  // Walks node 0's zonelist for GFP_KERNEL over zones up to offset, adding managed pages above
  // each high watermark. Managed 1000 with high 120 adds 880, and zones at or below high add
  // nothing.
  unsigned long sum = 0;
  zonelist *zl = node_zonelist(0, GFP_KERNEL);
  zoneref *z;
  zone *zn;
  for_each_zone_zonelist(zn, z, zl, offset) {
    unsigned long size = zn->managed_pages;
    unsigned long high = high_wmark_pages(zn);
    if (size > high) sum += size - high;
  }
  return sum;
}

unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(gfp_zone(GFP_USER)); }

unsigned long nr_free_pagecache_pages() { return nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE)); }

// Each zone reserves its largest lowmem reserve against itself or higher zones, plus its high
// watermark, capped at its managed pages. Per-node and global sums are kept.
void calculate_totalreserve_pages() {
  unsigned long reserve_pages = 0;
  pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    pgdat->totalreserve_pages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
      zone *z = pgdat->node_zones + i;
      long max = 0;
      // The largest reserve against this and higher zones.
      for (int j = i; j < MAX_NR_ZONES; j++)
        if (z->lowmem_reserve[j] > max) max = z->lowmem_reserve[j];
      unsigned long reserve = static_cast<unsigned long>(max) + high_wmark_pages(z);
      if (reserve > z->managed_pages) reserve = z->managed_pages;
      pgdat->totalreserve_pages += reserve;
      reserve_pages += reserve;
    }
  }
  totalreserve_pages = reserve_pages;
}

// For zone j, each lower zone idx reserves the managed pages of zones idx+1 through j divided by
// ratio[idx]. With managed 1000, 4000 and 16000 and ratio 32, zone 2 gives zone 1 500 and zone 0
// 625.
void setup_per_zone_lowmem_reserve() {
  pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    for (int j = 0; j < MAX_NR_ZONES; j++) {
      zone *z = pgdat->node_zones + j;
      unsigned long managed_pages = z->managed_pages;
      z->lowmem_reserve[j] = 0;
      int idx = j;
      while (idx) {
        idx--;
        if (sysctl_lowmem_reserve_ratio[idx] < 1) sysctl_lowmem_reserve_ratio[idx] = 1;
        zone *lower_zone = pgdat->node_zones + idx;
        lower_zone->lowmem_reserve[j] =
            static_cast<long>(managed_pages / static_cast<unsigned long>(sysctl_lowmem_reserve_ratio[idx]));
        managed_pages += lower_zone->managed_pages;
      }
    }
  }
  // Reserve totals depend on these values, so they are recomputed last.
  calculate_totalreserve_pages();
}

// Held while the watermarks change.
DEFINE_MUTEX(zonelists_mutex);

// The mutex serialises watermark rewrites. Each zone's lock keeps its three watermarks changing
// together.
void setup_per_zone_wmarks() {
  mutex_lock(&zonelists_mutex);
  unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
  unsigned long lowmem_pages = 0;
  zone *z;
  for_each_zone(z) lowmem_pages += z->managed_pages;

  for_each_zone(z) {
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    // This zone's share of the minimum.
    u64 tmp = lowmem_pages ? static_cast<u64>(pages_min) * z->managed_pages / lowmem_pages : 0;
    z->watermark[WMARK_MIN] = static_cast<unsigned long>(tmp);
    // Computed from quotient and remainder so the product managed_pages * factor is never formed.
    unsigned long scale = z->managed_pages / 10000 * watermark_scale_factor +
                          (z->managed_pages % 10000) * watermark_scale_factor / 10000;
    unsigned long gap = max(static_cast<unsigned long>(tmp >> 2), scale);
    z->watermark[WMARK_LOW] = min_wmark_pages(z) + gap;
    z->watermark[WMARK_HIGH] = min_wmark_pages(z) + gap * 2;
    spin_unlock_irqrestore(&z->lock, flags);
  }
  calculate_totalreserve_pages();
  mutex_unlock(&zonelists_mutex);
}

// 1 GiB of lowmem is 1048576 KiB, ×16 gives 16777216, and its square root gives 4096 KiB, then
// clamped to 128..65536. Watermarks come before lowmem reserves, which recompute the totals again.
int init_per_zone_wmark_min() {
  unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
  int new_min_free_kbytes = static_cast<int>(int_sqrt(lowmem_kbytes * 16));
  if (new_min_free_kbytes > user_min_free_kbytes) {
    min_free_kbytes = clamp(new_min_free_kbytes, 128, 65536);
  } else {
    pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
            new_min_free_kbytes, user_min_free_kbytes);
  }
  setup_per_zone_wmarks();
  refresh_zone_stat_thresholds();
  setup_per_zone_lowmem_reserve();
  return 0;
}
core_initcall(init_per_zone_wmark_min);

// vm.min_free_kbytes: a value written by the administrator is kept across
// the start-up default (user_min_free_kbytes) and moves the watermarks.
int min_free_kbytes_sysctl_handler(ctl_table *table, int write, void __user *buffer, size_t *length,
                                   loff_t *ppos) {
  // Errors from the parser are returned unchanged. A successful write becomes the administrator
  // value and redoes the watermarks at once.
  const int rc = proc_dointvec_minmax(table, write, buffer, length, ppos);
  if (rc) return rc;
  if (write) {
    user_min_free_kbytes = min_free_kbytes;
    setup_per_zone_wmarks();
  }
  return 0;
}

// --- Suspend-time allocation flags ---------------------------------------------------------

namespace {

void warn_unless_pm_mutex_held() {
  // PLACEHOLDER: the power-management mutex does not exist yet (the power
  // management issue); it is taken to be held.
}

}  // namespace

// Saves the mask, then clears the I/O and filesystem bits from every later allocation. The warning
// fires if a saved mask is still pending.
void pm_restrict_gfp_mask() {
  warn_unless_pm_mutex_held();
  WARN_ON(saved_gfp_mask);
  saved_gfp_mask = gfp_allowed_mask;
  gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

void pm_restore_gfp_mask() {
  warn_unless_pm_mutex_held();
  // Without a saved mask this does nothing, so a second restore is harmless.
  if (saved_gfp_mask) {
    gfp_allowed_mask = saved_gfp_mask;
    saved_gfp_mask = 0;
  }
}

// True when either bit has been cleared.
bool pm_suspended_storage() { return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS); }

// --- Estimates and reports -------------------------------------------------------------------

long si_mem_available() {
  unsigned long wmark_low = 0;
  zone *z;
  for_each_zone(z) wmark_low += z->watermark[WMARK_LOW];

  long available = static_cast<long>(global_page_state(NR_FREE_PAGES)) - static_cast<long>(totalreserve_pages);
  // Half of the page cache, or the low watermarks' worth, must stay.
  unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
  pagecache -= min(pagecache / 2, wmark_low);
  available += static_cast<long>(pagecache);
  unsigned long slab = global_page_state(NR_SLAB_RECLAIMABLE);
  available += static_cast<long>(slab - min(slab / 2, wmark_low));
  return available < 0 ? 0 : available;
}

// Prints global counts, then each node, each zone's watermarks and reserves, and each zone's free
// blocks by order. Per-CPU counts include online CPUs only.
void show_free_areas(unsigned int filter) {
  unsigned long free_pcp = 0;
  zone *z;
  for_each_populated_zone(z) {
    // Zones are checked against node 0.
    if (skip_free_areas_node(filter, 0)) continue;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      if (cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask))
        free_pcp += static_cast<unsigned long>(per_cpu_ptr(z->pageset, cpu)->pcp.count);
  }

  printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
         " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
         " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
         " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
         " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
         " free:%lu free_pcp:%lu free_cma:%lu\n",
         global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
         global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
         global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
         global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
         global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_UNSTABLE_NFS),
         global_page_state(NR_SLAB_RECLAIMABLE), global_page_state(NR_SLAB_UNRECLAIMABLE),
         global_node_page_state(NR_FILE_MAPPED), global_node_page_state(NR_SHMEM), global_page_state(NR_PAGETABLE),
         global_page_state(NR_BOUNCE), global_page_state(NR_FREE_PAGES), free_pcp,
         global_page_state(NR_FREE_CMA_PAGES));

  pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    if (skip_free_areas_node(filter, pgdat->node_id)) continue;
    // With no hook every node counts as reclaimable, so it prints "no".
    bool reclaimable = mm_placeholders.pgdat_reclaimable ? mm_placeholders.pgdat_reclaimable(pgdat) : true;
    printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB"
           " unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB"
           " writeback:%lukB shmem:%lukB writeback_tmp:%lukB unstable:%lukB pages_scanned:%lu"
           " all_unreclaimable? %s\n",
           pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)), K(node_page_state(pgdat, NR_INACTIVE_ANON)),
           K(node_page_state(pgdat, NR_ACTIVE_FILE)), K(node_page_state(pgdat, NR_INACTIVE_FILE)),
           K(node_page_state(pgdat, NR_UNEVICTABLE)), K(node_page_state(pgdat, NR_ISOLATED_ANON)),
           K(node_page_state(pgdat, NR_ISOLATED_FILE)), K(node_page_state(pgdat, NR_FILE_MAPPED)),
           K(node_page_state(pgdat, NR_FILE_DIRTY)), K(node_page_state(pgdat, NR_WRITEBACK)),
           K(node_page_state(pgdat, NR_SHMEM)), K(node_page_state(pgdat, NR_WRITEBACK_TEMP)),
           K(node_page_state(pgdat, NR_UNSTABLE_NFS)), node_page_state(pgdat, NR_PAGES_SCANNED),
           !reclaimable ? "yes" : "no");
  }

  for_each_populated_zone(z) {
    if (skip_free_areas_node(filter, 0)) continue;
    unsigned long zone_pcp = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      if (cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask))
        zone_pcp += static_cast<unsigned long>(per_cpu_ptr(z->pageset, cpu)->pcp.count);
    // The kernel stack count is already in KiB and is printed without K.
    printk(KERN_CONT
           "%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB"
           " active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB present:%lukB"
           " managed:%lukB mlocked:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB kernel_stack:%lukB"
           " pagetables:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
           z->name, K(zone_page_state(z, NR_FREE_PAGES)), K(min_wmark_pages(z)), K(low_wmark_pages(z)),
           K(high_wmark_pages(z)), K(zone_page_state(z, NR_ZONE_ACTIVE_ANON)),
           K(zone_page_state(z, NR_ZONE_INACTIVE_ANON)), K(zone_page_state(z, NR_ZONE_ACTIVE_FILE)),
           K(zone_page_state(z, NR_ZONE_INACTIVE_FILE)), K(zone_page_state(z, NR_ZONE_UNEVICTABLE)),
           K(zone_page_state(z, NR_ZONE_WRITE_PENDING)), K(z->present_pages), K(z->managed_pages),
           K(zone_page_state(z, NR_MLOCK)), K(zone_page_state(z, NR_SLAB_RECLAIMABLE)),
           K(zone_page_state(z, NR_SLAB_UNRECLAIMABLE)), zone_page_state(z, NR_KERNEL_STACK_KB),
           K(zone_page_state(z, NR_PAGETABLE)), K(zone_page_state(z, NR_BOUNCE)), K(zone_pcp),
           static_cast<unsigned int>(K(static_cast<unsigned long>(this_cpu_ptr(z->pageset)->pcp.count))),
           K(zone_page_state(z, NR_FREE_CMA_PAGES)));
    printk("lowmem_reserve[]:");
    for (int i = 0; i < MAX_NR_ZONES; i++) printk(KERN_CONT " %ld", z->lowmem_reserve[i]);
    printk(KERN_CONT "\n");
  }

  for_each_populated_zone(z) {
    if (skip_free_areas_node(filter, 0)) continue;
    unsigned long nr[MAX_ORDER], total = 0;
    unsigned char types[MAX_ORDER];
    printk(KERN_CONT "%s: ", z->name);
    unsigned long flags;
    // Counts and list types are copied under the zone lock and printed after it is released.
    spin_lock_irqsave(&z->lock, flags);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
      struct free_area *area = &z->free_area[order];
      nr[order] = area->nr_free;
      // Each free block of order n holds 2^n pages, so 5 blocks of order 3 add 40.
      total += nr[order] << order;
      types[order] = 0;
      for (int type = 0; type < MIGRATE_TYPES; type++)
        if (!list_empty(&area->free_list[type])) types[order] |= 1 << type;
    }
    spin_unlock_irqrestore(&z->lock, flags);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
      printk(KERN_CONT "%lu*%lukB ", nr[order], K(1UL) << order);
      if (nr[order]) show_migration_types(types[order]);
    }
    printk(KERN_CONT "= %lukB\n", K(total));
  }

  printk("%ld total pagecache pages\n", static_cast<long>(global_node_page_state(NR_FILE_PAGES)));
  // PLACEHOLDER: the swap cache's statistics line (show_swap_cache_info)
  // follows here once the swap-cache issue lands.
}

void mem_init_print_info(const char *str) {
  kernel_image_sizes sizes;
  get_kernel_image_sizes(&sizes);
  // Reserved memory is present pages minus total RAM and CMA pages. A non-null str is appended
  // after a comma.
  unsigned long physpages = NODE_DATA(0)->node_present_pages;
  pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
          "%luK reserved, %luK cma-reserved%s%s)\n",
          K(global_page_state(NR_FREE_PAGES)), K(physpages), sizes.code >> 10, sizes.rwdata >> 10,
          sizes.rodata >> 10, sizes.init >> 10, sizes.bss >> 10, K(physpages - totalram_pages - totalcma_pages),
          K(totalcma_pages), str ? ", " : "", str ? str : "");
}

// --- Memory removal helpers -----------------------------------------------------------------

bool has_unmovable_pages(zone *z, page *p, int count, bool skip_hwpoisoned_pages) {
  // Movable zones and movable pageblocks are never treated as holding unmovable pages. Otherwise
  // the scan counts pages in use whose head is not on an LRU list, and returns true once more than
  // count are found.
  if (zone_idx(z) == ZONE_MOVABLE) return false;
  if (get_pageblock_migratetype(p) == MIGRATE_MOVABLE) return false;
  unsigned long pfn = page_to_pfn(p);
  int found = 0;
  for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
    unsigned long check = pfn + iter;
    page *pg = pfn_to_page(check);
    if (!page_ref_count(pg)) {
      // A free block: skip it whole.
      if (PageBuddy(pg)) iter += (1UL << page_private(pg)) - 1;
      continue;
    }
    if (!PageLRU(compound_head(pg))) found++;
    if (found > count) return true;
  }
  return false;
}

// A page outside its zone's span is not removable. Otherwise the block is removable only when it
// holds no unmovable page at all, since count is 0.
bool is_pageblock_removable_nolock(page *p) {
  zone *z = page_zone(p);
  unsigned long pfn = page_to_pfn(p);
  if (!zone_spans_pfn(z, pfn)) return false;
  return !has_unmovable_pages(z, p, 0, true);
}

}  // namespace varnu
