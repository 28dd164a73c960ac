// The early root filesystem "rootfs": registered while the VFS creates the
// initial mount, and mountable exactly once.
#include <varnu/bitops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/ramfs.h>

namespace varnu {

namespace {

dentry *rootfs_mount(fs_type *type, int flags, const char *, void *data) {
  static unsigned long once;
  if (test_and_set_bit(0, &once)) return static_cast<dentry *>(ERR_PTR(-ENODEV));
  // PLACEHOLDER the tmpfs filler is chosen here once tmpfs exists (no
  // "root=" given and "rootfstype=" naming tmpfs); the built-in command
  // line always gives "root=", so the early root is a ramfs.
  return mount_nodev(type, flags, data, ramfs_fill_super);
}

}  // namespace

fs_type rootfs_fs_type = {
    .name = "rootfs",
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
};

int __init init_rootfs() {
  int err = register_filesystem(&rootfs_fs_type);
  if (err) return err;
  err = init_ramfs_fs();
  if (err) unregister_filesystem(&rootfs_fs_type);
  return err;
}

}  // namespace varnu
