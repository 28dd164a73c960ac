// The sysfs hierarchy, its start-up and the "sysfs" filesystem type, one
// superblock per network namespace.
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>

#include "sysfs.h"

namespace varnu {

// Both pointers are set by sysfs_init. sysfs_root_kn is the parent used for directories and links
// of kobjects that have no parent.
kernfs_root *sysfs_root;
kernfs_node *sysfs_root_kn;

fs_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
};

// Mounts from user space need permission to mount in the current network namespace. A namespace
// reference is kept only when a new superblock was created, and sysfs_kill_sb drops it.
dentry *sysfs_mount(fs_type *type, int flags, const char *, void *) {
  if (!(static_cast<unsigned long>(flags) & SB_KERNMOUNT) && !kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
    return ERR_PTR<dentry>(-EPERM);

  void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
  bool new_sb = false;
  dentry *root = kernfs_mount_ns(type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
  if (IS_ERR(root) || !new_sb)
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
  else
    root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;  // keeps the namespace reference
  return root;
}

void sysfs_kill_sb(super_block *sb) {
  // The namespace is read before kernfs_kill_sb runs and is dropped only after it.
  void *ns = const_cast<void *>(kernfs_super_ns(sb));
  kernfs_kill_sb(sb);
  kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

int sysfs_init() {
  // The root must exist before the filesystem is registered. If registration fails, the root is
  // destroyed and both globals are reset to null.
  sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
  if (IS_ERR(sysfs_root)) return static_cast<int>(PTR_ERR(sysfs_root));
  sysfs_root_kn = sysfs_root->kn;

  int err = register_filesystem(&sysfs_fs_type);
  if (err) {
    kernfs_destroy_root(sysfs_root);
    sysfs_root = nullptr;
    sysfs_root_kn = nullptr;
    return err;
  }
  return 0;
}

}  // namespace varnu
