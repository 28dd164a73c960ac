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

// PLACEHOLDER (directory notification): nothing is registered per owner
// yet.
__weak void dnotify_flush(file *, void *) {}

}  // namespace varnu
