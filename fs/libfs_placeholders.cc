// PLACEHOLDER definition of a neighbour the in-memory filesystem library
// and ramfs call before its owner exists: the page-cache dirtying of pages
// without writeback (page-cache write-out work).  Weak, so the owner's
// definition replaces it.
#include <varnu/bitops.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>

namespace varnu {

__weak int __set_page_dirty_no_writeback(page *pg) {
  if (!PageDirty(pg)) return !test_and_set_bit(PG_dirty, &pg->flags);
  return 0;
}

}  // namespace varnu
