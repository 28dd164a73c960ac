// PLACEHOLDER (page reclaim, the vmscan code): weak stand-ins of the three
// single-page LRU services that memory locking needs, built only as far as
// the locking code uses them (no tail-page warning, no memory-controller
// lists).
#include <mips/barrier.h>
#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

#include "lru_isolate_placeholders.h"

namespace varnu {

__weak bool page_evictable(page *p) {
  p = compound_head(p);
  // Anonymous pages tag their mapping word: they have no file mapping.
  const unsigned long m = reinterpret_cast<unsigned long>(READ_ONCE(p->mapping));
  const address_space *mapping = (m & 3) ? nullptr : reinterpret_cast<const address_space *>(m);
  return !mapping_unevictable(mapping) && !PageMlocked(p);
}

__weak int isolate_lru_page(page *p) {
  int ret = -EBUSY;
  if (PageLRU(p)) {
    pglist_data *pgdat = page_pgdat(p);
    spin_lock_irq(&pgdat->lru_lock);
    if (PageLRU(p)) {
      lruvec *lv = mem_cgroup_page_lruvec(p, pgdat);
      get_page(p);
      ClearPageLRU(p);
      del_page_from_lru_list(p, lv, page_lru(p));
      ret = 0;
    }
    spin_unlock_irq(&pgdat->lru_lock);
  }
  return ret;
}

__weak void putback_lru_page(page *p) {
  const bool was_unevictable = PageUnevictable(p);
  bool is_unevictable;
  for (;;) {
    ClearPageUnevictable(p);
    if (page_evictable(p)) {
      is_unevictable = false;
      lru_cache_add(p);
      break;
    }
    is_unevictable = true;
    add_page_to_unevictable_list(p);
    smp_mb();
    // Unlocked meanwhile: take it off the unevictable list and try again.
    if (!(page_evictable(p) && !isolate_lru_page(p))) break;
    put_page(p);
  }
  if (was_unevictable && !is_unevictable)
    count_vm_event(UNEVICTABLE_PGRESCUED);
  else if (!was_unevictable && is_unevictable)
    count_vm_event(UNEVICTABLE_PGCULLED);
  put_page(p);
}

}  // namespace varnu
