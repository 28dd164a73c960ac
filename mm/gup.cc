// Pinning the pages behind user addresses: the page-table walk without
// faulting (follow_page_mask), the pinning loop that faults in what is
// missing, its locked, unlocked and remote forms, the futex code's fault
// fix-up, populating ranges, and the core dump's page look-up.
#include <mips/bmem.h>
#include <mips/cacheflush.h>
#include <mips/page.h>
#include <mips/pte_ops.h>
#include <mips/tlbflush.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/pagemap.h>
#include <varnu/page_placeholder.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>

#include "fault_placeholders.h"

namespace varnu {

namespace {

bool page_is_anon(const page *pg) { return reinterpret_cast<unsigned long>(pg->mapping) & 1; }

// Whether the area refuses the access the flags ask for, leaving aside the
// refusal of device areas.
bool access_refused(const vm_area_struct *vma, unsigned int gup_flags) {
  const unsigned long f = vma->vm_flags;
  if (gup_flags & FOLL_WRITE) {
    if (f & VM_WRITE) return false;
    // A forced write is allowed only where it breaks copy-on-write.
    return !(gup_flags & FOLL_FORCE) || (f & (VM_MAYWRITE | VM_SHARED)) != VM_MAYWRITE;
  }
  if (f & VM_READ) return false;
  return !(gup_flags & FOLL_FORCE) || !(f & VM_MAYREAD);
}

bool check_vma_flags(const vm_area_struct *vma, unsigned int gup_flags) {
  if (vma->vm_flags & (VM_IO | VM_PFNMAP)) return false;
  return !access_refused(vma, gup_flags);
}

page *no_page_table(const vm_area_struct *vma, unsigned int flags) {
  // A core dump leaves a hole for anonymous memory nobody touched.
  if ((flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault)) return static_cast<page *>(ERR_PTR(-EFAULT));
  return nullptr;
}

// Faults in one page for the pinning loop: 0, -EBUSY when mmap_sem was
// dropped, -ENOENT to skip the page, or an error.
int faultin_page(task_struct *tsk, vm_area_struct *vma, unsigned long address, unsigned int *flags,
                 int *nonblocking) {
  if ((*flags & (FOLL_MLOCK | FOLL_POPULATE)) == FOLL_MLOCK) return -ENOENT;
  if ((*flags & FOLL_POPULATE) && (vma->vm_flags & VM_GROWSDOWN) && (address & PAGE_MASK) == vma->start) {
    vm_area_struct *prev = vma->prev;
    if (!(prev && prev->end == vma->start && (prev->vm_flags & VM_GROWSDOWN))) return -ENOENT;
  }
  unsigned int fault_flags = 0;
  if (*flags & FOLL_WRITE) fault_flags |= FAULT_FLAG_WRITE;
  if (*flags & FOLL_REMOTE) fault_flags |= FAULT_FLAG_REMOTE;
  if (nonblocking) fault_flags |= FAULT_FLAG_ALLOW_RETRY;
  if (*flags & FOLL_NOWAIT) fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
  if (*flags & FOLL_TRIED) fault_flags |= FAULT_FLAG_TRIED;

  const unsigned int ret = handle_mm_fault(vma, address, fault_flags);
  if (ret & VM_FAULT_ERROR) {
    if (ret & VM_FAULT_OOM) return -ENOMEM;
    // Memory errors are never reported in this system (and it has no
    // number for them): like a bus error.
    if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) return -EFAULT;
    BUG();
  }
  if (tsk) {
    if (ret & VM_FAULT_MAJOR)
      tsk->maj_flt++;
    else
      tsk->min_flt++;
  }
  if (ret & VM_FAULT_RETRY) {
    if (nonblocking) *nonblocking = 0;
    return -EBUSY;
  }
  // A forced write into a read-only private mapping: the next look-up
  // takes the private, dirty but read-only entry.
  if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE)) *flags |= FOLL_COW;
  return 0;
}

// The common loop of the locked, unlocked and remote forms.
long gup_locked_loop(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages, page **pages,
                     vm_area_struct **vmas, int *locked, bool notify_drop, unsigned int flags) {
  if (pages) flags |= FOLL_GET;
  long pages_done = 0;
  bool lock_dropped = false;
  for (;;) {
    const long ret = __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, locked);
    if (!locked) return ret;  // prefault: the lock is never dropped
    if (ret > 0) {
      nr_pages -= static_cast<unsigned long>(ret);
      pages_done += ret;
      if (!nr_pages) break;
    }
    if (*locked) {
      if (!pages_done) pages_done = ret;
      break;
    }
    // The fault path dropped mmap_sem: retake it and pin exactly one page
    // as a second attempt, then go on with the rest.
    if (pages) pages += ret > 0 ? ret : 0;
    start += static_cast<unsigned long>(ret > 0 ? ret : 0) << PAGE_SHIFT;
    lock_dropped = true;
    down_read(&mm->mmap_sem);
    *locked = 1;
    const long one = __get_user_pages(tsk, mm, start, 1, flags | FOLL_TRIED, pages, nullptr, nullptr);
    if (one != 1) {
      if (!pages_done) pages_done = one;
      break;
    }
    nr_pages--;
    pages_done++;
    if (!nr_pages) break;
    if (pages) pages++;
    start += PAGE_SIZE;
  }
  if (notify_drop && lock_dropped && *locked) {
    up_read(&mm->mmap_sem);
    *locked = 0;
  }
  return pages_done;
}

}  // namespace

page *follow_page_mask(vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned int *page_mask) {
  *page_mask = 0;
  mm_struct *mm = vma->owner_mm;
  pgd_t *pmd = pgd_offset(mm->pgd, address);
  if (pmd_none(*pmd) || pmd_bad(*pmd)) return no_page_table(vma, flags);

  spinlock *ptl = &mm->page_table_lock;
  spin_lock(ptl);
  pte_t *ptep = pte_offset_map(pmd, address);
  pte_t pte = *ptep;
  if (!pte_present(pte)) {
    spin_unlock(ptl);
    if (pte_none(pte)) return no_page_table(vma, flags);
    return nullptr;  // a swap entry: fault it in
  }
  if ((flags & FOLL_WRITE) && !pte_write(pte) &&
      !((flags & (FOLL_FORCE | FOLL_COW)) == (FOLL_FORCE | FOLL_COW) && pte_dirty(pte))) {
    spin_unlock(ptl);
    return nullptr;
  }

  page *pg = vm_normal_page(vma, address, pte);
  if (!pg) {
    if (flags & FOLL_DUMP) {
      spin_unlock(ptl);
      return static_cast<page *>(ERR_PTR(-EFAULT));
    }
    if (is_zero_pfn(pte_pfn(pte))) {
      pg = pfn_to_page(pte_pfn(pte));
    } else {
      if (flags & FOLL_GET) {
        spin_unlock(ptl);
        return static_cast<page *>(ERR_PTR(-EFAULT));
      }
      if (flags & FOLL_TOUCH) {
        pte_t e = pte_mkyoung(pte);
        if (flags & FOLL_WRITE) e = pte_mkdirty(e);
        if (!pte_same(e, pte)) {
          WRITE_ONCE(ptep->pte, pte_val(e));
          __update_tlb(vma, address, e);
        }
      }
      spin_unlock(ptl);
      return static_cast<page *>(ERR_PTR(-EEXIST));
    }
  }
  if (flags & FOLL_GET) get_page(pg);
  if (flags & FOLL_TOUCH) {
    if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(pg)) set_page_dirty(pg);
    mark_page_accessed(pg);
  }
  // Populating a locked area marks the page locked in memory, when it
  // belongs to a mapping and its lock is free (a busy page is left to the
  // reverse map: reclaim marks it when it finds the locked area).
  if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED) && pg->mapping && trylock_page(pg)) {
    lru_add_drain();
    mlock_vma_page(pg);
    unlock_page(pg);
  }
  spin_unlock(ptl);
  return pg;
}

long __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                      unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *nonblocking) {
  if (!nr_pages) return 0;
  if (!(gup_flags & FOLL_FORCE)) gup_flags |= FOLL_NUMA;
  long i = 0;
  vm_area_struct *vma = nullptr;
  do {
    unsigned int foll_flags = gup_flags;
    if (!vma || start >= vma->end) {
      vma = find_extend_vma(mm, start);
      // Reserved media memory may be pinned inside device areas, but only
      // with the access the area itself allows.
      page *bpage = nullptr;
      if (vma && !access_refused(vma, gup_flags) &&
          bmem_get_page(mm, vma, start, pages ? &bpage : nullptr) == 0) {
        if (pages) pages[i] = bpage;
        if (vmas) vmas[i] = vma;
        i++;
        start += PAGE_SIZE;
        nr_pages--;
        continue;
      }
      if (!vma || !check_vma_flags(vma, gup_flags)) return i ? i : -EFAULT;
    }
    page *pg;
    for (;;) {
      if (tsk && fatal_signal_pending(tsk)) return i ? i : -ERESTARTSYS;
      cond_resched();
      unsigned int page_mask;
      pg = follow_page_mask(vma, start, foll_flags, &page_mask);
      if (pg) break;
      const int ret = faultin_page(tsk, vma, start, &foll_flags, nonblocking);
      if (ret == 0) continue;
      if (ret == -EBUSY) return i;
      if (ret == -ENOENT) break;
      return i ? i : ret;
    }
    if (pg && IS_ERR(pg)) {
      if (PTR_ERR(pg) != -EEXIST) return i ? i : PTR_ERR(pg);
      pg = nullptr;
    }
    if (pages) {
      pages[i] = pg;
      if (pg) {
        if (page_is_anon(pg)) __flush_anon_page(pg, start);
        __flush_dcache_page(pg);
      }
    }
    if (vmas) vmas[i] = vma;
    i++;
    start += PAGE_SIZE;
    nr_pages--;
  } while (nr_pages);
  return i;
}

long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                    vm_area_struct **vmas) {
  gup_flags |= FOLL_TOUCH;
  if (pages) gup_flags |= FOLL_GET;
  return __get_user_pages(current, current->mm, start, nr_pages, gup_flags, pages, vmas, nullptr);
}

long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, page **pages,
                           int *locked) {
  return gup_locked_loop(current, current->mm, start, nr_pages, pages, nullptr, locked, true,
                         gup_flags | FOLL_TOUCH);
}

long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags) {
  mm_struct *mm = current->mm;
  int locked = 1;
  down_read(&mm->mmap_sem);
  const long ret =
      gup_locked_loop(current, mm, start, nr_pages, pages, nullptr, &locked, false, gup_flags | FOLL_TOUCH);
  if (locked) up_read(&mm->mmap_sem);
  return ret;
}

long get_user_pages_remote(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           unsigned int gup_flags, page **pages, vm_area_struct **vmas, int *locked) {
  return gup_locked_loop(tsk, mm, start, nr_pages, pages, vmas, locked, true,
                         gup_flags | FOLL_TOUCH | FOLL_REMOTE);
}

int fixup_user_fault(task_struct *tsk, mm_struct *mm, unsigned long address, unsigned int fault_flags,
                     bool *unlocked) {
  if (unlocked) fault_flags |= FAULT_FLAG_ALLOW_RETRY;
  for (;;) {
    vm_area_struct *vma = find_extend_vma(mm, address);
    if (!vma || address < vma->start) return -EFAULT;
    const unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
    if (!(vma->vm_flags & need)) return -EFAULT;
    const unsigned int ret = handle_mm_fault(vma, address, fault_flags);
    if (ret & VM_FAULT_ERROR) {
      if (ret & VM_FAULT_OOM) return -ENOMEM;
      if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) return -EFAULT;
      BUG();
    }
    if (ret & VM_FAULT_RETRY) {
      down_read(&mm->mmap_sem);
      if (!(fault_flags & FAULT_FLAG_TRIED)) {
        *unlocked = true;
        fault_flags &= ~FAULT_FLAG_ALLOW_RETRY;
        fault_flags |= FAULT_FLAG_TRIED;
        continue;
      }
    }
    if (tsk) {
      if (ret & VM_FAULT_MAJOR)
        tsk->maj_flt++;
      else
        tsk->min_flt++;
    }
    return 0;
  }
}

long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking) {
  const unsigned long nr_pages = (end - start) / PAGE_SIZE;
  unsigned int gup_flags = FOLL_TOUCH | FOLL_POPULATE | FOLL_MLOCK;
  if (vma->vm_flags & VM_LOCKONFAULT) gup_flags &= ~FOLL_POPULATE;
  if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE) gup_flags |= FOLL_WRITE;
  if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)) gup_flags |= FOLL_FORCE;
  return __get_user_pages(current, vma->owner_mm, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) {
  mm_struct *mm = current->mm;
  const unsigned long end = start + len;
  vm_area_struct *vma = nullptr;
  int locked = 0;
  long ret = 0;
  for (unsigned long nstart = start; nstart < end;) {
    if (!locked) {
      locked = 1;
      down_read(&mm->mmap_sem);
      vma = find_vma(mm, nstart);
    } else if (nstart >= vma->end) {
      vma = vma->next;
    }
    if (!vma || vma->start >= end) break;
    unsigned long nend = vma->end < end ? vma->end : end;
    if (vma->vm_flags & (VM_IO | VM_PFNMAP)) {
      nstart = nend;
      continue;
    }
    if (nstart < vma->start) nstart = vma->start;
    ret = populate_vma_page_range(vma, nstart, nend, &locked);
    if (ret < 0) {
      if (ignore_errors) {
        ret = 0;
        nstart = nend;
        continue;
      }
      break;
    }
    nend = nstart + (static_cast<unsigned long>(ret) << PAGE_SHIFT);
    ret = 0;
    nstart = nend;
  }
  if (locked) up_read(&mm->mmap_sem);
  return static_cast<int>(ret);
}

page *get_dump_page(unsigned long addr) {
  vm_area_struct *vma;
  page *pg;
  if (__get_user_pages(current, current->mm, addr, 1, FOLL_FORCE | FOLL_DUMP | FOLL_GET, &pg, &vma, nullptr) < 1)
    return nullptr;
  if (flush_cache_page) flush_cache_page(vma, addr, page_to_pfn(pg));
  return pg;
}

}  // namespace varnu
