// PLACEHOLDER definitions of the neighbours of path walks, open and close
// (include/varnu/fd_placeholder.h); weak, so their owners' real ones
// replace them.
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/dcache.h>
#include <varnu/fd_placeholder.h>
#include <varnu/file.h>
#include <varnu/err.h>
#include <varnu/fs.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>

namespace varnu {


// PLACEHOLDER (the page cache's readahead): a fresh window state.
__weak void file_ra_state_init(file_ra_state *ra, address_space *) { ra->prev_pos = -1; }

// PLACEHOLDER (directory notification and POSIX locks): nothing is
// registered per owner yet.
__weak void dnotify_flush(file *, void *) {}
__weak void locks_remove_posix(file *, void *) {}
// PLACEHOLDER (mandatory locks): no file carries any.
__weak int locks_mandatory_locked(file *) { return 0; }

// PLACEHOLDER (the page cache's reads): find or add the page, read it
// through the filler unless it is up to date, wait for the read.
__weak page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(file *, page *),
                             file *data) {
  page *pg = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
  if (!pg) return ERR_PTR<page>(-ENOMEM);
  if (PageUptodate(pg)) {
    unlock_page(pg);
    return pg;
  }
  int err = filler(data, pg);  // unlocks the page when the read ends
  if (err < 0) {
    put_page(pg);
    return ERR_PTR<page>(err);
  }
  wait_on_page_locked(pg);
  if (!PageUptodate(pg)) {
    put_page(pg);
    return ERR_PTR<page>(-EIO);
  }
  return pg;
}

}  // namespace varnu
