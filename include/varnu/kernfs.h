// Kernfs: an in-memory tree of directory, file and link nodes that exists
// apart from any mount.  Children are kept ordered by (name hash, namespace
// tag, name); every operation that reaches a node's owner holds an active
// reference, and removal waits until those are gone, so an owner may free
// its data as soon as removal returns.  sysfs is built on it.
#pragma once

#include <varnu/atomic.h>
#include <varnu/fs.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rbtree.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct kernfs_node;
struct kernfs_root;
struct kernfs_open_node;
struct kernfs_open_file;
struct kernfs_iattrs;
struct seq_file;
struct file;
struct dentry;
struct super_block;
struct vm_area_struct;
struct vm_operations_struct;
struct dir_context;
struct poll_table_struct;
struct kmem_cache;
struct inode_operations;
struct dentry_operations;

// Node flags: the kind in the low nibble, then state bits.
constexpr u16 KERNFS_DIR = 0x0001;
constexpr u16 KERNFS_FILE = 0x0002;
constexpr u16 KERNFS_LINK = 0x0004;
constexpr u16 KERNFS_TYPE_MASK = 0x000f;
constexpr u16 KERNFS_ACTIVATED = 0x0010;
constexpr u16 KERNFS_NS = 0x0020;
constexpr u16 KERNFS_HAS_SEQ_SHOW = 0x0040;
constexpr u16 KERNFS_HAS_MMAP = 0x0080;
constexpr u16 KERNFS_SUICIDAL = 0x0400;
constexpr u16 KERNFS_SUICIDED = 0x0800;
constexpr u16 KERNFS_EMPTY_DIR = 0x1000;

// Root flags.
constexpr unsigned KERNFS_ROOT_CREATE_DEACTIVATED = 0x1;
constexpr unsigned KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x2;

// The active count sits at this bias while the node is deactivated.
constexpr int KN_DEACTIVATED_BIAS = static_cast<int>(0x80000001u);

// Directory-reading positions that no name hash takes.
constexpr loff_t KERNFS_POS_DOT = 0;
constexpr loff_t KERNFS_POS_DOTDOT = 1;
constexpr loff_t KERNFS_POS_END = 0x7fffffff;

struct kernfs_elem_dir {
  unsigned subdirs;       // linked directory children
  rbtree_root children;   // ordered by (hash, tag, name)
  kernfs_root *root;
};

struct kernfs_elem_symlink {
  kernfs_node *target_kn;  // holds a reference
};

struct kernfs_file_ops;

struct kernfs_elem_attr {
  const kernfs_file_ops *ops;
  kernfs_open_node *open;  // under kernfs_open_node_lock; none while nobody has it open
  loff_t size;
  kernfs_node *notify_next;  // on kernfs_notify_list; none when not queued
};

struct kernfs_node {
  atomic_t count;
  atomic_t active;
  kernfs_node *parent;
  const char *name;
  rbtree_node rb;
  const void *ns;
  unsigned hash;
  union {
    kernfs_elem_dir dir;
    kernfs_elem_symlink symlink;
    kernfs_elem_attr attr;
  };
  void *priv;
  u16 flags;
  umode_t mode;
  unsigned ino;
  struct kernfs_iattrs *iattr;
};

// The directory operations of a hierarchy (all optional).
struct kf_syscall_ops {
  int (*remount_fs)(kernfs_root *root, int *flags, char *data);
  int (*show_options)(seq_file *sf, kernfs_root *root);
  int (*mkdir)(kernfs_node *parent, const char *name, umode_t mode);
  int (*rmdir)(kernfs_node *kn);
  int (*rename)(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
  int (*show_path)(seq_file *sf, kernfs_node *kn, kernfs_root *root);
};

struct kernfs_root {
  kernfs_node *kn;
  unsigned flags;
  ida ino_ida;
  kf_syscall_ops *syscall_ops;
  list_link supers;  // kernfs_sb_info records, newest first
  waitqueue_head deactivate_waitq;
};

// The operations table of a file node.
struct kernfs_file_ops {
  int (*seq_show)(seq_file *sf, void *v);
  void *(*seq_start)(seq_file *sf, loff_t *ppos);
  void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos);
  void (*seq_stop)(seq_file *sf, void *v);
  ssize_t (*read)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
  size_t atomic_write_len;
  bool prealloc;
  ssize_t (*write)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
  int (*mmap)(kernfs_open_file *of, vm_area_struct *vma);
};

// One per file node that is open at least once.
struct kernfs_open_node {
  atomic_t refcnt;
  atomic_t event;
  waitqueue_head poll;
  list_link files;
};

// One per open file description of a file node.
struct kernfs_open_file {
  kernfs_node *kn;
  struct file *file;
  void *priv;
  mutex mutex_;
  mutex prealloc_mutex;
  int event;
  list_link list;
  char *prealloc_buf;
  size_t atomic_write_len;
  bool mmapped;
  const vm_operations_struct *vm_ops;
};

// One per kernfs superblock.
struct kernfs_sb_info {
  super_block *sb;
  kernfs_root *root;
  const void *ns;
  list_link node;
};

// Attributes that user space changed, kept in the node.
struct simple_xattr;
struct kernfs_iattrs {
  iattr ia_iattr;
  void *ia_secdata;
  u32 ia_secdata_len;
  list_link xattrs;   // simple_xattr entries
  spinlock xattr_lock;
};

// --- Global state -------------------------------------------------------------------

extern mutex kernfs_mutex;
extern spinlock kernfs_rename_lock;
extern kmem_cache *kernfs_node_cache;

void kernfs_init();

// --- Small helpers --------------------------------------------------------------------

inline u16 kernfs_type(const kernfs_node *kn) { return kn->flags & KERNFS_TYPE_MASK; }
// The hierarchy of a node: its nearest directory's (a node whose creation
// failed below a file has a file for parent).
inline kernfs_root *kernfs_root_of(kernfs_node *kn) {
  while ((kn->flags & KERNFS_TYPE_MASK) != KERNFS_DIR) kn = kn->parent;
  return kn->dir.root;
}
inline bool kernfs_active(kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }
inline bool kernfs_ns_enabled(kernfs_node *kn) { return kn->flags & KERNFS_NS; }
// Marks a freshly made, still empty directory as namespaced.
void kernfs_enable_ns(kernfs_node *kn);

unsigned kernfs_name_hash(const char *name, const void *ns);

// --- Hierarchies and nodes --------------------------------------------------------------

kernfs_root *kernfs_create_root(kf_syscall_ops *scops, unsigned flags, void *priv);
void kernfs_destroy_root(kernfs_root *root);

kernfs_node *__kernfs_new_node(kernfs_root *root, const char *name, umode_t mode, unsigned flags);
kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, unsigned flags);
int kernfs_add_one(kernfs_node *kn);
kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, void *priv,
                                  const void *ns);
inline kernfs_node *kernfs_create_dir(kernfs_node *parent, const char *name, umode_t mode, void *priv) {
  return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}
kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name);
kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                  const kernfs_file_ops *ops, void *priv, const void *ns);
kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target);

kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
inline kernfs_node *kernfs_find_and_get(kernfs_node *parent, const char *name) {
  return kernfs_find_and_get_ns(parent, name, nullptr);
}
kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns);
kernfs_node *kernfs_get_parent(kernfs_node *kn);
kernfs_node *kernfs_node_from_dentry(dentry *d);

void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
kernfs_node *kernfs_get_active(kernfs_node *kn);
void kernfs_put_active(kernfs_node *kn);
void kernfs_break_active_protection(kernfs_node *kn);
void kernfs_unbreak_active_protection(kernfs_node *kn);

void kernfs_activate(kernfs_node *kn);
void kernfs_remove(kernfs_node *kn);
int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns);
inline int kernfs_remove_by_name(kernfs_node *parent, const char *name) {
  return kernfs_remove_by_name_ns(parent, name, nullptr);
}
bool kernfs_remove_self(kernfs_node *kn);
int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns);

int kernfs_name(kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen);
void pr_cont_kernfs_name(kernfs_node *kn);
void pr_cont_kernfs_path(kernfs_node *kn);

// The post-order walk used by activation and removal.
kernfs_node *kernfs_next_descendant_post(kernfs_node *pos, kernfs_node *root);

// --- Open files (the file operations of every file node) -------------------------------

extern const file_operations kernfs_file_fops;
extern const file_operations kernfs_dir_fops;
extern const inode_operations kernfs_dir_iops;
extern const inode_operations kernfs_iops;
extern const inode_operations kernfs_symlink_iops;
extern const dentry_operations kernfs_dops;
extern const super_operations kernfs_sops;
extern const address_space_operations kernfs_aops;

void kernfs_notify(kernfs_node *kn);
void kernfs_unmap_bin_file(kernfs_node *kn);

int kernfs_fop_open(inode *ino, file *f);
int kernfs_fop_release(inode *ino, file *f);
ssize_t kernfs_fop_read(file *f, char __user *buf, size_t count, loff_t *ppos);
ssize_t kernfs_fop_write(file *f, const char __user *buf, size_t count, loff_t *ppos);
unsigned kernfs_fop_poll(file *f, poll_table_struct *wait);
int kernfs_fop_mmap(file *f, vm_area_struct *vma);

// --- Inodes, attributes and mounting ---------------------------------------------------

inode *kernfs_get_inode(super_block *sb, kernfs_node *kn);
void kernfs_evict_inode(inode *ino);
int kernfs_iop_setattr(dentry *d, iattr *ia);
ssize_t kernfs_iop_listxattr(dentry *d, char *buf, size_t size);
void kernfs_refresh_inode(kernfs_node *kn, inode *ino);
int kernfs_setattr(kernfs_node *kn, const iattr *ia);
int __kernfs_setattr(kernfs_node *kn, const iattr *ia);
struct kernfs_iattrs *kernfs_iattrs(kernfs_node *kn);

dentry *kernfs_mount_ns(fs_type *fs_type, int flags, kernfs_root *root, unsigned long magic, bool *new_sb_created,
                        const void *ns);
void kernfs_kill_sb(super_block *sb);
super_block *kernfs_pin_sb(kernfs_root *root, const void *ns);
kernfs_root *kernfs_root_from_sb(super_block *sb);
const void *kernfs_super_ns(super_block *sb);
dentry *kernfs_node_dentry(kernfs_node *kn, super_block *sb);

}  // namespace varnu
