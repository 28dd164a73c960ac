// The LRU lists of pages and the operations that move pages onto, between
// and off them (mostly batched through per-CPU page vectors), the release
// of the last page references, and the workingset (refault) detection.
#pragma once

#include <varnu/compiler.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/pagevec.h>
#include <varnu/types.h>
#include <varnu/vmstat.h>

namespace varnu {

struct vm_area_struct;
struct address_space;
struct radix_tree_node;
struct workqueue;
struct work_item;
struct kvec;

// Pages handled under one LRU-lock hold by release_pages, and the reclaim
// batch.
constexpr unsigned long SWAP_CLUSTER_MAX = 32;

// Memory-area flags read when a new anonymous page joins the LRU.
constexpr unsigned long VM_LOCKED_FLAG = 0x00002000;
// Locked plus the special mappings (I/O, no-expand, raw frames, mixed).
constexpr unsigned long VM_LOCKED_SPECIAL_MASK = 0x10046400;

// --- The list a page belongs on ---------------------------------------------------

// Anonymous and shmem pages are swap-backed; the others are file pages.
__always_inline bool page_is_file_cache(const page *p) { return !PageSwapBacked(p); }
__always_inline lru_list page_lru_base_type(const page *p) {
  return page_is_file_cache(p) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
}
__always_inline bool is_file_lru(lru_list lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
__always_inline bool is_active_lru(lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
// Unevictable pages go on list 4; the others on their base list, + 1 when
// active.
__always_inline lru_list page_lru(const page *p) {
  if (PageUnevictable(p)) return LRU_UNEVICTABLE;
  return static_cast<lru_list>(page_lru_base_type(p) + (PageActive(p) ? 1 : 0));
}
// The list of a page being taken off for good: clears its unevictable or
// active flag (plain: the LRU lock is held).
__always_inline lru_list page_off_lru(page *p) {
  if (PageUnevictable(p)) {
    __ClearPageUnevictable(p);
    return LRU_UNEVICTABLE;
  }
  lru_list lru = page_lru_base_type(p);
  if (PageActive(p)) {
    __ClearPageActive(p);
    lru = static_cast<lru_list>(lru + 1);
  }
  return lru;
}

// The LRU vector of a page (memory cgroups are not built: the node's own);
// called under the node's LRU lock.
__always_inline lruvec *mem_cgroup_page_lruvec(page *, pglist_data *pgdat) {
  lruvec *lv = &pgdat->lruvec;
  if (unlikely(lv->pgdat != pgdat)) lv->pgdat = pgdat;
  return lv;
}
__always_inline pglist_data *lruvec_pgdat(lruvec *lv) { return lv->pgdat ? lv->pgdat : NODE_DATA(0); }

// Counts nr_pages more (or fewer) pages on list lru of zone zid.
__always_inline void update_lru_size(lruvec *lv, lru_list lru, int zid, int nr_pages) {
  pglist_data *pgdat = lruvec_pgdat(lv);
  __mod_node_page_state(pgdat, static_cast<node_stat_item>(int(NR_INACTIVE_ANON) + int(lru)), nr_pages);
  __mod_zone_page_state(&pgdat->node_zones[zid], static_cast<zone_stat_item>(int(NR_ZONE_INACTIVE_ANON) + int(lru)),
                        nr_pages);
}
__always_inline void add_page_to_lru_list(page *p, lruvec *lv, lru_list lru) {
  update_lru_size(lv, lru, page_zonenum(p), 1);
  list_add(&p->lru, &lv->lists[lru]);
}
__always_inline void add_page_to_lru_list_tail(page *p, lruvec *lv, lru_list lru) {
  update_lru_size(lv, lru, page_zonenum(p), 1);
  list_add_tail(&p->lru, &lv->lists[lru]);
}
__always_inline void del_page_from_lru_list(page *p, lruvec *lv, lru_list lru) {
  list_del(&p->lru);
  update_lru_size(lv, lru, page_zonenum(p), -1);
}

// --- Adding pages (the caller keeps its own reference) ------------------------------

void lru_cache_add(page *p);
void lru_cache_add_anon(page *p);
void lru_cache_add_file(page *p);
void lru_cache_add_active_or_unevictable(page *p, vm_area_struct *vma);
void add_page_to_unevictable_list(page *p);

// --- Moving pages ----------------------------------------------------------------------

void mark_page_accessed(page *p);
void activate_page(page *p);
void rotate_reclaimable_page(page *p);
void deactivate_file_page(page *p);
void deactivate_page(page *p);

// --- Releasing and draining ---------------------------------------------------------

void release_pages(page **pages, int nr, bool cold);
void __put_page(page *p);
void __page_cache_release(page *p);
void put_pages_list(list_link *pages);
void lru_add_drain();
void lru_add_drain_cpu(int cpu);
void lru_add_drain_per_cpu(work_item *dummy);
void lru_add_drain_all();
extern workqueue *lru_add_drain_wq;
int lru_init();

// --- Kernel-buffer pinning ---------------------------------------------------------

int get_kernel_pages(const kvec *kiov, int nr_segs, int write, page **pages);
int get_kernel_page(unsigned long start, int write, page **pages);

// --- Workingset detection -----------------------------------------------------------

void *workingset_eviction(address_space *mapping, page *p);
bool workingset_refault(void *shadow);
void workingset_activation(page *p);
void workingset_update_node(radix_tree_node *node, void *private_data);
int workingset_init();
// The eviction-time granularity set at start-up (0 for up to 2^14 pages).
extern unsigned int bucket_order;
// bucket_order for a machine of that many pages.
unsigned int workingset_bucket_order(unsigned long totalram);
// The list of shadow-only tree nodes and the shrinker that trims it.
struct list_lru;
struct shrinker;
list_lru *workingset_shadow_nodes();
shrinker *workingset_shadow_shrinker_ptr();

}  // namespace varnu
