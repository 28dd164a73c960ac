// PLACEHOLDER (memory protection and remapping: mprotect, mremap): the two
// area operations that program execution needs before those calls exist.
// Both serve only what execution asks of them: a flag change over a
// whole area, and the move of an area's entries within one address
// space.  The owners replace them with their full forms.
#include <mips/cacheflush.h>
#include <mips/pte_ops.h>
#include <mips/tlbflush.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>

namespace varnu {

__weak int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start, unsigned long end,
                          unsigned long newflags) {
  if (WARN_ON(start != vma->start || end != vma->end)) return -EINVAL;
  *pprev = vma;
  // Entries already present keep their bits: on this processor they tell
  // read and write only, and execution changes neither.
  vma->vm_flags = newflags;
  vma_set_page_prot(vma);
  return 0;
}

__weak unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                                      unsigned long new_addr, unsigned long len, bool) {
  mm_struct *mm = vma->owner_mm;
  if (flush_cache_range) flush_cache_range(vma, old_addr, old_addr + len);
  unsigned long done = 0;
  bool moved = false;
  // Lowest address first: a downward move never overwrites what it has
  // still to move.
  for (; done < len; done += PAGE_SIZE) {
    spinlock *ptl;
    pte_t *dst = __get_locked_pte(mm, new_addr + done, &ptl);
    if (!dst) break;
    pgd_t *pmd = pgd_offset(mm->pgd, old_addr + done);
    if (!pmd_none(*pmd)) {
      pte_t *src = pte_offset_map(pmd, old_addr + done);
      if (!pte_none(*src)) {
        *dst = *src;
        *src = __pte(0);
        moved = true;
      }
    }
    spin_unlock(ptl);
  }
  if (moved) flush_tlb_range(vma, old_addr, old_addr + len);
  return done;
}

}  // namespace varnu
