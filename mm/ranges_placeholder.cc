// PLACEHOLDER (the mmap branch owns all of these: page-table allocation,
// the page behind an entry, stack growth and the bad-entry report):
// minimal weak stand-ins so that the fault and pinning code links and runs
// before the real ones land.  Stacks do not grow here.  The real
// definitions replace these, and this file goes when they land.
#include <asm/barrier.h>
#include <asm/pte_ops.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/vmstat.h>

namespace varnu {

__weak int __pte_alloc(mm_struct *mm, pgd_t *pmd, unsigned long) {
  page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
  if (!pg) return -ENOMEM;
  mod_zone_page_state(page_zone(pg), NR_PAGETABLE, 1);
  smp_wmb();
  spin_lock(&mm->page_table_lock);
  const bool installed = pmd_none(*pmd);
  if (installed) {
    atomic_inc(&mm->nr_ptes);
    WRITE_ONCE(pmd->pgd, reinterpret_cast<unsigned long>(page_address(pg)));
  }
  spin_unlock(&mm->page_table_lock);
  if (!installed) {
    mod_zone_page_state(page_zone(pg), NR_PAGETABLE, -1);
    __free_pages(pg, 0);
  }
  return 0;
}

__weak page *vm_normal_page(vm_area_struct *vma, unsigned long addr, pte_t entry) {
  const unsigned long pfn = pte_pfn(entry);
  if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) {
    if (vma->vm_flags & VM_MIXEDMAP) return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
    if (pfn == vma->file_pgoff + ((addr - vma->start) >> PAGE_SHIFT)) return nullptr;
    if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) != VM_MAYWRITE) return nullptr;
  }
  if (is_zero_pfn(pfn)) return nullptr;
  if (!pfn_valid(pfn)) {
    print_bad_pte(vma, addr, entry, nullptr);
    return nullptr;
  }
  return pfn_to_page(pfn);
}

__weak int expand_downwards(vm_area_struct *, unsigned long) { return -ENOMEM; }

__weak int expand_stack(vm_area_struct *vma, unsigned long address) { return expand_downwards(vma, address); }

__weak vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr) {
  addr &= PAGE_MASK;
  vm_area_struct *vma = find_vma(mm, addr);
  if (vma && vma->start <= addr) return vma;
  if (!vma || !(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, addr)) return nullptr;
  return vma;
}

__weak void print_bad_pte(vm_area_struct *vma, unsigned long addr, pte_t entry, page *) {
  printk(KERN_ALERT "BUG: Bad page map  pte:%08lx addr:%08lx vm_flags:%08lx\n", pte_val(entry), addr,
         vma->vm_flags);
}

}  // namespace varnu
