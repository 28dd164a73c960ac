// The buddy page allocator: blocks of 2^order frames (orders 0 to 10) on
// per-zone free lists by migrate type, merged with their free buddies when
// freed; order-0 pages travel through per-CPU lists in batches.  Allocation
// takes pages while free memory stays above a watermark, falls back to
// other migrate types by stealing pageblocks, and the slow path lowers the
// watermark by the caller's rights, reclaims, retries and finally asks the
// out-of-memory killer.  Consistency checks catch pages freed or found in a
// bad state.
#include <mips/page.h>
#include <varnu/panic.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

#include "internal.h"
#include "mm_placeholders.h"

namespace varnu {

// The node data, tied to the first boot-memory node record.
pglist_data contig_page_data = {.bdata = &bootmem_node_data[0]};

// Indexed by zone number and by migrate type; the second follows the row order of fallbacks below.
const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

// When nonzero, set_pageblock_migratetype records every per-CPU type as Unmovable, and steals and
// pageblock claims always happen.
int page_group_by_mobility_disabled;
// Changed together with the zones' managed counts under managed_page_count_lock.
unsigned long totalram_pages;
unsigned long totalreserve_pages;
unsigned long totalcma_pages;
// Every bit but __GFP_RECLAIM, __GFP_IO and __GFP_FS until start-up can
// sleep and do I/O.
gfp_t gfp_allowed_mask = 0xBFFF3F;

DEFINE_PER_CPU(per_cpu_pageset, boot_pageset);

// Burst state of bad_page's report limit: reports shown, reports suppressed and the jiffy when
// reporting resumes.
bad_page_limit bad_page_rs;

namespace {

// The types tried, in order, when the wanted type has no free block.
constexpr int fallbacks[MIGRATE_TYPES][2] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},    // Unmovable
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},  // Movable
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},      // Reclaimable
    {-1, -1},                                  // HighAtomic: never a request type
};

// Rounds without progress after which should_reclaim_retry only tries to release HighAtomic
// reserves; also the divisor that shrinks the reclaimable estimate each round.
constexpr int MAX_RECLAIM_RETRIES = 16;
// Stall warning period in jiffies: each warning moves the next one this much later.
constexpr unsigned long ALLOC_STALL_TICKS = 10000;

// Shared limit on warn_alloc's reports, checked through __ratelimit: an interval of 5000 and a
// burst of 10.
DEFINE_RATELIMIT_STATE(nopage_rs, 5000, 10);

// --- Pageblocks -----------------------------------------------------------

unsigned long *get_pageblock_bitmap(unsigned long pfn) { return __pfn_to_section(pfn)->pageblock_flags; }

// Bit position of the pageblock's four bits inside its section's usemap.
unsigned long pfn_to_bitidx(unsigned long pfn) {
  // Example with pageblock_order 9: a pfn whose offset in its section is 0x600 lies in pageblock
  // 3, so its bits start at 3 * 4 = 12.
  pfn &= PAGES_PER_SECTION - 1;
  return (pfn >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

// --- Buddy marks ------------------------------------------------------------

void set_page_order(page *p, unsigned int order) {
  // The order is kept in private only while the page heads a free block; readers trust it only
  // when the Buddy mark is also set.
  set_page_private(p, order);
  __SetPageBuddy(p);
}

// Both are cleared when a block leaves the free lists, so a page in use never looks like a free
// head with a stale order.
void rmv_page_order(page *p) {
  __ClearPageBuddy(p);
  set_page_private(p, 0);
}

unsigned int page_order(page *p) { return static_cast<unsigned int>(page_private(p)); }

bool page_is_buddy(page *p, page *buddy, unsigned int order) {
  // Equal order and the same zone are required: a free neighbour of another size or another zone
  // never merges.
  return PageBuddy(buddy) && page_order(buddy) == order && page_zone_id_equal(p, buddy);
}

// index carries the migrate type while a free page sits on a per-CPU list or has just been taken
// from the free lists; prep_new_page later overwrites it with the reserve mark.
void set_pcppage_migratetype(page *p, int migratetype) { p->index = static_cast<unsigned long>(migratetype); }
int get_pcppage_migratetype(page *p) { return static_cast<int>(p->index); }

// --- Page checks and the bad-page report -------------------------------------

bool page_expected_state(page *p, unsigned long check_flags) {
  // The state of a page no one holds: mapcount -1 (unmapped), no mapping, no references, none of
  // check_flags and no memory-cgroup charge.
  return atomic_read(&p->_mapcount) == -1 && !p->mapping && page_ref_count(p) == 0 &&
         !(p->flags & check_flags) && !p->mem_cgroup;
}

void bad_page(page *p, const char *reason, unsigned long bad_flags) {
  bad_page_limit &rs = bad_page_rs;
  // Bursts of 60 reports; within the minute after a full burst, only count.
  if (rs.nr_shown == 60) {
    if (time_before(jiffies, rs.resume)) {
      rs.nr_unshown++;
      goto out;
    }
    // The quiet minute is over: report the count of skipped messages and begin a new burst.
    if (rs.nr_unshown) {
      pr_alert("BUG: Bad page state: %lu messages suppressed\n", rs.nr_unshown);
      rs.nr_unshown = 0;
    }
    rs.nr_shown = 0;
  }
  // The first report of each burst sets the end of its window 60000 jiffies ahead.
  if (rs.nr_shown++ == 0) rs.resume = jiffies + 60000;

  pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n",
           mm_placeholders.current_comm ? mm_placeholders.current_comm() : "swapper/0", page_to_pfn(p));
  mm_dump_page(p, reason);
  // Prints only the listed flags that the page really has.
  bad_flags &= p->flags;
  if (bad_flags) pr_alert("bad because of flags: %#lx(%pGp)\n", bad_flags, &bad_flags);
  mm_print_modules();
  dump_stack();
out:
  // A buddy mark must not survive on a page taken out of circulation.
  page_mapcount_reset(p);
  // The kernel is tainted even when the report was suppressed.
  add_taint(TAINT_BAD_PAGE, LOCK_DEBUG_NOW_UNRELIABLE);
}

void free_pages_check_bad(page *p) {
  const char *bad_reason = nullptr;
  unsigned long bad_flags = 0;
  // Each failed check overwrites bad_reason, so the last one wins: a page with references and a
  // cgroup charge is reported as still charged.
  if (unlikely(atomic_read(&p->_mapcount) != -1)) bad_reason = "nonzero mapcount";
  if (unlikely(p->mapping != nullptr)) bad_reason = "non-NULL mapping";
  if (unlikely(page_ref_count(p) != 0)) bad_reason = "nonzero _refcount";
  if (unlikely(p->flags & PAGE_FLAGS_CHECK_AT_FREE)) {
    bad_reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
    bad_flags = PAGE_FLAGS_CHECK_AT_FREE;
  }
  if (unlikely(p->mem_cgroup)) bad_reason = "page still charged to cgroup";
  bad_page(p, bad_reason, bad_flags);
}

// 1 when the page is bad (and reported).
int free_pages_check(page *p) {
  // Returns 0 or 1 so that callers can add up bad pages.
  if (likely(page_expected_state(p, PAGE_FLAGS_CHECK_AT_FREE))) return 0;
  free_pages_check_bad(p);
  return 1;
}

void check_new_page_bad(page *p) {
  const char *bad_reason = nullptr;
  unsigned long bad_flags = 0;
  if (unlikely(atomic_read(&p->_mapcount) != -1)) bad_reason = "nonzero mapcount";
  if (unlikely(p->mapping != nullptr)) bad_reason = "non-NULL mapping";
  if (unlikely(page_ref_count(p) != 0)) bad_reason = "nonzero _count";
  if (unlikely(p->flags & PAGE_FLAGS_CHECK_AT_PREP)) {
    bad_reason = "PAGE_FLAGS_CHECK_AT_PREP flag set";
    bad_flags = PAGE_FLAGS_CHECK_AT_PREP;
  }
  if (unlikely(p->mem_cgroup)) bad_reason = "page still charged to cgroup";
  bad_page(p, bad_reason, bad_flags);
}

int check_new_page(page *p) {
  if (likely(page_expected_state(p, PAGE_FLAGS_CHECK_AT_PREP))) return 0;
  check_new_page_bad(p);
  return 1;
}

bool check_new_pages(page *p, unsigned int order) {
  // Stops at the first bad page; buffered_rmqueue then leaves the whole block out and takes
  // another.
  for (unsigned long i = 0; i < (1UL << order); i++)
    if (unlikely(check_new_page(p + i))) return true;
  return false;
}

// --- Freeing ------------------------------------------------------------------

// Common preparation of every free.  Order-0 pages of the per-CPU path
// are checked later, when they leave the per-CPU list.
bool free_pages_prepare(page *p, unsigned int order, bool check_free) {
  int bad = 0;
  if (order) {
    // Tails of a compound block lose their tail mapping and head link first, or the check would
    // see a non-NULL mapping on each.
    bool compound = PageCompound(p);
    for (unsigned long i = 1; i < (1UL << order); i++) {
      page *tail = p + i;
      if (compound) {
        tail->mapping = nullptr;
        clear_compound_head(tail);
      }
      if (unlikely(free_pages_check(tail))) {
        bad++;
        continue;
      }
      tail->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    }
  }
  // A mapping value with either low bit set is dropped before the check, so only a plain pointer
  // counts as a non-NULL mapping.
  if (reinterpret_cast<unsigned long>(p->mapping) & 3) p->mapping = nullptr;
  // The memory controller's kernel-memory accounting is not built: no page
  // is ever charged (PAGE_KMEMCG_MAPCOUNT_VALUE is never set).
  if (check_free) bad += free_pages_check(p);
  // One bad page, head or tail, keeps the whole block off the free lists.
  if (bad) return false;
  // With check_free false the head is only cleaned here; free_pcppages_bulk checks it when it
  // leaves the per-CPU list.
  p->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
  return true;
}

// Merges the block with its free buddies and links the result.  Zone
// lock held.
void __free_one_page(page *p, unsigned long pfn, zone *z, unsigned int order, int migratetype) {
  // Index of the block inside its MAX_ORDER-aligned region; the buddy at each order differs in bit
  // order only. Example: page_idx 12 at order 2 has buddy 8; if that is free they merge at 8 with
  // order 3, whose buddy is 0.
  unsigned long page_idx = pfn & ((1UL << MAX_ORDER) - 1);
  unsigned long buddy_idx = 0;

  // Counted once at the starting size: merging only joins pages already counted.
  __mod_zone_freepage_state(z, 1 << order, migratetype);

  // MAX_ORDER - 1 is the largest order, so no block grows past it.
  while (order < MAX_ORDER - 1) {
    buddy_idx = page_idx ^ (1UL << order);
    // The buddy is reached by offset from p, which relies on the page array being contiguous over
    // the aligned region.
    page *buddy = p + (buddy_idx - page_idx);
    if (!page_is_buddy(p, buddy, order)) break;
    list_del(&buddy->lru);
    z->free_area[order].nr_free--;
    rmv_page_order(buddy);
    unsigned long combined_idx = buddy_idx & page_idx;
    p = p + (combined_idx - page_idx);
    page_idx = combined_idx;
    order++;
  }
  set_page_order(p, order);

  // When the block's buddy one level up is free too, the two may merge
  // soon: keep this block at the tail so it is not handed out first.
  if (order < MAX_ORDER - 2) {
    // buddy_idx still holds the buddy at the final order, from the check that stopped the loop, so
    // combined_idx starts the next larger block. Example: page_idx 12, order 2, buddy 8 busy:
    // combined 8, whose order-3 buddy is 0.
    unsigned long combined_idx = buddy_idx & page_idx;
    page *higher_page = p + (combined_idx - page_idx);
    unsigned long higher_buddy_idx = combined_idx ^ (1UL << (order + 1));
    page *higher_buddy = higher_page + (higher_buddy_idx - combined_idx);
    if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
      list_add_tail(&p->lru, &z->free_area[order].free_list[migratetype]);
      z->free_area[order].nr_free++;
      return;
    }
  }
  list_add(&p->lru, &z->free_area[order].free_list[migratetype]);
  z->free_area[order].nr_free++;
}

// Freeing shows reclaim progress: clear the node's scanned-pages count.
void clear_pages_scanned(zone *z) {
  unsigned long nr_scanned = node_page_state(z->zone_pgdat, NR_PAGES_SCANNED);
  if (nr_scanned) __mod_node_page_state(z->zone_pgdat, NR_PAGES_SCANNED, -static_cast<long>(nr_scanned));
}

// Callers turn interrupts off first, since the zone lock is taken here without saving them.
void free_one_page(zone *z, page *p, unsigned long pfn, unsigned int order, int migratetype) {
  spin_lock(&z->lock);
  clear_pages_scanned(z);
  __free_one_page(p, pfn, z, order, migratetype);
  spin_unlock(&z->lock);
}

// --- Taking pages -----------------------------------------------------------------

// Splits the upper halves of a block taken at order `high` back onto the
// free lists until the block has order `low`.
void expand(zone *z, page *p, unsigned int low, unsigned int high, struct free_area *area, int migratetype) {
  // area starts at free_area[high] and steps down with high. Example high 3, low 0: p[4] goes on
  // the order-2 list, p[2] on order 1, p[1] on order 0, and p keeps one page.
  unsigned long size = 1UL << high;
  while (high > low) {
    area--;
    high--;
    size >>= 1;
    list_add(&p[size].lru, &area->free_list[migratetype]);
    area->nr_free++;
    set_page_order(&p[size], high);
  }
}

bool can_steal_fallback(unsigned int order, int start_mt) {
  // Stealing needs a large request (order 4 and up when pageblock_order is 9), an Unmovable or
  // Reclaimable request, or mobility grouping turned off; small Movable requests take pages
  // without retyping pageblocks.
  return order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
         page_group_by_mobility_disabled;
}

void change_pageblock_range(page *pageblock_page, unsigned int start_order, int migratetype) {
  // Called only with start_order at least pageblock_order; order 10 with pageblock_order 9 retypes
  // two pageblocks.
  int nr_pageblocks = 1 << (start_order - pageblock_order);
  while (nr_pageblocks--) {
    set_pageblock_migratetype(pageblock_page, migratetype);
    pageblock_page += pageblock_nr_pages;
  }
}

void steal_suitable_fallback(zone *z, page *p, int start_type) {
  unsigned int current_order = page_order(p);
  // A whole pageblock or more: take it all.
  if (current_order >= pageblock_order) {
    change_pageblock_range(p, current_order, start_type);
    return;
  }
  // Moves every free block of the pageblock to start_type's lists and returns the pages moved;
  // half a pageblock is 256 pages when pageblock_order is 9.
  int pages = move_freepages_block(z, p, start_type);
  // Claim the pageblock when half or more of it moved.
  if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
    set_pageblock_migratetype(p, start_type);
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
                           bool *can_steal) {
  *can_steal = false;
  // nr_free counts blocks of every type, so zero means no list at this order can help.
  if (area->nr_free == 0) return -1;
  for (int fallback_mt : fallbacks[migratetype]) {
    // The -1 row (HighAtomic) ends the search at once.
    if (fallback_mt < 0) break;
    if (list_empty(&area->free_list[fallback_mt])) continue;
    // can_steal depends only on the order and the request type, not on the fallback type found.
    if (can_steal_fallback(order, migratetype)) *can_steal = true;
    if (!only_stealable) return fallback_mt;
    if (*can_steal) return fallback_mt;
  }
  return -1;
}

// The largest block of another type first, to steal whole pageblocks and
// keep types apart.
page *__rmqueue_fallback(zone *z, unsigned int order, int start_migratetype) {
  for (int current_order = MAX_ORDER - 1; current_order >= static_cast<int>(order); --current_order) {
    struct free_area *area = &z->free_area[current_order];
    bool can_steal;
    int fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false, &can_steal);
    if (fallback_mt == -1) continue;

    page *p = list_first_entry(&area->free_list[fallback_mt], page, lru);
    // A block on a fallback list whose pageblock is marked HighAtomic is taken without retyping
    // the pageblock.
    if (can_steal && get_pageblock_migratetype(p) != MIGRATE_HIGHATOMIC)
      steal_suitable_fallback(z, p, start_migratetype);

    list_del(&p->lru);
    area->nr_free--;
    rmv_page_order(p);
    // The split-off remainder goes on the request type's lists, not the fallback type's.
    expand(z, p, order, current_order, area, start_migratetype);
    // Records the request type for the caller's free-page accounting and per-CPU list.
    set_pcppage_migratetype(p, start_migratetype);
    return p;
  }
  return nullptr;
}

page *__rmqueue(zone *z, unsigned int order, int migratetype) {
  page *p = __rmqueue_smallest(z, order, migratetype);
  // Falls back only when no block of the wanted type exists at any order.
  if (unlikely(!p)) p = __rmqueue_fallback(z, order, migratetype);
  return p;
}

// Fills a per-CPU list with up to `count` order-0 pages, in physical order.
int rmqueue_bulk(zone *z, unsigned int order, unsigned long count, list_link *list, int migratetype, bool cold) {
  int alloced = 0;
  unsigned long i;
  spin_lock(&z->lock);
  // i counts bad pages as well as good ones: 31 taken with 2 bad returns 29 but lowers the free
  // count by 31.
  for (i = 0; i < count; ++i) {
    page *p = __rmqueue(z, order, migratetype);
    if (unlikely(!p)) break;
    if (unlikely(check_new_page(p))) continue;
    // Hot pages: each is linked after the previous one, because list moves to it, so the list
    // keeps the order pages were taken.
    if (likely(!cold))
      list_add(&p->lru, list);
    else
      list_add_tail(&p->lru, list);
    list = &p->lru;
    alloced++;
  }
  // Bad pages left circulation too.
  __mod_zone_page_state(z, NR_FREE_PAGES, -static_cast<long>(i << order));
  spin_unlock(&z->lock);
  return alloced;
}

// Carries a request's zone choice through fast and slow paths: high_zoneidx is the highest zone
// allowed, preferred_zoneref the first usable zone, and spread_dirty_pages is set only on the
// first attempt of a __GFP_WRITE request.
struct alloc_context {
  struct zonelist *zonelist;
  nodemask_t *nodemask;
  zoneref *preferred_zoneref;
  int migratetype;
  int high_zoneidx;
  bool spread_dirty_pages;
};

// The preferred zone's index selects which lowmem_reserve entry the watermark checks add.
int ac_classzone_idx(const alloc_context *ac) { return zonelist_zone_idx(ac->preferred_zoneref); }

page *buffered_rmqueue(zone *preferred_zone, zone *z, unsigned int order, gfp_t gfp_flags,
                       unsigned int alloc_flags, int migratetype) {
  unsigned long flags;
  page *p;
  bool cold = (gfp_flags & __GFP_COLD) != 0;

  // Order 0 comes from this CPU's list with interrupts off; an empty list is refilled with one
  // batch under the zone lock.
  if (likely(order == 0)) {
    local_irq_save(flags);
    per_cpu_pages *pcp = &this_cpu_ptr(z->pageset)->pcp;
    list_link *list = &pcp->lists[migratetype];
    if (list_empty(list)) {
      pcp->count += rmqueue_bulk(z, 0, pcp->batch, list, migratetype, cold);
      if (unlikely(list_empty(list))) goto failed;
    }
    // Cold requests take from the tail, hot ones from the head.
    if (cold)
      p = list_last_entry(list, page, lru);
    else
      p = list_first_entry(list, page, lru);
    list_del(&p->lru);
    pcp->count--;
  } else {
    WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
    // Both branches leave interrupts off until the restore after the event count.
    spin_lock_irqsave(&z->lock, flags);
    // A block failing the new-page check is dropped and another taken.
    do {
      p = nullptr;
      // HARDER requests try the HighAtomic reserve before the normal lists.
      if (alloc_flags & AFLAG_HARDER) p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
      if (!p) p = __rmqueue(z, order, migratetype);
    } while (p && check_new_pages(p, order));
    spin_unlock(&z->lock);
    if (!p) goto failed;
    // The type recorded by __rmqueue_smallest or __rmqueue_fallback picks the counters; the
    // order-0 path already lowered the free count in rmqueue_bulk.
    __mod_zone_freepage_state(z, -(1 << order), get_pcppage_migratetype(p));
  }
  __count_zid_vm_events(PGALLOC, page_zonenum(p), 1L << order);
  local_irq_restore(flags);
  return p;

failed:
  local_irq_restore(flags);
  return nullptr;
}

void clear_highpage(page *p) { memset(page_address(p), 0, PAGE_SIZE); }

void post_alloc_hook(page *p, unsigned int order, gfp_t gfp_flags) {
  // private still held the buddy order; the head page gets its first reference.
  set_page_private(p, 0);
  set_page_refcounted(p);
}

void prep_new_page(page *p, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags) {
  post_alloc_hook(p, order, gfp_flags);
  if (gfp_flags & __GFP_ZERO)
    for (unsigned long i = 0; i < (1UL << order); i++) clear_highpage(p + i);
  if (order && (gfp_flags & __GFP_COMP)) prep_compound_page(p, order);
  // The reserve mark: pages handed out from the emergency reserves.
  p->index = (alloc_flags & AFLAG_NO_WATERMARKS) ? ~0UL : 0UL;
}

// Keeps a pageblock for high-order atomic allocations, up to about 1% of
// the zone.
void reserve_highatomic_pageblock(page *p, zone *z, unsigned int order) {
  // Limit: 1% of managed pages plus one pageblock; 100000 managed pages with 512-page pageblocks
  // allow 1512.
  unsigned long max_managed = z->managed_pages / 100 + pageblock_nr_pages;
  // Checked without the lock first, then again under it.
  if (z->nr_reserved_highatomic >= max_managed) return;
  unsigned long flags;
  spin_lock_irqsave(&z->lock, flags);
  if (z->nr_reserved_highatomic < max_managed) {
    int mt = get_pageblock_migratetype(p);
    if (mt != MIGRATE_HIGHATOMIC) {
      z->nr_reserved_highatomic += pageblock_nr_pages;
      set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
      // Free pages already in the pageblock move to the HighAtomic lists; the block just allocated
      // is on no list.
      move_freepages_block(z, p, MIGRATE_HIGHATOMIC);
    }
  }
  spin_unlock_irqrestore(&z->lock, flags);
}

bool zone_watermark_fast(zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                         unsigned int alloc_flags) {
  long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
  // One comparison for the common case.
  if (!order && free_pages > static_cast<long>(mark) + z->lowmem_reserve[classzone_idx]) return true;
  // Other orders, and order 0 near the mark, go through the full check with the HIGH and HARDER
  // discounts.
  return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                             const alloc_context *ac) {
  pglist_data *last_pgdat_dirty_limit = nullptr;
  for (zoneref *z = ac->preferred_zoneref;; ++z) {
    // __next_zones_zonelist skips zones above high_zoneidx or outside the nodemask; a null zone
    // ends the list.
    z = __next_zones_zonelist(z, ac->high_zoneidx, ac->nodemask);
    zone *zn = z->zone;
    if (!zn) break;

    // Cpusets are not built: every node is allowed.
    if (ac->spread_dirty_pages) {
      // A node already found over its dirty limit is skipped without asking again.
      if (last_pgdat_dirty_limit == zn->zone_pgdat) continue;
      bool ok = mm_placeholders.node_dirty_ok ? mm_placeholders.node_dirty_ok(zn->zone_pgdat) : true;
      if (!ok) {
        last_pgdat_dirty_limit = zn->zone_pgdat;
        continue;
      }
    }

    // The low bits of alloc_flags pick which of the zone's watermarks applies.
    unsigned long mark = zn->watermark[alloc_flags & AFLAG_WMARK_MASK];
    if (!zone_watermark_fast(zn, order, mark, ac_classzone_idx(ac), alloc_flags) &&
        !(alloc_flags & AFLAG_NO_WATERMARKS))
      continue;

    page *p = buffered_rmqueue(ac->preferred_zoneref->zone, zn, order, gfp_mask, alloc_flags, ac->migratetype);
    if (p) {
      prep_new_page(p, order, gfp_mask, alloc_flags);
      // A high-order HARDER success reserves the block's pageblock for later atomic requests.
      if (unlikely(order && (alloc_flags & AFLAG_HARDER))) reserve_highatomic_pageblock(p, zn, order);
      return p;
    }
  }
  return nullptr;
}

// --- The slow path ------------------------------------------------------------------

bool current_in_interrupt() { return mm_placeholders.in_interrupt && mm_placeholders.in_interrupt(); }
bool current_in_serving_softirq() {
  return mm_placeholders.in_serving_softirq && mm_placeholders.in_serving_softirq();
}
bool current_is_oom_victim() { return test_bit(TIF_OOM_VICTIM, &current_thread_info()->flags); }

void schedule_timeout_uninterruptible_1() {
  // Without the sleep hook this returns at once.
  if (mm_placeholders.schedule_timeout_uninterruptible) mm_placeholders.schedule_timeout_uninterruptible(1);
}

void wake_all_kswapds(unsigned int order, const alloc_context *ac) {
  pglist_data *last_pgdat = nullptr;
  zoneref *z;
  zone *zn;
  for_each_zone_zonelist_nodemask(zn, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
    // Consecutive zones of one node wake that node's kswapd once.
    if (last_pgdat != zn->zone_pgdat && mm_placeholders.wakeup_kswapd)
      mm_placeholders.wakeup_kswapd(zn, order, ac->high_zoneidx);
    last_pgdat = zn->zone_pgdat;
  }
}

unsigned int gfp_to_alloc_flags(gfp_t gfp_mask) {
  // Slow-path starting point: the min watermark with cpuset checks.
  unsigned int alloc_flags = AFLAG_WMARK_MIN | AFLAG_CPUSET;
  // __GFP_HIGH and AFLAG_HIGH are the same bit.
  static_assert(__GFP_HIGH == AFLAG_HIGH);
  alloc_flags |= gfp_mask & __GFP_HIGH;
  if (gfp_mask & __GFP_ATOMIC) {
    // Atomic requests may use the HighAtomic reserve unless they refuse reserves, and skip cpuset
    // checks.
    if (!(gfp_mask & __GFP_NOMEMALLOC)) alloc_flags |= AFLAG_HARDER;
    alloc_flags &= ~AFLAG_CPUSET;
  } else if (mm_placeholders.current_is_rt && mm_placeholders.current_is_rt() && !current_in_interrupt()) {
    // Real-time tasks outside interrupt context get HighAtomic access too.
    alloc_flags |= AFLAG_HARDER;
  }
  return alloc_flags;
}

// Gives back one HighAtomic pageblock (keeping the last one unless forced).
bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force) {
  zoneref *z;
  zone *zn;
  for_each_zone_zonelist_nodemask(zn, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
    if (!force && zn->nr_reserved_highatomic <= pageblock_nr_pages) continue;
    unsigned long flags;
    spin_lock_irqsave(&zn->lock, flags);
    // Lowest order first; the first block found on a HighAtomic list decides.
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
      struct free_area *area = &zn->free_area[order];
      page *p = list_first_entry_or_null(&area->free_list[MIGRATE_HIGHATOMIC], page, lru);
      if (!p) continue;
      // The reserve count drops only if the pageblock is still HighAtomic, and never below zero.
      if (get_pageblock_migratetype(p) == MIGRATE_HIGHATOMIC)
        zn->nr_reserved_highatomic -= min(pageblock_nr_pages, zn->nr_reserved_highatomic);
      set_pageblock_migratetype(p, ac->migratetype);
      // Returns after the first pageblock that moved pages; a pageblock not wholly inside the zone
      // moves none and the search continues.
      if (move_freepages_block(zn, p, ac->migratetype)) {
        spin_unlock_irqrestore(&zn->lock, flags);
        return true;
      }
    }
    spin_unlock_irqrestore(&zn->lock, flags);
  }
  return false;
}

unsigned long __perform_reclaim(gfp_t gfp_mask, unsigned int order, const alloc_context *ac) {
  mm_cond_resched();
  // Reclaim allocates too: mark the task so that those allocations neither
  // recurse into reclaim nor respect watermarks.
  current_task_flags() |= PF_MEMALLOC;
  // Pages reclaimed; zero when no reclaimer is set.
  unsigned long progress = mm_placeholders.try_to_free_pages
                               ? mm_placeholders.try_to_free_pages(ac->zonelist, order, gfp_mask, ac->nodemask)
                               : 0;
  current_task_flags() &= ~PF_MEMALLOC;
  mm_cond_resched();
  return progress;
}

page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
                                   const alloc_context *ac, unsigned long *did_some_progress) {
  *did_some_progress = __perform_reclaim(gfp_mask, order, ac);
  // Without reclaim progress there is no second look at the free lists.
  if (unlikely(!*did_some_progress)) return nullptr;
  page *p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
  if (!p) {
    // Pages may sit in reserves or on per-CPU lists.
    unreserve_highatomic_pageblock(ac, false);
    drain_all_pages(nullptr);
    p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
  }
  return p;
}

bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, const alloc_context *ac, unsigned int alloc_flags,
                          bool did_some_progress, int *no_progress_loops) {
  // Progress counts only for orders up to PAGE_ALLOC_COSTLY_ORDER; costly orders count a failed
  // round every time.
  if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
    *no_progress_loops = 0;
  else
    (*no_progress_loops)++;

  // Give the HighAtomic reserves a chance before failing.
  if (*no_progress_loops > MAX_RECLAIM_RETRIES) return unreserve_highatomic_pageblock(ac, true);

  zoneref *z;
  zone *zn;
  for_each_zone_zonelist_nodemask(zn, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
    unsigned long reclaimable =
        mm_placeholders.zone_reclaimable_pages ? mm_placeholders.zone_reclaimable_pages(zn) : 0;
    unsigned long available = reclaimable;
    // The reclaimable estimate shrinks with failed rounds: 1600 reclaimable after 4 rounds counts
    // as 1600 - ceil(4 * 1600 / 16) = 1200, and after 16 rounds as none.
    available -= DIV_ROUND_UP(static_cast<unsigned long>(*no_progress_loops) * available, MAX_RECLAIM_RETRIES);
    available += zone_page_state_snapshot(zn, NR_FREE_PAGES);
    // Retry while some zone would pass its min watermark with that estimate added to its free
    // pages.
    if (__zone_watermark_ok(zn, order, min_wmark_pages(zn), ac_classzone_idx(ac), alloc_flags,
                            static_cast<long>(available))) {
      if (!did_some_progress) {
        unsigned long write_pending = zone_page_state_snapshot(zn, NR_ZONE_WRITE_PENDING);
        // No progress but more than half the reclaimable pages waiting on writeback: wait for
        // congestion to ease, then retry.
        if (2 * write_pending > reclaimable) {
          if (mm_placeholders.congestion_wait) mm_placeholders.congestion_wait(0, 100);
          return true;
        }
      }
      // Workqueue workers sleep for a tick; other tasks only offer to reschedule.
      if (current_task_flags() & PF_WQ_WORKER)
        schedule_timeout_uninterruptible_1();
      else
        mm_cond_resched();
      return true;
    }
  }
  return false;
}

// Without compaction: orders 1 to 3 retry while reclaim progresses and an
// order-0 watermark holds.
bool should_compact_retry(const alloc_context *ac, unsigned int order, unsigned int alloc_flags) {
  if (!order || order > PAGE_ALLOC_COSTLY_ORDER) return false;
  zoneref *z;
  zone *zn;
  for_each_zone_zonelist_nodemask(zn, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
    // Any allowed zone passing its order-0 min watermark is enough.
    if (zone_watermark_ok(zn, 0, min_wmark_pages(zn), ac_classzone_idx(ac), alloc_flags)) return true;
  }
  return false;
}

page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, const alloc_context *ac,
                            unsigned long *did_some_progress) {
  oom_control oc = {ac->zonelist, ac->nodemask, nullptr, gfp_mask, static_cast<int>(order)};
  *did_some_progress = 0;

  // Someone else is killing: report progress and let them work.
  if (!oom_lock_trylock()) {
    *did_some_progress = 1;
    schedule_timeout_uninterruptible_1();
    return nullptr;
  }

  // Memory freed by a kill in parallel.
  page *p = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order, AFLAG_WMARK_HIGH | AFLAG_CPUSET, ac);
  if (p) goto out;

  // Without __GFP_NOFAIL, core-dumping tasks, costly orders, suspended storage and node-bound
  // requests fail instead of killing.
  if (!(gfp_mask & __GFP_NOFAIL)) {
    if (current_task_flags() & PF_DUMPCORE) goto out;
    if (order > PAGE_ALLOC_COSTLY_ORDER) goto out;
    if (pm_suspended_storage()) goto out;
    if (gfp_mask & __GFP_THISNODE) goto out;
  }

  // A kill, or a NOFAIL request where no kill happened, counts as progress so the slow path
  // retries.
  if ((mm_placeholders.out_of_memory && mm_placeholders.out_of_memory(&oc)) ||
      WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL)) {
    *did_some_progress = 1;
    if (gfp_mask & __GFP_NOFAIL) {
      // NOFAIL then takes from the reserves, first within cpuset limits, then without them.
      p = get_page_from_freelist(gfp_mask, order, AFLAG_NO_WATERMARKS | AFLAG_CPUSET, ac);
      if (!p) p = get_page_from_freelist(gfp_mask, order, AFLAG_NO_WATERMARKS, ac);
    }
  }
out:
  // Every path after a successful trylock releases the lock here.
  oom_lock_unlock();
  return p;
}

page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, alloc_context *ac) {
  bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
  page *p = nullptr;
  unsigned int alloc_flags;
  unsigned long did_some_progress;
  int no_progress_loops;
  unsigned long alloc_start = jiffies;
  unsigned long stall_timeout = ALLOC_STALL_TICKS;

  // Orders at MAX_ORDER and above always fail, with a one-time warning unless __GFP_NOWARN.
  if (order >= MAX_ORDER) {
    WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
    return nullptr;
  }
  // Atomic and direct reclaim together: the atomic bit is dropped.
  if (WARN_ON_ONCE((gfp_mask & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) == (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
    gfp_mask &= ~__GFP_ATOMIC;

  // Cpusets are not built: the allocation never restarts for a change of
  // the task's memory nodes.
  no_progress_loops = 0;
  ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->high_zoneidx, ac->nodemask);
  // No usable zone: fail at once.
  if (!ac->preferred_zoneref->zone) goto nopage;

  alloc_flags = gfp_to_alloc_flags(gfp_mask);
  if (gfp_mask & __GFP_KSWAPD_RECLAIM) wake_all_kswapds(order, ac);
  // First slow try at the min watermark after the fast path's low one, with kswapd woken.
  p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
  if (p) goto got_pg;

retry:
  if (gfp_mask & __GFP_KSWAPD_RECLAIM) wake_all_kswapds(order, ac);
  // Reserve-allowed requests replace all flags, so HIGH, HARDER and cpuset checks go with the
  // watermark.
  if (gfp_pfmemalloc_allowed(gfp_mask)) alloc_flags = AFLAG_NO_WATERMARKS;
  if (!(alloc_flags & AFLAG_CPUSET) || (alloc_flags & AFLAG_NO_WATERMARKS)) {
    // Ignoring cpusets, the search restarts from node 0's full zonelist.
    ac->zonelist = node_zonelist(0, gfp_mask);
    ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->high_zoneidx, ac->nodemask);
  }
  p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
  if (p) goto got_pg;

  if (!can_direct_reclaim) {
    WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL);
    goto nopage;
  }
  // Reclaim is already running in this task.
  if (current_task_flags() & PF_MEMALLOC) {
    // NOFAIL in reclaim context loops back after rescheduling rather than failing.
    if (WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL)) {
      mm_cond_resched();
      goto retry;
    }
    goto nopage;
  }
  // An OOM victim fails here instead of reclaiming, unless the request cannot fail.
  if (current_is_oom_victim() && !(gfp_mask & __GFP_NOFAIL)) goto nopage;

  p = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
  if (p) goto got_pg;

  if (gfp_mask & __GFP_NORETRY) goto nopage;
  // Costly orders give up after one reclaim round unless __GFP_REPEAT.
  if (order > PAGE_ALLOC_COSTLY_ORDER && !(gfp_mask & __GFP_REPEAT)) goto nopage;

  // Warns after each stall period, at 10000 and then 20000 jiffies after the start.
  if (time_after(jiffies, alloc_start + stall_timeout)) {
    warn_alloc(gfp_mask, "page allocation stalls for %ums, order:%u",
               static_cast<unsigned int>(jiffies - alloc_start), order);
    stall_timeout += ALLOC_STALL_TICKS;
  }

  if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress > 0, &no_progress_loops))
    goto retry;
  if (did_some_progress > 0 && should_compact_retry(ac, order, alloc_flags)) goto retry;

  p = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
  if (p) goto got_pg;
  // OOM progress resets the failure count and starts over.
  if (did_some_progress) {
    no_progress_loops = 0;
    goto retry;
  }

nopage:
  // Falls through to got_pg, returning null.
  warn_alloc(gfp_mask, "page allocation failure: order:%u", order);
got_pg:
  return p;
}

}  // namespace

// --- Pageblock flags ---------------------------------------------------------------

unsigned long get_pfnblock_flags_mask(page *p, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask) {
  unsigned long *bitmap = get_pageblock_bitmap(pfn);
  unsigned long bitidx = pfn_to_bitidx(pfn);
  unsigned long word_bitidx = bitidx / BITS_PER_LONG;
  // Example with 32-bit longs: bitidx 12 and end_bitidx 2 give 14, and the flags are read as (word
  // >> 17) & mask, positions counted from the top.
  bitidx &= BITS_PER_LONG - 1;
  // The first pageblock of a word uses its top bits.
  unsigned long word = READ_ONCE(bitmap[word_bitidx]);
  bitidx += end_bitidx;
  return (word >> (BITS_PER_LONG - bitidx - 1)) & mask;
}

void set_pfnblock_flags_mask(page *p, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
                             unsigned long mask) {
  unsigned long *bitmap = get_pageblock_bitmap(pfn);
  unsigned long bitidx = pfn_to_bitidx(pfn);
  unsigned long word_bitidx = bitidx / BITS_PER_LONG;
  bitidx &= BITS_PER_LONG - 1;
  bitidx += end_bitidx;
  // Field moved to the same top-down position as in get_pfnblock_flags_mask.
  mask <<= (BITS_PER_LONG - bitidx - 1);
  flags <<= (BITS_PER_LONG - bitidx - 1);
  unsigned long word = READ_ONCE(bitmap[word_bitidx]);
  for (;;) {
    // Retries until no one changed the word between read and write, so other pageblocks' bits in
    // it survive.
    unsigned long old = cmpxchg(&bitmap[word_bitidx], word, (word & ~mask) | flags);
    if (word == old) break;
    word = old;
  }
}

void set_pageblock_migratetype(page *p, int migratetype) {
  // HighAtomic and higher types are kept as they are.
  if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
    migratetype = MIGRATE_UNMOVABLE;
  set_pfnblock_flags_mask(p, static_cast<unsigned long>(migratetype), page_to_pfn(p), PB_migrate_end,
                          MIGRATETYPE_MASK);
}

// --- Compound pages ------------------------------------------------------------------

void prep_compound_page(page *p, unsigned int order) {
  unsigned long nr_pages = 1UL << order;
  // The first tail holds the destructor and order for the whole block.
  p[1].compound_dtor = COMPOUND_PAGE_DTOR;
  p[1].compound_order = static_cast<unsigned short>(order);
  __SetPageHead(p);
  for (unsigned long i = 1; i < nr_pages; i++) {
    page *tail = p + i;
    set_page_count(tail, 0);
    // The tail mapping marker; free_pages_prepare clears it before checking tails.
    tail->mapping = reinterpret_cast<address_space *>(TAIL_MAPPING);
    set_compound_head(tail, p);
  }
  // -1 means the compound block is mapped nowhere.
  atomic_set(&p[1].compound_mapcount, -1);
}

void free_compound_page(page *p) { __free_pages_ok(p, compound_order(p)); }

// --- Freeing: entry points ---------------------------------------------------------------

void __free_pages_ok(page *p, unsigned int order) {
  unsigned long pfn = page_to_pfn(p);
  // Bad blocks are not freed at all.
  if (!free_pages_prepare(p, order, true)) return;
  // The free list is chosen by the pageblock's type, not the page's.
  int migratetype = get_pfnblock_migratetype(p, pfn);
  unsigned long flags;
  // Interrupts off because free_one_page takes the zone lock with a plain spin_lock.
  local_irq_save(flags);
  __count_vm_events(PGFREE, 1L << order);
  free_one_page(page_zone(p), p, pfn, order, migratetype);
  local_irq_restore(flags);
}

void free_pcppages_bulk(zone *z, int count, per_cpu_pages *pcp) {
  // Starts at 0 and is advanced before use, so the first list tried is type 1.
  int migratetype = 0;
  int batch_free = 0;
  spin_lock(&z->lock);
  clear_pages_scanned(z);
  // count must not exceed the pages on the lists, or the search for a non-empty list never ends.
  while (count) {
    // Round-robin over the lists, skipping empty ones; a fuller list gives
    // more pages per turn.
    list_link *list;
    do {
      // batch_free grows by one for each list looked at, so after skipping empty lists the next
      // non-empty one gives up more pages.
      batch_free++;
      if (++migratetype == MIGRATE_PCPTYPES) migratetype = 0;
      list = &pcp->lists[migratetype];
    } while (list_empty(list));
    // Only one list is non-empty: take everything from it.
    if (batch_free == MIGRATE_PCPTYPES) batch_free = count;
    do {
      // Oldest pages first, from the tail.
      page *p = list_last_entry(list, page, lru);
      list_del(&p->lru);
      // The type saved in index is read before the check; a bad page still counts toward count, as
      // callers lower pcp->count by what they asked.
      int mt = get_pcppage_migratetype(p);
      if (unlikely(free_pages_check(p))) continue;  // bad: left out of circulation
      __free_one_page(p, page_to_pfn(p), z, 0, mt);
    } while (--count && --batch_free && !list_empty(list));
  }
  spin_unlock(&z->lock);
}

void free_hot_cold_page(page *p, bool cold) {
  zone *z = page_zone(p);
  unsigned long pfn = page_to_pfn(p);
  if (!free_pages_prepare(p, 0, false)) return;
  int migratetype = get_pfnblock_migratetype(p, pfn);
  // The real type, HighAtomic included, rides in index to free_pcppages_bulk.
  set_pcppage_migratetype(p, migratetype);

  unsigned long flags;
  local_irq_save(flags);
  __count_vm_event(PGFREE);
  // HighAtomic pages use the Movable list (keeping their type in index).
  if (migratetype >= MIGRATE_PCPTYPES) migratetype = MIGRATE_MOVABLE;
  per_cpu_pages *pcp = &this_cpu_ptr(z->pageset)->pcp;
  // Hot pages at the head are reused first; cold ones at the tail are flushed first.
  if (!cold)
    list_add(&p->lru, &pcp->lists[migratetype]);
  else
    list_add_tail(&p->lru, &pcp->lists[migratetype]);
  pcp->count++;
  // Reaching high flushes one batch of the oldest pages to the buddy lists.
  if (pcp->count >= pcp->high) {
    int batch = READ_ONCE(pcp->batch);
    free_pcppages_bulk(z, batch, pcp);
    pcp->count -= batch;
  }
  local_irq_restore(flags);
}

void free_hot_cold_page_list(list_link *list, bool cold) {
  // The safe walk is needed because freeing relinks each page's lru.
  for (page *p : list_entries_safe(list, page, lru)) free_hot_cold_page(p, cold);
}

void __free_pages(page *p, unsigned int order) {
  // Only the last reference frees; order 0 goes through the per-CPU lists.
  if (put_page_testzero(p)) {
    if (order == 0)
      free_hot_cold_page(p, false);
    else
      __free_pages_ok(p, order);
  }
}

void __free_pages_bootmem(page *p, unsigned long pfn, unsigned int order) {
  // Each page loses Reserved and gets count 0; the zone gains them as managed; the head gets one
  // reference that __free_pages drops to free the block.
  unsigned long nr_pages = 1UL << order;
  for (unsigned long i = 0; i < nr_pages; i++) {
    __ClearPageReserved(p + i);
    set_page_count(p + i, 0);
  }
  page_zone(p)->managed_pages += nr_pages;
  set_page_refcounted(p);
  __free_pages(p, order);
}

void __page_frag_cache_drain(page *p, unsigned int count) {
  // Drops count references at once, freeing the block when none remain.
  if (page_ref_sub_and_test(p, static_cast<int>(count))) {
    unsigned int order = compound_order(p);
    if (order == 0)
      free_hot_cold_page(p, false);
    else
      __free_pages_ok(p, order);
  }
}

// --- Allocation: entry points ----------------------------------------------------------

page *__rmqueue_smallest(zone *z, unsigned int order, int migratetype) {
  // Smallest order with a block of exactly this type; expand returns the rest to the same type's
  // lists.
  for (unsigned int current_order = order; current_order < MAX_ORDER; ++current_order) {
    struct free_area *area = &z->free_area[current_order];
    page *p = list_first_entry_or_null(&area->free_list[migratetype], page, lru);
    if (!p) continue;
    list_del(&p->lru);
    rmv_page_order(p);
    area->nr_free--;
    expand(z, p, order, current_order, area, migratetype);
    set_pcppage_migratetype(p, migratetype);
    return p;
  }
  return nullptr;
}

int move_freepages_block(zone *z, page *p, int migratetype) {
  // The whole aligned pageblock containing p; one lying partly outside the zone moves nothing.
  unsigned long start_pfn = page_to_pfn(p) & ~(pageblock_nr_pages - 1);
  unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
  if (!zone_spans_pfn(z, start_pfn) || !zone_spans_pfn(z, end_pfn)) return 0;

  page *pg = pfn_to_page(start_pfn);
  page *end_page = pg + pageblock_nr_pages - 1;
  int pages_moved = 0;
  while (pg <= end_page) {
    // Pages that head no free block are stepped over one at a time; a free head skips its whole
    // block.
    if (!PageBuddy(pg)) {
      pg++;
      continue;
    }
    unsigned int order = page_order(pg);
    // Only the list changes: nr_free per order stays as it was.
    list_move(&pg->lru, &z->free_area[order].free_list[migratetype]);
    pg += 1UL << order;
    // Counts pages, not blocks.
    pages_moved += 1 << order;
  }
  return pages_moved;
}

bool __zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                         unsigned int alloc_flags, long free_pages) {
  long min = static_cast<long>(mark);
  bool alloc_harder = alloc_flags & AFLAG_HARDER;

  // Example: mark 1000, order 2 with AFLAG_HIGH and HARDER: free_pages drops by 3, min becomes 500
  // then 375; without HARDER min stays 500 but the HighAtomic reserve is subtracted from
  // free_pages.
  free_pages -= (1L << order) - 1;
  if (alloc_flags & AFLAG_HIGH) min -= min / 2;
  // Only HARDER requests may use the HighAtomic reserve.
  if (likely(!alloc_harder))
    free_pages -= static_cast<long>(z->nr_reserved_highatomic);
  else
    min -= min / 4;

  // Free pages must stay strictly above min plus the preferred zone's lowmem reserve.
  if (free_pages <= min + z->lowmem_reserve[classzone_idx]) return false;
  if (!order) return true;

  // Higher orders also need one free block at this order or above on a per-CPU type's list; HARDER
  // accepts any list, HighAtomic included.
  for (unsigned int o = order; o < MAX_ORDER; o++) {
    struct free_area *area = &z->free_area[o];
    if (!area->nr_free) continue;
    if (alloc_harder) return true;
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
      if (!list_empty(&area->free_list[mt])) return true;
  }
  return false;
}

bool zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                       unsigned int alloc_flags) {
  return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
                             static_cast<long>(zone_page_state(z, NR_FREE_PAGES)));
}

bool zone_watermark_ok_safe(zone *z, unsigned int order, unsigned long mark, int classzone_idx) {
  long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
  // Below the drift mark the cheap counter may hide per-CPU deltas, so the exact snapshot is read.
  if (z->percpu_drift_mark && static_cast<unsigned long>(free_pages) < z->percpu_drift_mark)
    free_pages = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES));
  return __zone_watermark_ok(z, order, mark, classzone_idx, 0, free_pages);
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) {
  // __GFP_NOMEMALLOC wins over __GFP_MEMALLOC and the task's own marks.
  if (unlikely(gfp_mask & __GFP_NOMEMALLOC)) return false;
  if (gfp_mask & __GFP_MEMALLOC) return true;
  // Softirq context counts only with PF_MEMALLOC; process context also admits OOM victims.
  if (current_in_serving_softirq() && (current_task_flags() & PF_MEMALLOC)) return true;
  if (!current_in_interrupt() && ((current_task_flags() & PF_MEMALLOC) || unlikely(current_is_oom_victim())))
    return true;
  return false;
}

void warn_alloc(gfp_t gfp_mask, const char *fmt, ...) {
  if ((gfp_mask & __GFP_NOWARN) || !__ratelimit(&nopage_rs)) return;

  // Show every node when the request may use reserves beyond the task's
  // nodes, runs in interrupt context, or cannot reclaim.
  unsigned int filter = 0x1;  // only the task's allowed nodes
  if (!(gfp_mask & __GFP_NOMEMALLOC) &&
      (current_is_oom_victim() || (current_task_flags() & (PF_EXITING | PF_MEMALLOC))))
    filter &= ~0x1u;
  if (current_in_interrupt() || !(gfp_mask & __GFP_DIRECT_RECLAIM)) filter &= ~0x1u;

  pr_warn("%s: ", mm_placeholders.current_comm ? mm_placeholders.current_comm() : "swapper/0");
  va_list args;
  va_start(args, fmt);
  // The caller's format and arguments are printed through %pV in one pr_cont.
  va_format vaf{fmt, &args};
  pr_cont("%pV", &vaf);
  va_end(args);
  pr_cont(", mode:%#x(%pGg)\n", gfp_mask, &gfp_mask);
  dump_stack();
  show_mem(filter);
}

page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, zonelist *zonelist, nodemask_t *nodemask) {
  unsigned int alloc_flags = AFLAG_WMARK_LOW;
  gfp_t alloc_mask = gfp_mask;  // the flags of the first attempt
  alloc_context ac = {zonelist, nodemask, nullptr, gfpflags_to_migratetype(gfp_mask), gfp_zone(gfp_mask), false};

  // Cpusets are not built: no __GFP_HARDWALL, no AFLAG_CPUSET node checks.
  gfp_mask &= gfp_allowed_mask;

  // An empty zonelist fails at once.
  if (unlikely(!zonelist->_zonerefs->zone)) return nullptr;

  ac.spread_dirty_pages = (gfp_mask & __GFP_WRITE) != 0;
  ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.high_zoneidx, ac.nodemask);
  page *p = nullptr;
  // Without a preferred zone the slow path is entered and fails its own zone check.
  if (ac.preferred_zoneref->zone) {
    // The fast attempt passes alloc_mask, still the caller's flags before gfp_allowed_mask, at the
    // low watermark.
    p = get_page_from_freelist(alloc_mask, order, alloc_flags, &ac);
    if (likely(p)) return p;
  }

  // A task in a no-I/O section must not start I/O from reclaim.
  alloc_mask = gfp_mask;
  if (current_task_flags() & PF_MEMALLOC_NOIO) alloc_mask &= ~(__GFP_IO | __GFP_FS);
  // Dirty spreading applies to the fast attempt only.
  ac.spread_dirty_pages = false;
  ac.nodemask = nodemask;
  p = __alloc_pages_slowpath(alloc_mask, order, &ac);
  // The memory controller is not built: nothing to charge.
  return p;
}

page *alloc_pages(gfp_t gfp_mask, unsigned int order) {
  return __alloc_pages_nodemask(gfp_mask, order, node_zonelist(0, gfp_mask), nullptr);
}

void split_page(page *p, unsigned int order) {
  // Gives each tail page its own reference (the head already has one), so the pages can be freed
  // one by one.
  for (unsigned long i = 1; i < (1UL << order); i++) set_page_refcounted(p + i);
}

namespace {

void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size) {
  if (addr) {
    // Example with 4096-byte pages: size 9000 in an order-2 block keeps three pages and frees the
    // one at addr + 12288.
    unsigned long alloc_end = addr + (PAGE_SIZE << order);
    unsigned long used = addr + PAGE_ALIGN(size);
    split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
    while (used < alloc_end) {
      __free_pages(virt_to_page(reinterpret_cast<void *>(used)), 0);
      used += PAGE_SIZE;
    }
  }
  return reinterpret_cast<void *>(addr);
}

}  // namespace

void *alloc_pages_exact(size_t size, gfp_t gfp_mask) {
  // Size 0 returns null without allocating.
  if (!size) return nullptr;
  unsigned int order = mm_get_order(size);
  page *p = alloc_pages(gfp_mask, order);
  return make_alloc_exact(p ? reinterpret_cast<unsigned long>(page_address(p)) : 0, order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask) {
  if (!size) return nullptr;
  unsigned int order = mm_get_order(size);
  page *p = __alloc_pages_nodemask(gfp_mask, order, node_zonelist(nid, gfp_mask), nullptr);
  if (!p) return nullptr;
  return make_alloc_exact(reinterpret_cast<unsigned long>(page_address(p)), order, size);
}

void free_pages_exact(void *virt, size_t size) {
  unsigned long addr = reinterpret_cast<unsigned long>(virt);
  // Frees each page of the rounded size, matching what make_alloc_exact kept.
  unsigned long end = addr + PAGE_ALIGN(size);
  while (addr < end) {
    __free_pages(virt_to_page(reinterpret_cast<void *>(addr)), 0);
    addr += PAGE_SIZE;
  }
}

// --- Page fragments ------------------------------------------------------------------

namespace {

// Eight-page blocks at most.
constexpr unsigned int PAGE_FRAG_CACHE_MAX_ORDER = 3;
constexpr unsigned int PAGE_FRAG_CACHE_MAX_SIZE = PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER;

page *__page_frag_cache_refill(page_frag_cache *nc, gfp_t gfp_mask) {
  gfp_t gfp = gfp_mask;
  // The large attempt is cheap to fail: no warning, no retry, no reserves; compound so
  // page_frag_free finds the head and its order.
  gfp_mask |= __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
  page *p = alloc_pages(gfp_mask, PAGE_FRAG_CACHE_MAX_ORDER);
  // size is PAGE_SIZE when the large block failed, whether or not the fallback succeeds.
  nc->size = p ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
  // The fallback single page uses the caller's own flags.
  if (unlikely(!p)) p = alloc_pages(gfp, 0);
  nc->va = p ? page_address(p) : nullptr;
  return p;
}

}  // namespace

void *page_frag_alloc(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask) {
  page *p;
  int offset;

  // Fragments are carved from the top of the block down; pagecnt_bias counts the references the
  // cache still holds, one per fragment not yet handed out.
  if (unlikely(!nc->va)) {
  refill:
    p = __page_frag_cache_refill(nc, gfp_mask);
    if (!p) return nullptr;
    // Take all the references the fragments will drop at once.
    page_ref_add(p, nc->size - 1);
    // The cache remembers whether the block came from emergency reserves.
    nc->pfmemalloc = p->index == ~0UL;
    // Example with a 32768-byte block: refcount 32768, bias 32768, offset 32768; three fragments
    // of 1000 bytes sit at 31768, 30768 and 29768 and leave bias 32765.
    nc->pagecnt_bias = nc->size;
    nc->offset = nc->size;
  }

  offset = static_cast<int>(nc->offset) - static_cast<int>(fragsz);
  if (unlikely(offset < 0)) {
    // Out of room: subtracting the bias leaves just the references that fragments still hold.
    p = virt_to_page(nc->va);
    // Fragments still in use: start a new block.
    if (!page_ref_sub_and_test(p, static_cast<int>(nc->pagecnt_bias))) goto refill;
    // Every fragment came back: reuse the block.  A fragment larger than
    // the whole block cannot be served from it.
    if (unlikely(fragsz > nc->size)) {
      // Count 1 so the drain below drops it to zero and frees the block.
      set_page_count(p, 1);
      __page_frag_cache_drain(p, 1);
      nc->va = nullptr;
      return nullptr;
    }
    // Reuse: the block is refilled with references as if new.
    set_page_count(p, nc->size);
    nc->pagecnt_bias = nc->size;
    offset = static_cast<int>(nc->size) - static_cast<int>(fragsz);
  }

  nc->pagecnt_bias--;
  nc->offset = static_cast<u16>(offset);
  return static_cast<char *>(nc->va) + offset;
}

void page_frag_free(void *addr) {
  // Fragments of a compound block resolve to its head, on which each fragment holds one reference.
  page *p = virt_to_head_page(addr);
  if (unlikely(put_page_testzero(p))) {
    unsigned int order = compound_order(p);
    if (order == 0)
      free_hot_cold_page(p, false);
    else
      __free_pages_ok(p, order);
  }
}

// --- Isolating free pages ------------------------------------------------------------

int __isolate_free_page(page *p, unsigned int order) {
  zone *z = page_zone(p);
  // Keep the zone above its low watermark.
  unsigned long watermark = low_wmark_pages(z) + (1UL << order);
  // Checked at order 0 against low plus the block size, so the zone stays above low after the
  // block is gone.
  if (!zone_watermark_ok(z, 0, watermark, 0, 0)) return 0;
  // The pageblock's type picks which free counters drop.
  __mod_zone_freepage_state(z, -(1 << order), get_pageblock_migratetype(p));

  list_del(&p->lru);
  z->free_area[order].nr_free--;
  rmv_page_order(p);

  // Large blocks: their pageblocks become Movable (HighAtomic ones stay).
  if (order >= pageblock_order - 1) {
    page *endpage = p + (1UL << order) - 1;
    // Stops before endpage, so an order-(pageblock_order - 1) block retypes just the one pageblock
    // it lies in.
    for (; p < endpage; p += pageblock_nr_pages) {
      int mt = get_pageblock_migratetype(p);
      if (mt != MIGRATE_HIGHATOMIC) set_pageblock_migratetype(p, MIGRATE_MOVABLE);
    }
  }
  // Returns the pages isolated, or 0 when the watermark would be broken.
  return 1 << order;
}

// --- Draining per-CPU lists -------------------------------------------------------------

void drain_pages_zone(unsigned int cpu, zone *z) {
  unsigned long flags;
  // Interrupts off around emptying the given CPU's list.
  local_irq_save(flags);
  per_cpu_pageset *pset = per_cpu_ptr(z->pageset, cpu);
  per_cpu_pages *pcp = &pset->pcp;
  if (pcp->count) {
    // Every page goes back to the buddy lists.
    free_pcppages_bulk(z, pcp->count, pcp);
    pcp->count = 0;
  }
  local_irq_restore(flags);
}

void drain_pages(unsigned int cpu) {
  zone *z;
  for_each_populated_zone(z) drain_pages_zone(cpu, z);
}

void drain_local_pages(zone *z) {
  unsigned int cpu = raw_smp_processor_id();
  // A null zone drains every populated zone.
  if (z)
    drain_pages_zone(cpu, z);
  else
    drain_pages(cpu);
}

namespace {

void drain_local_pages_fn(void *zone_arg) { drain_local_pages(static_cast<zone *>(zone_arg)); }

// Shared by concurrent callers: a lost update only drains an empty list
// or skips one.
cpumask cpus_with_pcps;

}  // namespace

void drain_all_pages(zone *z) {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    // Offline CPUs are removed from the mask and not drained.
    if (!cpumask_test_cpu(static_cast<int>(cpu), cpu_online_mask)) {
      cpus_with_pcps.bits[0] &= ~(1UL << cpu);
      continue;
    }
    bool has_pcps = false;
    // With a zone, only that zone's list counts; otherwise any populated zone's.
    if (z) {
      has_pcps = per_cpu_ptr(z->pageset, cpu)->pcp.count != 0;
    } else {
      zone *zn;
      for_each_populated_zone(zn) {
        if (per_cpu_ptr(zn->pageset, cpu)->pcp.count) {
          has_pcps = true;
          break;
        }
      }
    }
    if (has_pcps)
      cpus_with_pcps.bits[0] |= 1UL << cpu;
    else
      cpus_with_pcps.bits[0] &= ~(1UL << cpu);
  }
  if (mm_placeholders.on_each_cpu_mask) {
    // Each CPU in the mask drains its own lists, and the call waits for all of them.
    mm_placeholders.on_each_cpu_mask(&cpus_with_pcps, drain_local_pages_fn, z, true);
  } else if (cpumask_test_cpu(static_cast<int>(raw_smp_processor_id()), &cpus_with_pcps)) {
    unsigned long flags;
    local_irq_save(flags);
    drain_local_pages(z);
    local_irq_restore(flags);
  }
}

int page_alloc_cpu_dead(unsigned int cpu) {
  // A dead CPU's LRU additions and per-CPU pages are flushed and its event and statistic counters
  // folded into the totals.
  lru_add_drain_cpu(static_cast<int>(cpu));
  drain_pages(cpu);
  vm_events_fold_cpu(static_cast<int>(cpu));
  cpu_vm_stats_fold(static_cast<int>(cpu));
  return 0;
}

// --- Managed pages and boot memory ---------------------------------------------------------

namespace {
DEFINE_SPINLOCK(managed_page_count_lock);
}

void adjust_managed_page_count(page *p, long count) {
  // One lock keeps the zone's managed count and totalram_pages in step; count may be negative.
  spin_lock(&managed_page_count_lock);
  page_zone(p)->managed_pages += count;
  totalram_pages += count;
  spin_unlock(&managed_page_count_lock);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s) {
  unsigned long pages = 0;
  // Only whole pages inside the range: start 0x1100 and end 0x4200 with 4096-byte pages free the
  // pages at 0x2000 and 0x3000.
  char *pos = reinterpret_cast<char *>(PAGE_ALIGN(reinterpret_cast<unsigned long>(start)));
  char *last = reinterpret_cast<char *>(reinterpret_cast<unsigned long>(end) & PAGE_MASK);
  for (; pos < last; pos += PAGE_SIZE, pages++) {
    // Poison 0 to 255 fills each page; other values, such as negatives, leave it untouched.
    if (static_cast<unsigned int>(poison) <= 0xFF) memset(pos, poison, PAGE_SIZE);
    free_reserved_page(virt_to_page(pos));
  }
  // pages << (PAGE_SHIFT - 10) is KiB: 2 pages of 4096 bytes print 8K.
  if (pages && s) pr_info("Freeing %s memory: %ldK\n", s, static_cast<long>(pages << (PAGE_SHIFT - 10)));
  return pages;
}

void mark_free_pages(zone *z) {
  if (zone_is_empty(z)) return;
  unsigned long flags;
  spin_lock_irqsave(&z->lock, flags);
  unsigned long max_zone_pfn = zone_end_pfn(z);
  // First every page of the zone is unmarked, then every page of each free block is marked;
  // per-CPU list pages are on no free list and stay unmarked.
  for (unsigned long pfn = z->zone_start_pfn; pfn < max_zone_pfn; pfn++) {
    if (!pfn_valid(pfn)) continue;
    page *p = pfn_to_page(pfn);
    if (page_zone(p) != z) continue;
    if (mm_placeholders.swsusp_unset_page_free) mm_placeholders.swsusp_unset_page_free(p);
  }
  for (unsigned int order = 0; order < MAX_ORDER; order++) {
    for (int t = 0; t < MIGRATE_TYPES; t++) {
      for (page *p : list_entries(&z->free_area[order].free_list[t], page, lru)) {
        unsigned long pfn = page_to_pfn(p);
        for (unsigned long i = 0; i < (1UL << order); i++)
          if (mm_placeholders.swsusp_set_page_free) mm_placeholders.swsusp_set_page_free(pfn_to_page(pfn + i));
      }
    }
  }
  spin_unlock_irqrestore(&z->lock, flags);
}

bool is_free_buddy_page(page *p) {
  zone *z = page_zone(p);
  unsigned long pfn = page_to_pfn(p);
  unsigned long flags;
  unsigned int order;
  spin_lock_irqsave(&z->lock, flags);
  for (order = 0; order < MAX_ORDER; order++) {
    // Head of the aligned block of this order holding p; p is free if that head is a Buddy of at
    // least this order. Example pfn 0x13: heads tried are 0x13, 0x12, 0x10, 0x10, 0x10, then 0x00.
    page *page_head = p - (pfn & ((1UL << order) - 1));
    if (PageBuddy(page_head) && page_order(page_head) >= order) break;
  }
  spin_unlock_irqrestore(&z->lock, flags);
  // The loop stopped early only when a free block was found.
  return order < MAX_ORDER;
}

}  // namespace varnu
