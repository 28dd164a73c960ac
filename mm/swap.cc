// The LRU lists and page vectors: pages join, move between and leave the
// five LRU lists of their node in batches of up to 14 through per-CPU
// vectors, so the node's LRU lock is taken once per batch; and the release
// of the last references to pages.
#include <mips/smp.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mutex.h>
#include <varnu/page_placeholder.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/smp.h>
#include <varnu/swap.h>
#include <varnu/uio.h>
#include <varnu/vmstat.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

// The five per-CPU vectors, drained in this order.
DEFINE_PER_CPU(pagevec, lru_add_pvec);
DEFINE_PER_CPU(pagevec, lru_rotate_pvecs);
DEFINE_PER_CPU(pagevec, lru_deactivate_file_pvecs);
DEFINE_PER_CPU(pagevec, lru_deactivate_pvecs);
DEFINE_PER_CPU(pagevec, activate_page_pvecs);

using move_fn = void (*)(page *p, lruvec *lv, void *arg);

// Page-table mappings of a page (its head's for a compound page).
bool page_is_mapped(page *p) {
  p = compound_head(p);
  if (page_mapped_raw(p)) return true;
  if (PageHead(p) && atomic_read(&p[1].compound_mapcount) >= 0) return true;
  return false;
}

// The destructor a compound page's first tail page names.
void destroy_compound_page(page *p) {
  switch (p[1].compound_dtor) {
    case COMPOUND_PAGE_DTOR:
      free_compound_page(p);
      break;
    default:
      BUG();
  }
}

// Runs fn on every page of the vector under its node's LRU lock, then
// drops the references the vector held.
void pagevec_lru_move_fn(pagevec *pvec, move_fn fn, void *arg) {
  pglist_data *pgdat = nullptr;
  unsigned long flags = 0;
  for (unsigned i = 0; i < pagevec_count(pvec); i++) {
    page *p = pvec->pages[i];
    pglist_data *pagepgdat = page_pgdat(p);
    if (pagepgdat != pgdat) {
      if (pgdat) spin_unlock_irqrestore(&pgdat->lru_lock, flags);
      pgdat = pagepgdat;
      spin_lock_irqsave(&pgdat->lru_lock, flags);
    }
    fn(p, mem_cgroup_page_lruvec(p, pgdat), arg);
  }
  if (pgdat) spin_unlock_irqrestore(&pgdat->lru_lock, flags);
  release_pages(pvec->pages, static_cast<int>(pvec->nr), pvec->cold != 0);
  pagevec_reinit(pvec);
}

void update_page_reclaim_stat(lruvec *lv, int file, int rotated) {
  zone_reclaim_stat *rs = &lv->reclaim_stat;
  rs->recent_scanned[file]++;
  if (rotated) rs->recent_rotated[file]++;
}

void __pagevec_lru_add_fn(page *p, lruvec *lv, void *) {
  int file = page_is_file_cache(p);
  int active = PageActive(p);
  lru_list lru = page_lru(p);
  BUG_ON(PageLRU(p));
  SetPageLRU(p);
  add_page_to_lru_list(p, lv, lru);
  update_page_reclaim_stat(lv, file, active);
}

void __activate_page(page *p, lruvec *lv, void *) {
  if (PageLRU(p) && !PageActive(p) && !PageUnevictable(p)) {
    int file = page_is_file_cache(p);
    lru_list lru = page_lru_base_type(p);
    del_page_from_lru_list(p, lv, lru);
    SetPageActive(p);
    add_page_to_lru_list(p, lv, static_cast<lru_list>(lru + 1));
    __count_vm_event(PGACTIVATE);
    update_page_reclaim_stat(lv, file, 1);
  }
}

void pagevec_move_tail_fn(page *p, lruvec *lv, void *arg) {
  int *moved = static_cast<int *>(arg);
  if (PageLRU(p) && !PageActive(p) && !PageUnevictable(p)) {
    lru_list lru = page_lru_base_type(p);
    list_move_tail(&p->lru, &lv->lists[lru]);
    (*moved)++;
  }
}

void pagevec_move_tail(pagevec *pvec) {
  int moved = 0;
  pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &moved);
  __count_vm_events(PGROTATED, moved);
}

void lru_deactivate_file_fn(page *p, lruvec *lv, void *) {
  if (!PageLRU(p) || PageUnevictable(p) || page_is_mapped(p)) return;
  int active = PageActive(p);
  int file = page_is_file_cache(p);
  lru_list lru = page_lru_base_type(p);
  del_page_from_lru_list(p, lv, static_cast<lru_list>(lru + active));
  ClearPageActive(p);
  ClearPageReferenced(p);
  add_page_to_lru_list(p, lv, lru);
  if (PageWriteback(p) || PageDirty(p)) {
    // Reclaim finds it at the head of the inactive list once writeback
    // ends and rotates it to the tail then.
    SetPageReclaim(p);
  } else {
    list_move_tail(&p->lru, &lv->lists[lru]);
    __count_vm_event(PGROTATED);
  }
  if (active) __count_vm_event(PGDEACTIVATE);
  update_page_reclaim_stat(lv, file, 0);
}

void lru_deactivate_fn(page *p, lruvec *lv, void *) {
  if (PageLRU(p) && PageActive(p) && !PageUnevictable(p)) {
    int file = page_is_file_cache(p);
    lru_list lru = page_lru_base_type(p);
    del_page_from_lru_list(p, lv, static_cast<lru_list>(lru + 1));
    ClearPageActive(p);
    ClearPageReferenced(p);
    add_page_to_lru_list(p, lv, lru);
    __count_vm_event(PGDEACTIVATE);
    update_page_reclaim_stat(lv, file, 0);
  }
}

// Queues a referenced page on a per-CPU vector; a full vector or a
// compound page processes it at once.  The vectors are touched with
// interrupts off so that a cross-CPU drain may empty them at any moment.
void queue_on(pagevec *pvec_var, page *p, move_fn fn, void *arg) {
  unsigned long flags;
  local_irq_save(flags);
  pagevec *pvec = this_cpu_ptr(pvec_var);
  if (!pagevec_add(pvec, p) || PageCompound(p)) pagevec_lru_move_fn(pvec, fn, arg);
  local_irq_restore(flags);
}

void __lru_cache_add(page *p) {
  get_page(p);
  unsigned long flags;
  local_irq_save(flags);
  pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
  if (!pagevec_add(pvec, p) || PageCompound(p)) __pagevec_lru_add(pvec);
  local_irq_restore(flags);
}

bool cpu_has_lru_work(int cpu) {
  return pagevec_count(&per_cpu(lru_add_pvec, cpu)) || pagevec_count(&per_cpu(lru_rotate_pvecs, cpu)) ||
         pagevec_count(&per_cpu(lru_deactivate_file_pvecs, cpu)) ||
         pagevec_count(&per_cpu(lru_deactivate_pvecs, cpu)) || pagevec_count(&per_cpu(activate_page_pvecs, cpu));
}

}  // namespace

// --- Adding -----------------------------------------------------------------------------

void __pagevec_lru_add(pagevec *pvec) { pagevec_lru_move_fn(pvec, __pagevec_lru_add_fn, nullptr); }

void lru_cache_add(page *p) {
  BUG_ON(PageActive(p) && PageUnevictable(p));
  BUG_ON(PageLRU(p));
  __lru_cache_add(p);
}

void lru_cache_add_anon(page *p) {
  if (PageActive(p)) ClearPageActive(p);
  lru_cache_add(p);
}

void lru_cache_add_file(page *p) {
  if (PageActive(p)) ClearPageActive(p);
  lru_cache_add(p);
}

void add_page_to_unevictable_list(page *p) {
  pglist_data *pgdat = page_pgdat(p);
  spin_lock_irq(&pgdat->lru_lock);
  lruvec *lv = mem_cgroup_page_lruvec(p, pgdat);
  ClearPageActive(p);
  SetPageUnevictable(p);
  SetPageLRU(p);
  add_page_to_lru_list(p, lv, LRU_UNEVICTABLE);
  spin_unlock_irq(&pgdat->lru_lock);
}

void lru_cache_add_active_or_unevictable(page *p, vm_area_struct *vma) {
  BUG_ON(PageLRU(p));
  if (likely((vma->vm_flags & VM_LOCKED_SPECIAL_MASK) != VM_LOCKED_FLAG)) {
    SetPageActive(p);
    lru_cache_add(p);
    return;
  }
  if (!test_and_set_bit(PG_mlocked, &p->flags)) {
    mod_zone_page_state(page_zone(p), NR_MLOCK, 1);
    count_vm_event(UNEVICTABLE_PGMLOCKED);
  }
  add_page_to_unevictable_list(p);
}

// --- Moving -------------------------------------------------------------------------------

void activate_page(page *p) {
  p = compound_head(p);
  if (PageLRU(p) && !PageActive(p) && !PageUnevictable(p)) {
    get_page(p);
    queue_on(&activate_page_pvecs, p, __activate_page, nullptr);
  }
}

namespace {
// A page still waiting in this CPU's add vector is marked active there, so
// it joins an active list when the vector is processed.  Other CPUs'
// vectors are not looked at: they may be processed meanwhile.
void __lru_cache_activate_page(page *p) {
  unsigned long flags;
  local_irq_save(flags);
  pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
  for (int i = static_cast<int>(pagevec_count(pvec)) - 1; i >= 0; i--) {
    if (pvec->pages[i] == p) {
      SetPageActive(p);
      break;
    }
  }
  local_irq_restore(flags);
}
}  // namespace

void mark_page_accessed(page *p) {
  p = compound_head(p);
  if (!PageActive(p) && !PageUnevictable(p) && PageReferenced(p)) {
    if (PageLRU(p))
      activate_page(p);
    else
      __lru_cache_activate_page(p);
    ClearPageReferenced(p);
    if (page_is_file_cache(p)) workingset_activation(p);
  } else if (!PageReferenced(p)) {
    SetPageReferenced(p);
  }
}

void rotate_reclaimable_page(page *p) {
  if (!PageLocked(p) && !PageDirty(p) && !PageActive(p) && !PageUnevictable(p) && PageLRU(p)) {
    get_page(p);
    unsigned long flags;
    local_irq_save(flags);
    pagevec *pvec = this_cpu_ptr(&lru_rotate_pvecs);
    if (!pagevec_add(pvec, p) || PageCompound(p)) pagevec_move_tail(pvec);
    local_irq_restore(flags);
  }
}

void deactivate_file_page(page *p) {
  if (PageUnevictable(p)) return;
  // A reference only while the page is not being freed.
  if (likely(atomic_inc_not_zero(&compound_head(p)->_refcount)))
    queue_on(&lru_deactivate_file_pvecs, p, lru_deactivate_file_fn, nullptr);
}

void deactivate_page(page *p) {
  if (PageLRU(p) && PageActive(p) && !PageUnevictable(p)) {
    get_page(p);
    queue_on(&lru_deactivate_pvecs, p, lru_deactivate_fn, nullptr);
  }
}

// --- Releasing ------------------------------------------------------------------------------

void __page_cache_release(page *p) {
  if (PageLRU(p)) {
    pglist_data *pgdat = page_pgdat(p);
    unsigned long flags;
    spin_lock_irqsave(&pgdat->lru_lock, flags);
    lruvec *lv = mem_cgroup_page_lruvec(p, pgdat);
    BUG_ON(!PageLRU(p));
    __ClearPageLRU(p);
    del_page_from_lru_list(p, lv, page_off_lru(p));
    spin_unlock_irqrestore(&pgdat->lru_lock, flags);
  }
  __ClearPageWaiters(p);
  // Memory cgroups are not built: nothing is charged.
}

void __put_page(page *p) {
  if (unlikely(PageCompound(p))) {
    __page_cache_release(p);
    destroy_compound_page(p);
  } else {
    __page_cache_release(p);
    free_hot_cold_page(p, false);
  }
}

void release_pages(page **pages, int nr, bool cold) {
  list_link pages_to_free;
  list_init(&pages_to_free);
  pglist_data *locked_pgdat = nullptr;
  unsigned long flags = 0;
  unsigned int lock_batch = 0;

  for (int i = 0; i < nr; i++) {
    page *p = pages[i];
    // Never more than 32 pages under one hold of the lock.
    if (locked_pgdat && ++lock_batch == SWAP_CLUSTER_MAX) {
      spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
      locked_pgdat = nullptr;
    }
    p = compound_head(p);
    if (!put_page_testzero(p)) continue;

    if (PageCompound(p)) {
      if (locked_pgdat) {
        spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
        locked_pgdat = nullptr;
      }
      __page_cache_release(p);
      destroy_compound_page(p);
      continue;
    }

    if (PageLRU(p)) {
      pglist_data *pgdat = page_pgdat(p);
      if (pgdat != locked_pgdat) {
        if (locked_pgdat) spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
        lock_batch = 0;
        locked_pgdat = pgdat;
        spin_lock_irqsave(&locked_pgdat->lru_lock, flags);
      }
      lruvec *lv = mem_cgroup_page_lruvec(p, locked_pgdat);
      __ClearPageLRU(p);
      del_page_from_lru_list(p, lv, page_off_lru(p));
    }

    // Clear active: a page that left an LRU list while its count was
    // still raised may carry it.
    __ClearPageActive(p);
    __ClearPageWaiters(p);
    list_add(&p->lru, &pages_to_free);
  }
  if (locked_pgdat) spin_unlock_irqrestore(&locked_pgdat->lru_lock, flags);
  free_hot_cold_page_list(&pages_to_free, cold);
}

void put_pages_list(list_link *pages) {
  while (!list_empty(pages)) {
    page *victim = list_last_entry(pages, page, lru);
    list_del(&victim->lru);
    put_page(victim);
  }
}

void __pagevec_release(pagevec *pvec) {
  lru_add_drain();
  release_pages(pvec->pages, static_cast<int>(pagevec_count(pvec)), pvec->cold != 0);
  pagevec_reinit(pvec);
}

void pagevec_remove_exceptionals(pagevec *pvec) {
  unsigned j = 0;
  for (unsigned i = 0; i < pagevec_count(pvec); i++) {
    page *p = pvec->pages[i];
    if (!(reinterpret_cast<uintptr_t>(p) & 2)) pvec->pages[j++] = p;
  }
  pvec->nr = j;
}

// --- Draining ---------------------------------------------------------------------------------

void lru_add_drain_cpu(int cpu) {
  unsigned long flags;
  local_irq_save(flags);
  pagevec *pvec = &per_cpu(lru_add_pvec, cpu);
  if (pagevec_count(pvec)) __pagevec_lru_add(pvec);
  pvec = &per_cpu(lru_rotate_pvecs, cpu);
  if (pagevec_count(pvec)) pagevec_move_tail(pvec);
  pvec = &per_cpu(lru_deactivate_file_pvecs, cpu);
  if (pagevec_count(pvec)) pagevec_lru_move_fn(pvec, lru_deactivate_file_fn, nullptr);
  pvec = &per_cpu(lru_deactivate_pvecs, cpu);
  if (pagevec_count(pvec)) pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);
  pvec = &per_cpu(activate_page_pvecs, cpu);
  if (pagevec_count(pvec)) pagevec_lru_move_fn(pvec, __activate_page, nullptr);
  local_irq_restore(flags);
}

void lru_add_drain() { lru_add_drain_cpu(static_cast<int>(raw_smp_processor_id())); }

void lru_add_drain_per_cpu(work_item *) { lru_add_drain(); }

namespace {

DEFINE_MUTEX(lru_drain_all_mutex);
cpumask lru_drain_has_work;

void lru_add_drain_ipi(void *) { lru_add_drain(); }

}  // namespace

// PLACEHOLDER for the workqueue "lru-add-drain" (WQ_MEM_RECLAIM) and its
// per-CPU work items: making it needs kernel threads, which the boot does
// not start yet; until then the drains run as cross-CPU calls (the
// vectors are touched with interrupts off, so that is safe).
workqueue *lru_add_drain_wq;

int lru_init() { return 0; }
early_initcall(lru_init);

void lru_add_drain_all() {
  mutex_lock(&lru_drain_all_mutex);
  // PLACEHOLDER: CPU hotplug is held off here once the hotplug issue
  // brings get_online_cpus/put_online_cpus.
  cpumask_clear(&lru_drain_has_work);
  for_each_online_cpu(cpu) {
    if (cpu_has_lru_work(cpu)) cpumask_set_cpu(cpu, &lru_drain_has_work);
  }
  for_each_cpu(cpu, &lru_drain_has_work) smp_call_function_single(cpu, lru_add_drain_ipi, nullptr, 1);
  mutex_unlock(&lru_drain_all_mutex);
}

// --- Kernel-buffer pinning ----------------------------------------------------------------

int get_kernel_pages(const kvec *kiov, int nr_segs, int, page **pages) {
  for (int seg = 0; seg < nr_segs; seg++) {
    if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE)) return seg;
    pages[seg] = virt_to_page(kiov[seg].iov_base);
    get_page(pages[seg]);
  }
  return nr_segs;
}

int get_kernel_page(unsigned long start, int write, page **pages) {
  const kvec kiov = {reinterpret_cast<void *>(start), PAGE_SIZE};
  return get_kernel_pages(&kiov, 1, write, pages);
}

}  // namespace varnu
