// Start of the mount tree: the record cache and the two hash tables sized
// at boot, the early root "rootfs" mounted as the initial namespace's root.
// Kept apart from the mount records so that code using mounts does not
// pull in the root filesystem.
#include "mount.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/fs.h>
#include <varnu/fs_struct.h>
#include <varnu/init.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/nsproxy.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/ramfs.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/sysfs.h>

namespace varnu {

// /sys/fs: the directory filesystems hang their own objects under.
kobject *fs_kobj;

void __init init_mount_tree() {
  fs_type *type = get_fs_type("rootfs");
  if (!type) panic("Can't find rootfs type");
  vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
  put_filesystem(type);
  if (IS_ERR(mnt)) panic("Can't create rootfs");
  mnt_namespace *ns = create_mnt_ns(mnt);
  if (IS_ERR(ns)) panic("Can't allocate initial namespace");
  init_task.nsproxy->mnt_ns = ns;
  atomic_inc(&ns->count);
  mnt->flags |= MNT_LOCKED;
  path root{mnt, mnt->root};
  if (fs_struct *fs = init_task.fs) {
    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);
  }
}

void __init mnt_init() {
  mnt_tables_init();
  kernfs_init();
  int err = sysfs_init();
  if (err) printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
  fs_kobj = kobject_create_and_add("fs", nullptr);
  if (!fs_kobj) printk(KERN_WARNING "%s: kobj create error\n", __func__);
  init_rootfs();
  init_mount_tree();
}

}  // namespace varnu
