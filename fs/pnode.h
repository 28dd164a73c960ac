// Mount propagation and the tree operations built on it: peer groups and
// master/slave relations between mounts, copying trees of mounts, and
// taking trees out of the mount tree.  Everything here runs under
// namespace_sem held for writing.
#pragma once

#include "mount.h"

namespace varnu {

// Propagation types as the mount system call names them.
constexpr int MS_UNBINDABLE = 0x20000;
constexpr int MS_PRIVATE = 0x40000;
constexpr int MS_SLAVE = 0x80000;
constexpr int MS_SHARED = 0x100000;

// How clone_mnt and copy_tree link a copy.
constexpr int CL_EXPIRE = 0x1;             // join the original's expiry list
constexpr int CL_SLAVE = 0x2;              // become a slave of the original
constexpr int CL_COPY_UNBINDABLE = 0x4;    // copy unbindable mounts too
constexpr int CL_MAKE_SHARED = 0x8;        // join (or found) a peer group
constexpr int CL_PRIVATE = 0x10;           // no propagation links at all
constexpr int CL_COPY_MNT_NS_FILE = 0x80;  // copy mounts of mount-namespace files
constexpr int CL_COPY_ALL = CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE;

// Modes of umount_tree.
constexpr int UMOUNT_SYNC = 0x1;       // disconnect every mount now
constexpr int UMOUNT_PROPAGATE = 0x2;  // also the counterparts in receivers
constexpr int UMOUNT_CONNECTED = 0x4;  // keep children on doomed parents

inline bool IS_MNT_SHARED(const mount *m) { return m->vfs.flags & MNT_SHARED; }
inline bool IS_MNT_SLAVE(const mount *m) { return m->master != nullptr; }
inline bool IS_MNT_NEW(const mount *m) { return !m->ns; }
inline bool IS_MNT_UNBINDABLE(const mount *m) { return m->vfs.flags & MNT_UNBINDABLE; }
inline bool IS_MNT_MARKED(const mount *m) { return m->vfs.flags & MNT_MARKED; }
inline bool IS_MNT_LOCKED(const mount *m) { return m->vfs.flags & MNT_LOCKED; }
inline void SET_MNT_MARK(mount *m) { m->vfs.flags |= MNT_MARKED; }
inline void CLEAR_MNT_MARK(mount *m) { m->vfs.flags &= ~MNT_MARKED; }
inline void CLEAR_MNT_SHARED(mount *m) { m->vfs.flags &= ~MNT_SHARED; }
inline void set_mnt_shared(mount *m) {
  m->vfs.flags &= ~MNT_UNBINDABLE;
  m->vfs.flags |= MNT_SHARED;
}

// Peer-group ids.
int mnt_alloc_group_id(mount *m);
void mnt_release_group_id(mount *m);
int invent_group_ids(mount *top, bool recurse);
void cleanup_group_ids(mount *top, mount *end);

// Changes of type; the caller holds mount_lock for writing.
void change_mnt_propagation(mount *m, int type);
// One copy of `source` for every mount that receives propagation from
// `dest`, attached (uncommitted) on `mp` of the receiver and collected in
// `list` through their hash_node.
int propagate_mnt(mount *dest, mountpoint *mp, mount *source, hlist_anchor *list);
// 1 when the mount or one of its counterparts in the receivers of its
// parent holds more references than allowed.
int propagate_mount_busy(mount *m, int refcnt);
void propagate_mount_unlock(mount *m);
int propagate_umount(list_link *list);
int get_dominating_id(mount *m, const path *root);

// Tree operations.
mount *next_mnt(mount *p, mount *root);
mount *clone_mnt(mount *old, dentry *root, int flag);
mount *copy_tree(mount *m, dentry *d, int flag);
void umount_tree(mount *m, int how);
int count_mounts(mnt_namespace *ns, mount *m);
void commit_tree(mount *m);
int attach_recursive_mnt(mount *source, mount *dest, mountpoint *dest_mp, path *parent_path);
int graft_tree(mount *m, mount *p, mountpoint *mp);
int do_add_mount(mount *newm, path *p, int mnt_flags);
void attach_mnt(mount *m, mount *parent, mountpoint *mp);
// Unhashes m; its old parent and mount-point dentry references go to `old`.
void detach_mnt(mount *m, path *old);
void namespace_lock();
bool check_mnt(mount *m);
// Whether a dentry is the file of a mount namespace (nsfs).
bool is_mnt_ns_file(dentry *d);

}  // namespace varnu
