// Page services the scatterlists, byte FIFOs and the I/O vector iterator
// use beyond the page descriptors and the page allocator (<varnu/mm.h>).
// PLACEHOLDER: the processor port's fast pinning of user pages and its
// data cache maintenance are declared here until their issues land; those
// replace the declarations and the stand-ins behind them
// (tests/host/page_standin.cc, arch/mips/kernel/page_standin.cc).
#pragma once

#include <mips/page.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>
#include <varnu/types.h>

namespace varnu {

// The last reference to a page went: off its LRU list, back to the
// allocator (mm/swap.cc).
void __put_page(page *p);

// Drops a reference; the last one gives the page (or the compound page it
// belongs to) back to the allocator.
__always_inline void put_page(page *p) {
  p = compound_head(p);
  if (put_page_testzero(p)) __put_page(p);
}

__always_inline phys_addr_t page_to_phys(const page *p) {
  return static_cast<phys_addr_t>(page_to_pfn(p)) << PAGE_SHIFT;
}
__always_inline unsigned long offset_in_page(const void *p) {
  return reinterpret_cast<unsigned long>(p) & ~PAGE_MASK;
}

// Pins nr_pages user pages from start (page aligned) for reading, or for
// writing when write is non-zero, taking a reference on each; returns the
// number pinned (stopping at the first page that cannot be had) or a
// negative error when none could be.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);

// Writes a page's lines back from the data cache after the kernel wrote to
// it through its kernel address.
void __flush_dcache_page(page *p);

}  // namespace varnu
