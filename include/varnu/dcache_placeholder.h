// PLACEHOLDER for the dentry cache, the open-file record and the path
// record (the dentry-cache work replaces this header and
// fs/dcache_placeholder.cc with its dentry and file records).  The inode
// and superblock code reaches a dentry, a file or a path only through the
// calls below, under the owners' names where they have one; the accessors
// stand for plain field reads of the owners' records.  Each definition is
// weak and does what a host test's hook in `dcache_placeholders` asks, or
// the answer noted beside it.
#pragma once

#include <varnu/fs.h>

namespace varnu {

struct vfsmount;
struct list_lru_one;

struct dcache_placeholder_hooks {
  inode *(*d_inode)(const dentry *d);
  super_block *(*d_sb)(const dentry *d);
  dentry *(*d_real)(dentry *d, const inode *ino, unsigned flags);
  dentry *(*file_dentry)(const file *f);
  dentry *(*path_dentry)(const path *p);
  vfsmount *(*path_mnt)(const path *p);
  int (*mnt_flags)(const vfsmount *mnt);
  dentry *(*d_make_root)(inode *root);
  void (*dput)(dentry *d);
  long (*prune_dcache_sb)(super_block *sb, shrink_control *sc);
};
extern dcache_placeholder_hooks dcache_placeholders;

// Field reads: the dentry's inode and superblock (none), its real dentry on
// a stacked filesystem (itself), an open file's dentry (none), a path's
// dentry and mount (none), a mount's flags (0).
inode *d_inode(const dentry *d);
super_block *dentry_sb(const dentry *d);
dentry *d_real(dentry *d, const inode *ino, unsigned flags);
dentry *file_dentry(const file *f);
inode *file_inode(const file *f);
dentry *path_dentry(const path *p);
vfsmount *path_mnt(const path *p);
int mnt_flags(const vfsmount *mnt);

// Mount flag bits read by the access-time rule.
constexpr int MNT_NOATIME = 0x8;
constexpr int MNT_NODIRATIME = 0x10;
constexpr int MNT_RELATIME = 0x20;

// The root dentry of a superblock (the hook's answer; unset: NULL after
// releasing the inode); references (the hook drops; dget returns its
// argument); shrinking (nothing to shrink: the hook's answer or 0 freed;
// at unmount the root's reference goes and s_root becomes NULL).
dentry *d_make_root(inode *root);
dentry *dget(dentry *d);
void dput(dentry *d);
void shrink_dcache_sb(super_block *sb);
void shrink_dcache_for_umount(super_block *sb);
long prune_dcache_sb(super_block *sb, shrink_control *sc);
void d_genocide(dentry *root);

}  // namespace varnu
