// PLACEHOLDER: the page descriptor and the few page services the
// scatterlists, byte FIFOs and the I/O vector iterator use, until the
// physical-memory issue (branch mm) lands `page` and the page allocator;
// then this header includes theirs instead and the stand-ins behind it
// (tests/host/page_standin.cc, arch/mips/kernel/page_standin.cc) go.
// `page` is deliberately incomplete here: nothing may depend on its
// layout.  The processor port's fast pinning of user pages and the cache
// maintenance hook used by the mapping iterator are declared here for the
// same reason (their issues replace them).
#pragma once

#include <asm/page.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct page;

// Every page of this machine has a permanent kernel address.
void *page_address(const page *p);
page *virt_to_page(const void *addr);
unsigned long page_to_pfn(const page *p);
page *pfn_to_page(unsigned long pfn);

// References: the last put frees a page that came from the allocator.
void get_page(page *p);
void put_page(page *p);
int page_count(page *p);
// The page belongs to the slab allocator (flag bit 8).
bool PageSlab(const page *p);

// 2^order pages with one reference, or NULL.
page *alloc_pages(gfp_t gfp_mask, unsigned int order);
void __free_pages(page *p, unsigned int order);
// alloc_page and __free_page come from <varnu/gfp.h>.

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
