// Kernfs inodes, made on demand per superblock, and the attributes user
// space changes, kept in the node so that they outlive evicted inodes and
// are shared by every superblock that shows the node.
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_placeholders.h>
#include <varnu/kernfs.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/slab.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

#include "kernfs-internal.h"

namespace varnu {

namespace {

// Serializes the lazy creation in kernfs_iattrs, so racing callers get the same record.
DEFINE_MUTEX(iattr_mutex);

kernfs_node *dentry_kn(dentry *d) { return static_cast<kernfs_node *>(d->d_fsdata); }

void set_default_inode_attr(inode *ino, umode_t mode) {
  ino->i_mode = mode;
  timespec now = current_time(ino);
  // kernfs_refresh_inode later overrides these values from the node's stored attributes when it
  // has any.
  ino->i_atime = ino->i_mtime = ino->i_ctime = now;
}

void set_inode_attr(inode *ino, const iattr *ia) {
  // Only owner and times are copied; the mode comes from kn->mode in kernfs_refresh_inode.
  ino->i_uid = ia->ia_uid;
  ino->i_gid = ia->ia_gid;
  ino->i_atime = ia->ia_atime;
  ino->i_mtime = ia->ia_mtime;
  ino->i_ctime = ia->ia_ctime;
}

void kernfs_init_inode(kernfs_node *kn, inode *ino) {
  // This reference is dropped in kernfs_evict_inode. The type switch below replaces the generic
  // i_op for directories and links, and unlock_new_inode publishes the inode only once it is
  // complete.
  kernfs_get(kn);
  ino->i_private = kn;
  ino->i_mapping->a_ops = &kernfs_aops;
  ino->i_op = &kernfs_iops;
  set_default_inode_attr(ino, kn->mode);
  kernfs_refresh_inode(kn, ino);

  switch (kernfs_type(kn)) {
    case KERNFS_DIR:
      ino->i_op = &kernfs_dir_iops;
      ino->i_fop = &kernfs_dir_fops;
      if (kn->flags & KERNFS_EMPTY_DIR) make_empty_dir_inode(ino);
      break;
    case KERNFS_FILE:
      ino->i_size = kn->attr.size;
      ino->i_fop = &kernfs_file_fops;
      break;
    case KERNFS_LINK:
      ino->i_op = &kernfs_symlink_iops;
      break;
    default:
      BUG();
  }
  unlock_new_inode(ino);
}

}  // namespace

const address_space_operations kernfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// The record is created on first use, mirroring the node's mode, with root as owner and the
// current time. It is null if allocation fails.
struct kernfs_iattrs *kernfs_iattrs(kernfs_node *kn) {
  mutex_lock(&iattr_mutex);
  if (!kn->iattr) {
    auto *attrs = static_cast<struct kernfs_iattrs *>(kzalloc(sizeof(struct kernfs_iattrs), GFP_KERNEL));
    if (attrs) {
      iattr *ia = &attrs->ia_iattr;
      ia->ia_mode = kn->mode;
      ia->ia_uid = GLOBAL_ROOT_UID;
      ia->ia_gid = GLOBAL_ROOT_GID;
      timespec now = __current_kernel_time();
      ia->ia_atime = ia->ia_mtime = ia->ia_ctime = now;
      list_init(&attrs->xattrs);
      spin_lock_init(&attrs->xattr_lock);
      kn->iattr = attrs;
    }
  }
  struct kernfs_iattrs *ret = kn->iattr;
  mutex_unlock(&iattr_mutex);
  return ret;
}

void kernfs_free_iattrs(struct kernfs_iattrs *attrs) {
  // Extended attributes are not kept yet (see kernfs_iop_listxattr).
  kfree(attrs);
}

// Only fields flagged in ia_valid are stored. The mode also goes into kn->mode, which
// kernfs_refresh_inode copies to inodes.
int __kernfs_setattr(kernfs_node *kn, const iattr *ia) {
  struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
  if (!attrs) return -ENOMEM;
  iattr *ki = &attrs->ia_iattr;
  unsigned valid = ia->ia_valid;
  if (valid & ATTR_UID) ki->ia_uid = ia->ia_uid;
  if (valid & ATTR_GID) ki->ia_gid = ia->ia_gid;
  if (valid & ATTR_ATIME) ki->ia_atime = ia->ia_atime;
  if (valid & ATTR_MTIME) ki->ia_mtime = ia->ia_mtime;
  if (valid & ATTR_CTIME) ki->ia_ctime = ia->ia_ctime;
  if (valid & ATTR_MODE) {
    ki->ia_mode = ia->ia_mode;
    kn->mode = ia->ia_mode;
  }
  return 0;
}

int kernfs_setattr(kernfs_node *kn, const iattr *ia) {
  mutex_lock(&kernfs_mutex);
  int ret = __kernfs_setattr(kn, ia);
  mutex_unlock(&kernfs_mutex);
  return ret;
}

void kernfs_refresh_inode(kernfs_node *kn, inode *ino) {
  ino->i_mode = kn->mode;
  if (kn->iattr) set_inode_attr(ino, &kn->iattr->ia_iattr);
  // For example, a directory with 3 subdirectories gets nlink 5.
  if (kernfs_type(kn) == KERNFS_DIR) set_nlink(ino, kn->dir.subdirs + 2);
}

inode *kernfs_get_inode(super_block *sb, kernfs_node *kn) {
  inode *ino = iget_locked(sb, kn->ino);
  // iget_locked returns either a cached inode or a new locked one marked I_NEW, and only the new
  // one is initialized.
  if (ino && (ino->i_state & I_NEW)) kernfs_init_inode(kn, ino);
  return ino;
}

void kernfs_evict_inode(inode *ino) {
  auto *kn = static_cast<kernfs_node *>(ino->i_private);
  truncate_inode_pages_final(&ino->i_data);
  clear_inode(ino);
  kernfs_put(kn);
}

// Under kernfs_mutex, the change is validated, stored in the node, then copied into the inode; any
// error stops the later steps.
int kernfs_iop_setattr(dentry *d, iattr *ia) {
  inode *ino = d_inode(d);
  kernfs_node *kn = dentry_kn(d);
  if (!kn) return -EINVAL;
  mutex_lock(&kernfs_mutex);
  int error = setattr_prepare(d, ia);
  if (!error) error = __kernfs_setattr(kn, ia);
  if (!error) setattr_copy(ino, ia);
  mutex_unlock(&kernfs_mutex);
  return error;
}

ssize_t kernfs_iop_listxattr(dentry *, char *, size_t) {
  // PLACEHOLDER for the in-memory extended attributes (simple_xattr, the
  // file-system library issue): no kernfs node carries any until then.
  return 0;
}

// Attributes live in the node: the inode is brought up to date before the
// core's generic checks read it.
int kernfs_iop_permission(inode *ino, int mask) {
  // Taking kernfs_mutex may sleep, so a non-blocking check is refused with -ECHILD.
  if (mask & MAY_NOT_BLOCK) return -ECHILD;
  auto *kn = static_cast<kernfs_node *>(ino->i_private);
  mutex_lock(&kernfs_mutex);
  kernfs_refresh_inode(kn, ino);
  mutex_unlock(&kernfs_mutex);
  return generic_permission(ino, mask);
}

int kernfs_iop_getattr(const path *p, struct kstat *stat, u32, unsigned) {
  inode *ino = d_inode(p->dentry);
  auto *kn = static_cast<kernfs_node *>(ino->i_private);
  mutex_lock(&kernfs_mutex);
  kernfs_refresh_inode(kn, ino);
  mutex_unlock(&kernfs_mutex);
  generic_fillattr(ino, stat);
  return 0;
}

const inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

}  // namespace varnu
