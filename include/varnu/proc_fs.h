// The proc registry: every name under /proc that is not a per-process
// entry is a registered `proc_dir_entry` (a file, a directory or a
// symbolic link) that a subsystem creates and removes.  Removal waits for
// the file operations still running on the entry and calls the release of
// every file still open, so the owner may free its data at once.
#pragma once

#include <varnu/atomic.h>
#include <varnu/fs.h>
#include <varnu/list.h>
#include <varnu/rbtree.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct completion;
struct file;
struct file_operations;
struct seq_file;
struct seq_operations;
struct dentry;
struct pid_namespace;
struct task_struct;

struct proc_dir_entry {
  unsigned int low_ino;            // 1 for the root, else 0xF0000000 + id
  umode_t mode;
  unsigned int nlink;                  // 0: the inode keeps its own count
  kuid_t uid;
  kgid_t gid;
  loff_t size;                     // given to the inode when non-zero
  const inode_operations *proc_iops;
  const file_operations *proc_fops;
  proc_dir_entry *parent;          // the root is its own parent
  rbtree_root subdir;              // children, by name length then bytes
  rbtree_node subdir_node;         // link in the parent's tree
  void *data;                      // PDE_DATA; a link's target text (owned)
  atomic_t count;                  // references
  atomic_t in_use;                 // running operations; negative once removal began
  completion *pde_unload_completion;
  list_link pde_openers;           // proc_opener records of open files
  spinlock pde_unload_lock;        // guards pde_openers and the openers
  u8 namelen;
  char *name;                      // NUL-terminated, directly behind the record
};

// One open file whose entry's release still has to be called.
struct proc_opener {
  file *f;
  list_link lh;
  bool closing;
  completion *c;
};

// The removal bias of the in-use count.
constexpr int PDE_USE_BIAS = static_cast<int>(0x80000000u);
// Inode numbers come from 0xF0000000 up (ids 0 to 0x0FFFFFFF).
constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000u;
constexpr unsigned int PROC_ROOT_INO = 1;

extern proc_dir_entry proc_root;

// --- Creating entries (NULL on failure) -----------------------------------------------
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const file_operations *proc_fops, void *data);
inline proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent,
                                   const file_operations *proc_fops) {
  return proc_create_data(name, mode, parent, proc_fops, nullptr);
}
proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data);
proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest);
proc_dir_entry *proc_create_mount_point(const char *name);
// A file showing one record through `show`, or a sequence through `ops`,
// with the entry's data as the producer's private pointer.
proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *, void *), void *data);
inline proc_dir_entry *proc_create_single(const char *name, umode_t mode, proc_dir_entry *parent,
                                          int (*show)(seq_file *, void *)) {
  return proc_create_single_data(name, mode, parent, show, nullptr);
}
proc_dir_entry *proc_create_seq_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                     const seq_operations *ops, void *data);
inline proc_dir_entry *proc_create_seq(const char *name, umode_t mode, proc_dir_entry *parent,
                                       const seq_operations *ops) {
  return proc_create_seq_data(name, mode, parent, ops, nullptr);
}
void proc_set_size(proc_dir_entry *de, loff_t size);
void proc_set_user(proc_dir_entry *de, kuid_t uid, kgid_t gid);

// --- Removing entries -----------------------------------------------------------------
void remove_proc_entry(const char *name, proc_dir_entry *parent);
int remove_proc_subtree(const char *name, proc_dir_entry *parent);
void proc_remove(proc_dir_entry *de);

// --- Entries behind inodes ------------------------------------------------------------
void *PDE_DATA(const inode *ino);
void *proc_get_parent_data(const inode *ino);
proc_dir_entry *PDE(const inode *ino);

// --- Inode numbers ----------------------------------------------------------------------
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

// --- References -----------------------------------------------------------------------
inline proc_dir_entry *pde_get(proc_dir_entry *de) {
  atomic_inc(&de->count);
  return de;
}
void pde_put(proc_dir_entry *de);

// --- The proc filesystem ----------------------------------------------------------------
void proc_root_init();
int pid_ns_prepare_proc(pid_namespace *ns);
void pid_ns_release_proc(pid_namespace *ns);
// Drops the cached /proc dentries of a thread being reaped.
void proc_flush_task(task_struct *task);
extern fs_type proc_fs_type;
extern unsigned int self_inum;
extern unsigned int thread_self_inum;

// The "tty/driver" directory, home of the terminal drivers' own files.
extern proc_dir_entry *proc_tty_driver;
struct tty_driver;
// A terminal driver's file in /proc/tty/driver, if it publishes one.
void proc_tty_register_driver(tty_driver *driver);
void proc_tty_unregister_driver(tty_driver *driver);

}  // namespace varnu
