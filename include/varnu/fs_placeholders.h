// PLACEHOLDER: services of neighbours not built yet that the inode cache,
// attribute changes, timestamps, the type registry and the superblock code
// call, under the names their owners give them: inode writeback and sync,
// buffers, block and character devices, change
// notification, ACLs, capabilities, extended
// attributes, permission checks, notification of mounts, /proc inode
// numbers, modules, signals and the time truncation.  Each is a weak
// definition (fs/fs_placeholders.cc) that does what a host test's hook in
// `fs_placeholders` asks, or the answer noted beside it; the kernel never
// sets the hooks.  Each goes when its owner lands.
#pragma once

#include <varnu/fs.h>
#include <varnu/kmod.h>
#include <varnu/types.h>

namespace varnu {

struct vfsmount;
struct task_struct;

struct fs_placeholder_hooks {
  void (*mark_inode_dirty)(inode *ino, int flags);
  int (*write_inode_now)(inode *ino, int sync);
  int (*sync_filesystem)(super_block *sb);
  int (*inode_has_buffers)(inode *ino);
  int (*remove_inode_buffers)(inode *ino);
  void (*fsnotify)(inode *ino, u32 mask);
  void (*fsnotify_parent)(dentry *d, u32 mask);
  int (*cap_inode_need_killpriv)(dentry *d);
  int (*vfs_removexattr)(dentry *d, const char *name);
  int (*inode_permission)(inode *ino, int mask);
};
extern fs_placeholder_hooks fs_placeholders;

// Inode writeback: mark dirty (unset: ORs the flags into i_state when they
// add dirt); write now (0); leave the writeback lists; wait for writeback
// (returns at once: nothing writes back yet); sync a filesystem (0).
void __mark_inode_dirty(inode *ino, int flags);
int write_inode_now(inode *ino, int sync);
void inode_io_list_del(inode *ino);
void inode_wait_for_writeback(inode *ino);
int sync_filesystem(super_block *sb);

// Page cache: declared here for the inode cache's callers; built in
// mm/truncate.cc.
void truncate_inode_pages_final(address_space *mapping);
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end);

// Buffers: whether an inode has associated buffers (0); drop them (1).
int inode_has_buffers(inode *ino);
int remove_inode_buffers(inode *ino);

// Devices: forget an inode's block device (clears the word); the
// character-device one is fs/char_dev.cc's.
void bd_forget(inode *ino);
void cd_forget(inode *ino);

// Change notification (nothing is sent).
constexpr int FSNOTIFY_EVENT_INODE = 2;
void __fsnotify_inode_delete(inode *ino);
void fsnotify_unmount_inodes(super_block *sb);
int fsnotify(inode *to_tell, u32 mask, const void *data, int data_is, const unsigned char *name, u32 cookie);
int __fsnotify_parent(const path *p, dentry *d, u32 mask);

// ACLs: drop a reference (nothing: no ACL exists yet).
void posix_acl_release(posix_acl *acl);

// Capabilities: whether the inode carries a capability attribute (0).
int cap_inode_need_killpriv(dentry *d);

// Extended attributes: remove one (-EOPNOTSUPP).
int __vfs_removexattr(dentry *d, const char *name);

// Permission checks: the generic mode-bit check with capability override.
int inode_permission(inode *ino, int mask);
// The check used when an inode has no permission slot (the weak one asks
// inode_permission).
int generic_permission(inode *ino, int mask);

// Modules: built-in owners always pin.
bool try_module_get(module *m);
void module_put(module *m);

// Backing devices: the record of a device's writeback state; the no-op
// device stands for instances without one.
struct backing_dev_info {
  const char *name;
  // Readahead: the largest window in pages, the optimal I/O size in pages,
  // and read congestion (the callback with its data, asked with bit mask
  // 2; without one, bit 1 of the root writeback state's congestion word).
  unsigned long ra_pages;
  unsigned long io_pages;
  int (*congested_fn)(void *data, int bdi_bits);
  void *congested_data;
  unsigned long wb_congested;
};
extern backing_dev_info noop_backing_dev_info;

// Block devices: whether a device is read-only (false); drop its cached
// pages (nothing).
bool bdev_read_only(bdev *b);
void invalidate_bdev(bdev *b);

// Change notification of mounts: drop a mount's marks (nothing: none is
// made yet).
void __fsnotify_vfsmount_delete(vfsmount *mnt);

// /proc inode numbers of namespaces: handed out from 0xF0000000 upward
// (the proc branch's allocator replaces this); giving one back does
// nothing.
int proc_alloc_inum(unsigned *inum);
void proc_free_inum(unsigned inum);

// Workqueues: destroy one (nothing: none is made yet).
void destroy_workqueue(workqueue *wq);

// Time: truncate to a granularity in nanoseconds.
timespec timespec_trunc(timespec t, unsigned gran);

}  // namespace varnu
