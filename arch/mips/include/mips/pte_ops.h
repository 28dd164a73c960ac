// Operations on user page-table entries (mips/pgtable-bits.h): the tests and
// setters of the software state, and the rules that keep the hardware bits
// in step with it.  The TLB sees an entry as valid only while it is both
// present and young (PTE_VALID), and as writable only while it is both
// writable and modified (PTE_DIRTY), so the first read and the first write
// of a page each fault once and are recorded here.
#pragma once

#include <mips/page.h>
#include <mips/pgtable.h>
#include <varnu/compiler.h>
#include <varnu/vmalloc.h>

namespace varnu {

// An entry is empty when nothing but the global bit is set.
__always_inline bool pte_none(pte_t p) { return (pte_val(p) & ~PTE_GLOBAL) == 0; }
__always_inline bool pte_present(pte_t p) { return pte_val(p) & PTE_PRESENT; }
__always_inline bool pte_write(pte_t p) { return pte_val(p) & PTE_WRITE; }
__always_inline bool pte_dirty(pte_t p) { return pte_val(p) & PTE_MODIFIED; }
__always_inline bool pte_young(pte_t p) { return pte_val(p) & PTE_ACCESSED; }
__always_inline unsigned long pte_pfn(pte_t p) { return pte_val(p) >> PTE_PFN_SHIFT; }
__always_inline bool pte_same(pte_t a, pte_t b) { return pte_val(a) == pte_val(b); }

__always_inline pte_t pte_mkdirty(pte_t p) {
  unsigned long v = pte_val(p) | PTE_MODIFIED;
  if (v & PTE_WRITE) v |= PTE_DIRTY;
  return __pte(v);
}
__always_inline pte_t pte_mkclean(pte_t p) { return __pte(pte_val(p) & ~(PTE_MODIFIED | PTE_DIRTY)); }
__always_inline pte_t pte_mkyoung(pte_t p) {
  unsigned long v = pte_val(p) | PTE_ACCESSED;
  if (!(v & PTE_NO_READ)) v |= PTE_VALID;
  return __pte(v);
}
__always_inline pte_t pte_mkold(pte_t p) { return __pte(pte_val(p) & ~(PTE_ACCESSED | PTE_VALID)); }
__always_inline pte_t pte_mkwrite(pte_t p) {
  unsigned long v = pte_val(p) | PTE_WRITE;
  if (v & PTE_MODIFIED) v |= PTE_DIRTY;
  return __pte(v);
}
__always_inline pte_t pte_wrprotect(pte_t p) { return __pte(pte_val(p) & ~(PTE_WRITE | PTE_DIRTY)); }
__always_inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot) {
  return __pte((pfn << PTE_PFN_SHIFT) | prot.pgprot);
}

// The top-level word of an address, and whether it has a table.
__always_inline pgd_t *pgd_offset(pgd_t *pgd, unsigned long address) { return pgd + (address >> PGDIR_SHIFT); }
__always_inline bool pmd_none(pgd_t w) { return pgd_val(w) == reinterpret_cast<unsigned long>(invalid_pte_table); }
__always_inline bool pmd_bad(pgd_t w) { return pgd_val(w) & ~PAGE_MASK; }
// The entry of an address in the table behind a top-level word.
__always_inline pte_t *pte_offset_map(pgd_t *pmd, unsigned long address) {
  return reinterpret_cast<pte_t *>(pgd_val(*pmd)) + ((address >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}
// The other entry of the TLB pair.
__always_inline pte_t *ptep_buddy(pte_t *ptep) {
  return reinterpret_cast<pte_t *>(reinterpret_cast<unsigned long>(ptep) ^ sizeof(pte_t));
}

}  // namespace varnu
