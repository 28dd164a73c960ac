// target-only
// PLACEHOLDER for the processor port's fast pinning of user pages and its
// data-cache maintenance (include/varnu/page_placeholder.h) until their
// issues land: pinning fails and a flush request stops in BUG().
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/page_placeholder.h>

namespace varnu {

int get_user_pages_fast(unsigned long, int, int, page **) { return -EFAULT; }

void __flush_dcache_page(page *) { BUG(); }

}  // namespace varnu
