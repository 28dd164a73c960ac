// PLACEHOLDER (the swap cache and swap slots): the swap services that
// memory advice and residency reports need.  This system has no swap areas
// yet; each is defined weakly in swap_cache_placeholders.cc with the answer
// of a system without swap, and the swap work defines it strongly (and
// takes these declarations over).  Swap entries are passed as the raw
// page-table or page-cache word that holds them.
#pragma once

#include <varnu/atomic.h>
#include <varnu/gfp.h>

namespace varnu {

struct page;
struct vm_area_struct;

// Free swap pages.  Weak: 0.
extern atomic_t nr_swap_pages;
// Starts reading a swap page into the swap cache; the page with a
// reference, or none.  Weak: none.
page *read_swap_cache_async(unsigned long entry, gfp_t gfp_mask, vm_area_struct *vma, unsigned long addr);
// The swap-cache page of an entry with a reference, or none.  Weak: none.
page *lookup_swap_cache(unsigned long entry);
// Frees the swap slot of a locked swap-cache page; whether it did.
// Weak: no.
int try_to_free_swap(page *p);

}  // namespace varnu
