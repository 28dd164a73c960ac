// Mounts as the rest of the kernel sees them: the `vfsmount` (root dentry,
// superblock, flag word) that path walking follows, the mount references,
// write access to a mount, the lookup of the mount covering a place, and
// the kernel's own internal mounts.  The full mount record, the mount-point
// record and the namespace record are the mount code's own (fs/mount.h).
#pragma once

#include <varnu/compiler.h>
#include <varnu/dcache.h>
#include <varnu/seqlock.h>
#include <varnu/types.h>

namespace varnu {

struct super_block;
struct fs_type;
struct file;
struct seq_file;
struct mnt_namespace;
struct mount;

// The part of a mount that path walking sees.  A vfsmount always lies
// inside a mount (real_mount converts back).
struct vfsmount {
  dentry *root;     // root of the mounted subtree (referenced)
  super_block *sb;  // one active reference per mount
  int flags;        // MNT_* below
};

// The mount flag word.  0x1 to 0x40 are user-settable.
constexpr int MNT_NOSUID = 0x1;
constexpr int MNT_NODEV = 0x2;
constexpr int MNT_NOEXEC = 0x4;
constexpr int MNT_NOATIME = 0x8;
constexpr int MNT_NODIRATIME = 0x10;
constexpr int MNT_RELATIME = 0x20;
constexpr int MNT_READONLY = 0x40;
constexpr int MNT_SHRINKABLE = 0x100;
constexpr int MNT_WRITE_HOLD = 0x200;
constexpr int MNT_SHARED = 0x1000;
constexpr int MNT_UNBINDABLE = 0x2000;
constexpr int MNT_INTERNAL = 0x4000;
constexpr int MNT_LOCKED = 0x800000;
constexpr int MNT_DOOMED = 0x1000000;
constexpr int MNT_SYNC_UMOUNT = 0x2000000;
constexpr int MNT_MARKED = 0x4000000;
constexpr int MNT_UMOUNT = 0x8000000;
constexpr int MNT_USER_SETTABLE_MASK = 0x7f;
// Cleared from a flag word handed to an attach; a clone drops the last two.
constexpr int MNT_INTERNAL_FLAGS = MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED;

// Mount-system-call flag bits that kernel mounts use.
constexpr int MS_KERNMOUNT = 0x400000;
constexpr int MS_SUBMOUNT = 0x4000000;

constexpr int PATH_MAX = 4096;

// The sequence lock of the mount tree: written for every change lock-free
// walkers must notice; taken exclusively (lock only) for mount-point
// records and the like.
extern seqlock mount_lock;

// References (NULL passes through).
vfsmount *mntget(vfsmount *mnt);
void mntput(vfsmount *mnt);

// Path references: the mount and the dentry.
void path_get(const path *p);
void path_put(const path *p);
inline bool path_equal(const path *a, const path *b) { return a->mnt == b->mnt && a->dentry == b->dentry; }

// Write access: 0 or -EROFS.
int __mnt_want_write(vfsmount *mnt);
int mnt_want_write(vfsmount *mnt);
int mnt_clone_write(vfsmount *mnt);
int __mnt_want_write_file(file *f);
int mnt_want_write_file(file *f);
void __mnt_drop_write(vfsmount *mnt);
void mnt_drop_write(vfsmount *mnt);
void __mnt_drop_write_file(file *f);
void mnt_drop_write_file(file *f);
int __mnt_is_readonly(vfsmount *mnt);
int sb_prepare_remount_readonly(super_block *sb);

// The mount covering a place: unreferenced (caller under RCU or holding
// mount_lock) or referenced.
mount *__lookup_mnt(vfsmount *mnt, dentry *d);
vfsmount *lookup_mnt(const path *p);
int __legitimize_mnt(vfsmount *bastard, unsigned seq);
bool legitimize_mnt(vfsmount *bastard, unsigned seq);
bool path_is_mountpoint(const path *p);
bool __is_local_mountpoint(dentry *d);
inline bool is_local_mountpoint(dentry *d) { return d_mountpoint(d) && __is_local_mountpoint(d); }
// Detaches every mount on the dentry (unmounting; weak until it lands).
void __detach_mounts(dentry *d);

// Kernel mounts.
vfsmount *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data);
vfsmount *vfs_submount(const dentry *mountpoint, fs_type *type, const char *name, void *data);
vfsmount *kern_mount_data(fs_type *type, void *data);
inline vfsmount *kern_mount(fs_type *type) { return kern_mount_data(type, nullptr); }
void kern_unmount(vfsmount *mnt);
bool is_mounted(vfsmount *mnt);
vfsmount *mnt_clone_internal(const path *p);
vfsmount *clone_private_mount(const path *p);

// Places and ownership.
bool path_is_under(const path *a, const path *b);
bool mnt_may_suid(vfsmount *mnt);
bool our_mnt(vfsmount *mnt);
bool current_chrooted();

// Saved mount options (the show_options slot of simple filesystems).
void save_mount_options(super_block *sb, char *options);
void replace_mount_options(super_block *sb, char *options);
int generic_show_options(seq_file *m, dentry *root);

// Boot: "mhash_entries=" and "mphash_entries=", then the mount tree.
int set_mhash_entries(char *str);
int set_mphash_entries(char *str);
void mnt_init();

}  // namespace varnu
