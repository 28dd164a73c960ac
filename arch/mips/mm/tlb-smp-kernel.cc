// target-only
// The kernel-range TLB flush on every CPU, this one included, waiting for
// all of them.  (Host programs model this flush together with their kernel
// mappings.)
#include <mips/tlbflush.h>
#include <varnu/smp.h>

namespace varnu {

namespace {

struct kernel_range {
  unsigned long start, end;
};

void flush_tlb_kernel_range_ipi(void *info) {
  kernel_range *r = static_cast<kernel_range *>(info);
  local_flush_tlb_kernel_range(r->start, r->end);
}

}  // namespace

void flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  kernel_range r = {start, end};
  on_each_cpu(flush_tlb_kernel_range_ipi, &r, 1);
}

}  // namespace varnu
