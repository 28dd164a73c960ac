// Host port: fast pinning of user pages.
// PLACEHOLDER for the processor port's get_user_pages_fast
// (include/varnu/page_placeholder.h); that issue replaces this file.  It
// resolves the user-memory model's pages that are backed by arena frames
// (user_space::map_page) and takes a reference on their descriptors (a
// memory picture must be booted).  A file of its own, so that only
// programs that pin pages link the user-memory model through it.
#include "host/arena.h"
#include "host/user_memory.h"

#include "host/test.h"

#include <varnu/errno.h>
#include <varnu/page_placeholder.h>
#include <varnu/uaccess.h>

namespace varnu {

using namespace varnu::host;

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages) {
  if (nr_pages <= 0) return 0;
  unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
  if ((start & ~PAGE_MASK) || start + len < start || start + len > USER_ACCESS_LIMIT) return -EFAULT;
  user_space *us = user_space::active();
  int pinned = 0;
  for (; us && pinned < nr_pages; pinned++) {
    unsigned char *b = us->resolve(static_cast<u32>(start + (static_cast<unsigned long>(pinned) << PAGE_SHIFT)), write);
    // Only pages backed by arena frames (user_space::map_page) have descriptors.
    if (!b || !in_arena(b, PAGE_SIZE)) break;
    pages[pinned] = virt_to_page(b);
    get_page(pages[pinned]);
  }
  return pinned ? pinned : -EFAULT;
}

}  // namespace varnu
