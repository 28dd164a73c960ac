// target-only
// PLACEHOLDER for the page descriptors and page services declared in
// include/varnu/page_placeholder.h, until the physical-memory issue (page
// descriptors and the page allocator), the processor port's fast pinning
// of user pages and its cache maintenance land: the allocator refuses,
// pinning fails, and anything that needs a descriptor stops in BUG().
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/page_placeholder.h>

namespace varnu {

void *page_address(const page *) { BUG(); }

page *virt_to_page(const void *) { BUG(); }

unsigned long page_to_pfn(const page *) { BUG(); }

page *pfn_to_page(unsigned long) { BUG(); }

void get_page(page *) { BUG(); }

void put_page(page *) { BUG(); }

int page_count(page *) { BUG(); }

bool PageSlab(const page *) { BUG(); }

// alloc_pages and __free_pages: the real page allocator (mm/page_alloc.cc).

int get_user_pages_fast(unsigned long, int, int, page **) { return -EFAULT; }

void __flush_dcache_page(page *) { BUG(); }

}  // namespace varnu
