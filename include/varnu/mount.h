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

#define __user  // marks a user-space address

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

// The mount system call's flag word.  An upper half of MS_MGC_VAL is the
// historical magic and is discarded.
constexpr unsigned long MS_RDONLY = 0x1;
constexpr unsigned long MS_NOSUID = 0x2;
constexpr unsigned long MS_NODEV = 0x4;
constexpr unsigned long MS_NOEXEC = 0x8;
constexpr unsigned long MS_SYNCHRONOUS = 0x10;
constexpr unsigned long MS_REMOUNT = 0x20;
constexpr unsigned long MS_MANDLOCK = 0x40;
constexpr unsigned long MS_DIRSYNC = 0x80;
constexpr unsigned long MS_NOATIME = 0x400;
constexpr unsigned long MS_NODIRATIME = 0x800;
constexpr unsigned long MS_BIND = 0x1000;
constexpr unsigned long MS_MOVE = 0x2000;
constexpr unsigned long MS_REC = 0x4000;
constexpr unsigned long MS_SILENT = 0x8000;
constexpr unsigned long MS_POSIXACL = 0x10000;
constexpr unsigned long MS_RELATIME = 0x200000;
constexpr int MS_KERNMOUNT = 0x400000;
constexpr unsigned long MS_I_VERSION = 0x800000;
constexpr unsigned long MS_STRICTATIME = 0x1000000;
constexpr unsigned long MS_LAZYTIME = 0x2000000;
constexpr int MS_SUBMOUNT = 0x4000000;
constexpr unsigned long MS_NOREMOTELOCK = 0x8000000;
constexpr unsigned long MS_NOSEC = 0x10000000;
constexpr unsigned long MS_BORN = 0x20000000;
constexpr unsigned long MS_ACTIVE = 0x40000000;
constexpr unsigned long MS_NOUSER = 0x80000000;
constexpr unsigned long MS_MGC_VAL = 0xC0ED0000;
constexpr unsigned long MS_MGC_MSK = 0xffff0000;

// The umount system call's flags.
constexpr int MNT_FORCE = 0x1;
constexpr int MNT_DETACH = 0x2;
constexpr int MNT_EXPIRE = 0x4;
constexpr int UMOUNT_NOFOLLOW = 0x8;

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
// Unmounts every mount on a dentry that goes away (in every namespace).
void __detach_mounts(dentry *d);

// Automounts: attaching a new mount (holding two references) on the
// automount point, expiry lists, and whether a tree is unused.
int finish_automount(vfsmount *m, path *p);
void mnt_set_expiry(vfsmount *mnt, list_link *expiry_list);
void mark_mounts_for_expiry(list_link *mounts);
int may_umount_tree(vfsmount *mnt);
int may_umount(vfsmount *mnt);

// Private snapshots of a subtree, for walking it without locks.
vfsmount *collect_mounts(const path *p);
void drop_collected_mounts(vfsmount *mnt);
int iterate_mounts(int (*f)(vfsmount *, void *), void *arg, vfsmount *root);

// The system calls.
extern "C" {
long sys_mount(char __user *dev_name, char __user *dir_name, char __user *type, unsigned long flags,
               void __user *data);
long sys_umount(char __user *name, int flags);
long sys_oldumount(char __user *name);
long sys_pivot_root(const char __user *new_root, const char __user *put_old);
}
long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
              void *data_page);
char *copy_mount_string(const void __user *data);
void *copy_mount_options(const void __user *data);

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

// Mount namespaces: the old one with one more reference, or a copy (flag
// 0x20000) whose mounts the new fs_struct's root and working directory
// move onto; dropping a reference (the last unmounts the tree).
struct user_namespace;
struct fs_struct;
mnt_namespace *copy_mnt_ns(unsigned long flags, mnt_namespace *ns, user_namespace *user_ns, fs_struct *new_fs);
void put_mnt_ns(mnt_namespace *ns);

// Boot: "mhash_entries=" and "mphash_entries=", then the mount tree.
int set_mhash_entries(char *str);
int set_mphash_entries(char *str);
void mnt_init();

}  // namespace varnu
