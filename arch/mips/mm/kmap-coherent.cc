// Temporary kernel mappings of a page with the cache colour of a user
// address, so the kernel can touch a user page without creating a
// data-cache alias.  Each is a wired TLB entry of the calling processor
// at a colour window (eight in process context, eight in interrupt
// context); they nest strictly last in, first out.
#include <mips/cacheflush.h>
#include <mips/cpu-features.h>
#include <mips/mipsregs.h>
#include <mips/tlb_hw.h>
#include <mips/tlbflush.h>
#include <mips/zzr_mappings.h>
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>
#include <varnu/preempt.h>
#include <varnu/uaccess.h>

namespace varnu {

void *kmap_coherent(page *pg, unsigned long addr) {
  BUG_ON(PageArch1(pg));  // a cache-dirty page must be flushed through its own address
  pagefault_disable();
  unsigned long idx = (addr >> 12) & 7;
  if (in_interrupt()) idx += 8;
  const unsigned long vaddr = 0xff200000UL - (16 - idx) * 4096;
  const unsigned long pte = (page_to_pfn(pg) << PTE_PFN_SHIFT) | _page_cachable_default | 0x1cf;
  const unsigned long lo = pte_to_entrylo(pte, cpu_has_rixi());
  unsigned long flags;
  local_irq_save(flags);
  const unsigned long old_hi = read_c0_entryhi();
  write_c0_entryhi(vaddr & ~0x1fffUL);
  write_c0_entrylo0(lo);
  write_c0_entrylo1(lo);
  const unsigned long i = read_c0_wired();
  write_c0_wired(i + 1);
  write_c0_index(i);
  tlbw_use_hazard();
  tlb_write_indexed();
  tlbw_use_hazard();
  write_c0_entryhi(old_hi);
  tlbw_use_hazard();
  local_irq_restore(flags);
  return reinterpret_cast<void *>(vaddr);
}

void kunmap_coherent() {
  unsigned long flags;
  local_irq_save(flags);
  const unsigned long old_hi = read_c0_entryhi();
  const unsigned long i = read_c0_wired() - 1;
  write_c0_wired(i);
  write_c0_index(i);
  write_c0_entryhi(UNIQUE_ENTRYHI(i));
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  tlbw_use_hazard();
  tlb_write_indexed();
  tlbw_use_hazard();
  write_c0_entryhi(old_hi);
  tlbw_use_hazard();
  local_irq_restore(flags);
  pagefault_enable();
}

}  // namespace varnu
