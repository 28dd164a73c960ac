// target-only
// PLACEHOLDER for the processor port's fast pinning of user pages
// (include/varnu/page_placeholder.h) until the address-space layout work
// lands with the memory manager's get_user_pages_unlocked: pinning fails.
#include <varnu/errno.h>
#include <varnu/page_placeholder.h>

namespace varnu {

int get_user_pages_fast(unsigned long, int, int, page **) { return -EFAULT; }

}  // namespace varnu
