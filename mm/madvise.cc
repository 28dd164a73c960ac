// Advice on how a range of the current address space will be used: the
// madvise system call with its access-pattern, fork and core-dump flags,
// read-ahead now (will need), discard now (don't need), lazy free and hole
// punching in the backing file.
#include <mips/cacheflush.h>
#include <mips/pte_ops.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/open_attr.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/pagewalk.h>
#include <varnu/radix-tree.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>

#include "mmap_neighbours.h"
#include "swap_cache_placeholders.h"

namespace varnu {

namespace {

// The behaviour codes accepted from user space. Values between them, such as 5-7 and 12-15, are
// rejected by madvise_behavior_valid.
enum : int {
  MADV_NORMAL = 0,
  MADV_RANDOM = 1,
  MADV_SEQUENTIAL = 2,
  MADV_WILLNEED = 3,
  MADV_DONTNEED = 4,
  MADV_FREE = 8,
  MADV_REMOVE = 9,
  MADV_DONTFORK = 10,
  MADV_DOFORK = 11,
  MADV_DONTDUMP = 16,
  MADV_DODUMP = 17,
};
// Mode bits for vfs_fallocate in madvise_remove: punch a hole and keep the file size.
constexpr int FALLOC_FL_KEEP_SIZE = 0x1, FALLOC_FL_PUNCH_HOLE = 0x2;

// Rejects unknown advice with -EINVAL before any lock is taken.
bool madvise_behavior_valid(int behavior) {
  switch (behavior) {
    case MADV_NORMAL:
    case MADV_RANDOM:
    case MADV_SEQUENTIAL:
    case MADV_WILLNEED:
    case MADV_DONTNEED:
    case MADV_FREE:
    case MADV_REMOVE:
    case MADV_DONTFORK:
    case MADV_DOFORK:
    case MADV_DONTDUMP:
    case MADV_DODUMP:
      return true;
    default:
      return false;
  }
}

// Advice that changes area flags needs mmap_sem for writing.
bool madvise_need_mmap_write(int behavior) {
  // These four leave vm_flags alone; every other code changes flags and may split or merge areas.
  switch (behavior) {
    case MADV_WILLNEED:
    case MADV_DONTNEED:
    case MADV_FREE:
    case MADV_REMOVE:
      return false;
    default:
      return true;
  }
}

// A swap-backed page with the swap-cache flag (owner_priv_1).
bool page_in_swap_cache(const page *pg) { return PageSwapBacked(pg) && PageOwnerPriv1(pg); }

// The flag advice: merge with a neighbour or split off the range.
int madvise_behavior(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                     int behavior) {
  // Works out the new flags. If they are unchanged, nothing happens. Otherwise the range is merged
  // into a neighbour if possible, or cut out of the area by splits, before the flags are written.
  // *prev ends as the area covering the range, which sys_madvise uses to find the next area.
  mm_struct *mm = vma->owner_mm;
  unsigned long new_flags = vma->vm_flags;
  switch (behavior) {
    case MADV_NORMAL:
      new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
      break;
    case MADV_SEQUENTIAL:
      new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
      break;
    case MADV_RANDOM:
      new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
      break;
    case MADV_DONTFORK:
      new_flags |= VM_DONTCOPY;
      break;
    case MADV_DOFORK:
      // VM_IO areas cannot be made copyable on fork; the call fails with -EINVAL.
      if (vma->vm_flags & VM_IO) return -EINVAL;
      new_flags &= ~VM_DONTCOPY;
      break;
    case MADV_DONTDUMP:
      new_flags |= VM_DONTDUMP;
      break;
    case MADV_DODUMP:
      // VM_SPECIAL areas cannot be made dumpable; the call fails with -EINVAL.
      if (new_flags & VM_SPECIAL) return -EINVAL;
      new_flags &= ~VM_DONTDUMP;
      break;
  }
  if (new_flags == vma->vm_flags) {
    *prev = vma;
    return 0;
  }
  // File page offset of start. With 4 KiB pages, vma->start=0x10000, file_pgoff=5 and
  // start=0x13000 give 5+3=8.
  const unsigned long pgoff = vma->file_pgoff + ((start - vma->start) >> PAGE_SHIFT);
  if (vm_area_struct *merged = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->mapped_file, pgoff)) {
    *prev = vma = merged;
  } else {
    *prev = vma;
    int error = 0;
    // The splits cut away the parts of the area outside [start, end), so the flag write below
    // covers only the advised range.
    if (start != vma->start) error = split_vma(mm, vma, start, 1);
    if (!error && end != vma->end) error = split_vma(mm, vma, end, 0);
    // Out of memory for an area record is a passing condition here.
    if (error) return error == -ENOMEM ? -EAGAIN : error;
  }
  vma->vm_flags = new_flags;
  return 0;
}

// --- Will need ------------------------------------------------------------------

int swapin_walk_pmd_entry(pgd_t *pmd, unsigned long start, unsigned long end, page_walk *walk) {
  // For each page of [start, end) covered by this table, a pte that is neither present nor empty
  // holds a swap entry, and an asynchronous read into the swap cache is started. An empty table is
  // skipped; a bad one is cleared and skipped.
  if (pmd_none(*pmd)) return 0;
  if (pmd_bad(*pmd)) {
    pmd_clear_bad(pmd);
    return 0;
  }
  vm_area_struct *vma = static_cast<vm_area_struct *>(walk->private_data);
  spinlock *ptl = &walk->mm->page_table_lock;
  for (unsigned long index = start; index != end; index += PAGE_SIZE) {
    // The lock is not held across the read.
    spin_lock(ptl);
    const pte_t pte = *pte_offset_map(pmd, index);
    spin_unlock(ptl);
    if (pte_present(pte) || pte_none(pte)) continue;
    // Drops the reference the read returned; the page stays in the swap cache.
    if (page *pg = read_swap_cache_async(pte_val(pte), GFP_HIGHUSER_MOVABLE, vma, index)) put_page(pg);
  }
  return 0;
}

// Walks the page tables of the area's address space for [start, end), with the area passed through
// private_data. Afterwards it drains the pending LRU additions.
void force_swapin_readahead(vm_area_struct *vma, unsigned long start, unsigned long end) {
  page_walk walk = {};
  walk.pmd_entry = swapin_walk_pmd_entry;
  walk.mm = vma->owner_mm;
  walk.private_data = vma;
  walk_page_range(start, end, &walk);
  lru_add_drain();
}

// For shared memory, the mapping's page cache is looked up. An exceptional entry is a swapped-out
// page and is read back. A real page is already in memory, so only its lookup reference is
// dropped.
void force_shm_swapin_readahead(vm_area_struct *vma, unsigned long start, unsigned long end,
                                address_space *mapping) {
  for (; start < end; start += PAGE_SIZE) {
    const unsigned long index = ((start - vma->start) >> PAGE_SHIFT) + vma->file_pgoff;
    void *entry = find_get_entry(mapping, index);
    if (!radix_tree_exceptional_entry(entry)) {
      if (entry) put_page(static_cast<page *>(entry));
      continue;
    }
    if (page *pg = read_swap_cache_async(reinterpret_cast<unsigned long>(entry), GFP_HIGHUSER_MOVABLE, nullptr, 0))
      put_page(pg);
  }
  lru_add_drain();
}

// Anonymous areas read back swapped pages, shared-memory files read back their swapped pages, and
// other files get page-cache read-ahead. It always returns 0 and leaves *prev on this area.
int madvise_willneed(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end) {
  file *f = vma->mapped_file;
  *prev = vma;
  if (!f) {
    force_swapin_readahead(vma, start, end);
    return 0;
  }
  if (shmem_mapping(f->f_mapping)) {
    force_shm_swapin_readahead(vma, start, end, f->f_mapping);
    return 0;
  }
  const unsigned long first = ((start - vma->start) >> PAGE_SHIFT) + vma->file_pgoff;
  if (end > vma->end) end = vma->end;
  // With 4 KiB pages, vma->start=0x40000000, file_pgoff=10, start=0x40002000 and end=0x40006000
  // give first=12 and last=16: 4 pages of read-ahead.
  const unsigned long last = ((end - vma->start) >> PAGE_SHIFT) + vma->file_pgoff;
  force_page_cache_readahead(f->f_mapping, f, first, last - first);
  return 0;
}

// --- Don't need and free ---------------------------------------------------------

int madvise_dontneed(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end) {
  *prev = vma;
  // Locked, huge-page and PFN-mapped areas are refused. For the rest, zap_page_range drops the
  // mappings in the range.
  if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP)) return -EINVAL;
  zap_page_range(vma, start, end - start, nullptr);
  return 0;
}

// Per pte in the range: an empty entry is skipped. A swap entry is freed and the pte cleared
// except for its PTE_GLOBAL bit. A present page in the swap cache or dirty is, if its lock can be
// taken and its raw map count is zero, stripped of its swap copy and dirty bit. A young or dirty
// pte is then made old and clean.
int madvise_free_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, page_walk *walk) {
  auto *tlb = static_cast<tlb_gather *>(walk->private_data);
  mm_struct *mm = tlb->mm;
  vm_area_struct *vma = walk->vma;
  if (pmd_bad(*pmd)) {
    pmd_clear_bad(pmd);
    return 0;
  }
  // Counts down once per swap entry freed. The total is added once, under the table lock, to
  // MM_SWAPENTS, lowering that counter by that many entries.
  int nr_swap = 0;
  spin_lock(&mm->page_table_lock);
  pte_t *pte = pte_offset_map(pmd, addr);
  for (; addr != end; pte++, addr += PAGE_SIZE) {
    pte_t ptent = *pte;
    if (pte_none(ptent)) continue;
    if (!pte_present(ptent)) {
      // The swapped-out copy is no longer wanted.
      nr_swap--;
      free_swap_and_cache(pte_val(ptent));
      WRITE_ONCE(pte->pte, pte_val(ptent) & PTE_GLOBAL);
      continue;
    }
    page *pg = vm_normal_page(vma, addr, ptent);
    if (!pg) continue;
    if (page_in_swap_cache(pg) || PageDirty(pg)) {
      // A page whose lock is busy is left as it is.
      if (!trylock_page(pg)) continue;
      // Another mapping may still want the contents.
      if (page_mapcount_raw(pg) != 0) {
        unlock_page(pg);
        continue;
      }
      // If the swap copy cannot be freed, the page keeps its dirty bit and is skipped.
      if (page_in_swap_cache(pg) && !try_to_free_swap(pg)) {
        unlock_page(pg);
        continue;
      }
      ClearPageDirty(pg);
      unlock_page(pg);
    }
    if (pte_young(ptent) || pte_dirty(ptent)) {
      // Old and clean: reclaim may drop the page unless it is written again.
      WRITE_ONCE(pte->pte, pte_val(ptent) & PTE_GLOBAL);
      ptent = pte_mkclean(pte_mkold(ptent));
      WRITE_ONCE(pte->pte, pte_val(ptent));
      // An active page is moved to the inactive list so reclaim reaches it sooner.
      if (PageActive(pg)) deactivate_page(pg);
      // Widens the gather's range to cover this page, so tlb_finish_mmu flushes every pte
      // rewritten here.
      if (addr < tlb->start) tlb->start = addr;
      if (addr + PAGE_SIZE > tlb->end) tlb->end = addr + PAGE_SIZE;
    }
  }
  if (nr_swap) atomic_add(nr_swap, &mm->rss_stat[MM_SWAPENTS]);
  spin_unlock(&mm->page_table_lock);
  // Reschedules once per page table, after the lock is dropped.
  cond_resched();
  return 0;
}

void madvise_free_page_range(tlb_gather *tlb, vm_area_struct *vma, unsigned long addr, unsigned long end) {
  page_walk walk = {};
  walk.pmd_entry = madvise_free_pte_range;
  walk.mm = vma->owner_mm;
  walk.private_data = tlb;
  // The cache flush covers the whole area and is made only when flush_cache_range is present. It
  // runs before any pte is rewritten.
  if (flush_cache_range) flush_cache_range(vma, vma->start, vma->end);
  walk_page_range(addr, end, &walk);
}

// Clamps the request to the area and returns -EINVAL if nothing of it lies inside. For example, an
// area [0x1000, 0x5000) with a request [0x3000, 0x9000) works on [0x3000, 0x5000).
int madvise_free(vm_area_struct *vma, vm_area_struct **prev, unsigned long start_addr, unsigned long end_addr) {
  mm_struct *mm = vma->owner_mm;
  *prev = vma;
  // Locked, huge-page and PFN-mapped areas are refused.
  if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP)) return -EINVAL;
  // Only anonymous memory can be dropped without being written anywhere.
  if (vma->vm_ops) return -EINVAL;
  const unsigned long start = vma->start > start_addr ? vma->start : start_addr;
  if (start >= vma->end) return -EINVAL;
  const unsigned long end = vma->end < end_addr ? vma->end : end_addr;
  if (end <= vma->start) return -EINVAL;

  // Pages still waiting in add batches are put on their LRU lists before any of them is
  // deactivated.
  lru_add_drain();
  tlb_gather tlb;
  tlb_gather_mmu(&tlb, mm, start, end);
  // The resident size is the sum of all counters except swap entries. The high-water mark is
  // raised to it before pages can be dropped.
  unsigned long rss = 0;
  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (i != MM_SWAPENTS) rss += static_cast<unsigned long>(atomic_read(&mm->rss_stat[i]));
  if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
  madvise_free_page_range(&tlb, vma, start, end);
  tlb_finish_mmu(&tlb, start, end);
  return 0;
}

// --- Remove -------------------------------------------------------------------------

// Drops mmap_sem around the file operation: *prev is none afterwards.
int madvise_remove(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end) {
  *prev = nullptr;
  // Requires an unlocked, shared, writable file mapping whose mapping has a host. The byte offset
  // adds the file offset to the distance into the area. With 4 KiB pages, start-vma->start=0x3000
  // and file_pgoff=2 give 0x5000.
  if (vma->vm_flags & VM_LOCKED) return -EINVAL;
  file *f = vma->mapped_file;
  if (!f || !f->f_mapping || !f->f_mapping->host) return -EINVAL;
  if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE)) return -EACCES;
  const loff_t offset =
      static_cast<loff_t>(start - vma->start) + (static_cast<loff_t>(vma->file_pgoff) << PAGE_SHIFT);
  mm_struct *mm = current->mm;
  // The file reference keeps the file alive while mmap_sem is released, because the area may be
  // unmapped meanwhile. That is also why *prev is null: sys_madvise must look up the next area
  // afresh.
  get_file(f);
  up_read(&mm->mmap_sem);
  const int error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                                  static_cast<loff_t>(end - start));
  fput(f);
  // Remove advice takes mmap_sem for reading (madvise_need_mmap_write is false for it), so that is
  // the lock released and retaken here.
  down_read(&mm->mmap_sem);
  return error;
}

int madvise_vma(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                int behavior) {
  switch (behavior) {
    case MADV_REMOVE:
      return madvise_remove(vma, prev, start, end);
    case MADV_WILLNEED:
      return madvise_willneed(vma, prev, start, end);
    // MADV_FREE without free swap space is handled as MADV_DONTNEED.
    case MADV_FREE:
      // Without free swap space nothing is gained by keeping the pages.
      if (atomic_read(&nr_swap_pages) > 0) return madvise_free(vma, prev, start, end);
      [[fallthrough]];
    case MADV_DONTNEED:
      return madvise_dontneed(vma, prev, start, end);
    default:
      return madvise_behavior(vma, prev, start, end, behavior);
  }
}

}  // namespace

// Checks the advice and a page-aligned start, then rounds the length up to whole pages. With 4 KiB
// pages, 5000 becomes 8192. A length that wraps to 0 in rounding, or an end that wraps past the
// top, is -EINVAL. A zero length returns 0 without taking any lock.
extern "C" long sys_madvise(unsigned long start, size_t len_in, int behavior) {
  if (!madvise_behavior_valid(behavior)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  const size_t len = (len_in + ~PAGE_MASK) & PAGE_MASK;
  if (len_in && !len) return -EINVAL;
  unsigned long end = start + len;
  if (end < start) return -EINVAL;
  if (end == start) return 0;

  mm_struct *mm = current->mm;
  // Flag-changing advice waits for the write lock killably and returns -EINTR if interrupted; the
  // others take the read lock.
  const bool write = madvise_need_mmap_write(behavior);
  if (write) {
    if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  } else {
    down_read(&mm->mmap_sem);
  }

  vm_area_struct *prev;
  vm_area_struct *vma = find_vma_prev(mm, start, &prev);
  // When start lies inside vma, vma itself is the neighbour that a merge in madvise_behavior would
  // extend.
  if (vma && start > vma->start) prev = vma;
  // PLACEHOLDER (the block layer): a block-I/O plug (blk_start_plug,
  // blk_finish_plug) belongs around the whole walk so that the reads of
  // will-need advice go out together; the block layer is not built, so
  // they are submitted as they come.
  int unmapped_error = 0;
  int error;
  // Each pass advises the part of one area inside [start, end). The first advice error ends the
  // walk. A gap only sets unmapped_error, so everything mapped is still advised.
  for (;;) {
    error = -ENOMEM;
    // Running out of areas before end returns -ENOMEM, even after earlier areas were advised.
    if (!vma) break;
    // A gap: advise what is mapped, report -ENOMEM at the end.
    if (start < vma->start) {
      unmapped_error = -ENOMEM;
      start = vma->start;
      if (start >= end) break;
    }
    // This step ends at the area's end or the request's end, whichever is lower.
    const unsigned long tmp = vma->end < end ? vma->end : end;
    error = madvise_vma(vma, &prev, start, tmp, behavior);
    if (error) break;
    start = tmp;
    // Skips whatever the area left in *prev already covers.
    if (prev && start < prev->end) start = prev->end;
    error = unmapped_error;
    if (start >= end) break;
    // A null prev means mmap_sem was dropped (remove advice), so the next area is found again by
    // address.
    vma = prev ? prev->next : find_vma(mm, start);
  }
  if (write)
    up_write(&mm->mmap_sem);
  else
    up_read(&mm->mmap_sem);
  // Returns 0, the first advice error, or -ENOMEM when part of the range was unmapped. For
  // example, [A, A+3 pages) with a hole in the middle advises both mapped pieces and then returns
  // -ENOMEM.
  return error;
}

}  // namespace varnu
