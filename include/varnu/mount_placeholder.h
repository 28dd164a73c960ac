// PLACEHOLDER for the mount records and the per-task filesystem context
// (the mount-tree work replaces this header and
// fs/dcache_neighbours.cc).  Only the fields and calls that the dentry
// cache, path text and open files use are here, under their owners'
// names; the functions are weak so the real ones take over at link time.
#pragma once

#include <varnu/dcache.h>
#include <varnu/fs_struct.h>
#include <varnu/kernel.h>
#include <varnu/seqlock.h>
#include <varnu/spinlock.h>

namespace varnu {

constexpr int PATH_MAX = 4096;

struct vfsmount {
  dentry *mnt_root;
  super_block *mnt_sb;
  int mnt_flags;
};

struct mnt_namespace;

struct mount {
  mount *mnt_parent;        // itself when not mounted anywhere
  dentry *mnt_mountpoint;   // where it sits in the parent
  vfsmount mnt;
  mnt_namespace *mnt_ns;    // NULL when detached
};

inline mount *real_mount(vfsmount *m) { return container_of(m, mount, mnt); }
inline bool mnt_has_parent(const mount *m) { return m != m->mnt_parent; }

// Sequence lock of the mount tree.
extern seqlock mount_lock;

// Mount references (NULL passes through).  PLACEHOLDER: no counting yet.
vfsmount *mntget(vfsmount *m);
void mntput(vfsmount *m);
// Access-time flags of a mount.
constexpr int MNT_NOATIME = 0x8;
constexpr int MNT_NODIRATIME = 0x10;
constexpr int MNT_RELATIME = 0x20;
// Being unmounted synchronously.
constexpr int MNT_SYNC_UMOUNT = 0x2000000;
// The mount stacked on (mnt, dentry), without a reference; the caller holds
// mount_lock or re-checks it.  PLACEHOLDER: nothing is mounted.
mount *__lookup_mnt(vfsmount *mnt, dentry *d);
// Detaches every mount on the dentry.  PLACEHOLDER: nothing is mounted.
void __detach_mounts(dentry *d);

// Path references: dentry and mount.
void path_get(const path *p);
void path_put(const path *p);

// The "names_cache" buffers of PATH_MAX bytes (fs/namei.cc).
void *__getname();
void __putname(void *name);

}  // namespace varnu

namespace varnu {
// The mount stacked on a path, referenced, or NULL.  PLACEHOLDER: through
// __lookup_mnt under mount_lock.
vfsmount *lookup_mnt(const path *p);
// True when a mount of this namespace sits on the dentry.  PLACEHOLDER:
// any mount on it.
bool __is_local_mountpoint(dentry *d);
// Write access to a mount with the freeze protection (0 or -EROFS), and
// its release.  PLACEHOLDER: through __mnt_want_write.
int mnt_want_write(vfsmount *m);
void mnt_drop_write(vfsmount *m);
// A mount or superblock that is read-only.
bool __mnt_is_readonly(vfsmount *m);
// Grafts an automounted mount on the path's dentry: 0, -EBUSY when
// something else was mounted there, or an error.  PLACEHOLDER: nothing
// can be grafted yet (-EOPNOTSUPP).
int finish_automount(vfsmount *m, path *p);
// Mount flags read by statfs and open.
constexpr int MNT_NOSUID = 0x1;
constexpr int MNT_NODEV = 0x2;
constexpr int MNT_NOEXEC = 0x4;
constexpr int MNT_READONLY = 0x40;
}  // namespace varnu
