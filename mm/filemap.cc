// The page cache index: insertion into and removal from a mapping's tree,
// the lockless lookups, the page lock and the waits on page bits through a
// hashed wait table, I/O completion and the recorded write errors.
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/irqflags.h>
#include <varnu/limits.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagecache_placeholders.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/read_write.h>
#include <varnu/resource.h>
#include <varnu/signal.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>
#include <varnu/uio.h>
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

// --- Buffered read ----------------------------------------------------------------------------

namespace varnu {

namespace {

// Files larger than this need the large-file flag to be written beyond it.
constexpr loff_t MAX_NON_LFS = 0x7FFFFFFF;

// Cuts an iterator to at most `count` bytes (the rest is not touched).
void iov_iter_truncate(iov_iter *i, u64 count) {
  if (i->count > count) i->count = static_cast<size_t>(count);
}

void file_accessed(file *f) {
  if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
}

// A page that stays not uptodate after its read: readahead shrinks.
void shrink_readahead_size_eio(file_ra_state *ra) { ra->ra_pages /= 4; }

// The buffered read loop: page by page from the cache, reading missing
// pages (and starting readahead) on the way.  `written` counts what a
// direct read already moved.
ssize_t do_generic_file_read(file *filp, loff_t *ppos, iov_iter *iter, ssize_t written) {
  address_space *mapping = filp->f_mapping;
  inode *ino = mapping->host;
  file_ra_state *ra = &filp->f_ra;
  unsigned long index, last_index, prev_index, offset, end_index, nr, ret;
  unsigned int prev_offset;
  loff_t isize;
  page *pg;
  int error = 0;

  if (unlikely(*ppos >= ino->i_sb->s_maxbytes)) return written;
  iov_iter_truncate(iter, static_cast<u64>(ino->i_sb->s_maxbytes));

  index = static_cast<unsigned long>(*ppos >> PAGE_SHIFT);
  prev_index = static_cast<unsigned long>(ra->prev_pos >> PAGE_SHIFT);
  prev_offset = static_cast<unsigned int>(ra->prev_pos & (PAGE_SIZE - 1));
  last_index = static_cast<unsigned long>((*ppos + static_cast<loff_t>(iter->count) + PAGE_SIZE - 1) >> PAGE_SHIFT);
  offset = static_cast<unsigned long>(*ppos & (PAGE_SIZE - 1));

  for (;;) {
    cond_resched();
    if (fatal_signal_pending(current)) {
      error = -EINTR;
      goto out;
    }
  find_page:
    pg = find_get_page(mapping, index);
    if (!pg) {
      page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
      pg = find_get_page(mapping, index);
      if (unlikely(!pg)) goto no_cached_page;
    }
    if (PageReadahead(pg)) page_cache_async_readahead(mapping, ra, filp, pg, index, last_index - index);
    if (!PageUptodate(pg)) {
      // A read in flight: wait for it rather than lock the page.
      error = wait_on_page_locked_killable(pg);
      if (unlikely(error)) goto readpage_error;
      if (PageUptodate(pg)) goto page_ok;
      if (ino->i_blkbits == PAGE_SHIFT || !mapping->a_ops->is_partially_uptodate) goto page_not_up_to_date;
      // A pipe needs the whole page.
      if (unlikely(iter->type & ITER_PIPE)) goto page_not_up_to_date;
      if (!trylock_page(pg)) goto page_not_up_to_date;
      if (!pg->mapping) goto page_not_up_to_date_locked;
      if (!mapping->a_ops->is_partially_uptodate(pg, offset, iter->count)) goto page_not_up_to_date_locked;
      unlock_page(pg);
    }
  page_ok:
    // The size is read after the page is uptodate: a truncation racing with
    // the read is seen here.
    isize = i_size_read(ino);
    if (unlikely(!isize)) {
      put_page(pg);
      goto out;
    }
    end_index = static_cast<unsigned long>((isize - 1) >> PAGE_SHIFT);
    if (unlikely(index > end_index)) {
      put_page(pg);
      goto out;
    }
    nr = PAGE_SIZE;
    if (index == end_index) {
      nr = static_cast<unsigned long>((isize - 1) & (PAGE_SIZE - 1)) + 1;
      if (nr <= offset) {
        put_page(pg);
        goto out;
      }
    }
    nr -= offset;
    // User mappings may have written the page through another address.
    if (mapping_writably_mapped(mapping)) __flush_dcache_page(pg);
    // A page read in small pieces is promoted only once.
    if (prev_index != index || offset != prev_offset) mark_page_accessed(pg);
    prev_index = index;

    ret = copy_page_to_iter(pg, offset, nr, iter);
    offset += ret;
    index += offset >> PAGE_SHIFT;
    offset &= PAGE_SIZE - 1;
    prev_offset = static_cast<unsigned int>(offset);
    put_page(pg);
    written += static_cast<ssize_t>(ret);
    if (!iov_iter_count(iter)) goto out;
    if (ret < nr) {
      error = -EFAULT;
      goto out;
    }
    continue;

  page_not_up_to_date:
    error = lock_page_killable(pg);
    if (unlikely(error)) goto readpage_error;
  page_not_up_to_date_locked:
    // Truncated meanwhile.
    if (!pg->mapping) {
      unlock_page(pg);
      put_page(pg);
      continue;
    }
    if (PageUptodate(pg)) {
      unlock_page(pg);
      goto page_ok;
    }
  readpage:
    ClearPageError(pg);
    error = mapping->a_ops->readpage(filp, pg);
    if (unlikely(error)) {
      if (error == READPAGE_TRUNCATED) {
        put_page(pg);
        error = 0;
        goto find_page;
      }
      goto readpage_error;
    }
    if (!PageUptodate(pg)) {
      // Waits for the read to complete.
      error = lock_page_killable(pg);
      if (unlikely(error)) goto readpage_error;
      if (!PageUptodate(pg)) {
        if (pg->mapping == nullptr) {
          // Invalidated meanwhile: look again.
          unlock_page(pg);
          put_page(pg);
          goto find_page;
        }
        unlock_page(pg);
        shrink_readahead_size_eio(ra);
        error = -EIO;
        goto readpage_error;
      }
      unlock_page(pg);
    }
    goto page_ok;

  readpage_error:
    put_page(pg);
    goto out;

  no_cached_page:
    pg = alloc_pages(mapping_gfp_mask(mapping) | __GFP_COLD, 0);
    if (!pg) {
      error = -ENOMEM;
      goto out;
    }
    error = add_to_page_cache_lru(pg, mapping, index, mapping_gfp_constraint(mapping, GFP_KERNEL));
    if (error) {
      put_page(pg);
      if (error == -EEXIST) {
        error = 0;
        goto find_page;
      }
      goto out;
    }
    goto readpage;
  }

out:
  ra->prev_pos = static_cast<loff_t>(prev_index) << PAGE_SHIFT | prev_offset;
  *ppos = (static_cast<loff_t>(index) << PAGE_SHIFT) + static_cast<loff_t>(offset);
  file_accessed(filp);
  return written ? written : error;
}

}  // namespace

ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter) {
  file *filp = iocb->ki_filp;
  ssize_t retval = 0;
  size_t count = iov_iter_count(iter);
  if (!count) return 0;

  if (iocb->ki_flags & IOCB_DIRECT) {
    address_space *mapping = filp->f_mapping;
    inode *ino = mapping->host;
    loff_t size = i_size_read(ino);
    retval = filemap_write_and_wait_range(mapping, iocb->ki_pos, iocb->ki_pos + static_cast<loff_t>(count) - 1);
    if (retval < 0) return retval;
    file_accessed(filp);
    if (!mapping->a_ops->direct_IO) return -EINVAL;
    iov_iter data = *iter;
    retval = mapping->a_ops->direct_IO(iocb, &data);
    if (retval < 0) return retval;
    if (retval > 0) {
      iocb->ki_pos += retval;
      iov_iter_advance(iter, static_cast<size_t>(retval));
    }
    // Short because the end of the file was reached: no buffered retry.
    if (!iov_iter_count(iter) || iocb->ki_pos >= size) return retval;
  }
  return do_generic_file_read(filp, &iocb->ki_pos, iter, retval);
}

page *do_read_cache_page(address_space *mapping, unsigned long index, int (*filler)(file *, page *), file *data,
                         gfp_t gfp) {
  page *pg;
  int err;
repeat:
  pg = find_get_page(mapping, index);
  if (!pg) {
    pg = alloc_pages(gfp | __GFP_COLD, 0);
    if (!pg) return ERR_PTR<page>(-ENOMEM);
    err = add_to_page_cache_lru(pg, mapping, index, gfp);
    if (unlikely(err)) {
      put_page(pg);
      if (err == -EEXIST) goto repeat;
      return ERR_PTR<page>(err);
    }
  filler:
    err = filler(data, pg);
    if (err < 0) {
      put_page(pg);
      return ERR_PTR<page>(err);
    }
    wait_on_page_locked(pg);
    if (!PageUptodate(pg)) {
      put_page(pg);
      return ERR_PTR<page>(-EIO);
    }
    goto out;
  }
  if (PageUptodate(pg)) goto out;
  wait_on_page_locked(pg);
  if (PageUptodate(pg)) goto out;
  lock_page(pg);
  // Truncated or reclaimed meanwhile.
  if (!pg->mapping) {
    unlock_page(pg);
    put_page(pg);
    goto repeat;
  }
  if (PageUptodate(pg)) {
    unlock_page(pg);
    goto out;
  }
  goto filler;
out:
  mark_page_accessed(pg);
  return pg;
}

page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(file *, page *), file *data) {
  return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp) {
  return do_read_cache_page(mapping, index, mapping->a_ops->readpage, nullptr, gfp);
}

// --- Buffered and direct write --------------------------------------------------------------------

ssize_t generic_write_checks(kiocb *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  inode *ino = f->f_mapping->host;
  u32 limit = task_rlimit(current, RLIMIT_FSIZE);
  if (!iov_iter_count(from)) return 0;
  if (iocb->ki_flags & IOCB_APPEND) iocb->ki_pos = i_size_read(ino);
  loff_t pos = iocb->ki_pos;
  if (limit != RLIM_INFINITY) {
    if (pos >= static_cast<loff_t>(limit)) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    iov_iter_truncate(from, static_cast<u64>(limit - pos));
  }
  if (!(f->f_flags & O_LARGEFILE) && pos + static_cast<loff_t>(iov_iter_count(from)) > MAX_NON_LFS) {
    if (pos >= MAX_NON_LFS) return -EFBIG;
    iov_iter_truncate(from, static_cast<u64>(MAX_NON_LFS - pos));
  }
  if (unlikely(pos >= ino->i_sb->s_maxbytes)) return -EFBIG;
  iov_iter_truncate(from, static_cast<u64>(ino->i_sb->s_maxbytes - pos));
  return static_cast<ssize_t>(iov_iter_count(from));
}

page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned flags) {
  int fgp_flags = PCG_LOCK | PCG_WRITE | PCG_CREATE;
  if (flags & AOP_FLAG_NOFS) fgp_flags |= PCG_NOFS;
  page *pg = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
  if (pg) wait_for_stable_page(pg);
  return pg;
}

ssize_t generic_perform_write(file *f, iov_iter *i, loff_t pos) {
  address_space *mapping = f->f_mapping;
  const address_space_operations *a_ops = mapping->a_ops;
  long status = 0;
  ssize_t written = 0;
  unsigned flags = 0;
  // A kernel or page source cannot fault part-way through the copy.
  if (!iter_is_iovec(i)) flags |= AOP_FLAG_UNINTERRUPTIBLE;

  while (iov_iter_count(i)) {
    page *pg;
    void *fsdata = nullptr;
    unsigned long offset = static_cast<unsigned long>(pos & (PAGE_SIZE - 1));
    size_t bytes = PAGE_SIZE - offset;
    size_t copied;
    if (bytes > iov_iter_count(i)) bytes = iov_iter_count(i);
  again:
    // Faulted in before the page is locked: the copy runs with page faults
    // off, and a source inside this very file must not deadlock on the
    // page lock.  A chunk that spans into a bad segment is first cut to
    // the current segment, so the good bytes before it are still written.
    if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
      size_t seg = iov_iter_single_seg_count(i);
      if (seg < bytes && seg) {
        bytes = seg;
        goto again;
      }
      status = -EFAULT;
      break;
    }
    if (fatal_signal_pending(current)) {
      status = -EINTR;
      break;
    }
    status = a_ops->write_begin(f, mapping, pos, static_cast<unsigned>(bytes), flags, &pg, &fsdata);
    if (unlikely(status < 0)) break;
    if (mapping_writably_mapped(mapping)) __flush_dcache_page(pg);
    copied = iov_iter_copy_from_user_atomic(pg, i, offset, bytes);
    __flush_dcache_page(pg);
    status = a_ops->write_end(f, mapping, pos, static_cast<unsigned>(bytes), static_cast<unsigned>(copied), pg,
                              fsdata);
    if (unlikely(status < 0)) break;
    copied = static_cast<size_t>(status);
    cond_resched();
    iov_iter_advance(i, copied);
    if (unlikely(copied == 0)) {
      // A short copy the filesystem refused: retry with at most the
      // current segment, which the fault-in above then covers exactly.
      bytes = PAGE_SIZE - offset;
      size_t seg = iov_iter_single_seg_count(i);
      if (bytes > seg) bytes = seg;
      goto again;
    }
    pos += static_cast<loff_t>(copied);
    written += static_cast<ssize_t>(copied);
    balance_dirty_pages_ratelimited(mapping);
  }
  return written ? written : status;
}

ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  address_space *mapping = f->f_mapping;
  inode *ino = mapping->host;
  loff_t pos = iocb->ki_pos;
  size_t write_len = iov_iter_count(from);
  unsigned long end = static_cast<unsigned long>((pos + static_cast<loff_t>(write_len) - 1) >> PAGE_SHIFT);
  ssize_t written = filemap_write_and_wait_range(mapping, pos, pos + static_cast<loff_t>(write_len) - 1);
  if (written) return written;
  // Done before the write so that the result of an asynchronous direct
  // write is never overwritten by this.
  if (mapping->nrpages) {
    written = invalidate_inode_pages2_range(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), end);
    if (written) {
      // A page that cannot go: the caller writes buffered instead.
      if (written == -EBUSY) return 0;
      return written;
    }
  }
  if (!mapping->a_ops->direct_IO) return -EINVAL;
  iov_iter data = *from;
  written = mapping->a_ops->direct_IO(iocb, &data);
  // Pages read in by readahead or faults during the write are stale.
  if (mapping->nrpages)
    invalidate_inode_pages2_range(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT), end);
  if (written > 0) {
    pos += written;
    iov_iter_advance(from, static_cast<size_t>(written));
    if (pos > i_size_read(ino) && !S_ISBLK(ino->i_mode)) {
      i_size_write(ino, pos);
      __mark_inode_dirty(ino, static_cast<int>(I_DIRTY));
    }
    iocb->ki_pos = pos;
  }
  return written;
}

ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  address_space *mapping = f->f_mapping;
  ssize_t written = 0;
  ssize_t err;
  ssize_t status;

  // Reclaim may let this task write back pages of the device it fills.
  current->backing_dev_info = mapping_bdi(mapping);
  err = file_remove_privs(f);
  if (err) goto out;
  err = file_update_time(f);
  if (err) goto out;

  if (iocb->ki_flags & IOCB_DIRECT) {
    written = generic_file_direct_write(iocb, from);
    if (written < 0 || !iov_iter_count(from)) goto out;
    // The rest (or all, when the cache could not be invalidated) goes
    // through the cache, then straight out, so the direct semantics hold.
    loff_t pos = iocb->ki_pos;
    status = generic_perform_write(f, from, pos);
    if (unlikely(status < 0)) {
      err = status;
      goto out;
    }
    loff_t endbyte = pos + status - 1;
    err = filemap_write_and_wait_range(mapping, pos, endbyte);
    if (err == 0) {
      iocb->ki_pos = endbyte + 1;
      written += status;
      invalidate_mapping_pages(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT),
                               static_cast<unsigned long>(endbyte >> PAGE_SHIFT));
    }
  } else {
    written = generic_perform_write(f, from, iocb->ki_pos);
    if (likely(written > 0)) iocb->ki_pos += written;
  }
out:
  current->backing_dev_info = nullptr;
  return written ? written : err;
}

ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  inode *ino = f->f_mapping->host;
  inode_lock(ino);
  ssize_t ret = generic_write_checks(iocb, from);
  if (ret > 0) ret = __generic_file_write_iter(iocb, from);
  inode_unlock(ino);
  if (ret > 0 && (iocb->ki_flags & IOCB_DSYNC)) {
    // The bytes just written, as data-only sync unless full sync is asked.
    int err = vfs_fsync_range(f, iocb->ki_pos - ret, iocb->ki_pos - 1, (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
    if (err) return err;
  }
  return ret;
}

}  // namespace varnu

// --- File mappings -------------------------------------------------------------------------------

namespace varnu {

namespace {

// Fault misses beyond which read-around stops, and the counter's cap.
constexpr u32 MMAP_LOTSAMISS = 100;

// Reads one page into the cache for a fault.
int page_cache_read(file *f, unsigned long offset, gfp_t gfp) {
  address_space *mapping = f->f_mapping;
  int ret;
  do {
    page *pg = alloc_pages(gfp | __GFP_COLD, 0);
    if (!pg) return -ENOMEM;
    ret = add_to_page_cache_lru(pg, mapping, offset, gfp & GFP_KERNEL);
    if (ret == 0)
      ret = mapping->a_ops->readpage(f, pg);
    else if (ret == -EEXIST)
      ret = 0;  // someone else added it: look it up
    put_page(pg);
  } while (ret == READPAGE_TRUNCATED);
  return ret;
}

// A miss: read around the fault (or ahead, for a sequential area), unless
// the misses say that readahead does not help this mapping.
void do_sync_mmap_readahead(vm_area_struct *vma, file_ra_state *ra, file *f, unsigned long offset) {
  address_space *mapping = f->f_mapping;
  if (vma->vm_flags & VM_RAND_READ) return;
  if (!ra->ra_pages) return;
  if (vma->vm_flags & VM_SEQ_READ) {
    page_cache_sync_readahead(mapping, ra, f, offset, ra->ra_pages);
    return;
  }
  if (ra->mmap_miss < MMAP_LOTSAMISS * 10) ra->mmap_miss++;
  if (ra->mmap_miss > MMAP_LOTSAMISS) return;
  unsigned long half = ra->ra_pages / 2;
  ra->start = static_cast<u32>(offset > half ? offset - half : 0);
  ra->size = ra->ra_pages;
  ra->async_size = ra->ra_pages / 4;
  __do_page_cache_readahead(mapping, f, ra->start, ra->size, ra->async_size);
}

// A hit: fewer misses; a marked page starts the next window.
void do_async_mmap_readahead(vm_area_struct *vma, file_ra_state *ra, file *f, page *pg, unsigned long offset) {
  if (vma->vm_flags & VM_RAND_READ) return;
  if (ra->mmap_miss > 0) ra->mmap_miss--;
  if (PageReadahead(pg)) page_cache_async_readahead(f->f_mapping, ra, f, pg, offset, ra->ra_pages);
}

// Pages of the file, its size rounded up.
unsigned long file_pages(inode *ino) {
  return static_cast<unsigned long>((i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

}  // namespace

unsigned int filemap_fault(vm_area_struct *vma, fault_request *vmf) {
  file *f = vma->mapped_file;
  address_space *mapping = f->f_mapping;
  file_ra_state *ra = &f->f_ra;
  inode *ino = mapping->host;
  unsigned long offset = vmf->pgoff;
  unsigned int ret = 0;
  int error;
  page *pg;

  if (unlikely(offset >= file_pages(ino))) return VM_FAULT_SIGBUS;
  pg = find_get_page(mapping, offset);
  if (likely(pg)) {
    if (!(vmf->flags & FAULT_FLAG_TRIED)) do_async_mmap_readahead(vma, ra, f, pg, offset);
  } else {
    do_sync_mmap_readahead(vma, ra, f, offset);
    count_vm_event(PGMAJFAULT);
    // PLACEHOLDER: the memory controller's per-address-space count of
    // major faults (control-groups issue) is not kept.
    ret = VM_FAULT_MAJOR;
  retry_find:
    pg = find_get_page(mapping, offset);
    if (!pg) goto no_cached_page;
  }

  if (!lock_page_or_retry(pg, vma->owner_mm, vmf->flags)) {
    put_page(pg);
    return ret | VM_FAULT_RETRY;
  }
  // Truncated meanwhile.
  if (unlikely(pg->mapping != mapping)) {
    unlock_page(pg);
    put_page(pg);
    goto retry_find;
  }
  if (unlikely(!PageUptodate(pg))) goto page_not_uptodate;
  // The file may have shrunk while the page was being locked.
  if (unlikely(offset >= file_pages(ino))) {
    unlock_page(pg);
    put_page(pg);
    return VM_FAULT_SIGBUS;
  }
  vmf->page = pg;
  return ret | VM_FAULT_LOCKED;

no_cached_page:
  error = page_cache_read(f, offset, vmf->gfp_mask);
  if (error >= 0) goto retry_find;
  if (error == -ENOMEM) return VM_FAULT_OOM;
  return VM_FAULT_SIGBUS;

page_not_uptodate:
  // The page was read and failed, or was never read: read it once more.
  ClearPageError(pg);
  error = mapping->a_ops->readpage(f, pg);
  if (!error) {
    wait_on_page_locked(pg);
    if (!PageUptodate(pg)) error = -EIO;
  }
  put_page(pg);
  if (!error || error == READPAGE_TRUNCATED) goto retry_find;
  shrink_readahead_size_eio(ra);
  return VM_FAULT_SIGBUS;
}

void filemap_map_pages(fault_request *vmf, unsigned long start_pgoff, unsigned long end_pgoff) {
  file *f = vmf->area->mapped_file;
  address_space *mapping = f->f_mapping;
  unsigned long last_pgoff = start_pgoff;
  radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, start_pgoff) {
    if (iter.index > end_pgoff) break;
    page *pg;
  repeat:
    pg = static_cast<page *>(radix_tree_deref_slot(slot));
    if (unlikely(!pg)) goto next;
    if (radix_tree_exception(pg)) {
      if (radix_tree_deref_retry(pg)) {
        slot = radix_tree_iter_retry(&iter);
        continue;
      }
      goto next;
    }
    if (!page_cache_get_speculative(pg)) goto repeat;
    if (unlikely(pg != *slot)) {
      put_page(pg);
      goto repeat;
    }
    // Never sleeps: what is not ready or is locked is left to the fault.
    if (!PageUptodate(pg) || PageReadahead(pg)) goto skip;
    if (!trylock_page(pg)) goto skip;
    if (pg->mapping != mapping || !PageUptodate(pg)) goto unlock;
    if (pg->index >= file_pages(mapping->host)) goto unlock;
    if (f->f_ra.mmap_miss > 0) f->f_ra.mmap_miss--;
    vmf->address += (iter.index - last_pgoff) << PAGE_SHIFT;
    if (vmf->pte) vmf->pte += iter.index - last_pgoff;
    last_pgoff = iter.index;
    if (alloc_set_pte(vmf, nullptr, pg)) goto unlock;
    unlock_page(pg);  // the mapping keeps the reference
    goto next;
  unlock:
    unlock_page(pg);
  skip:
    put_page(pg);
  next:
    if (iter.index == end_pgoff) break;
  }
  rcu_read_unlock();
}

unsigned int filemap_page_mkwrite(vm_area_struct *vma, fault_request *vmf) {
  page *pg = vmf->page;
  inode *ino = file_inode(vma->mapped_file);
  unsigned int ret = VM_FAULT_LOCKED;
  __sb_start_write(ino->i_sb, SB_FREEZE_PAGEFAULT, true);
  file_update_time(vma->mapped_file);
  lock_page(pg);
  if (pg->mapping != ino->i_mapping) {
    unlock_page(pg);
    ret = VM_FAULT_NOPAGE;
    goto out;
  }
  // Dirty now, so that a freeze starting now sees the page and write-
  // protects it again.
  set_page_dirty(pg);
  wait_for_stable_page(pg);
out:
  __sb_end_write(ino->i_sb, SB_FREEZE_PAGEFAULT);
  return ret;
}

const vm_operations_struct generic_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(file *f, vm_area_struct *vma) {
  address_space *mapping = f->f_mapping;
  if (!mapping->a_ops->readpage) return -ENOEXEC;
  file_accessed(f);
  vma->vm_ops = &generic_file_vm_ops;
  return 0;
}

int generic_file_readonly_mmap(file *f, vm_area_struct *vma) {
  if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE)) return -EINVAL;
  return generic_file_mmap(f, vma);
}

}  // namespace varnu
