// Creating and destroying memory areas: mmap and its checks, the free-range
// search over the gap-augmented area tree, munmap with splitting, the
// program break, stack growth, special mappings and the teardown of a whole
// address space.
#include <mips/cacheflush.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>
#include <varnu/bug.h>
#include <varnu/filelock.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_placeholder.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mount.h>
#include <varnu/rmap.h>
#include <varnu/printk.h>
#include <varnu/resource.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/slab.h>
#include <varnu/swap.h>
#include <varnu/sys_placeholders.h>

#include "mmap_neighbours.h"

namespace varnu {

// When true, may_expand_vm lets a data area grow past RLIMIT_DATA without refusing it and without
// printing the warning.
bool ignore_rlimit_data;

namespace {

// The page size is fixed here, and the shifts by 12 in this file (area_pages, len >> 12, pgoff
// arithmetic) rely on it being 4096.
constexpr unsigned long PAGE_SZ = 4096;
// A nonzero v & ~PAGE_MSK means v is not page-aligned. Callers use this both as an alignment check
// and to tell a returned error from an address, since a negative errno cast to unsigned long has
// low bits set.
constexpr unsigned long PAGE_MSK = ~(PAGE_SZ - 1);
constexpr unsigned long RLIM_INF = 0x7fffffffUL;
constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned long ERR_ENOMEM = static_cast<unsigned long>(-ENOMEM);

// Rounds up to the next page boundary, e.g. 5000 gives 8192. For v within a page of ~0UL the sum
// wraps and gives 0 or a small value, which callers catch: do_mmap and do_munmap reject 0, and
// do_brk compares the result with the request.
inline unsigned long page_round_up(unsigned long v) { return (v + PAGE_SZ - 1) & PAGE_MSK; }
// The top 4095 unsigned values are treated as negative error codes, which is how the
// unsigned-returning searches and mmap paths report failure.
inline bool is_err_addr(unsigned long v) { return v > static_cast<unsigned long>(-4096L); }
// Page count of an area; for example [0x10000, 0x13000) gives 3.
inline unsigned long area_pages(const vm_area_struct *v) { return (v->end - v->start) >> 12; }

// Limits are read from the current task, so these helpers only make sense in that task's context.
unsigned long rlim(int which) { return task_rlimit(current, which); }
unsigned long rlim_max(int which) { return task_rlimit_max(current, which); }

// The gap below an area: from the previous area's end (0 for the first).
unsigned long gap_start_of(const vm_area_struct *v) { return v->prev ? v->prev->end : 0; }

// Recovers the area from the tree node embedded in it.
vm_area_struct *area_of(rbtree_node *n) { return rb_entry(n, vm_area_struct, tree_node); }
// A missing child counts as a gap of 0, so the searches never descend into an empty subtree.
unsigned long subtree_gap_of(rbtree_node *n) { return n ? area_of(n)->subtree_gap : 0; }

// A data area is writable, private and not a stack. For example, VM_WRITE|VM_SHARED gives false,
// and VM_WRITE alone gives true.
bool is_data_area(unsigned long flags) { return (flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE; }

// This personality bit makes readable mappings executable too; do_mmap and do_brk consult it.
bool read_implies_exec() { return current->personality & READ_IMPLIES_EXEC; }

// True only for a file on a mount flagged MNT_NOEXEC. A null file or a path with no mount gives
// false.
bool file_noexec(file *f) { return f && f->f_path.mnt && (f->f_path.mnt->flags & MNT_NOEXEC); }

// The security check of a mapping address: below "mmap_min_addr" the raw
// I/O capability is needed.
int cap_mmap_addr(unsigned long addr) {
  // Only addresses below mmap_min_addr need CAP_SYS_RAWIO; every other address passes.
  if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO)) return -EPERM;
  return 0;
}

}  // namespace

// Write denial and writable shared mappings of a file's inode.
int deny_write_access(file *f) {
  // i_writecount is positive while writers hold the file, and negative for each active denial.
  inode *ino = file_inode(f);
  // This is a compare-and-swap loop. It decrements only while the count is not positive, and it
  // retries with the value it saw when another CPU changed the count first. For example, 0 becomes
  // -1, while 2 gives -ETXTBSY.
  for (int c = atomic_read(&ino->i_writecount);;) {
    if (c > 0) return -ETXTBSY;
    const int old = atomic_cmpxchg(&ino->i_writecount, c, c - 1);
    if (old == c) return 0;
    c = old;
  }
}
// Undoes one denial taken by deny_write_access.
void allow_write_access(file *f) { atomic_inc(&file_inode(f)->i_writecount); }

namespace {

// A negative i_mmap_writable refuses new writable shared mappings. Otherwise the count rises by
// one per mapping, using the same retry-on-race loop as deny_write_access.
int mapping_map_writable(address_space *m) {
  for (int c = atomic_read(&m->i_mmap_writable);;) {
    if (c < 0) return -EPERM;
    const int old = atomic_cmpxchg(&m->i_mmap_writable, c, c + 1);
    if (old == c) return 0;
    c = old;
  }
}
// Drops one registration taken by mapping_map_writable.
void mapping_unmap_writable(address_space *m) { atomic_dec(&m->i_mmap_writable); }

// The chain links of an area leave the anon_vma trees while its bounds
// change, and come back after.
void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma) {
  // The interval trees are keyed by the area's range, so each chain link must come out before the
  // bounds change. post_update must follow, or the links stay missing from their trees.
  for (anon_vma_chain *avc : list_entries(&vma->anon_vma_chain, anon_vma_chain, same_area))
    anon_vma_interval_tree_remove(avc, &avc->anon_vma->tree);
}
// Reinserts the links under the new bounds, after the caller has changed start or pgoff.
void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma) {
  for (anon_vma_chain *avc : list_entries(&vma->anon_vma_chain, anon_vma_chain, same_area))
    anon_vma_interval_tree_insert(avc, &avc->anon_vma->tree);
}

}  // namespace

// --- Limits ---------------------------------------------------------------------

bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages) {
  // RLIMIT_AS is in bytes and is converted to pages by the shift, so the whole address space is
  // checked first.
  if (mm->total_vm + npages > rlim(RLIMIT_AS) >> 12) return false;
  // Only data areas are also held to RLIMIT_DATA.
  if (is_data_area(flags) && mm->data_vm + npages > rlim(RLIMIT_DATA) >> 12) {
    // A soft limit of 0 is let through as long as the hard limit still allows the growth.
    if (rlim(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlim_max(RLIMIT_DATA) >> 12) return true;
    if (!ignore_rlimit_data) {
      // The static flag limits the warning to the first refusal since boot; later refusals are
      // silent.
      static bool warned;
      if (!warned) {
        warned = true;
        printk(KERN_WARNING
               "mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits or use boot option "
               "ignore_rlimit_data.\n",
               current->comm, current->pid, (mm->data_vm + npages) << 12, rlim(RLIMIT_DATA));
      }
      return false;
    }
  }
  return true;
}

// --- The free-range searches ----------------------------------------------------------

unsigned long unmapped_area(const unmapped_area_request *info) {
  // Finds the lowest gap of at least info->length between low_limit and high_limit, using
  // subtree_gap to skip subtrees whose largest gap is too small.
  mm_struct *mm = current->mm;
  // Padding by align_mask guarantees that any gap this long holds an aligned start. For example,
  // length 0x3000 with mask 0xffff needs 0x12fff. If the sum wraps, the check below fails the
  // call.
  unsigned long length = info->length + info->align_mask;
  if (length < info->length) return ERR_ENOMEM;
  if (info->high_limit < length) return ERR_ENOMEM;
  // high_limit becomes the latest gap start that still fits, and low_limit the earliest gap end
  // that can hold the request.
  const unsigned long high_limit = info->high_limit - length;
  if (info->low_limit > high_limit) return ERR_ENOMEM;
  const unsigned long low_limit = info->low_limit + length;
  unsigned long gap_start, gap_end;

  rbtree_node *root = mm->area_tree.node;
  // The root's subtree_gap is the largest gap in the whole tree. If even that is too small, only
  // the space above the last area remains.
  if (root && area_of(root)->subtree_gap >= length) {
    vm_area_struct *vma = area_of(root);
    for (;;) {
      gap_end = vma->start;
      // Lower addresses come first: the search goes left while this area's gap end is high enough
      // and the left subtree has a big enough gap.
      if (gap_end >= low_limit && vma->tree_node.left && subtree_gap_of(vma->tree_node.left) >= length) {
        vma = area_of(vma->tree_node.left);
        continue;
      }
      gap_start = gap_start_of(vma);
    check_current:
      // Gaps are visited in ascending order, so once one starts above high_limit, no later one can
      // fit.
      if (gap_start > high_limit) return ERR_ENOMEM;
      if (gap_end >= low_limit && gap_end - gap_start >= length) goto found;
      // The right subtree holds the next higher gaps, and it is entered only when its largest gap
      // is big enough.
      if (vma->tree_node.right && subtree_gap_of(vma->tree_node.right) >= length) {
        vma = area_of(vma->tree_node.right);
        continue;
      }
      // Climb until reached from a left child; its parent is next in order.
      for (;;) {
        rbtree_node *prev = &vma->tree_node;
        rbtree_node *parent = rb_parent(prev);
        // Climbing out of the root from the right means every area was checked, so the only
        // candidate left is the space above the highest area.
        if (!parent) goto check_highest;
        vma = area_of(parent);
        if (prev == vma->tree_node.left) {
          gap_start = gap_start_of(vma);
          gap_end = vma->start;
          goto check_current;
        }
      }
    }
  }
check_highest:
  // The gap from the end of the last area to the top of the address space.
  gap_start = mm->highest_end;
  gap_end = ~0UL;
  if (gap_start > high_limit) return ERR_ENOMEM;
found:
  // A gap may begin below the request's floor, so its start is raised to low_limit.
  if (gap_start < info->low_limit) gap_start = info->low_limit;
  // Rounds up to the next address congruent to align_offset modulo align_mask+1. For example,
  // 0x12345000 with offset 0 and mask 0xffff adds 0xb000, giving 0x12350000.
  gap_start += (info->align_offset - gap_start) & info->align_mask;
  return gap_start;
}

// The mirror of unmapped_area: it looks for the highest fitting gap and places the mapping at that
// gap's top.
unsigned long unmapped_area_topdown(const unmapped_area_request *info) {
  mm_struct *mm = current->mm;
  unsigned long length = info->length + info->align_mask;
  if (length < info->length) return ERR_ENOMEM;
  if (info->high_limit < length) return ERR_ENOMEM;
  const unsigned long high_limit = info->high_limit - length;
  if (info->low_limit > high_limit) return ERR_ENOMEM;
  const unsigned long low_limit = info->low_limit + length;
  unsigned long gap_start, gap_end;

  // The space above the highest area is tried first. If it starts low enough, the mapping goes
  // right under info->high_limit.
  gap_start = mm->highest_end;
  if (gap_start <= high_limit) {
    gap_end = info->high_limit;
    goto found_highest;
  }
  {
    rbtree_node *root = mm->area_tree.node;
    if (!root || area_of(root)->subtree_gap < length) return ERR_ENOMEM;
    vm_area_struct *vma = area_of(root);
    for (;;) {
      // Higher addresses come first, so the search descends right while this area's gap starts low
      // enough and the right subtree has a large enough gap.
      gap_start = gap_start_of(vma);
      if (gap_start <= high_limit && vma->tree_node.right &&
          subtree_gap_of(vma->tree_node.right) >= length) {
        vma = area_of(vma->tree_node.right);
        continue;
      }
    check_current:
      gap_end = vma->start;
      // Gaps are visited in descending order, so a gap ending below low_limit means nothing lower
      // can fit.
      if (gap_end < low_limit) return ERR_ENOMEM;
      if (gap_start <= high_limit && gap_end - gap_start >= length) goto found;
      if (vma->tree_node.left && subtree_gap_of(vma->tree_node.left) >= length) {
        vma = area_of(vma->tree_node.left);
        continue;
      }
      for (;;) {
        rbtree_node *prev = &vma->tree_node;
        rbtree_node *parent = rb_parent(prev);
        // Reaching the root from the left means every gap in the tree was checked, and the top gap
        // already failed, so the search fails.
        if (!parent) return ERR_ENOMEM;
        vma = area_of(parent);
        if (prev == vma->tree_node.right) {
          gap_start = gap_start_of(vma);
          goto check_current;
        }
      }
    }
  }
found:
  // Found gaps can reach beyond the request's ceiling, so the end is clipped to it.
  if (gap_end > info->high_limit) gap_end = info->high_limit;
found_highest:
  // Places the mapping at the top of the gap, then rounds down to the alignment. For example, end
  // 0x20000000, length 0x3000 and mask 0xffff give 0x1fffd000, then 0x1fff0000.
  gap_end -= info->length;
  gap_end -= (gap_end - info->align_offset) & info->align_mask;
  return gap_end;
}

unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags) {
  // This bound also makes the later addr > TASK_SIZE_LIMIT - len check free of underflow.
  if (len > TASK_SIZE_LIMIT) return ERR_ENOMEM;
  // The file's own search wins when it has one; shared anonymous memory uses the shared-memory
  // search; everything else uses the mm's default.
  auto search = current->mm->get_unmapped_area;
  if (f) {
    if (f->f_op->get_unmapped_area) search = f->f_op->get_unmapped_area;
  } else if (flags & MAP_SHARED) {
    // Shared anonymous memory is a shared-memory file: its search.
    pgoff = 0;
    search = shmem_get_unmapped_area;
  }
  if (!search) return ERR_ENOMEM;
  addr = search(f, addr, len, pgoff, flags);
  // Error codes from the search pass through unchanged.
  if (is_err_addr(addr)) return addr;
  // The result must leave room for len below the limit; the check is written as a subtraction so
  // it cannot overflow.
  if (addr > TASK_SIZE_LIMIT - len) return ERR_ENOMEM;
  if (addr & ~PAGE_MSK) return static_cast<unsigned long>(-EINVAL);
  if (int err = cap_mmap_addr(addr)) return static_cast<unsigned long>(err);
  return addr;
}

// --- munmap ---------------------------------------------------------------------

void unmap_region(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long start,
                  unsigned long end) {
  // The area after the range sets the ceiling for page-table freeing; with no prev, the list head
  // is that area.
  vm_area_struct *next = prev ? prev->next : mm->mmap;
  tlb_gather tlb;
  // Pages waiting on per-CPU lists are drained first, so the unmap below sees them on the LRU.
  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, start, end);
  const unsigned long rss = get_mm_rss(mm);
  // The resident peak is recorded before the unmap lowers RSS.
  if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
  unmap_vmas(&tlb, vma, start, end);
  // Page tables shared with the neighbours are kept by passing their bounds as floor and ceiling;
  // a 0 ceiling means there is no upper neighbour.
  free_pgtables(&tlb, vma, prev ? prev->end : 0, next ? next->start : 0);
  tlb_finish_mmu(&tlb, start, end);
}

namespace {

// Cuts [vma .. the last area below end) out of the list and the tree.
void detach_vmas_to_be_unmapped(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, unsigned long end) {
  // Walks from vma until it reaches an area starting at or above end, erasing each one from the
  // tree and lowering map_count.
  vm_area_struct *tail_vma = nullptr;
  // The detached chain starts fresh, so its first area gets no prev.
  vma->prev = nullptr;
  do {
    __vma_rb_erase(vma, &mm->area_tree);
    mm->map_count--;
    tail_vma = vma;
    vma = vma->next;
  } while (vma && vma->start < end);
  // The list is closed over the hole, from prev (or the head) to the first area kept above.
  if (prev)
    prev->next = vma;
  else
    mm->mmap = vma;
  if (vma) {
    vma->prev = prev;
    // The kept area's gap now starts at prev's end, so its cached gaps are refreshed.
    vma_gap_update(vma);
  } else {
    // With nothing above, the highest end falls back to prev's end, or 0 when no area is left.
    mm->highest_end = prev ? prev->end : 0;
  }
  // The detached chain is terminated here so remove_vma_list stops at its last area.
  tail_vma->next = nullptr;
  // The sequence bump invalidates the area lookup caches. When it wraps to 0 they are flushed
  // outright, because an old entry could otherwise match a reused number.
  if (++mm->area_cache_seq == 0) vmacache_flush_all(mm);
}

// Removes the detached areas, returning their commitment.
void remove_vma_list(mm_struct *mm, vm_area_struct *vma) {
  unsigned long nr_accounted = 0;
  // The peak total_vm is recorded before the counts fall.
  if (mm->hiwater_vm < mm->total_vm) mm->hiwater_vm = mm->total_vm;
  do {
    const long nrpages = static_cast<long>(area_pages(vma));
    if (vma->vm_flags & VM_ACCOUNT) nr_accounted += nrpages;
    // The negative count takes the pages off the mm's per-kind totals.
    vm_stat_account(mm, vma->vm_flags, -nrpages);
    // remove_vma hands back the next area in the detached chain, ending the loop at the null set
    // by detach.
    vma = remove_vma(vma);
  } while (vma);
  // Commitment is returned once, for every VM_ACCOUNT page of the chain.
  vm_unacct_memory(static_cast<long>(nr_accounted));
}

}  // namespace

int do_munmap(mm_struct *mm, unsigned long start, size_t len) {
  // Rejects an unaligned start and a range past the limit. The subtraction form keeps start + len
  // from overflowing.
  if ((start & ~PAGE_MSK) || start > TASK_SIZE_LIMIT || len > TASK_SIZE_LIMIT - start) return -EINVAL;
  // Rounding makes the length whole pages (e.g. 1 becomes 4096); a wrap to 0 is rejected.
  len = page_round_up(len);
  if (len == 0) return -EINVAL;
  const unsigned long end = start + len;

  vm_area_struct *vma = find_vma(mm, start);
  // If no area is found, or the found one begins at or after end, nothing overlaps and the call
  // succeeds.
  if (!vma) return 0;
  vm_area_struct *prev = vma->prev;
  if (vma->start >= end) return 0;

  // A start inside the area means it must be split, leaving the lower part in place.
  if (start > vma->start) {
    // Strictly inside one area: it becomes three.
    if (end < vma->end && mm->map_count >= sysctl_max_map_count) return -ENOMEM;
    if (int error = __split_vma(vma, start, 0)) return error;
    // The lower piece becomes prev, and the range now begins at prev->next.
    prev = vma;
  }
  vm_area_struct *last = find_vma(mm, end);
  // An area straddling end is split there, so the range ends on an area boundary.
  if (last && end > last->start) {
    if (int error = __split_vma(last, end, 1)) return error;
  }
  vma = prev ? prev->next : mm->mmap;

  // Locked pages are unlocked and locked_vm lowered while the areas are still reachable.
  if (mm->locked_vm) {
    for (vm_area_struct *tmp = vma; tmp && tmp->start < end; tmp = tmp->next) {
      if (tmp->vm_flags & VM_LOCKED) {
        mm->locked_vm -= area_pages(tmp);
        munlock_vma_pages_range(tmp, tmp->start, tmp->end);
      }
    }
  }
  // Detaching comes first, so the tree and list no longer show the areas while their pages and
  // page tables go. Removal comes last because it frees the areas themselves.
  detach_vmas_to_be_unmapped(mm, vma, prev, end);
  unmap_region(mm, vma, prev, start, end);
  remove_vma_list(mm, vma);
  return 0;
}

int vm_munmap(unsigned long start, size_t len) {
  mm_struct *mm = current->mm;
  // The write lock excludes faults and other map changes, and a killed waiter gets -EINTR.
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  const int ret = do_munmap(mm, start, len);
  up_write(&mm->mmap_sem);
  return ret;
}

extern "C" long sys_munmap(unsigned long addr, unsigned long len) { return vm_munmap(addr, len); }

// --- mmap ---------------------------------------------------------------------

namespace {

// Counts pages of [addr, end) already mapped. A fixed mapping replaces them, so mmap_region
// subtracts them before the limit check. For example, 10 pages over 4 mapped ones need room for
// only 6.
unsigned long count_vma_pages_range(mm_struct *mm, unsigned long addr, unsigned long end) {
  unsigned long nr_pages = 0;
  for (vm_area_struct *vma = find_vma_intersection(mm, addr, end); vma && vma->start < end; vma = vma->next) {
    const unsigned long s = vma->start > addr ? vma->start : addr;
    const unsigned long e = vma->end < end ? vma->end : end;
    nr_pages += (e - s) >> 12;
  }
  return nr_pages;
}

bool accountable_mapping(unsigned long vm_flags) {
  // Only private writable mappings without VM_NORESERVE are charged against commitment.
  return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

int security_vm_enough_memory_mm(mm_struct *mm, long pages) {
  // CAP_SYS_ADMIN holders are passed through as the admin flag to __vm_enough_memory.
  return __vm_enough_memory(mm, pages, capable(CAP_SYS_ADMIN));
}

}  // namespace

unsigned long mmap_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff) {
  mm_struct *mm = current->mm;
  unsigned long charged = 0;
  const unsigned long pages = len >> 12;

  // A failed check is retried without the pages this mapping would replace.
  if (!may_expand_vm(mm, vm_flags, pages)) {
    const unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
    if (!may_expand_vm(mm, vm_flags, pages - nr_pages)) return ERR_ENOMEM;
  }

  vm_area_struct *prev;
  rbtree_node **rb_link, *rb_parent;
  // Anything overlapping is unmapped and the lookup repeated until the range is free; the final
  // lookup leaves prev and the tree insertion point.
  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
    if (do_munmap(mm, addr, len)) return ERR_ENOMEM;
  }

  // The commitment is taken before the area exists, and every failure path below returns it.
  if (accountable_mapping(vm_flags)) {
    charged = pages;
    if (security_vm_enough_memory_mm(mm, static_cast<long>(charged))) return ERR_ENOMEM;
    vm_flags |= VM_ACCOUNT;
  }

  // Extending a compatible neighbour avoids a new area; in that case the file steps below are
  // skipped.
  vm_area_struct *vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, f, pgoff);
  if (!vma) {
    vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    if (!vma) {
      if (charged) vm_unacct_memory(static_cast<long>(charged));
      return ERR_ENOMEM;
    }
    vma->owner_mm = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->vm_flags = vm_flags;
    vma->page_prot = vm_get_page_prot(vm_flags);
    vma->file_pgoff = pgoff;
    list_init(&vma->anon_vma_chain);

    int error = 0;
    if (f) {
      // Denial and writable registration are taken before the driver's mmap and undone in reverse
      // on failure.
      if (vm_flags & VM_DENYWRITE) error = deny_write_access(f);
      if (!error && (vm_flags & VM_SHARED)) {
        error = mapping_map_writable(f->f_mapping);
        if (error && (vm_flags & VM_DENYWRITE)) allow_write_access(f);
      }
      if (error) {
        kmem_cache_free(vm_area_cachep, vma);
        if (charged) vm_unacct_memory(static_cast<long>(charged));
        return static_cast<unsigned long>(error);
      }
      // The area keeps its own reference to the file.
      vma->mapped_file = get_file(f);
      // The driver may change the area's start and flags, which is why both are reread after it
      // returns.
      error = f->f_op->mmap(f, vma);
      if (error) {
        vma->mapped_file = nullptr;
        fput(f);
        // Undo whatever the driver mapped already.
        unmap_region(mm, vma, prev, vma->start, vma->end);
        if (vm_flags & VM_SHARED) mapping_unmap_writable(f->f_mapping);
        if (vm_flags & VM_DENYWRITE) allow_write_access(f);
        kmem_cache_free(vm_area_cachep, vma);
        // The commitment is returned here too: keeping it would leak it
        // on every failed mapping.
        if (charged) vm_unacct_memory(static_cast<long>(charged));
        return static_cast<unsigned long>(error);
      }
      if (addr != vma->start) {
        // The warning fires once since boot if the driver moved the start.
        static bool warned;
        if (!warned) {
          warned = true;
          __warn("mm/mmap", 1682, __builtin_return_address(0));
        }
      }
      addr = vma->start;
      vm_flags = vma->vm_flags;
    } else if (vm_flags & VM_SHARED) {
      // Shared anonymous memory is given a shared-memory object to back it.
      error = shmem_zero_setup(vma);
      if (error) {
        kmem_cache_free(vm_area_cachep, vma);
        if (charged) vm_unacct_memory(static_cast<long>(charged));
        return static_cast<unsigned long>(error);
      }
    }
    // Linking makes the area visible in the list and tree with the insertion point found above.
    vma_link(mm, vma, prev, rb_link, rb_parent);
    if (f) {
      // The link holds its own registration and denial.
      if (vm_flags & VM_SHARED) mapping_unmap_writable(f->f_mapping);
      if (vm_flags & VM_DENYWRITE) allow_write_access(f);
    }
  }

  // Counts the pages for both a merged and a new area.
  vm_stat_account(mm, vm_flags, static_cast<long>(pages));
  if (vm_flags & VM_LOCKED) {
    // Special mappings drop the lock bits instead of adding to locked_vm.
    if (vm_flags & VM_SPECIAL)
      vma->vm_flags &= ~VM_LOCKED_MASK;
    else
      mm->locked_vm += pages;
  }
  // Page protection is recomputed from the final flags, which the driver may have changed.
  vma_set_page_prot(vma);
  return addr;
}

unsigned long do_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long *populate) {
  mm_struct *mm = current->mm;
  *populate = 0;
  if (!len) return static_cast<unsigned long>(-EINVAL);
  if ((prot & PROT_READ) && read_implies_exec() && !file_noexec(f)) prot |= PROT_EXEC;
  if (!(flags & MAP_FIXED)) {
    // A hint below mmap_min_addr is raised to it, while a zero hint is left for the search; with a
    // minimum of 0x10000, hint 0x1000 becomes 0x10000.
    addr &= PAGE_MSK;
    if (addr && addr < mmap_min_addr) addr = page_round_up(mmap_min_addr);
  }
  len = page_round_up(len);
  // A length within a page of ~0UL wraps to 0 on rounding.
  if (!len) return ERR_ENOMEM;
  const unsigned long pages = len >> 12;
  // The page offset of the last page must not wrap.
  if (pgoff + pages < pgoff) return static_cast<unsigned long>(-EOVERFLOW);
  if (mm->map_count > sysctl_max_map_count) return ERR_ENOMEM;

  addr = get_unmapped_area(f, addr, len, pgoff, flags);
  // A value with low bits set is an error code from the search.
  if (addr & ~PAGE_MSK) return addr;

  // prot is ORed in directly, so the PROT_ and VM_ bits for read, write and exec must coincide.
  vm_flags |= (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
  if (flags & MAP_GROWSDOWN) vm_flags |= VM_GROWSDOWN;
  if (flags & MAP_DENYWRITE) vm_flags |= VM_DENYWRITE;
  if (flags & MAP_LOCKED) {
    vm_flags |= VM_LOCKED;
    // VM_LOCKED is set before this check, but an early return leaves nothing behind.
    if (!can_do_mlock()) return static_cast<unsigned long>(-EPERM);
  }
  if (vm_flags & VM_LOCKED) {
    const unsigned long limit = rlim(RLIMIT_MEMLOCK) >> 12;
    // The memlock limit applies unless the task has CAP_IPC_LOCK.
    if (mm->locked_vm + pages > limit && !capable(CAP_IPC_LOCK)) return static_cast<unsigned long>(-EAGAIN);
  }

  if (f) {
    inode *ino = file_inode(f);
    switch (flags & MAP_TYPE) {
      case MAP_SHARED:
        // A writable shared mapping needs the file opened for writing.
        if ((prot & PROT_WRITE) && !(f->f_mode & FMODE_WRITE)) return static_cast<unsigned long>(-EACCES);
        // Append-only inodes refuse shared mappings of a file open for writing.
        if (IS_APPEND(ino) && (f->f_mode & FMODE_WRITE)) return static_cast<unsigned long>(-EACCES);
        // Mandatory locking is on for a setgid file without group execute, and a held lock then
        // makes the call fail with -EAGAIN.
        if (ino->i_sb && (ino->i_sb->s_flags & SB_MANDLOCK) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID &&
            locks_mandatory_locked(f))
          return static_cast<unsigned long>(-EAGAIN);
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        // Without write access the mapping can never become writable, so VM_SHARED goes too while
        // VM_MAYSHARE stays.
        if (!(f->f_mode & FMODE_WRITE)) vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        // Shared file mappings also need the read and exec checks below.
        [[fallthrough]];
      case MAP_PRIVATE:
        if (!(f->f_mode & FMODE_READ)) return static_cast<unsigned long>(-EACCES);
        if (file_noexec(f)) {
          if (vm_flags & VM_EXEC) return static_cast<unsigned long>(-EPERM);
          // On a noexec mount, execution can be neither asked for nor added later.
          vm_flags &= ~VM_MAYEXEC;
        }
        if (!f->f_op->mmap) return static_cast<unsigned long>(-ENODEV);
        if (vm_flags & VM_GROWSDOWN) return static_cast<unsigned long>(-EINVAL);
        break;
      default:
        return static_cast<unsigned long>(-EINVAL);
    }
  } else {
    switch (flags & MAP_TYPE) {
      case MAP_SHARED:
        if (vm_flags & VM_GROWSDOWN) return static_cast<unsigned long>(-EINVAL);
        // Shared anonymous memory starts at offset 0 of its own object.
        pgoff = 0;
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        break;
      case MAP_PRIVATE:
        // Private anonymous memory uses the page index of its address, the same rule do_brk uses.
        pgoff = addr >> 12;
        break;
      default:
        return static_cast<unsigned long>(-EINVAL);
    }
  }
  if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER) vm_flags |= VM_NORESERVE;

  addr = mmap_region(f, addr, len, vm_flags, pgoff);
  // Pages are faulted in later for locked mappings, and for MAP_POPULATE unless MAP_NONBLOCK is
  // also set.
  if (!is_err_addr(addr) &&
      ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
    *populate = len;
  return addr;
}

unsigned long do_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                            unsigned long pgoff, unsigned long *populate) {
  // Extra vm_flags are none here; all flags come from prot and flags.
  return do_mmap(f, addr, len, prot, flags, 0, pgoff, populate);
}

unsigned long vm_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                            unsigned long pgoff) {
  mm_struct *mm = current->mm;
  unsigned long populate = 0;
  if (down_write_killable(&mm->mmap_sem)) return static_cast<unsigned long>(-EINTR);
  const unsigned long ret = do_mmap_pgoff(f, addr, len, prot, flags, pgoff, &populate);
  up_write(&mm->mmap_sem);
  // Populating runs after the lock is released, so the faults can take it themselves.
  if (populate) __mm_populate(ret, populate, 1);
  return ret;
}

unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long offset) {
  // Rejects an offset whose end wraps, and an unaligned offset, before converting bytes to pages.
  if (offset + page_round_up(len) < offset) return static_cast<unsigned long>(-EINVAL);
  if (offset & ~PAGE_MSK) return static_cast<unsigned long>(-EINVAL);
  return vm_mmap_pgoff(f, addr, len, prot, flags, offset >> 12);
}

extern "C" long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                               unsigned long fd, unsigned long pgoff) {
  file *f = nullptr;
  if (!(flags & MAP_ANONYMOUS)) {
    // The fget reference covers only this call; a successful mapping takes its own with get_file.
    f = fget(static_cast<unsigned int>(fd));
    if (!f) return -EBADF;
    if (flags & MAP_HUGETLB) {
      fput(f);
      return -EINVAL;
    }
  } else if (flags & MAP_HUGETLB) {
    return -EINVAL;
  }
  // These two flags are cleared, so callers of this entry cannot request them.
  flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
  const unsigned long ret = vm_mmap_pgoff(f, addr, len, prot, flags, pgoff);
  if (f) fput(f);
  return static_cast<long>(ret);
}

extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                                     unsigned long pgoff, unsigned long flags) {
  static bool warned;
  if (!warned) {
    warned = true;
    printk(KERN_WARNING
           "mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
           "Documentation/vm/remap_file_pages.txt.\n",
           current->comm, current->pid);
  }
  // Emulated by mapping the file again over the range: prot must be 0, and the protection comes
  // from the existing area.
  if (prot) return -EINVAL;
  start &= PAGE_MSK;
  size &= PAGE_MSK;
  // A size of 0, or a range that wraps, is rejected.
  if (start + size <= start) return -EINVAL;
  if (pgoff + (size >> 12) < pgoff) return -EINVAL;

  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  long ret = -EINVAL;
  unsigned long populate = 0;
  vm_area_struct *vma = find_vma(mm, start);
  // The start must lie inside a shared area.
  if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->start) goto out;
  if (start + size > vma->end) {
    vm_area_struct *next = vma;
    // A range past the first area is accepted only over contiguous areas of the same file and
    // flags.
    for (; next->next && next->end < start + size; next = next->next) {
      vm_area_struct *n = next->next;
      if (n->start != next->end || n->mapped_file != vma->mapped_file || n->vm_flags != vma->vm_flags) goto out;
    }
    if (start + size > next->end) goto out;
  }
  {
    const unsigned long map_prot = ((vma->vm_flags & VM_READ) ? PROT_READ : 0UL) |
                                   ((vma->vm_flags & VM_WRITE) ? PROT_WRITE : 0UL) |
                                   ((vma->vm_flags & VM_EXEC) ? PROT_EXEC : 0UL);
    // MAP_FIXED replaces the old pages in place, and MAP_POPULATE faults the new ones in.
    flags = (flags & MAP_NONBLOCK) | MAP_SHARED | MAP_FIXED | MAP_POPULATE;
    if (vma->vm_flags & VM_LOCKED) {
      flags |= MAP_LOCKED;
      // Locked parts are unlocked before they are replaced; MAP_LOCKED then locks the new mapping
      // again.
      for (vm_area_struct *tmp = vma; tmp && tmp->start < start + size; tmp = tmp->next) {
        if (!(tmp->vm_flags & VM_LOCKED)) continue;
        munlock_vma_pages_range(tmp, tmp->start > start ? tmp->start : start,
                                tmp->end < start + size ? tmp->end : start + size);
      }
    }
    // The local reference keeps the file alive while the old areas holding it are unmapped inside
    // do_mmap_pgoff.
    file *f = get_file(vma->mapped_file);
    ret = static_cast<long>(do_mmap_pgoff(f, start, size, map_prot, flags, pgoff, &populate));
    fput(f);
  }
out:
  up_write(&mm->mmap_sem);
  if (populate) __mm_populate(static_cast<unsigned long>(ret), populate, 1);
  // Success returns 0 rather than the address.
  return is_err_addr(static_cast<unsigned long>(ret)) ? ret : 0;
}

// --- The program break --------------------------------------------------------------

int do_brk(unsigned long addr, unsigned long request) {
  mm_struct *mm = current->mm;
  const unsigned long len = page_round_up(request);
  // A request near ~0UL wraps when rounded, and is reported as -ENOMEM.
  if (len < request) return -ENOMEM;
  if (!len) return 0;
  unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->def_flags;
  if (read_implies_exec()) flags |= VM_EXEC;

  // With no file and MAP_FIXED, the mm's search only checks the given address; error codes have
  // low bits set.
  const unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
  if (error & ~PAGE_MSK) return static_cast<int>(error);
  const unsigned long pages = len >> 12;
  if (mm->def_flags & VM_LOCKED) {
    if (mm->locked_vm + pages > rlim(RLIMIT_MEMLOCK) >> 12 && !capable(CAP_IPC_LOCK)) return -EAGAIN;
  }

  vm_area_struct *prev;
  rbtree_node **rb_link, *rb_parent;
  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
    // The loop clears overlaps and leaves the insertion point, as in mmap_region.
    if (do_munmap(mm, addr, len)) return -ENOMEM;
  }
  if (!may_expand_vm(mm, flags, pages)) return -ENOMEM;
  if (mm->map_count > sysctl_max_map_count) return -ENOMEM;
  // The commitment is taken here; the allocation failure below returns it.
  if (security_vm_enough_memory_mm(mm, static_cast<long>(pages))) return -ENOMEM;

  // The offset is the page index of addr, so a new piece can merge with the earlier break area.
  vm_area_struct *vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> 12);
  if (!vma) {
    vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    if (!vma) {
      vm_unacct_memory(static_cast<long>(pages));
      return -ENOMEM;
    }
    list_init(&vma->anon_vma_chain);
    vma->owner_mm = mm;
    vma->start = addr;
    vma->end = addr + len;
    vma->file_pgoff = addr >> 12;
    vma->vm_flags = flags;
    vma->page_prot = vm_get_page_prot(flags);
    vma_link(mm, vma, prev, rb_link, rb_parent);
  }
  // The totals are raised directly, the way vm_stat_account would for a data area.
  mm->total_vm += pages;
  mm->data_vm += pages;
  if (flags & VM_LOCKED) mm->locked_vm += pages;
  return 0;
}

int vm_brk(unsigned long addr, unsigned long len) {
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  const int ret = do_brk(addr, len);
  // The populate flag is read while the lock is held, and used only after release.
  const bool populate = (mm->def_flags & VM_LOCKED) != 0;
  up_write(&mm->mmap_sem);
  if (populate && !ret) __mm_populate(addr, len, 1);
  return ret;
}

extern "C" long sys_brk(unsigned long brk) {
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  unsigned long retval = mm->brk;
  // The break may not go below start_brk when it was randomised, or below end_data otherwise.
  const unsigned long min_brk = brk_randomized_at_exec() ? mm->start_brk : mm->end_data;
  bool populate = false;
  unsigned long newbrk, oldbrk;
  if (brk < min_brk) goto out;
  // The break span plus the data segment must stay within RLIMIT_DATA.
  if (rlim(RLIMIT_DATA) < RLIM_INF && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlim(RLIMIT_DATA))
    goto out;
  newbrk = page_round_up(brk);
  oldbrk = page_round_up(mm->brk);
  // A move within the same page only records the new value.
  if (oldbrk == newbrk) goto set_brk;
  if (brk <= mm->brk) {
    // Shrinking unmaps the whole pages between the new and old rounded breaks.
    if (!do_munmap(mm, newbrk, oldbrk - newbrk)) goto set_brk;
    goto out;
  }
  // The page above the new break must stay free.
  if (find_vma_intersection(mm, oldbrk, newbrk + PAGE_SZ)) goto out;
  if (do_brk(oldbrk, newbrk - oldbrk) < 0) goto out;
set_brk:
  // Only growth of a locked mm is faulted in, and only after the lock is released.
  populate = newbrk > oldbrk && (mm->def_flags & VM_LOCKED);
  mm->brk = brk;
  up_write(&mm->mmap_sem);
  if (populate) __mm_populate(oldbrk, newbrk - oldbrk, 1);
  return static_cast<long>(brk);
out:
  // On failure the caller gets the unchanged break.
  retval = mm->brk;
  up_write(&mm->mmap_sem);
  return static_cast<long>(retval);
}

// --- Stack growth -----------------------------------------------------------------

int expand_downwards(vm_area_struct *vma, unsigned long address) {
  mm_struct *mm = vma->owner_mm;
  address &= PAGE_MSK;
  if (int error = cap_mmap_addr(address)) return error;
  // An anon_vma is needed before its lock can be taken.
  if (__anon_vma_prepare(vma)) return -ENOMEM;
  anon_vma_lock_write(vma->anon_vma);
  int error = 0;
  if (address < vma->start) {
    // For example, start 0x7ff00000 and address 0x7fefe000 give 2 pages.
    const unsigned long grow = (vma->start - address) >> 12;
    const unsigned long size = vma->end - address;
    // file_pgoff falls by grow, so it must not go below 0.
    if (grow > vma->file_pgoff) {
      error = -ENOMEM;
    } else if (!may_expand_vm(mm, vma->vm_flags, grow)) {
      error = -ENOMEM;
    } else if (size - PAGE_SZ > rlim(RLIMIT_STACK)) {
      error = -ENOMEM;
    } else if ((vma->vm_flags & VM_LOCKED) && mm->locked_vm + grow > rlim(RLIMIT_MEMLOCK) >> 12 &&
               !capable(CAP_IPC_LOCK)) {
      error = -ENOMEM;
    } else if (security_vm_enough_memory_mm(mm, static_cast<long>(grow))) {
      error = -ENOMEM;
    } else {
      // The counters and bounds change under page_table_lock.
      spin_lock(&mm->page_table_lock);
      if (vma->vm_flags & VM_LOCKED) mm->locked_vm += grow;
      vm_stat_account(mm, vma->vm_flags, static_cast<long>(grow));
      // The interval trees are updated around the change of start and pgoff.
      anon_vma_interval_tree_pre_update_vma(vma);
      vma->start = address;
      vma->file_pgoff -= grow;
      anon_vma_interval_tree_post_update_vma(vma);
      // The area's new start changes the gap below it.
      vma_gap_update(vma);
      spin_unlock(&mm->page_table_lock);
    }
  }
  anon_vma_unlock_write(vma->anon_vma);
  return error;
}

int expand_stack(vm_area_struct *vma, unsigned long address) {
  address &= PAGE_MSK;
  vm_area_struct *prev = vma->prev;
  // The stack may not grow into a non-stack area ending exactly at address.
  if (prev && prev->end == address && !(prev->vm_flags & VM_GROWSDOWN)) return -ENOMEM;
  return expand_downwards(vma, address);
}

vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr) {
  addr &= PAGE_MSK;
  vm_area_struct *vma = find_vma(mm, addr);
  if (!vma) return nullptr;
  // An area containing addr is returned as is; only a growable area above addr is extended.
  if (vma->start <= addr) return vma;
  if (!(vma->vm_flags & VM_GROWSDOWN)) return nullptr;
  const unsigned long start = vma->start;
  if (expand_stack(vma, addr)) return nullptr;
  // Locked stacks get the new pages [addr, old start) faulted in at once.
  if (vma->vm_flags & VM_LOCKED) populate_vma_page_range(vma, addr, start, nullptr);
  return vma;
}

// --- Special mappings ------------------------------------------------------------

extern const vm_operations_struct special_mapping_vmops;
extern const vm_operations_struct legacy_special_mapping_vmops;

namespace {

unsigned int special_mapping_fault(vm_area_struct *vma, fault_request *req) {
  page **pages;
  // Legacy areas hold a page array. Newer ones hold a special_mapping whose fault hook takes
  // precedence.
  if (vma->vm_ops == &legacy_special_mapping_vmops) {
    pages = static_cast<page **>(vma->private_data);
  } else {
    auto *sm = static_cast<const special_mapping *>(vma->private_data);
    if (sm->fault) return sm->fault(sm, vma, req);
    pages = sm->pages;
  }
  // Steps pgoff entries along the array but stops at its null terminator, so an offset past the
  // end gives SIGBUS.
  for (unsigned long pgoff = req->pgoff; pgoff && *pages; --pgoff) ++pages;
  if (!*pages) return VM_FAULT_SIGBUS;
  // The page handed to the fault path carries a reference of its own.
  get_page(*pages);
  req->page = *pages;
  return 0;
}

void special_mapping_close(vm_area_struct *) {}

// Used only by the newer ops; legacy areas have no name hook.
const char *special_mapping_name(vm_area_struct *vma) {
  return static_cast<const special_mapping *>(vma->private_data)->name;
}

int special_mapping_mremap(vm_area_struct *new_vma) {
  auto *sm = static_cast<const special_mapping *>(new_vma->private_data);
  // Without a hook, moving the mapping is allowed as is.
  if (sm->mremap) return sm->mremap(sm, new_vma);
  return 0;
}

}  // namespace

const vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .mremap = special_mapping_mremap,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};
const vm_operations_struct legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

namespace {

// Zeroed allocation leaves unset fields at 0. VM_DONTEXPAND is always added to the caller's flags.
vm_area_struct *__install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                          unsigned long vm_flags, const vm_operations_struct *ops, void *priv) {
  auto *vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
  if (!vma) return static_cast<vm_area_struct *>(ERR_PTR(-ENOMEM));
  list_init(&vma->anon_vma_chain);
  vma->owner_mm = mm;
  vma->start = addr;
  vma->end = addr + len;
  vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
  vma->page_prot = vm_get_page_prot(vma->vm_flags);
  vma->vm_ops = ops;
  vma->private_data = priv;
  // On a failed insert the area is freed and the error returned as a pointer.
  if (int ret = insert_vm_struct(mm, vma)) {
    kmem_cache_free(vm_area_cachep, vma);
    return static_cast<vm_area_struct *>(ERR_PTR(ret));
  }
  vm_stat_account(mm, vma->vm_flags, static_cast<long>(len >> 12));
  return vma;
}

}  // namespace

bool vma_is_special_mapping(const vm_area_struct *vma, const special_mapping *sm) {
  // Both the data and the ops must match, so another mapping with equal private_data is not
  // mistaken for this one.
  return vma->private_data == sm &&
         (vma->vm_ops == &special_mapping_vmops || vma->vm_ops == &legacy_special_mapping_vmops);
}

vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const special_mapping *sm) {
  return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops,
                                   const_cast<special_mapping *>(sm));
}

int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            page **pages) {
  vm_area_struct *vma = __install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, pages);
  // Gives 0 on success or the negative error.
  return PTR_ERR_OR_ZERO(vma);
}

// --- The last user -----------------------------------------------------------------

void exit_mmap(mm_struct *mm) {
  // Locked pages are unlocked first, while the list is intact.
  if (mm->locked_vm) {
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->next)
      if (vma->vm_flags & VM_LOCKED) {
        mm->locked_vm -= area_pages(vma);
        munlock_vma_pages_range(vma, vma->start, vma->end);
      }
  }
  vm_area_struct *vma = mm->mmap;
  // An empty mm has nothing to tear down.
  if (!vma) return;
  lru_add_drain();
  // flush_cache_mm is called only when it is set.
  if (flush_cache_mm) flush_cache_mm(mm);
  tlb_gather tlb;
  // The whole address range goes in one gather, with floor and ceiling 0 so every page table is
  // freed.
  tlb_gather_mmu(&tlb, mm, 0, ~0UL);
  unmap_vmas(&tlb, vma, 0, ~0UL);
  free_pgtables(&tlb, vma, 0, 0);
  tlb_finish_mmu(&tlb, 0, ~0UL);
  unsigned long nr_accounted = 0;
  // Each area's commitment is summed, and the areas are removed one by one via the next pointer
  // remove_vma returns.
  while (vma) {
    if (vma->vm_flags & VM_ACCOUNT) nr_accounted += area_pages(vma);
    vma = remove_vma(vma);
  }
  vm_unacct_memory(static_cast<long>(nr_accounted));
  // The mm is left describing an empty address space.
  mm->mmap = nullptr;
  mm->area_tree.node = nullptr;
  mm->highest_end = 0;
  mm->map_count = 0;
}

}  // namespace varnu
