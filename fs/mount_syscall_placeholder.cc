// PLACEHOLDER for the mount system call (owner: the mount system call and
// its propagation).  Weak, so the real one replaces it at link time.
// Until then it serves only what the kernel's own callers need: a new
// mount of a named filesystem type on a directory of the caller's mount
// namespace, by a caller holding CAP_SYS_ADMIN; every other request (bind,
// move, remount, propagation changes) fails with -EINVAL.
#include <mips/page.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/mount_syscall_placeholder.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

#include "mount.h"

namespace varnu {

namespace {

// The flags of a new mount this stand-in honours: read-only, synchronous,
// silent (all superblock flags).
constexpr unsigned long NEW_MOUNT_FLAGS = 0x1 | 0x10 | 0x8000;
constexpr unsigned long MS_MGC_MSK = 0xffff0000;
constexpr unsigned long MS_MGC_VAL = 0xC0ED0000;

int attach_new_mount(path *where, vfsmount *newmnt) {
  mountpoint *mp = lock_mount(where);
  if (IS_ERR(mp)) return static_cast<int>(PTR_ERR(mp));
  mount *parent = real_mount(where->mnt);
  mount *child = real_mount(newmnt);
  mnt_namespace *ns = current->nsproxy->mnt_ns;
  int err = 0;
  if (parent->ns != ns) {
    err = -EINVAL;
  } else if (!d_is_dir(where->dentry)) {
    err = -ENOTDIR;
  } else {
    lock_mount_hash();
    child->ns = ns;
    list_add_tail(&child->ns_node, &ns->list);
    ns->mounts++;
    mnt_set_mountpoint(parent, mp, child);
    __attach_mnt(child, parent);
    unlock_mount_hash();
    touch_mnt_namespace(ns);
  }
  unlock_mount(mp);
  return err;
}

}  // namespace

extern "C" __weak long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type,
                                 unsigned long flags, void __user *data) {
  if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
  if (flags & ~NEW_MOUNT_FLAGS) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  char *kernel_type = strndup_user(type, PAGE_SIZE);
  if (IS_ERR(kernel_type)) return PTR_ERR(kernel_type);
  char *kernel_dev = dev_name ? strndup_user(dev_name, PAGE_SIZE) : nullptr;
  char *options = data ? strndup_user(static_cast<const char __user *>(data), PAGE_SIZE) : nullptr;
  long err = 0;
  path where;
  fs_type *fstype = nullptr;
  if (IS_ERR(kernel_dev) || IS_ERR(options)) {
    err = -EFAULT;
    goto out;
  }
  err = user_path_at(AT_FDCWD, dir_name, LOOKUP_FOLLOW, &where);
  if (err) goto out;
  fstype = get_fs_type(kernel_type);
  if (!fstype) {
    err = -ENODEV;
  } else {
    vfsmount *mnt = vfs_kern_mount(fstype, static_cast<int>(flags), kernel_dev ? kernel_dev : "none", options);
    put_filesystem(fstype);
    if (IS_ERR(mnt)) {
      err = PTR_ERR(mnt);
    } else {
      err = attach_new_mount(&where, mnt);
      if (err) mntput(mnt);
    }
  }
  path_put(&where);
out:
  if (!IS_ERR(options)) kfree(options);
  if (!IS_ERR(kernel_dev)) kfree(kernel_dev);
  kfree(kernel_type);
  return err;
}

}  // namespace varnu
