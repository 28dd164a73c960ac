// Generic page-table entry operations that change an entry and flush its
// TLB entry, and the report of corrupt upper-level entries.  Callers hold
// the page-table lock.
#include <mips/cacheflush.h>
#include <mips/tlbflush.h>
#include <varnu/mm_struct.h>
#include <varnu/pagewalk.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

// The other entry of the even/odd pair that fills one TLB entry.
pte_t *buddy_of(pte_t *ptep) {
  return reinterpret_cast<pte_t *>(reinterpret_cast<unsigned long>(ptep) ^ sizeof(pte_t));
}
bool entry_none(pte_t e) { return !(pte_val(e) & ~PTE_GLOBAL); }
bool entry_present(pte_t e) { return pte_val(e) & PTE_PRESENT; }

// An entry store: a frame that becomes present at this address gets its
// cache maintenance first, and both halves of a TLB pair agree on the
// global bit.
void store_entry(unsigned long address, pte_t *ptep, pte_t v) {
  if (entry_present(v) && !(entry_present(*ptep) && (pte_val(*ptep) >> PTE_PFN_SHIFT) == (pte_val(v) >> PTE_PFN_SHIFT)))
    __update_cache(address, v);
  WRITE_ONCE(ptep->pte, pte_val(v));
  if (pte_val(v) & PTE_GLOBAL) {
    pte_t *buddy = buddy_of(ptep);
    if (entry_none(*buddy)) WRITE_ONCE(buddy->pte, pte_val(*buddy) | PTE_GLOBAL);
  }
}

void report_bad(int line, unsigned long value) {
  pr_emerg("%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic", line, value);
}

}  // namespace

int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty) {
  bool changed = pte_val(*ptep) != pte_val(entry);
  if (changed) {
    store_entry(address, ptep, entry);
    flush_tlb_page(vma, address);
  }
  return changed;
}

int ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, pte_t *ptep) {
  if (!(pte_val(*ptep) & PTE_ACCESSED)) return 0;
  // Clearing the valid bit too makes the next read fault and mark it young.
  store_entry(address, ptep, __pte(pte_val(*ptep) & ~(PTE_ACCESSED | PTE_VALID)));
  flush_tlb_page(vma, address);
  return 1;
}

pte_t ptep_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep) {
  pte_t old = *ptep;
  // Clearing keeps the global bit when the other half of the pair has it.
  WRITE_ONCE(ptep->pte, (pte_val(*buddy_of(ptep)) & PTE_GLOBAL) ? PTE_GLOBAL : 0UL);
  flush_tlb_page(vma, address);
  return old;
}

void pgd_clear_bad(pgd_t *pgd) { report_bad(21, pgd_val(*pgd)); }
void pud_clear_bad(pgd_t *pud) { report_bad(27, pgd_val(*pud)); }
void pmd_clear_bad(pgd_t *pmd) {
  report_bad(33, pgd_val(*pmd));
  WRITE_ONCE(pmd->pgd, reinterpret_cast<unsigned long>(invalid_pte_table));
}

}  // namespace varnu
