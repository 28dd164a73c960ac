// PLACEHOLDER definitions of the page cache's unbuilt neighbours
// (include/varnu/pagecache_placeholders.h); weak, so their owners' real
// definitions replace them.  Each goes when its owner lands.
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/irqflags.h>
#include <varnu/mm_struct.h>
#include <varnu/pagecache_placeholders.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>

namespace varnu {

// Dirty throttling: nothing is throttled yet.
__weak void balance_dirty_pages_ratelimited(address_space *) {}

// Dirtying without buffers: the flag, the tree's dirty tag and the inode's
// page-dirty state (the dirty counts are not kept yet).
__weak int __set_page_dirty_nobuffers(page *pg) {
  if (test_and_set_bit(PG_dirty, &pg->flags)) return 0;
  address_space *mapping = pg->mapping;
  if (!mapping) return 1;
  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  // Truncated meanwhile: nothing to tag.
  if (pg->mapping == mapping) radix_tree_tag_set(&mapping->page_tree, pg->index, PC_TAG_DIRTY);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  if (mapping->host) __mark_inode_dirty(mapping->host, static_cast<int>(I_DIRTY_PAGES));
  return 1;
}

__weak int set_page_dirty(page *pg) {
  pg = compound_head(pg);
  address_space *mapping = pg->mapping;
  // An anonymous page's word names its anon_vma (bit 0 set): flag only.
  if (mapping && !(reinterpret_cast<unsigned long>(mapping) & 1)) {
    int (*spd)(page *) = mapping->a_ops ? mapping->a_ops->set_page_dirty : nullptr;
    return spd ? spd(pg) : __set_page_dirty_nobuffers(pg);
  }
  return !test_and_set_bit(PG_dirty, &pg->flags);
}

__weak void cancel_dirty_page(page *pg) { ClearPageDirty(pg); }

// No device asks for stable pages yet.
__weak void wait_for_stable_page(page *) {}

// Removes a locked page from its mapping if nobody but the caller and the
// cache holds it (references frozen at 2 under the tree lock).
__weak int remove_mapping(address_space *mapping, page *pg) {
  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  if (atomic_cmpxchg(&pg->_refcount, 2, 0) != 2) {
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    return 0;
  }
  if (unlikely(PageDirty(pg))) {
    atomic_set(&pg->_refcount, 2);
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    return 0;
  }
  void (*freepage)(page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  __delete_from_page_cache(pg, nullptr);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  if (freepage) freepage(pg);
  // The cache's reference is gone; the caller's stays.
  atomic_set(&pg->_refcount, 1);
  return 1;
}

// Nothing maps file pages into user page tables yet.
__weak void unmap_mapping_range(address_space *, loff_t, loff_t, int) {}

__weak int vfs_fsync_range(file *f, loff_t start, loff_t end, int datasync) {
  if (!f->f_op->fsync) return -EINVAL;
  return f->f_op->fsync(f, start, end, datasync);
}

}  // namespace varnu
