// The page-table walker.  The page tables have two levels: a first-level
// entry covers 4 MiB and holds a page-table page or the shared empty table;
// the middle levels are folded into the first, so a "pmd" here is the
// first-level entry.
#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/pagewalk.h>

namespace varnu {

namespace {

bool empty_table(pgd_t *pmd) { return pgd_val(*pmd) == reinterpret_cast<unsigned long>(invalid_pte_table); }

int walk_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, page_walk *walk) {
  pte_t *pte = reinterpret_cast<pte_t *>(pgd_val(*pmd)) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
  for (;;) {
    int err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
    if (err) return err;
    addr += PAGE_SIZE;
    if (addr == end) return 0;
    pte++;
  }
}

}  // namespace

int walk_pgd_range(unsigned long addr, unsigned long end, page_walk *walk) {
  pgd_t *pmd = walk->mm->pgd + (addr >> PGDIR_SHIFT);
  do {
    // The piece of the range inside this 4 MiB slot (the last slot of the
    // address space ends at 0, hence the wrap test).
    unsigned long boundary = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    unsigned long next = (boundary - 1 < end - 1) ? boundary : end;
    int err = 0;
    if (empty_table(pmd) || !walk->vma) {
      if (walk->pte_hole) err = walk->pte_hole(addr, next, walk);
    } else if (walk->pmd_entry || walk->pte_entry) {
      if (walk->pmd_entry) err = walk->pmd_entry(pmd, addr, next, walk);
      if (!err && walk->pte_entry) err = walk_pte_range(pmd, addr, next, walk);
    }
    if (err) return err;
    addr = next;
    pmd++;
  } while (addr != end);
  return 0;
}

int walk_page_test(unsigned long start, unsigned long end, page_walk *walk) {
  if (walk->test_walk) return walk->test_walk(start, end, walk);
  // Raw frames have no page descriptors behind them: one hole, not walked.
  if (walk->vma->vm_flags & VM_PFNMAP) {
    int err = 1;
    if (walk->pte_hole) err = walk->pte_hole(start, end, walk);
    return err ? err : 1;
  }
  return 0;
}

int walk_page_range(unsigned long start, unsigned long end, page_walk *walk) {
  if (start >= end || !walk->mm) return -EINVAL;
  vm_area_struct *vma = find_vma(walk->mm, start);
  do {
    unsigned long next;
    int err = 0;
    if (!vma) {
      walk->vma = nullptr;
      next = end;
    } else if (start < vma->start) {
      walk->vma = nullptr;
      next = end < vma->start ? end : vma->start;
    } else {
      walk->vma = vma;
      next = end < vma->end ? end : vma->end;
      vma = vma->next;
      err = walk_page_test(start, next, walk);
      if (err > 0) {
        // Skipped: not an error.
        start = next;
        continue;
      }
      if (err < 0) return err;
    }
    if (walk->vma || walk->pte_hole) err = walk_pgd_range(start, next, walk);
    if (err) return err;
    start = next;
  } while (start < end);
  return 0;
}

int walk_page_vma(vm_area_struct *vma, page_walk *walk) {
  if (!walk->mm) return -EINVAL;
  walk->vma = vma;
  int err = walk_page_test(vma->start, vma->end, walk);
  if (err > 0) return 0;
  if (err < 0) return err;
  return walk_pgd_range(vma->start, vma->end, walk);
}

}  // namespace varnu
