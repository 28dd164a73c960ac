// The page-table walker: the page tables of a user address range, with the
// caller's callbacks for each page-table page, each entry and each hole;
// and the generic entry operations that change an entry and flush its TLB
// entry.
#pragma once

#include <mips/pgtable.h>
#include <varnu/mm_struct.h>

namespace varnu {

// A walk request.  A non-zero callback result stops the walk and becomes
// its result.
struct page_walk {
  // A first-level entry that holds a page-table page, with the part of the
  // range it covers.
  int (*pmd_entry)(pgd_t *pmd, unsigned long addr, unsigned long next, page_walk *walk);
  // Every entry of such a page, in address order (without the page-table
  // lock: take it in pmd_entry when needed).
  int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, page_walk *walk);
  // A range without a page-table page, or outside every area.
  int (*pte_hole)(unsigned long addr, unsigned long next, page_walk *walk);
  // Never called: there are no huge-page areas.
  int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next, page_walk *walk);
  // Per-area filter: 0 walk, positive skip, negative stop with that error.
  int (*test_walk)(unsigned long addr, unsigned long next, page_walk *walk);
  mm_struct *mm;        // the caller holds its mmap_sem
  vm_area_struct *vma;  // set by the walker: the current area, or none in a gap
  void *private_data;
};

int walk_page_range(unsigned long start, unsigned long end, page_walk *walk);
int walk_page_vma(vm_area_struct *vma, page_walk *walk);
int walk_page_test(unsigned long start, unsigned long end, page_walk *walk);
int walk_pgd_range(unsigned long addr, unsigned long end, page_walk *walk);

// Generic entry operations (callers hold the page-table lock).
int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty);
int ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t ptep_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep);
// Corrupt upper-level entries: reported; the first level is reset to the
// shared empty table.
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pgd_t *pud);
void pmd_clear_bad(pgd_t *pmd);

}  // namespace varnu
