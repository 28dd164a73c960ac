// PLACEHOLDER definitions of neighbours the in-memory filesystem library
// and ramfs call before their owners exist: the permission check of inodes without a permission
// slot and page symlinks (namei branch) and the page-cache dirtying of pages without writeback
// (page-cache work).  Weak, so the owners' definitions replace them.
#include <varnu/bitops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/mm.h>
#include <varnu/page-flags.h>

namespace varnu {

__weak int generic_permission(inode *ino, int mask) { return inode_permission(ino, mask); }

__weak int __set_page_dirty_no_writeback(page *pg) {
  if (!PageDirty(pg)) return !test_and_set_bit(PG_dirty, &pg->flags);
  return 0;
}

}  // namespace varnu

#include <varnu/pagemap.h>
#include <varnu/page_placeholder.h>
#include <varnu/ramfs.h>
#include <varnu/string.h>

namespace varnu {

// Symbolic links kept in the first page of the link's mapping (the namei
// branch's page-symlink code replaces these).
__weak int page_symlink(inode *ino, const char *symname, int len) {
  address_space *mapping = ino->i_mapping;
  page *pg;
  void *fsdata;
  int err = pagecache_write_begin(nullptr, mapping, 0, static_cast<unsigned>(len - 1), 0, &pg, &fsdata);
  if (err) return err;
  memcpy(page_address(pg), symname, static_cast<size_t>(len - 1));
  err = pagecache_write_end(nullptr, mapping, 0, static_cast<unsigned>(len - 1), static_cast<unsigned>(len - 1), pg,
                            fsdata);
  if (err < 0) return err;
  if (err < len - 1) return -EIO;
  __mark_inode_dirty(ino, I_DIRTY);
  return 0;
}

__weak const char *page_get_link(dentry *, inode *ino, delayed_call *) {
  page *pg = find_get_page(ino->i_mapping, 0);
  if (!pg) return static_cast<const char *>(ERR_PTR(-EIO));
  // The page stays in the cache (it is never reclaimed here).
  const char *body = static_cast<const char *>(page_address(pg));
  put_page(pg);
  return body;
}

__weak extern const inode_operations page_symlink_inode_operations = {
    .get_link = page_get_link,
};

}  // namespace varnu
