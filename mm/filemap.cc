// The page cache index: insertion into and removal from a mapping's tree,
// the lockless lookups, the page lock and the waits on page bits through a
// hashed wait table, I/O completion and the recorded write errors.
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/limits.h>
#include <varnu/mm_struct.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>
#include <varnu/wait.h>

namespace varnu {

// The page dump (PLACEHOLDER in mm/mm_placeholders.cc for the page-dump
// issue's __dump_page).
void mm_dump_page(page *p, const char *reason);

namespace {

// The reclaim-related allocation flags the tree preload and the memory
// controller use.
// Write-out modes: none (start only), data integrity (wait for it all).
constexpr int WB_SYNC_NONE = 0;
constexpr int WB_SYNC_ALL = 1;

constexpr gfp_t GFP_RECLAIM_SUBSET = __GFP_RECLAIM | __GFP_IO | __GFP_FS;

__always_inline bool page_is_mapped(page *p) {
  p = compound_head(p);
  return page_mapped_raw(p) || (PageHead(p) && atomic_read(&p[1].compound_mapcount) >= 0);
}

// Whether the mapping's dirty pages are accounted (its backing device lacks
// the no-dirty-accounting capability).  PLACEHOLDER: backing devices (their
// issue) are not built; every mapping accounts.
bool mapping_cap_account_dirty(address_space *) { return true; }

// PLACEHOLDER for the buffer-head issue's try_to_free_buffers: no page has
// buffers yet, so there is nothing to free and the page may go.
int try_to_free_buffers(page *) { return 1; }

// Clears the writeback flag and tag.  PLACEHOLDER for the page-writeback
// issue's test_clear_page_writeback, which also keeps the writeback counts.
bool test_clear_page_writeback(page *p) {
  address_space *mapping = p->mapping;
  if (mapping && mapping_use_writeback_tags(mapping)) {
    unsigned long flags;
    spin_lock_irqsave(&mapping->tree_lock, flags);
    bool ret = TestClearPageWriteback(p);
    if (ret) radix_tree_tag_clear(&mapping->page_tree, p->index, PC_TAG_WRITEBACK);
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    return ret;
  }
  return TestClearPageWriteback(p);
}

// --- Tree insertion and removal ------------------------------------------------------

int page_cache_tree_insert(address_space *mapping, page *p, void **shadowp) {
  radix_tree_node *node;
  void **slot;
  int error = __radix_tree_create(&mapping->page_tree, p->index, 0, &node, &slot);
  if (error) return error;
  if (*slot) {
    void *entry = radix_tree_deref_slot_protected(slot);
    if (!radix_tree_exceptional_entry(entry)) return -EEXIST;
    mapping->nrexceptional--;
    if (shadowp) *shadowp = entry;
  }
  __radix_tree_replace(&mapping->page_tree, node, slot, p, workingset_update_node, mapping);
  mapping->nrpages++;
  return 0;
}

void page_cache_tree_delete(address_space *mapping, page *p, void *shadow) {
  radix_tree_node *node;
  void **slot;
  __radix_tree_lookup(&mapping->page_tree, p->index, &node, &slot);
  radix_tree_clear_tags(&mapping->page_tree, node, slot);
  __radix_tree_replace(&mapping->page_tree, node, slot, shadow, workingset_update_node, mapping);
  if (shadow) {
    mapping->nrexceptional++;
    // Pairs with the final truncation, which reads nrpages before
    // nrexceptional.
    smp_wmb();
  }
  mapping->nrpages--;
}

int __add_to_page_cache_locked(page *p, address_space *mapping, unsigned long offset, gfp_t gfp_mask,
                               void **shadowp) {
  BUG_ON(!PageLocked(p));
  // Memory cgroups are not built: nothing to charge.
  int error = radix_tree_maybe_preload(gfp_mask & ~__GFP_HIGHMEM);
  if (error) return error;
  get_page(p);
  p->mapping = mapping;
  p->index = offset;
  spin_lock_irq(&mapping->tree_lock);
  error = page_cache_tree_insert(mapping, p, shadowp);
  radix_tree_preload_end();
  if (unlikely(error)) {
    p->mapping = nullptr;
    spin_unlock_irq(&mapping->tree_lock);
    put_page(p);
    return error;
  }
  __inc_node_page_state(p, NR_FILE_PAGES);
  spin_unlock_irq(&mapping->tree_lock);
  return 0;
}

}  // namespace

int add_to_page_cache_locked(page *p, address_space *mapping, unsigned long offset, gfp_t gfp_mask) {
  return __add_to_page_cache_locked(p, mapping, offset, gfp_mask, nullptr);
}

int add_to_page_cache_lru(page *p, address_space *mapping, unsigned long offset, gfp_t gfp_mask) {
  void *shadow = nullptr;
  __SetPageLocked(p);
  int ret = __add_to_page_cache_locked(p, mapping, offset, gfp_mask, &shadow);
  if (unlikely(ret)) {
    __ClearPageLocked(p);
    return ret;
  }
  // A page evicted recently enough comes back straight onto the active
  // list.  Pages allocated for a write are not refaults.
  if (!(gfp_mask & __GFP_WRITE) && shadow && workingset_refault(shadow)) {
    SetPageActive(p);
    workingset_activation(p);
  } else {
    ClearPageActive(p);
  }
  lru_cache_add(p);
  return 0;
}

void __delete_from_page_cache(page *p, void *shadow) {
  address_space *mapping = p->mapping;
  if (unlikely(page_is_mapped(p))) {
    printk(KERN_ALERT "BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, page_to_pfn(p));
    mm_dump_page(p, "still mapped when deleted");
    dump_stack();
    add_taint(TAINT_BAD_PAGE, 0);
    // An inode being evicted: the page would leak with its mappings'
    // references, so let them go.
    int mapcount = atomic_read(&p->_mapcount) + 1;
    if (mapping_exiting(mapping) && page_count(p) >= mapcount + 2) {
      page_mapcount_reset(p);
      page_ref_sub(p, mapcount);
    }
  }
  page_cache_tree_delete(mapping, p, shadow);
  p->mapping = nullptr;
  __dec_node_page_state(p, NR_FILE_PAGES);
  if (PageSwapBacked(p)) __dec_node_page_state(p, NR_SHMEM);
  // A dirty page leaving the cache is the caller's error; its dirty
  // accounting (PLACEHOLDER: account_page_cleaned, the page-writeback
  // issue) is not kept yet, so there is nothing to undo.
  WARN_ON_ONCE(PageDirty(p));
}

void delete_from_page_cache(page *p) {
  address_space *mapping = p->mapping;
  BUG_ON(!PageLocked(p));
  void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  __delete_from_page_cache(p, nullptr);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  if (freepage) freepage(p);
  put_page(p);
}

int replace_page_cache_page(page *old, page *fresh, gfp_t gfp_mask) {
  BUG_ON(!PageLocked(old));
  BUG_ON(!PageLocked(fresh));
  BUG_ON(fresh->mapping);
  int error = radix_tree_preload(gfp_mask & ~__GFP_HIGHMEM);
  if (error) return error;
  address_space *mapping = old->mapping;
  void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  unsigned long offset = old->index;
  get_page(fresh);
  fresh->mapping = mapping;
  fresh->index = offset;
  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  __delete_from_page_cache(old, nullptr);
  error = page_cache_tree_insert(mapping, fresh, nullptr);
  BUG_ON(error);
  __inc_node_page_state(fresh, NR_FILE_PAGES);
  if (PageSwapBacked(fresh)) __inc_node_page_state(fresh, NR_SHMEM);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  radix_tree_preload_end();
  if (freepage) freepage(old);
  put_page(old);
  return 0;
}

// --- Lookups ---------------------------------------------------------------------------

void *find_get_entry(address_space *mapping, unsigned long offset) {
  page *p;
  rcu_read_lock();
repeat:
  p = nullptr;
  {
    void **pagep = radix_tree_lookup_slot(&mapping->page_tree, offset);
    if (pagep) {
      p = static_cast<page *>(radix_tree_deref_slot(pagep));
      if (unlikely(!p)) goto out;
      if (radix_tree_exception(p)) {
        if (radix_tree_deref_retry(p)) goto repeat;
        // A shadow or swap entry: handed back as it is.
        goto out;
      }
      page *head = compound_head(p);
      if (!page_cache_get_speculative(head)) goto repeat;
      // The page may have been split or reused meanwhile.
      if (compound_head(p) != head) {
        put_page(head);
        goto repeat;
      }
      if (unlikely(p != *pagep)) {
        put_page(head);
        goto repeat;
      }
    }
  }
out:
  rcu_read_unlock();
  return p;
}

void *find_lock_entry(address_space *mapping, unsigned long offset) {
repeat:
  page *p = static_cast<page *>(find_get_entry(mapping, offset));
  if (p && !radix_tree_exception(p)) {
    lock_page(p);
    // Truncated meanwhile?
    if (unlikely(p->mapping != mapping)) {
      unlock_page(p);
      put_page(p);
      goto repeat;
    }
  }
  return p;
}

page *pagecache_get_page(address_space *mapping, unsigned long offset, int fgp_flags, gfp_t gfp_mask) {
repeat:
  page *p = static_cast<page *>(find_get_entry(mapping, offset));
  if (radix_tree_exceptional_entry(p)) p = nullptr;
  if (p) {
    if (fgp_flags & PCG_LOCK) {
      if (fgp_flags & PCG_NOWAIT) {
        if (!trylock_page(p)) {
          put_page(p);
          return nullptr;
        }
      } else {
        lock_page(p);
      }
      if (unlikely(p->mapping != mapping)) {
        unlock_page(p);
        put_page(p);
        goto repeat;
      }
    }
    if (fgp_flags & PCG_ACCESSED) mark_page_accessed(p);
    return p;
  }
  if (!(fgp_flags & PCG_CREATE)) return nullptr;

  if ((fgp_flags & PCG_WRITE) && mapping_cap_account_dirty(mapping)) gfp_mask |= __GFP_WRITE;
  if (fgp_flags & PCG_NOFS) gfp_mask &= ~__GFP_FS;
  p = alloc_pages(gfp_mask, 0);
  if (!p) return nullptr;
  if (WARN_ON_ONCE(!(fgp_flags & PCG_LOCK))) fgp_flags |= PCG_LOCK;
  // Not yet visible: the plain flag form is enough.
  if (fgp_flags & PCG_ACCESSED) __SetPageReferenced(p);
  int err = add_to_page_cache_lru(p, mapping, offset, gfp_mask & GFP_RECLAIM_SUBSET);
  if (unlikely(err)) {
    put_page(p);
    if (err == -EEXIST) goto repeat;
    return nullptr;
  }
  return p;
}

unsigned find_get_entries(address_space *mapping, unsigned long start, unsigned nr_entries, page **entries,
                          unsigned long *indices) {
  if (!nr_entries) return 0;
  unsigned ret = 0;
  radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, start) {
  repeat:
    page *p = static_cast<page *>(radix_tree_deref_slot(slot));
    if (unlikely(!p)) continue;
    if (radix_tree_exception(p)) {
      if (radix_tree_deref_retry(p)) {
        slot = radix_tree_iter_retry(&iter);
        continue;
      }
      goto export_entry;
    }
    {
      page *head = compound_head(p);
      if (!page_cache_get_speculative(head)) goto repeat;
      if (compound_head(p) != head || unlikely(p != *slot)) {
        put_page(head);
        goto repeat;
      }
    }
  export_entry:
    indices[ret] = iter.index;
    entries[ret] = p;
    if (++ret == nr_entries) break;
  }
  rcu_read_unlock();
  return ret;
}

unsigned find_get_pages(address_space *mapping, unsigned long start, unsigned nr_pages, page **pages) {
  if (!nr_pages) return 0;
  unsigned ret = 0;
  radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, start) {
  repeat:
    page *p = static_cast<page *>(radix_tree_deref_slot(slot));
    if (unlikely(!p)) continue;
    if (radix_tree_exception(p)) {
      if (radix_tree_deref_retry(p)) {
        slot = radix_tree_iter_retry(&iter);
        continue;
      }
      // A shadow or swap entry: skipped.
      continue;
    }
    page *head = compound_head(p);
    if (!page_cache_get_speculative(head)) goto repeat;
    if (compound_head(p) != head || unlikely(p != *slot)) {
      put_page(head);
      goto repeat;
    }
    pages[ret] = p;
    if (++ret == nr_pages) break;
  }
  rcu_read_unlock();
  return ret;
}

unsigned find_get_pages_contig(address_space *mapping, unsigned long index, unsigned nr_pages, page **pages) {
  if (!nr_pages) return 0;
  unsigned ret = 0;
  radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_contig(slot, &mapping->page_tree, &iter, index) {
  repeat:
    page *p = static_cast<page *>(radix_tree_deref_slot(slot));
    // A hole ends the run.
    if (unlikely(!p)) break;
    if (radix_tree_exception(p)) {
      if (radix_tree_deref_retry(p)) {
        slot = radix_tree_iter_retry(&iter);
        continue;
      }
      // A shadow or swap entry is a hole too.
      break;
    }
    page *head = compound_head(p);
    if (!page_cache_get_speculative(head)) goto repeat;
    if (compound_head(p) != head || unlikely(p != *slot)) {
      put_page(head);
      goto repeat;
    }
    // Truncated or moved since it was looked up: the run ends here.
    if (p->mapping == nullptr || p->index != iter.index) {
      put_page(p);
      break;
    }
    pages[ret] = p;
    if (++ret == nr_pages) break;
  }
  rcu_read_unlock();
  return ret;
}

unsigned find_get_pages_tag(address_space *mapping, unsigned long *index, int tag, unsigned nr_pages,
                            page **pages) {
  if (!nr_pages) return 0;
  unsigned ret = 0;
  radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, *index, static_cast<unsigned>(tag)) {
  repeat:
    page *p = static_cast<page *>(radix_tree_deref_slot(slot));
    if (unlikely(!p)) continue;
    if (radix_tree_exception(p)) {
      if (radix_tree_deref_retry(p)) {
        slot = radix_tree_iter_retry(&iter);
        continue;
      }
      // A page evicted after it was seen tagged.
      continue;
    }
    page *head = compound_head(p);
    if (!page_cache_get_speculative(head)) goto repeat;
    if (compound_head(p) != head || unlikely(p != *slot)) {
      put_page(head);
      goto repeat;
    }
    pages[ret] = p;
    if (++ret == nr_pages) break;
  }
  rcu_read_unlock();
  if (ret) *index = pages[ret - 1]->index + 1;
  return ret;
}

unsigned find_get_entries_tag(address_space *mapping, unsigned long start, int tag, unsigned nr_entries,
                              page **entries, unsigned long *indices) {
  if (!nr_entries) return 0;
  unsigned ret = 0;
  radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, start, static_cast<unsigned>(tag)) {
  repeat:
    page *p = static_cast<page *>(radix_tree_deref_slot(slot));
    if (unlikely(!p)) continue;
    if (radix_tree_exception(p)) {
      if (radix_tree_deref_retry(p)) {
        slot = radix_tree_iter_retry(&iter);
        continue;
      }
      goto export_entry;
    }
    {
      page *head = compound_head(p);
      if (!page_cache_get_speculative(head)) goto repeat;
      if (compound_head(p) != head || unlikely(p != *slot)) {
        put_page(head);
        goto repeat;
      }
    }
  export_entry:
    indices[ret] = iter.index;
    entries[ret] = p;
    if (++ret == nr_entries) break;
  }
  rcu_read_unlock();
  return ret;
}

unsigned long page_cache_next_hole(address_space *mapping, unsigned long index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    void *p = radix_tree_lookup(&mapping->page_tree, index);
    if (!p || radix_tree_exceptional_entry(p)) break;
    index++;
    if (index == 0) break;
  }
  return index;
}

unsigned long page_cache_prev_hole(address_space *mapping, unsigned long index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    void *p = radix_tree_lookup(&mapping->page_tree, index);
    if (!p || radix_tree_exceptional_entry(p)) break;
    index--;
    if (index == ~0UL) break;
  }
  return index;
}

// --- Page vectors filled from the cache --------------------------------------------------

unsigned pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start, unsigned nr_pages) {
  pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
  return pagevec_count(pvec);
}

unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping, unsigned long *index, int tag,
                            unsigned nr_pages) {
  pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
  return pagevec_count(pvec);
}

unsigned pagevec_lookup_entries(pagevec *pvec, address_space *mapping, unsigned long start, unsigned nr_entries,
                                unsigned long *indices) {
  pvec->nr = find_get_entries(mapping, start, nr_entries, pvec->pages, indices);
  return pagevec_count(pvec);
}

// --- Page lock and bit waits --------------------------------------------------------------

namespace {

constexpr unsigned int PAGE_WAIT_TABLE_BITS = 8;
constexpr unsigned int PAGE_WAIT_TABLE_SIZE = 1u << PAGE_WAIT_TABLE_BITS;
waitqueue_head page_wait_table[PAGE_WAIT_TABLE_SIZE];

waitqueue_head *page_waitqueue(page *p) {
  u32 addr = static_cast<u32>(reinterpret_cast<uintptr_t>(p));
  return &page_wait_table[(addr * 0x61C88647u) >> (32 - PAGE_WAIT_TABLE_BITS)];
}

int wake_page_function(wait_entry *wait, unsigned mode, int sync, void *arg) {
  page_wake_key *key = static_cast<page_wake_key *>(arg);
  page_waiter *wp = container_of(wait, page_waiter, wait);
  if (wp->pg != key->pg) return 0;
  key->page_match = 1;
  if (wp->bit_nr != key->bit_nr) return 0;
  // The bit is set again: someone else got there first; keep waiting.
  if (test_bit(static_cast<unsigned long>(key->bit_nr), &key->pg->flags)) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

int wait_on_page_bit_common(waitqueue_head *q, page *p, int bit_nr, long state, bool lock) {
  page_waiter wp;
  wp.pg = p;
  wp.bit_nr = bit_nr;
  init_wait_entry(&wp.wait, lock ? static_cast<int>(WQ_FLAG_EXCLUSIVE) : 0);
  wp.wait.func = wake_page_function;
  int ret = 0;
  for (;;) {
    spin_lock_irq(&q->lock);
    if (likely(list_empty(&wp.wait.task_list))) {
      if (lock)
        __add_wait_queue_entry_tail(q, &wp.wait);
      else
        __add_wait_queue(q, &wp.wait);
      SetPageWaiters(p);
    }
    set_current_state(state);
    spin_unlock_irq(&q->lock);

    if (likely(test_bit(static_cast<unsigned long>(bit_nr), &p->flags))) {
      io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
      if (unlikely((state & TASK_WAKEKILL) && fatal_signal_pending(current))) {
        ret = -EINTR;
        break;
      }
    }
    if (lock) {
      if (!test_and_set_bit_lock(static_cast<unsigned long>(bit_nr), &p->flags)) break;
    } else {
      if (!test_bit(static_cast<unsigned long>(bit_nr), &p->flags)) break;
    }
  }
  finish_wait(q, &wp.wait);
  return ret;
}

}  // namespace

void pagecache_init() {
  for (waitqueue_head &q : page_wait_table) init_waitqueue_head(&q);
  // PLACEHOLDER: page_writeback_init (the dirty-throttling issue) runs here.
}

void wake_up_page_bit(page *p, int bit_nr) {
  waitqueue_head *q = page_waitqueue(p);
  page_wake_key key = {p, bit_nr, 0};
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __wake_up_locked_key(q, TASK_NORMAL, &key);
  // Nobody left for this page: clear its waiters flag.  A waiter of
  // another page in the same bucket may keep it set needlessly; the next
  // wake-up clears it.
  if (!waitqueue_active(q) || !key.page_match) ClearPageWaiters(p);
  spin_unlock_irqrestore(&q->lock, flags);
}

void wait_on_page_bit(page *p, int bit_nr) {
  wait_on_page_bit_common(page_waitqueue(p), p, bit_nr, TASK_UNINTERRUPTIBLE, false);
}

int wait_on_page_bit_killable(page *p, int bit_nr) {
  return wait_on_page_bit_common(page_waitqueue(p), p, bit_nr, TASK_KILLABLE, false);
}

void add_page_wait_queue(page *p, wait_entry *waiter) {
  waitqueue_head *q = page_waitqueue(p);
  unsigned long flags;
  spin_lock_irqsave(&q->lock, flags);
  __add_wait_queue(q, waiter);
  SetPageWaiters(p);
  spin_unlock_irqrestore(&q->lock, flags);
}

void unlock_page(page *p) {
  p = compound_head(p);
  BUG_ON(!PageLocked(p));
  clear_bit_unlock(PG_locked, &p->flags);
  // The waiters flag is read after the release of the lock bit.
  smp_mb__after_atomic();
  if (PageWaiters(p)) wake_up_page_bit(p, PG_locked);
}

void __lock_page(page *p) {
  page *head = compound_head(p);
  wait_on_page_bit_common(page_waitqueue(head), head, PG_locked, TASK_UNINTERRUPTIBLE, true);
}

int __lock_page_killable(page *p) {
  page *head = compound_head(p);
  return wait_on_page_bit_common(page_waitqueue(head), head, PG_locked, TASK_KILLABLE, true);
}

int __lock_page_or_retry(page *p, mm_struct *mm, unsigned int flags) {
  if (flags & FAULT_FLAG_ALLOW_RETRY) {
    // The semaphore stays held when the caller may not wait at all.
    if (flags & FAULT_FLAG_RETRY_NOWAIT) return 0;
    up_read(&mm->mmap_sem);
    if (flags & FAULT_FLAG_KILLABLE)
      wait_on_page_locked_killable(p);
    else
      wait_on_page_locked(p);
    return 0;
  }
  if (flags & FAULT_FLAG_KILLABLE) {
    if (__lock_page_killable(p)) {
      up_read(&mm->mmap_sem);
      return 0;
    }
  } else {
    __lock_page(p);
  }
  return 1;
}

// --- I/O completion ---------------------------------------------------------------------------

void end_page_writeback(page *p) {
  // A page written for reclaim goes to the tail of its inactive list, where
  // reclaim finds it soon.
  if (PageReclaim(p)) {
    ClearPageReclaim(p);
    rotate_reclaimable_page(p);
  }
  if (!test_clear_page_writeback(p)) BUG();
  smp_mb__after_atomic();
  if (PageWaiters(p)) wake_up_page_bit(p, PG_writeback);
}

void page_endio(page *p, bool is_write, int err) {
  if (!is_write) {
    if (!err) {
      smp_wmb();
      SetPageUptodate(p);
    } else {
      ClearPageUptodate(p);
      SetPageError(p);
    }
    unlock_page(p);
  } else {
    if (err) {
      SetPageError(p);
      if (p->mapping) mapping_set_error(p->mapping, err);
    }
    end_page_writeback(p);
  }
}

// --- Errors -------------------------------------------------------------------------------------

int filemap_check_errors(address_space *mapping) {
  int ret = 0;
  // Tested first so that a clean mapping's word is not written.
  if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags)) ret = -ENOSPC;
  if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags)) ret = -EIO;
  return ret;
}

// --- Write-out and waiting ------------------------------------------------------------------

int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end, int sync_mode) {
  // PLACEHOLDER: the writeback control record and do_writepages belong to
  // the page-writeback issue; until it lands no write-out is started here.
  (void)mapping;
  (void)start;
  (void)end;
  (void)sync_mode;
  return 0;
}

int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end) {
  return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_fdatawrite(address_space *mapping) {
  return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}

int filemap_flush(address_space *mapping) { return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE); }

namespace {

int __filemap_fdatawait_range(address_space *mapping, loff_t start_byte, loff_t end_byte) {
  if (end_byte < start_byte) return 0;
  unsigned long index = static_cast<unsigned long>(start_byte >> PAGE_SHIFT);
  unsigned long end = static_cast<unsigned long>(end_byte >> PAGE_SHIFT);
  int ret = 0;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  while (index <= end) {
    unsigned long want = end - index;
    want = want < PAGEVEC_SIZE - 1 ? want : PAGEVEC_SIZE - 1;
    unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, PC_TAG_WRITEBACK, static_cast<unsigned>(want) + 1);
    if (!nr) break;
    for (unsigned i = 0; i < nr; i++) {
      page *p = pvec.pages[i];
      // The lookup may return a page past the end.
      if (p->index > end) continue;
      wait_on_page_writeback(p);
      if (TestClearPageError(p)) ret = -EIO;
    }
    pagevec_release(&pvec);
    cond_resched();
  }
  return ret;
}

// The last byte of the host's file, -1 for an empty one (PLACEHOLDER:
// read directly until the inode layer's i_size_read is in this tree).
loff_t last_byte(address_space *mapping) { return mapping->host ? mapping->host->i_size - 1 : -1; }

}  // namespace

int filemap_fdatawait_range(address_space *mapping, loff_t start_byte, loff_t end_byte) {
  int ret = __filemap_fdatawait_range(mapping, start_byte, end_byte);
  int ret2 = filemap_check_errors(mapping);
  return ret ? ret : ret2;
}

int filemap_fdatawait(address_space *mapping) {
  loff_t last = last_byte(mapping);
  if (last < 0) return filemap_check_errors(mapping);
  return filemap_fdatawait_range(mapping, 0, last);
}

void filemap_fdatawait_keep_errors(address_space *mapping) {
  loff_t last = last_byte(mapping);
  if (last >= 0) __filemap_fdatawait_range(mapping, 0, last);
}

int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end) {
  if (!mapping->nrpages) return filemap_check_errors(mapping);
  int err = __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
  // After -EIO from the write-out the recorded bits stay for a later check.
  if (err != -EIO) {
    int err2 = filemap_fdatawait_range(mapping, start, end);
    if (!err) err = err2;
  }
  return err;
}

int filemap_write_and_wait(address_space *mapping) { return filemap_write_and_wait_range(mapping, 0, LLONG_MAX); }

int try_to_release_page(page *p, gfp_t gfp_mask) {
  address_space *mapping = p->mapping;
  BUG_ON(!PageLocked(p));
  if (PageWriteback(p)) return 0;
  if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
    return mapping->a_ops->releasepage(p, gfp_mask);
  return try_to_free_buffers(p);
}

int pagecache_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                          page **pagep, void **fsdata) {
  return mapping->a_ops->write_begin(f, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                        void *fsdata) {
  return mapping->a_ops->write_end(f, mapping, pos, len, copied, pg, fsdata);
}

}  // namespace varnu
