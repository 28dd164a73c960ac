// sysfs directories of kobjects: creation under the parent's directory (or
// the sysfs root), removal with the whole subtree, rename, move, and the
// permanently empty mount-point directories.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kobject.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

#include "sysfs.h"

namespace varnu {

DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(kernfs_node *parent, const char *name) {
  constexpr size_t PATH_LEN = 4096;
  auto *buf = static_cast<char *>(kzalloc(PATH_LEN, GFP_KERNEL));
  if (buf) kernfs_path_from_node(parent, nullptr, buf, PATH_LEN);
  __warn_printf("fs/sysfs/dir", 30, __builtin_return_address(0), "sysfs: cannot create duplicate filename '%s/%s'\n",
                buf, name);
  kfree(buf);
}

int sysfs_create_dir_ns(kobject *kobj, const void *ns) {
  BUG_ON(!kobj);
  kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
  if (!parent) return -ENOENT;

  kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), 0755, kobj, ns);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, kobject_name(kobj));
    return static_cast<int>(PTR_ERR(kn));
  }
  kobj->sd = kn;
  return 0;
}

void sysfs_remove_dir(kobject *kobj) {
  // Cleared first, so that a link made towards this object from now on
  // fails instead of pointing at a dying node.
  spin_lock(&sysfs_symlink_target_lock);
  kernfs_node *kn = kobj->sd;
  kobj->sd = nullptr;
  spin_unlock(&sysfs_symlink_target_lock);

  if (kn) {
    static bool warned;
    if (kernfs_type(kn) != KERNFS_DIR && !warned) {
      warned = true;
      __warn("fs/sysfs/dir", 96, __builtin_return_address(0));
    }
    kernfs_remove(kn);
  }
}

int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns) {
  kernfs_node *parent = kernfs_get_parent(kobj->sd);
  int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
  kernfs_put(parent);
  return ret;
}

int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns) {
  kernfs_node *kn = kobj->sd;
  kernfs_node *new_parent =
      new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
  return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(kobject *parent_kobj, const char *name) {
  kernfs_node *parent = parent_kobj->sd;
  kernfs_node *kn = kernfs_create_empty_dir(parent, name);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, name);
    return static_cast<int>(PTR_ERR(kn));
  }
  return 0;
}

void sysfs_remove_mount_point(kobject *parent_kobj, const char *name) {
  kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}

}  // namespace varnu
