// target-only
// The page allocator by kernel address.  On the host the port's allocation
// stand-in still serves these three (PLACEHOLDER there until the host port
// hands them to the real allocator; see tests/host/alloc_standin.cc), so
// this file is built for the target only.
#include <mips/page.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>

namespace varnu {

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order) {
  // Every page has a permanent kernel address here.
  page *p = alloc_pages(gfp_mask, order);
  if (!p) return 0;
  return reinterpret_cast<unsigned long>(page_address(p));
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }

void free_pages(unsigned long addr, unsigned int order) {
  if (addr != 0) __free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

}  // namespace varnu
