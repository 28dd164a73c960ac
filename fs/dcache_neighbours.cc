// PLACEHOLDER definitions for the neighbours of the dentry cache, path
// lookup and the open-file code: file-change notification.  Each is weak
// so that the real one replaces it; see fs/dcache_neighbours.h.
#include "dcache_neighbours.h"

#include <varnu/fs.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/fs_placeholders.h>

namespace varnu {

__weak void fsnotify_inoderemove(inode *) {}
// PLACEHOLDER (change notification): a fresh cookie for a pair of move events.
__weak u32 fsnotify_get_cookie() {
  static u32 cookie;
  return ++cookie;
}
__weak void fsnotify_nameremove(dentry *, int) {}

}  // namespace varnu

#include "file_neighbours.h"

namespace varnu {
__weak void fsnotify_close(file *) {}
}  // namespace varnu
