// The mount code's own records: the full mount (with the vfsmount that
// path walking sees embedded), the mount-point record, the namespace, and
// the tree operations the rest of the file-system core uses on them.
#pragma once

#include <varnu/atomic.h>
#include <varnu/fs_pin.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/mount.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/task_work.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct user_namespace;
struct ucounts;
struct fs_struct;
struct nsproxy;
struct task_struct;
struct file_operations;

// Per-CPU counters of a mount: their true values are sums over all
// possible CPUs.
struct mnt_pcp {
  int count;    // references
  int writers;  // active write accesses
};

struct mount {
  hlist_link hash_node;     // in a mount-hash chain; unlinked when not attached
  mount *parent;            // itself when not attached
  dentry *mp_dentry;        // covered dentry of the parent (referenced); own root when not attached
  vfsmount vfs;
  union {                   // in turn: the RCU free, the delayed-teardown list, task work
    rcu_callback rcu;
    llist_link llist;
    task_work tw;
  } deferred;
  mnt_pcp *pcpu;
  list_link children;
  list_link child_node;
  list_link sb_node;        // in the superblock's s_mounts
  const char *devname;      // private copy, or null
  list_link ns_node;
  list_link expiry_node;
  list_link peer_node;
  list_link slaves;
  list_link slave_node;
  mount *master;
  mnt_namespace *ns;        // null: detached or not committed; MNT_NS_INTERNAL: kernel mount
  struct mountpoint *mp;
  hlist_link mp_node;
  hlist_anchor fsnotify_marks;
  u32 fsnotify_mask;
  int id;
  int group_id;
  int expiry_mark;
  hlist_anchor pins;
  fs_pin umount_pin;
  dentry *ex_mountpoint;
};

// The owner marker of long-term internal mounts (kern_mount_data).
#define MNT_NS_INTERNAL (reinterpret_cast<::varnu::mnt_namespace *>(static_cast<long>(-22)))

struct mountpoint {
  hlist_link hash_node;
  struct dentry *dentry;    // not referenced; carries DCACHE_MOUNTED while the record lives
  hlist_anchor mounts;      // attached mounts through mp_node
  int count;
};

// What the namespace filesystem needs of any namespace: the operations of
// a namespace type, and the part every namespace record embeds.
struct ns_core;
struct ns_type_ops {
  const char *name;
  int type;  // the clone flag of the type
  ns_core *(*get)(task_struct *task);
  void (*put)(ns_core *ns);
  int (*install)(nsproxy *proxy, ns_core *ns);
  user_namespace *(*owner)(ns_core *ns);
  ns_core *(*get_parent)(ns_core *ns);
};

struct ns_core {
  dentry *stashed;          // changed by compare-and-swap
  const ns_type_ops *ops;
  unsigned inum;
};

struct mnt_namespace {
  atomic_t count;
  ns_core ns;
  mount *root;
  list_link list;           // every mount through ns_node
  user_namespace *user_ns;
  ucounts *ucounts_;
  u64 seq;
  waitqueue_head poll;
  u64 event;
  unsigned mounts;
  unsigned pending_mounts;
};

inline mount *real_mount(vfsmount *m) { return container_of(m, mount, vfs); }
inline const mount *real_mount(const vfsmount *m) { return container_of(m, mount, vfs); }
inline bool mnt_has_parent(const mount *m) { return m != m->parent; }

extern rwsem namespace_sem;
extern u64 event;

// The two locking modes of mount_lock.
inline void lock_mount_hash() { write_seqlock(&mount_lock); }
inline void unlock_mount_hash() { write_sequnlock(&mount_lock); }
inline void read_seqlock_excl_mount() { spin_lock(&mount_lock.lock); }
inline void read_sequnlock_excl_mount() { spin_unlock(&mount_lock.lock); }

int mnt_get_count(mount *m);
int mnt_get_writers(mount *m);
void mntput_no_expire(mount *m);
mount *alloc_vfsmnt(const char *name);
void free_vfsmnt(mount *m);
void mnt_free_id(mount *m);
int mnt_make_readonly(mount *m);
void cleanup_mnt(mount *m);
void delayed_mntput(work_item *w);

mountpoint *lookup_mountpoint(dentry *d);
mountpoint *get_mountpoint(dentry *d);
void put_mountpoint(mountpoint *mp);
mountpoint *lock_mount(path *p);
void unlock_mount(mountpoint *mp);
void namespace_unlock();
void mnt_set_mountpoint(mount *parent, mountpoint *mp, mount *child);
void __attach_mnt(mount *child, mount *parent);
void unhash_mnt(mount *m);
void mnt_change_mountpoint(mount *parent, mountpoint *mp, mount *m);
bool is_path_reachable(mount *m, dentry *d, const path *root);
void drop_mountpoint(fs_pin *p);

// Boot-table state (tests read the sizes).
extern hlist_anchor *mount_hashtable;
extern hlist_anchor *mountpoint_hashtable;
extern unsigned m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
extern unsigned mhash_entries, mphash_entries;
extern unsigned sysctl_mount_max;
extern hlist_anchor unmounted;
extern int mnt_id_start;

// Namespaces.
mnt_namespace *alloc_mnt_ns(user_namespace *owner);
mnt_namespace *create_mnt_ns(vfsmount *m);
void touch_mnt_namespace(mnt_namespace *ns);
ns_core *mntns_get(task_struct *task);
void mntns_put(ns_core *ns);
int mntns_install(nsproxy *proxy, ns_core *ns);
user_namespace *mntns_owner(ns_core *ns);
extern const ns_type_ops mntns_operations;
inline mnt_namespace *to_mnt_ns(ns_core *n) { return container_of(n, mnt_namespace, ns); }

// The /proc mount tables (per-process files "mounts", "mountinfo" and
// "mountstats"), and the open of one of them (0, 1, 2) for a given task.
extern const file_operations proc_mounts_operations;
extern const file_operations proc_mountinfo_operations;
extern const file_operations proc_mountstats_operations;
int proc_mounts_open_task(file *f, task_struct *task, int which);

// Host tests: the record cache and two hash tables of the caller's
// (2^shift buckets each), then forgetting them again.
void mnt_init_for_test(hlist_anchor *mtable, unsigned mshift, hlist_anchor *mptable, unsigned mpshift);
void mnt_reset_for_test();


// Boot: the record cache and the hash tables; the initial namespace on the "rootfs" mount, the first task's
// root and working directory.
void mnt_tables_init();
void init_mount_tree();

}  // namespace varnu
