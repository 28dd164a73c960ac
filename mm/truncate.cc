// Truncation and invalidation: removing pages from the page cache.
// Truncation is guaranteed (every page and shadow entry of the range goes,
// partial pages at the edges are zeroed); invalidation is best effort and
// leaves what is in use.
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagecache_placeholders.h>
#include <varnu/pagemap.h>
#include <varnu/rmap.h>
#include <varnu/pagevec.h>
#include <varnu/radix-tree.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/swap.h>

namespace varnu {

namespace {

constexpr unsigned long MAX_INDEX = ~0UL;

__always_inline bool page_is_mapped(page *p) { return page_mapped_raw(compound_head(p)); }

void warn_index_mismatch(page *pg, unsigned long index) {
  WARN_ONCE(pg->index != index, "mm/truncate: page index %lu in slot %lu\n", pg->index, index);
}

// Empties a shadow slot if it still holds exactly that entry.
void clear_shadow_entry(address_space *mapping, unsigned long index, void *entry) {
  radix_tree_node *node;
  void **slot;
  spin_lock_irq(&mapping->tree_lock);
  // Exceptional entries carry no page lock: re-check under the tree lock.
  if (__radix_tree_lookup(&mapping->page_tree, index, &node, &slot) && *slot == entry) {
    __radix_tree_replace(&mapping->page_tree, node, slot, nullptr, workingset_update_node, mapping);
    mapping->nrexceptional--;
  }
  spin_unlock_irq(&mapping->tree_lock);
}

void zero_page_bytes(page *pg, unsigned from, unsigned to) {
  if (to > from) memset(static_cast<char *>(page_address(pg)) + from, 0, to - from);
  __flush_dcache_page(pg);
}

// Zeroes [from, to) of a partial edge page and drops private state of the
// range; the page stays in the cache.
void truncate_partial_page(page *pg, unsigned from, unsigned to) {
  wait_on_page_writeback(pg);
  zero_page_bytes(pg, from, to);
  if (page_has_private(pg)) do_invalidatepage(pg, from, to - from);
  unlock_page(pg);
  put_page(pg);
}

unsigned batch_size(unsigned long index, unsigned long end) {
  unsigned long n = end - index;
  return static_cast<unsigned>(n < PAGEVEC_SIZE ? n : PAGEVEC_SIZE);
}

// A dirty page cannot be forced out of the cache without writing it: the
// launder operation writes it synchronously.
int do_launder_page(address_space *mapping, page *pg) {
  if (!PageDirty(pg)) return 0;
  if (pg->mapping != mapping || !mapping->a_ops->launder_page) return 0;
  return mapping->a_ops->launder_page(pg);
}

// Forces a page out of the cache unless it is in use again.
int invalidate_complete_page2(address_space *mapping, page *pg) {
  if (pg->mapping != mapping) return 0;
  if (page_has_private(pg) && !try_to_release_page(pg, GFP_KERNEL)) return 0;
  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  if (PageDirty(pg)) {
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    return 0;
  }
  BUG_ON(page_has_private(pg));
  __delete_from_page_cache(pg, nullptr);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  if (mapping->a_ops->freepage) mapping->a_ops->freepage(pg);
  put_page(pg);  // the cache's reference
  return 1;
}

}  // namespace

void do_invalidatepage(page *pg, unsigned offset, unsigned length) {
  void (*invalidatepage)(page *, unsigned, unsigned) = pg->mapping->a_ops->invalidatepage;
  // PLACEHOLDER: without the slot the buffer layer's block_invalidatepage
  // is called (the buffer-head issue); no page carries buffers yet.
  if (invalidatepage) invalidatepage(pg, offset, length);
}

int truncate_inode_page(address_space *mapping, page *pg) {
  if (page_is_mapped(pg))
    unmap_mapping_range(mapping, static_cast<loff_t>(pg->index) << PAGE_SHIFT, PAGE_SIZE, 0);
  if (pg->mapping != mapping) return -EIO;
  if (page_has_private(pg)) do_invalidatepage(pg, 0, PAGE_SIZE);
  // After the invalidation: a filesystem may dirty the page again in it.
  cancel_dirty_page(pg);
  ClearPageMappedToDisk(pg);
  delete_from_page_cache(pg);
  return 0;
}

int generic_error_remove_page(address_space *mapping, page *pg) {
  if (!mapping) return -EINVAL;
  // Only regular files are truncated this way.
  if (!S_ISREG(mapping->host->i_mode)) return -EIO;
  return truncate_inode_page(mapping, pg);
}

int invalidate_inode_page(page *pg) {
  address_space *mapping = pg->mapping;
  if (!mapping) return 0;
  if (PageDirty(pg) || PageWriteback(pg)) return 0;
  if (page_is_mapped(pg)) return 0;
  if (page_has_private(pg) && !try_to_release_page(pg, 0)) return 0;
  return remove_mapping(mapping, pg);
}

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend) {
  if (mapping->nrpages == 0 && mapping->nrexceptional == 0) return;

  unsigned partial_start = static_cast<unsigned>(lstart & (PAGE_SIZE - 1));
  unsigned partial_end = static_cast<unsigned>((lend + 1) & (PAGE_SIZE - 1));
  // Whole pages only: the partial edges are zeroed below.
  unsigned long start = static_cast<unsigned long>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
  unsigned long end = lend == -1 ? MAX_INDEX : static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);
  bool shmem = shmem_mapping(mapping);

  pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  pagevec_init(&pvec, 0);
  unsigned long index = start;
  // First pass: what can be had without waiting.
  while (index < end &&
         pagevec_lookup_entries(&pvec, mapping, index, batch_size(index, end), indices)) {
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page *pg = pvec.pages[i];
      index = indices[i];
      if (index >= end) break;
      if (radix_tree_exceptional_entry(pg)) {
        if (!shmem) clear_shadow_entry(mapping, index, pg);
        continue;
      }
      if (!trylock_page(pg)) continue;
      warn_index_mismatch(pg, index);
      if (PageWriteback(pg)) {
        unlock_page(pg);
        continue;
      }
      truncate_inode_page(mapping, pg);
      unlock_page(pg);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    cond_resched();
    index++;
  }

  if (partial_start) {
    page *pg = find_lock_page(mapping, start - 1);
    if (pg) {
      unsigned top = PAGE_SIZE;
      if (start > end) {
        // The whole range lies inside this one page.
        top = partial_end;
        partial_end = 0;
      }
      truncate_partial_page(pg, partial_start, top);
    }
  }
  if (partial_end) {
    page *pg = find_lock_page(mapping, end);
    if (pg) truncate_partial_page(pg, 0, partial_end);
  }
  // Only partial pages were affected.
  if (start >= end) return;

  // Second pass: everything, waiting for locks and writeback, until the
  // range is empty.
  index = start;
  for (;;) {
    cond_resched();
    if (!pagevec_lookup_entries(&pvec, mapping, index, batch_size(index, end), indices)) {
      if (index == start) break;
      index = start;
      continue;
    }
    if (index == start && indices[0] >= end) {
      pagevec_remove_exceptionals(&pvec);
      pagevec_release(&pvec);
      break;
    }
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page *pg = pvec.pages[i];
      index = indices[i];
      if (index >= end) {
        // Past the range: restart, so a page added meanwhile is seen.
        index = start - 1;
        break;
      }
      if (radix_tree_exceptional_entry(pg)) {
        if (!shmem) clear_shadow_entry(mapping, index, pg);
        continue;
      }
      lock_page(pg);
      warn_index_mismatch(pg, index);
      wait_on_page_writeback(pg);
      truncate_inode_page(mapping, pg);
      unlock_page(pg);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    index++;
  }
}

void truncate_inode_pages(address_space *mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space *mapping) {
  // Reclaim stops leaving shadow entries from here on.
  mapping_set_exiting(mapping);
  // Reclaim raises the exceptional count before it lowers the page count:
  // read in the opposite order, no shadow entry is missed.
  unsigned long nrpages = mapping->nrpages;
  smp_rmb();
  unsigned long nrexceptional = mapping->nrexceptional;
  if (nrpages || nrexceptional) {
    // A tree change that began before the flag was visible ends here.
    spin_lock_irq(&mapping->tree_lock);
    spin_unlock_irq(&mapping->tree_lock);
    truncate_inode_pages(mapping, 0);
  }
}

void truncate_pagecache(inode *ino, loff_t newsize) {
  address_space *mapping = ino->i_mapping;
  loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
  // Private copies made from the file's pages go too; unmapped again after
  // the truncation for faults that raced with it.
  unmap_mapping_range(mapping, holebegin, 0, 1);
  truncate_inode_pages(mapping, newsize);
  unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode *ino, loff_t newsize) {
  loff_t oldsize = ino->i_size;
  i_size_write(ino, newsize);
  if (newsize > oldsize) pagecache_isize_extended(ino, oldsize, newsize);
  truncate_pagecache(ino, newsize);
}

void pagecache_isize_extended(inode *ino, loff_t from, loff_t to) {
  WARN_ONCE(to > i_size_read(ino), "mm/truncate: size extended to %lld beyond the inode size\n",
            static_cast<long long>(to));
  unsigned bsize = 1u << ino->i_blkbits;
  if (from >= to || bsize == PAGE_SIZE) return;
  loff_t rounded = (from + bsize - 1) & ~static_cast<loff_t>(bsize - 1);
  // No new block inside the page that holds `from`.
  if (to <= rounded || !(rounded & (PAGE_SIZE - 1))) return;
  page *pg = find_lock_page(ino->i_mapping, static_cast<unsigned long>(from >> PAGE_SHIFT));
  if (!pg) return;
  // The next store through a mapping faults, so the filesystem can
  // allocate the new block.
  if (page_mkclean(pg)) set_page_dirty(pg);
  unlock_page(pg);
  put_page(pg);
}

void truncate_pagecache_range(inode *ino, loff_t lstart, loff_t lend) {
  address_space *mapping = ino->i_mapping;
  loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~static_cast<loff_t>(PAGE_SIZE - 1);
  loff_t unmap_end = ((lend + 1) & ~static_cast<loff_t>(PAGE_SIZE - 1)) - 1;
  // A punched hole must not remove private copies.
  if (unmap_end > unmap_start) unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
  truncate_inode_pages_range(mapping, lstart, lend);
}

unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end) {
  pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  unsigned long index = start;
  unsigned long count = 0;
  bool shmem = shmem_mapping(mapping);
  pagevec_init(&pvec, 0);
  while (index <= end) {
    unsigned long want = end - index;
    want = want < PAGEVEC_SIZE - 1 ? want : PAGEVEC_SIZE - 1;
    if (!pagevec_lookup_entries(&pvec, mapping, index, static_cast<unsigned>(want) + 1, indices)) break;
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page *pg = pvec.pages[i];
      index = indices[i];
      if (index > end) break;
      if (radix_tree_exceptional_entry(pg)) {
        if (!shmem) clear_shadow_entry(mapping, index, pg);
        continue;
      }
      if (!trylock_page(pg)) continue;
      warn_index_mismatch(pg, index);
      unsigned long ret = static_cast<unsigned long>(invalidate_inode_page(pg));
      unlock_page(pg);
      // A page that stays is moved towards reclaim.
      if (!ret) deactivate_file_page(pg);
      count += ret;
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    cond_resched();
    if (index == MAX_INDEX) break;
    index++;
  }
  return count;
}

int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end) {
  pagevec pvec;
  unsigned long indices[PAGEVEC_SIZE];
  unsigned long index = start;
  int ret = 0;
  bool did_range_unmap = false;
  bool shmem = shmem_mapping(mapping);
  pagevec_init(&pvec, 0);
  while (index <= end) {
    unsigned long want = end - index;
    want = want < PAGEVEC_SIZE - 1 ? want : PAGEVEC_SIZE - 1;
    if (!pagevec_lookup_entries(&pvec, mapping, index, static_cast<unsigned>(want) + 1, indices)) break;
    for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
      page *pg = pvec.pages[i];
      index = indices[i];
      if (index > end) break;
      if (radix_tree_exceptional_entry(pg)) {
        if (!shmem) clear_shadow_entry(mapping, index, pg);
        continue;
      }
      lock_page(pg);
      warn_index_mismatch(pg, index);
      if (pg->mapping != mapping) {
        unlock_page(pg);
        continue;
      }
      wait_on_page_writeback(pg);
      if (page_is_mapped(pg)) {
        if (!did_range_unmap) {
          // Everything from here to the end of the range at once.
          unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_SHIFT,
                              static_cast<loff_t>(end - index + 1) << PAGE_SHIFT, 0);
          did_range_unmap = true;
        } else {
          unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_SHIFT, PAGE_SIZE, 0);
        }
      }
      BUG_ON(page_is_mapped(pg));
      int ret2 = do_launder_page(mapping, pg);
      if (ret2 == 0) {
        if (!invalidate_complete_page2(mapping, pg)) ret2 = -EBUSY;
      }
      if (ret2 < 0) ret = ret2;
      unlock_page(pg);
    }
    pagevec_remove_exceptionals(&pvec);
    pagevec_release(&pvec);
    cond_resched();
    if (index == MAX_INDEX) break;
    index++;
  }
  return ret;
}

int invalidate_inode_pages2(address_space *mapping) { return invalidate_inode_pages2_range(mapping, 0, MAX_INDEX); }

}  // namespace varnu
