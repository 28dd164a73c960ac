// The processor's half of process address-space layout: the mmap base and
// get-unmapped-area hook of a new program, random offsets, and the
// colour-aligned choice of a free range.
#pragma once

#include <varnu/mm_struct.h>

namespace varnu {

void arch_pick_mmap_layout(mm_struct *mm);
unsigned long arch_get_unmapped_area(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                             unsigned long flags);
unsigned long arch_mmap_rnd();
unsigned long arch_randomize_brk(mm_struct *mm);
// The sysctl vm.legacy_va_layout: always the bottom-up layout.
extern int legacy_va_layout;

// Pinning pages of the current process: may sleep; and without sleeping,
// interrupts disabled, as many pages from the start as are present (and
// writable when asked).
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);

}  // namespace varnu
