// Growing, shrinking and moving a mapping of the current address space:
// the mremap system call, the checks of the area to resize, the move of an
// area to a new address and the move of its page-table entries.
#include <mips/cacheflush.h>
#include <mips/pte_ops.h>
#include <mips/tlbflush.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/resource.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>

#include "mmap_neighbours.h"

namespace varnu {

namespace {

constexpr unsigned long MREMAP_MAYMOVE = 1;
constexpr unsigned long MREMAP_FIXED = 2;
// Entries moved under one hold of the page-table lock.
constexpr unsigned long LATENCY_LIMIT = 64 * PAGE_SIZE;

inline bool is_err_addr(unsigned long v) { return v > static_cast<unsigned long>(-4096L); }
inline unsigned long err_addr(long e) { return static_cast<unsigned long>(e); }
inline unsigned long slot_next(unsigned long addr) {
  return (addr + PGDIR_SIZE) & ~static_cast<unsigned long>(PGDIR_SIZE - 1);
}

// Moves the entries of [old_addr, old_end), all in one page-table page, to
// new_addr, also in one.
void move_ptes(vm_area_struct *vma, pgd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
               vm_area_struct *new_vma, pgd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks,
               bool *need_flush) {
  mm_struct *mm = vma->owner_mm;
  const unsigned long len = old_end - old_addr;
  address_space *mapping = nullptr;
  struct anon_vma *anon = nullptr;
  // A reverse-map walk could otherwise visit the new area before the old
  // one and miss an entry in flight between them.
  if (need_rmap_locks) {
    if (vma->mapped_file) {
      mapping = vma->mapped_file->f_mapping;
      down_write(&mapping->i_mmap_rwsem);
    }
    if (vma->anon_vma) {
      anon = vma->anon_vma;
      anon_vma_lock_write(anon);
    }
  }
  bool force_flush = false;
  spin_lock(&mm->page_table_lock);
  pte_t *old_pte = pte_offset_map(old_pmd, old_addr);
  pte_t *new_pte = pte_offset_map(new_pmd, new_addr);
  for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
    const pte_t pte = *old_pte;
    if (pte_none(pte)) continue;
    WRITE_ONCE(old_pte->pte, pte_val(pte) & PTE_GLOBAL);
    // Until the old TLB entry goes, another processor may still write
    // through it: the page is dirty now, so flush before the lock drops.
    if (pte_present(pte) && pte_dirty(pte)) force_flush = true;
    if (pte_present(pte)) __update_cache(new_addr, pte);
    WRITE_ONCE(new_pte->pte, pte_val(pte) & ~PTE_GLOBAL);
  }
  if (force_flush)
    flush_tlb_range(vma, old_end - len, old_end);
  else
    *need_flush = true;
  spin_unlock(&mm->page_table_lock);
  if (anon) anon_vma_unlock_write(anon);
  if (mapping) up_write(&mapping->i_mmap_rwsem);
  (void)new_vma;
}

// Whether the area can grow by delta bytes where it is.
bool vma_expandable(vm_area_struct *vma, unsigned long delta) {
  const unsigned long end = vma->end + delta;
  if (end < vma->end) return false;
  if (vma->next && end > vma->next->start) return false;
  if (get_unmapped_area(nullptr, vma->start, end - vma->start, 0, MAP_FIXED) & ~PAGE_MASK) return false;
  return true;
}

}  // namespace

unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks) {
  mm_struct *mm = vma->owner_mm;
  const unsigned long old_end = old_addr + len;
  bool need_flush = false;
  if (flush_cache_range) flush_cache_range(vma, old_addr, old_end);
  unsigned long extent;
  for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
    cond_resched();
    extent = slot_next(old_addr) - old_addr;
    if (extent > old_end - old_addr) extent = old_end - old_addr;
    pgd_t *old_pmd = pgd_offset(mm->pgd, old_addr);
    if (pmd_none(*old_pmd)) continue;
    pgd_t *new_pmd = pgd_offset(mm->pgd, new_addr);
    if (pmd_none(*new_pmd) && __pte_alloc(mm, new_pmd, new_addr)) break;
    if (extent > slot_next(new_addr) - new_addr) extent = slot_next(new_addr) - new_addr;
    if (extent > LATENCY_LIMIT) extent = LATENCY_LIMIT;
    move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr, need_rmap_locks, &need_flush);
  }
  if (need_flush) flush_tlb_range(vma, old_end - len, old_addr);
  return len + old_addr - old_end;
}

vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                              unsigned long *p) {
  mm_struct *mm = current->mm;
  vm_area_struct *vma = find_vma(mm, addr);
  if (!vma || vma->start > addr) return static_cast<vm_area_struct *>(ERR_PTR(-EFAULT));
  if (old_len > vma->end - addr) return static_cast<vm_area_struct *>(ERR_PTR(-EFAULT));
  if (new_len == old_len) return vma;

  unsigned long pgoff = (addr - vma->start) >> PAGE_SHIFT;
  pgoff += vma->file_pgoff;
  if (pgoff + (new_len >> PAGE_SHIFT) < pgoff) return static_cast<vm_area_struct *>(ERR_PTR(-EINVAL));
  if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)) return static_cast<vm_area_struct *>(ERR_PTR(-EFAULT));

  const unsigned long delta = new_len - old_len;
  if (vma->vm_flags & VM_LOCKED) {
    const unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + delta;
    if (locked > task_rlimit(current, RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
      return static_cast<vm_area_struct *>(ERR_PTR(-EAGAIN));
  }
  if (!may_expand_vm(mm, vma->vm_flags, delta >> PAGE_SHIFT)) return static_cast<vm_area_struct *>(ERR_PTR(-ENOMEM));
  if (vma->vm_flags & VM_ACCOUNT) {
    const long charged = static_cast<long>(delta >> PAGE_SHIFT);
    if (__vm_enough_memory(mm, charged, cap_vm_enough_memory(mm, charged)))
      return static_cast<vm_area_struct *>(ERR_PTR(-ENOMEM));
    *p = static_cast<unsigned long>(charged);
  }
  return vma;
}

unsigned long move_vma(vm_area_struct *vma, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
                       unsigned long new_addr, bool *locked) {
  mm_struct *mm = vma->owner_mm;
  const unsigned long vm_flags = vma->vm_flags;
  // The unmap of the old range may split one area into three.
  if (mm->map_count >= sysctl_max_map_count - 3) return err_addr(-ENOMEM);

  const unsigned long new_pgoff = vma->file_pgoff + ((old_addr - vma->start) >> PAGE_SHIFT);
  bool need_rmap_locks = false;
  vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
  if (!new_vma) return err_addr(-ENOMEM);

  const unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
  int err = 0;
  if (moved_len < old_len)
    err = -ENOMEM;
  else if (vma->vm_ops && vma->vm_ops->mremap)
    err = vma->vm_ops->mremap(new_vma);
  if (err) {
    // Put the entries back and drop the new area instead.
    move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
    vma = new_vma;
    old_len = new_len;
    old_addr = new_addr;
    new_addr = err_addr(err);
  }

  // The commitment stays with the moved pages: the unmap must not give it
  // back.  What lies outside the moved range keeps its share.
  unsigned long excess = 0;
  bool split = false;
  if (vm_flags & VM_ACCOUNT) {
    vma->vm_flags &= ~VM_ACCOUNT;
    excess = vma->end - vma->start - old_len;
    if (old_addr > vma->start && old_addr + old_len < vma->end) split = true;
  }

  const unsigned long hiwater_vm = mm->hiwater_vm;
  vm_stat_account(mm, vma->vm_flags, static_cast<long>(new_len >> PAGE_SHIFT));
  if (do_munmap(mm, old_addr, old_len) < 0) {
    // The old range stays: so does its commitment.
    vm_unacct_memory(static_cast<long>(excess >> PAGE_SHIFT));
    excess = 0;
  }
  mm->hiwater_vm = hiwater_vm;

  if (excess) {
    vma->vm_flags |= VM_ACCOUNT;
    if (split) vma->next->vm_flags |= VM_ACCOUNT;
  }
  if (vm_flags & VM_LOCKED) {
    mm->locked_vm += new_len >> PAGE_SHIFT;
    *locked = true;
  }
  return new_addr;
}

namespace {

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
                        bool *locked, unsigned long *charged) {
  mm_struct *mm = current->mm;
  if (new_addr & ~PAGE_MASK) return err_addr(-EINVAL);
  if (new_len > TASK_SIZE_LIMIT || new_addr > TASK_SIZE_LIMIT - new_len) return err_addr(-EINVAL);
  // The ranges may not overlap.
  if (new_addr <= addr && new_addr + new_len > addr) return err_addr(-EINVAL);
  if (addr <= new_addr && addr + old_len > new_addr) return err_addr(-EINVAL);

  long ret = do_munmap(mm, new_addr, new_len);
  if (ret) return err_addr(ret);
  if (old_len >= new_len) {
    ret = do_munmap(mm, addr + new_len, old_len - new_len);
    if (ret && old_len != new_len) return err_addr(ret);
    old_len = new_len;
  }
  vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, charged);
  if (IS_ERR(vma)) return err_addr(PTR_ERR(vma));

  unsigned long map_flags = MAP_FIXED;
  if (vma->vm_flags & VM_MAYSHARE) map_flags |= MAP_SHARED;
  const unsigned long got = get_unmapped_area(vma->mapped_file, new_addr, new_len,
                                              vma->file_pgoff + ((addr - vma->start) >> PAGE_SHIFT), map_flags);
  if (got & ~PAGE_MASK) return got;
  return move_vma(vma, addr, old_len, new_len, got, locked);
}

}  // namespace

extern "C" long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                           unsigned long new_addr) {
  mm_struct *mm = current->mm;
  if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE)) return -EINVAL;
  if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE)) return -EINVAL;
  if (addr & ~PAGE_MASK) return -EINVAL;
  old_len = PAGE_ALIGN(old_len);
  new_len = PAGE_ALIGN(new_len);
  if (!new_len) return -EINVAL;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;

  unsigned long charged = 0;
  bool locked = false;
  unsigned long ret;
  if (flags & MREMAP_FIXED) {
    ret = mremap_to(addr, old_len, new_addr, new_len, &locked, &charged);
    new_addr = ret;
  } else if (old_len >= new_len) {
    // Shrinking: the tail goes, the address stays.
    ret = err_addr(do_munmap(mm, addr + new_len, old_len - new_len));
    if (!ret || old_len == new_len) ret = addr;
  } else {
    vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
    if (IS_ERR(vma)) {
      ret = err_addr(PTR_ERR(vma));
    } else if (old_len == vma->end - addr && vma_expandable(vma, new_len - old_len)) {
      // The old range runs to the end of the area and there is room
      // behind it: grow in place.
      const long pages = static_cast<long>((new_len - old_len) >> PAGE_SHIFT);
      if (vma_adjust(vma, vma->start, addr + new_len, vma->file_pgoff, nullptr)) {
        ret = err_addr(-ENOMEM);
      } else {
        vm_stat_account(mm, vma->vm_flags, pages);
        if (vma->vm_flags & VM_LOCKED) {
          mm->locked_vm += static_cast<unsigned long>(pages);
          locked = true;
          new_addr = addr;
        }
        ret = addr;
      }
    } else if (flags & MREMAP_MAYMOVE) {
      unsigned long map_flags = 0;
      if (vma->vm_flags & VM_MAYSHARE) map_flags |= MAP_SHARED;
      new_addr = get_unmapped_area(vma->mapped_file, 0, new_len,
                                   vma->file_pgoff + ((addr - vma->start) >> PAGE_SHIFT), map_flags);
      if (new_addr & ~PAGE_MASK)
        ret = new_addr;
      else
        ret = new_addr = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
    } else {
      ret = err_addr(-ENOMEM);
    }
  }
  if (ret & ~PAGE_MASK) {
    vm_unacct_memory(static_cast<long>(charged));
    locked = false;
  }
  up_write(&mm->mmap_sem);
  // The new part of a locked mapping is faulted in now, without the lock
  // held for writing.
  if (locked && new_len > old_len) __mm_populate(new_addr + old_len, new_len - old_len, 1);
  return static_cast<long>(ret);
}

}  // namespace varnu
