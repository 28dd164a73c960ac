// PLACEHOLDER definitions of the neighbours' services that the inode cache,
// attribute changes, timestamps, the type registry and the superblock code
// call (include/varnu/fs_placeholders.h): weak, so the owners' definitions
// replace them at link time; each does what a host test's hook asks, or the
// conservative default noted in the header.  Each goes when its owner lands.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/dcache.h>
#include <varnu/fs_placeholders.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>

namespace varnu {

fs_placeholder_hooks fs_placeholders;

// Inode writeback.
__weak void __mark_inode_dirty(inode *ino, int flags) {
  if (fs_placeholders.mark_inode_dirty) return fs_placeholders.mark_inode_dirty(ino, flags);
  spin_lock(&ino->i_lock);
  ino->i_state |= static_cast<unsigned>(flags) & (I_DIRTY | I_DIRTY_TIME);
  spin_unlock(&ino->i_lock);
}
__weak int write_inode_now(inode *ino, int sync) {
  return fs_placeholders.write_inode_now ? fs_placeholders.write_inode_now(ino, sync) : 0;
}
__weak void inode_io_list_del(inode *ino) { list_del_init(&ino->i_io_list); }
__weak void inode_wait_for_writeback(inode *) {}
__weak int sync_filesystem(super_block *sb) {
  return fs_placeholders.sync_filesystem ? fs_placeholders.sync_filesystem(sb) : 0;
}

// Buffers.
__weak int inode_has_buffers(inode *ino) {
  return fs_placeholders.inode_has_buffers ? fs_placeholders.inode_has_buffers(ino) : 0;
}
__weak int remove_inode_buffers(inode *ino) {
  return fs_placeholders.remove_inode_buffers ? fs_placeholders.remove_inode_buffers(ino) : 1;
}

// Devices.
__weak void bd_forget(inode *ino) { ino->i_bdev = nullptr; }

// Change notification.
__weak void __fsnotify_inode_delete(inode *) {}
__weak void fsnotify_unmount_inodes(super_block *) {}
__weak int fsnotify(inode *to_tell, u32 mask, const void *, int, const unsigned char *, u32) {
  if (fs_placeholders.fsnotify) fs_placeholders.fsnotify(to_tell, mask);
  return 0;
}
__weak int __fsnotify_parent(const path *, dentry *d, u32 mask) {
  if (fs_placeholders.fsnotify_parent) fs_placeholders.fsnotify_parent(d, mask);
  return 0;
}

// ACLs, capabilities, extended attributes.
__weak void posix_acl_release(posix_acl *) {}
__weak int cap_inode_need_killpriv(dentry *d) {
  return fs_placeholders.cap_inode_need_killpriv ? fs_placeholders.cap_inode_need_killpriv(d) : 0;
}
__weak int __vfs_removexattr(dentry *d, const char *name) {
  return fs_placeholders.vfs_removexattr ? fs_placeholders.vfs_removexattr(d, name) : -EOPNOTSUPP;
}

// Permission checks: owner, group or other bits, with the override
// capabilities; read-only filesystems and immutable inodes refuse writes.
__weak int inode_permission(inode *ino, int mask) {
  if (fs_placeholders.inode_permission) return fs_placeholders.inode_permission(ino, mask);
  if (mask & 2) {
    if (ino->i_sb && (ino->i_sb->s_flags & SB_RDONLY) && (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode)))
      return -EROFS;
    if (IS_IMMUTABLE(ino)) return -EPERM;
  }
  unsigned mode = ino->i_mode;
  if (uid_eq(current_fsuid(), ino->i_uid))
    mode >>= 6;
  else if (in_group_p(ino->i_gid))
    mode >>= 3;
  if ((static_cast<unsigned>(mask) & 7 & ~mode) == 0) return 0;
  if (capable_wrt_inode_uidgid(ino, CAP_DAC_OVERRIDE)) return 0;
  return -EACCES;
}

// Modules.
__weak bool try_module_get(module *) { return true; }
__weak void module_put(module *) {}

// Backing devices, block devices, mounts, workqueues.
__weak backing_dev_info noop_backing_dev_info = {"noop"};
__weak bool bdev_read_only(bdev *) { return false; }
__weak void invalidate_bdev(bdev *) {}
__weak void __fsnotify_vfsmount_delete(vfsmount *) {}
__weak int proc_alloc_inum(unsigned *inum) {
  static atomic_t next = ATOMIC_INIT(0);
  *inum = 0xF0000000u + static_cast<unsigned>(atomic_inc_return(&next) - 1);
  return 0;
}
__weak void proc_free_inum(unsigned) {}
__weak void destroy_workqueue(workqueue *) {}

// Time: granularity 1 keeps the time; a whole second drops the
// nanoseconds; anything else rounds the nanoseconds down to a multiple.
__weak timespec timespec_trunc(timespec t, unsigned gran) {
  if (gran == 1) return t;
  if (gran == NSEC_PER_SEC)
    t.tv_nsec = 0;
  else if (gran > 1 && gran < NSEC_PER_SEC)
    t.tv_nsec -= t.tv_nsec % gran;
  return t;
}

}  // namespace varnu
