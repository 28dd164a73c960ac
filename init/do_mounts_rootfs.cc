// The early root filesystem "rootfs": registered while the VFS creates the
// initial mount, and mountable exactly once.
#include <varnu/bitops.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/namei.h>
#include <varnu/printk.h>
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

// The early root's contents: the console node that process 1 opens as its
// first descriptors, and /root, where the real root is mounted.  Runs as
// process 1, whose accesses may reach kernel memory, so the names are
// passed as they are.
int __init default_rootfs() {
  long err = sys_mkdir("/dev", 0755);
  if (err < 0) goto out;
  err = sys_mknod("/dev/console", S_IFCHR | 0600, 0x501);
  if (err < 0) goto out;
  err = sys_mkdir("/root", 0700);
  if (err < 0) goto out;
  return 0;
out:
  printk(KERN_WARNING "Failed to create a rootfs\n");
  return static_cast<int>(err);
}
rootfs_initcall(default_rootfs);

// PLACEHOLDER (root mounting): mounting the real root needs the block and
// flash layers; until they exist the early root stays the root, and
// devtmpfs goes on its /dev as it would on the new root's.
__weak void prepare_namespace() { devtmpfs_mount("dev"); }

}  // namespace varnu
