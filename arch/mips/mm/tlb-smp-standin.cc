// PLACEHOLDER (the second-processor issue builds the real ones, with the
// other processor's part by cross-processor call): the TLB flushes that
// reach every processor.  Until the second processor runs, the calling
// processor's TLB is the only one that can hold the entries.
#include <asm/tlbflush.h>
#include <varnu/compiler.h>

namespace varnu {

__weak void flush_tlb_all() { local_flush_tlb_all(); }
__weak void flush_tlb_mm(mm_struct *mm) { local_flush_tlb_mm(mm); }
__weak void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end) {
  local_flush_tlb_range(vma, start, end);
}
__weak void flush_tlb_kernel_range(unsigned long start, unsigned long end) { local_flush_tlb_kernel_range(start, end); }
__weak void flush_tlb_page(vm_area_struct *vma, unsigned long page) { local_flush_tlb_page(vma, page); }
__weak void flush_tlb_one(unsigned long page) { local_flush_tlb_one(page); }

}  // namespace varnu
