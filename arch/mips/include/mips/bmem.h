// Reserved media memory ("bmem"): up to four physically contiguous regions
// that the decoders use and the kernel never does.  Usable RAM reaches the
// boot-memory allocator through zzr_free_bootmem, which keeps the regions
// out; the regions are then published as "bmem.N" memory resources.
#pragma once

#include <mips/pgtable.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned MAX_BMEM_REGIONS = 4;

struct bmem_region {
  u32 addr;   // physical start
  u32 size;   // bytes
  int valid;  // 1 once set aside (or added as the extra region)
};
extern bmem_region bmem_regions[MAX_BMEM_REGIONS];
extern unsigned n_bmem_regions;
extern int bmem_disabled;
extern int bmem_defaults_set;

// Handler of the early option "bmem" ("bmem=size[@addr]"); returns 0.
int bmem_setup(char *str);
// Frees [start, start + size) to the boot-memory allocator, except the
// regions wholly inside it, which become valid.
void zzr_free_bootmem(unsigned long start, unsigned long size);
// Initcalls: the extra region of the second memory controller ("core") and
// the "bmem.N" resources ("arch").
int zzr_memc1_bmem();
int bmem_region_setup();

// Region numbers count the valid regions in table order from 0.
int bmem_find_region(unsigned long addr, unsigned long size);
int bmem_region_info(int idx, unsigned long *addr, unsigned long *size);

struct mm_struct;
struct vm_area_struct;
struct page;
// The user page at `address` of the page directory `pgd`, if it is mapped,
// has a page descriptor and lies wholly in a valid region: 0, with a
// reference on the page stored through `pagep` when that is not null; else
// -EFAULT.  bmem_get_page is this walk over the address space's directory.
int bmem_pgd_get_page(const pgd_t *pgd, unsigned long address, page **pagep);
// For the pinning of user pages that have no ordinary page behind them: 0
// with a reference on the page, or -EFAULT.
int bmem_get_page(mm_struct *mm, vm_area_struct *vma, unsigned long address, page **pagep);

}  // namespace varnu
