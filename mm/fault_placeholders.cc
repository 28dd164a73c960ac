// PLACEHOLDER definitions of the services declared in fault_placeholders.h
// (see there for the owner of each).  Weak: the owner's definition
// replaces each, and its issue deletes it here.
#include <asm/cacheflush.h>
#include <asm/pte_ops.h>
#include <asm/tlbflush.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>
#include <varnu/pagemap.h>

#include "fault_placeholders.h"

namespace varnu {

__weak int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn) {
  if (!(vma->vm_flags & (VM_IO | VM_PFNMAP))) return -EINVAL;
  pgd_t *pmd = pgd_offset(vma->owner_mm->pgd, address);
  if (pmd_none(*pmd) || pmd_bad(*pmd)) return -EINVAL;
  spin_lock(&vma->owner_mm->page_table_lock);
  const pte_t e = *pte_offset_map(pmd, address);
  spin_unlock(&vma->owner_mm->page_table_lock);
  if (!pte_present(e)) return -EINVAL;
  *pfn = pte_pfn(e);
  return 0;
}

__weak int set_page_dirty_lock(page *pg) {
  lock_page(pg);
  const int ret = set_page_dirty(pg);
  unlock_page(pg);
  return ret;
}

}  // namespace varnu
