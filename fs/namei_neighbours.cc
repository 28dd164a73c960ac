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


// PLACEHOLDER (directory notification and POSIX locks): nothing is
// registered per owner yet.
__weak void dnotify_flush(file *, void *) {}
__weak void locks_remove_posix(file *, void *) {}
// PLACEHOLDER (mandatory locks): no file carries any.
__weak int locks_mandatory_locked(file *) { return 0; }

// PLACEHOLDER (the attribute system calls' truncation): a size change to
// length with the given time bits, through notify_change under the inode
// lock.
__weak int do_truncate(dentry *d, loff_t length, unsigned time_attrs, file *filp) {
  if (length < 0) return -EINVAL;
  iattr newattrs{};
  newattrs.ia_size = length;
  newattrs.ia_valid = ATTR_SIZE | time_attrs;
  newattrs.ia_file = filp;
  int ret = dentry_needs_remove_privs(d);
  if (ret < 0) return ret;
  newattrs.ia_valid |= static_cast<unsigned>(ret);
  inode_lock(d->d_inode);
  ret = notify_change(d, &newattrs, nullptr);
  inode_unlock(d->d_inode);
  return ret;
}

}  // namespace varnu
