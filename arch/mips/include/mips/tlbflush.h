// TLB maintenance.  The local_ operations act on the calling processor's
// TLB only; the others reach every processor that may hold the entries.
#pragma once

#include <varnu/mm_struct.h>
#include <varnu/types.h>

namespace varnu {

void local_flush_tlb_all();
void local_flush_tlb_mm(mm_struct *mm);
void local_flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(vm_area_struct *vma, unsigned long page);
void local_flush_tlb_one(unsigned long page);

void flush_tlb_all();
void flush_tlb_mm(mm_struct *mm);
void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_page(vm_area_struct *vma, unsigned long page);
void flush_tlb_one(unsigned long page);

// Per-processor TLB set-up: PageMask check, Wired from "ntlb=", every
// non-wired entry invalid, the generated TLB handlers.
void tlb_init();
// Preloads the TLB with the entry of a PTE just installed for `address`.
void __update_tlb(vm_area_struct *vma, unsigned long address, pte_t pte);
void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                     unsigned long pagemask);
int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                        unsigned long pagemask);
void dump_tlb_regs();
void dump_tlb_all();

// Index below which the next temporary entry goes; the "ntlb=" value.
extern int temp_tlb_entry;
extern int ntlb;

// The unique invalid EntryHi of a TLB index: an unmapped kernel-segment
// address, so no two invalidated entries ever match one address.
constexpr unsigned long UNIQUE_ENTRYHI(unsigned long idx) { return 0x80000000UL + idx * 0x2000UL; }

// PTE to EntryLo: the software bits shifted out; with read/execute
// inhibit, no-exec and no-read also move to EntryLo bits 30 and 31.
inline unsigned long pte_to_entrylo(unsigned long pte, bool rixi) {
  unsigned long lo = pte >> 6;
  if (rixi) lo |= (pte & 0x30UL) << 26;
  return lo;
}

}  // namespace varnu
