// PLACEHOLDER definitions of the descriptor-table services that path
// walks, open and close call (include/varnu/fd_placeholder.h); weak, so
// the descriptor-table work's real ones replace them.  Until then no
// descriptor is open and none can be reserved.
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/dcache.h>
#include <varnu/fd_placeholder.h>
#include <varnu/file.h>
#include <varnu/fs.h>

namespace varnu {

__weak unsigned long __fdget(unsigned int) { return 0; }
__weak unsigned long __fdget_raw(unsigned int) { return 0; }
__weak int get_unused_fd_flags(unsigned) { return -EMFILE; }
__weak void put_unused_fd(unsigned int) {}
__weak void fd_install(unsigned int, file *) {}
__weak int __close_fd(files_struct *, unsigned int) { return -EBADF; }

// PLACEHOLDER (the page cache's readahead): a fresh window state.
__weak void file_ra_state_init(file_ra_state *ra, address_space *) { ra->prev_pos = -1; }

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
