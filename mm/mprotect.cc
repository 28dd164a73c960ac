// Changing the access rights of a range of the current address space: the
// mprotect system call, the flag change of one area (merging with or
// splitting off its neighbours), and the rewrite of the present page-table
// entries to the new protection.
#include <mips/cacheflush.h>
#include <mips/pte_ops.h>
#include <mips/tlbflush.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/pagewalk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>

#include "mmap_neighbours.h"

namespace varnu {

namespace {

constexpr unsigned long PROT_SEM = 0x10;  // accepted, no effect
constexpr unsigned long PROT_GROWSDOWN = 0x01000000;
constexpr unsigned long PROT_GROWSUP = 0x02000000;
constexpr unsigned int READ_IMPLIES_EXEC = 0x0400000;
constexpr unsigned long ACCESS_FLAGS = VM_READ | VM_WRITE | VM_EXEC;

// The next 4 MiB boundary after addr, or end when that comes first (the
// last slot ends at 0, hence the comparison of the predecessors).
inline unsigned long slot_end(unsigned long addr, unsigned long end) {
  const unsigned long b = (addr + PGDIR_SIZE) & ~static_cast<unsigned long>(PGDIR_SIZE - 1);
  return b - 1 < end - 1 ? b : end;
}

// An entry with the bits of a new protection: frame, accessed and modified
// state stay; the hardware valid and dirty bits follow from them again.
pte_t entry_with_protection(pte_t old, pgprot_t prot) {
  constexpr unsigned long KEEP = PAGE_MASK | PTE_ACCESSED | PTE_MODIFIED | PTE_GLOBAL;
  unsigned long v = (pte_val(old) & KEEP) | (prot.pgprot & ~(KEEP | PTE_VALID | PTE_DIRTY));
  if ((v & PTE_ACCESSED) && !(v & PTE_NO_READ)) v |= PTE_VALID;
  if ((v & (PTE_MODIFIED | PTE_WRITE)) == (PTE_MODIFIED | PTE_WRITE)) v |= PTE_DIRTY;
  return __pte(v);
}

}  // namespace

unsigned long change_protection_range(vm_area_struct *vma, unsigned long addr, unsigned long end, pgprot_t newprot,
                                      int dirty_accountable, int) {
  mm_struct *mm = vma->owner_mm;
  const unsigned long start = addr;
  unsigned long pages = 0;
  if (flush_cache_range) flush_cache_range(vma, addr, end);
  pgd_t *pmd = pgd_offset(mm->pgd, addr);
  do {
    const unsigned long next = slot_end(addr, end);
    if (pmd_none(*pmd)) continue;
    if (pmd_bad(*pmd)) {
      pmd_clear_bad(pmd);
      continue;
    }
    spin_lock(&mm->page_table_lock);
    pte_t *pte = pte_offset_map(pmd, addr);
    for (unsigned long a = addr; a != next; a += PAGE_SIZE, pte++) {
      const pte_t old = *pte;
      // Swap entries keep what they are: the fault that brings the page
      // back uses the area's protection.
      if (!pte_present(old)) continue;
      WRITE_ONCE(pte->pte, pte_val(old) & PTE_GLOBAL);
      pte_t e = entry_with_protection(old, newprot);
      // A page already dirty needs no write fault to be marked dirty.
      if (dirty_accountable && pte_dirty(e)) e = pte_mkwrite(e);
      WRITE_ONCE(pte->pte, pte_val(e));
      pages++;
    }
    spin_unlock(&mm->page_table_lock);
  } while (pmd++, addr = slot_end(addr, end), addr != end);
  if (pages) flush_tlb_range(vma, start, end);
  return pages;
}

unsigned long change_protection(vm_area_struct *vma, unsigned long start, unsigned long end, pgprot_t newprot,
                                int dirty_accountable, int prot_numa) {
  return change_protection_range(vma, start, end, newprot, dirty_accountable, prot_numa);
}

int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start, unsigned long end,
                   unsigned long newflags) {
  mm_struct *mm = vma->owner_mm;
  const unsigned long oldflags = vma->vm_flags;
  const long nrpages = static_cast<long>((end - start) >> PAGE_SHIFT);
  long charged = 0;

  if (newflags == oldflags) {
    *pprev = vma;
    return 0;
  }
  if (newflags & VM_WRITE) {
    if (!may_expand_vm(mm, newflags, static_cast<unsigned long>(nrpages)) &&
        may_expand_vm(mm, oldflags, static_cast<unsigned long>(nrpages)))
      return -ENOMEM;
    // A private area becoming writable for the first time needs the
    // commitment its copies will take.
    if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
      charged = nrpages;
      if (__vm_enough_memory(mm, charged, cap_vm_enough_memory(mm, charged))) return -ENOMEM;
      newflags |= VM_ACCOUNT;
    }
  }

  const unsigned long pgoff = vma->file_pgoff + ((start - vma->start) >> PAGE_SHIFT);
  if (vm_area_struct *merged =
          vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->mapped_file, pgoff)) {
    *pprev = vma = merged;
  } else {
    *pprev = vma;
    int error = 0;
    if (start != vma->start) error = split_vma(mm, vma, start, 1);
    if (!error && end != vma->end) error = split_vma(mm, vma, end, 0);
    if (error) {
      vm_unacct_memory(charged);
      return error;
    }
  }

  vma->vm_flags = newflags;
  const bool dirty_accountable = vma_wants_writenotify(vma, vma->page_prot);
  vma_set_page_prot(vma);
  change_protection(vma, start, end, vma->page_prot, dirty_accountable, 0);

  // A private locked area that becomes writable breaks its copy-on-write
  // sharing now, so that its pages stay resident as private copies.
  if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
    populate_vma_page_range(vma, start, end, nullptr);

  vm_stat_account(mm, oldflags, -nrpages);
  vm_stat_account(mm, newflags, nrpages);
  return 0;
}

extern "C" long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot) {
  const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
  prot &= ~grows;
  if (grows == (PROT_GROWSDOWN | PROT_GROWSUP)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if (!len) return 0;
  len = PAGE_ALIGN(len);
  unsigned long end = start + len;
  if (end <= start) return -ENOMEM;
  if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM)) return -EINVAL;

  const unsigned long reqprot = prot;
  const bool rier = (current->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ);
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;

  long error = -ENOMEM;
  vm_area_struct *vma = find_vma(mm, start);
  vm_area_struct *prev;
  if (!vma) goto out;
  prev = vma->prev;
  if (grows & PROT_GROWSDOWN) {
    if (vma->start >= end) goto out;
    start = vma->start;
    error = -EINVAL;
    if (!(vma->vm_flags & VM_GROWSDOWN)) goto out;
  } else {
    if (vma->start > start) goto out;
    // No area grows up on this processor.
    if (grows & PROT_GROWSUP) {
      error = -EINVAL;
      goto out;
    }
  }
  if (start > vma->start) prev = vma;

  for (unsigned long nstart = start;;) {
    unsigned long p = reqprot;
    if (rier && (vma->vm_flags & VM_MAYEXEC)) p |= PROT_EXEC;
    const unsigned long newflags = (p & ACCESS_FLAGS) | (vma->vm_flags & ~ACCESS_FLAGS);
    // Each access bit needs its may-bit (four places higher).
    if ((newflags & ~(newflags >> 4)) & ACCESS_FLAGS) {
      error = -EACCES;
      goto out;
    }
    const unsigned long tmp = vma->end < end ? vma->end : end;
    error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
    if (error) goto out;
    nstart = tmp;
    if (nstart < prev->end) nstart = prev->end;
    if (nstart >= end) goto out;
    vma = prev->next;
    if (!vma || vma->start != nstart) {
      error = -ENOMEM;
      goto out;
    }
  }
out:
  up_write(&mm->mmap_sem);
  return error;
}

}  // namespace varnu
