// Private to the proc filesystem: the proc inode record, the use protocol
// on an entry's in-use count, and the tables the registry installs.
#pragma once

#include <varnu/fs.h>
#include <varnu/proc_fs.h>

#include "neighbours.h"

namespace varnu {

struct pid;
struct task_struct;
struct ctl_table;
struct sysctl_header;
struct proc_ns_operations;

// The record of every inode of a proc superblock ("proc_inode_cache").
struct proc_inode {
  struct pid *pid;                   // referenced; per-process inodes only
  unsigned int fd;                   // the descriptor an fd/fdinfo inode stands for
  union {
    const char *(*proc_get_link)(dentry *d, inode *ino, delayed_call *done);
    int (*proc_show)(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
  } op;
  proc_dir_entry *pde;               // referenced, or none
  sysctl_header *sysctl;          // referenced (its count), or none
  ctl_table *sysctl_entry;
  const proc_ns_operations *ns_ops;
  inode vfs_inode;
};

inline proc_inode *PROC_I(const inode *ino) {
  return container_of(const_cast<inode *>(ino), proc_inode, vfs_inode);
}

extern kmem_cache *proc_inode_cachep;

extern rwlock proc_subdir_lock;

// The use protocol: leave after an operation entered (the wrappers enter).
void unuse_pde(proc_dir_entry *pde);
// Removal's half: no new operation, wait for the running ones, close every
// open file.
void proc_entry_rundown(proc_dir_entry *de);

bool pde_is_permanent_empty_dir(const proc_dir_entry *de);

// --- Registry (generic.cc) ----------------------------------------------------------------
extern const inode_operations proc_dir_inode_operations;
extern const file_operations proc_dir_operations;
extern const inode_operations proc_file_inode_operations;
extern const inode_operations proc_link_inode_operations;
dentry *proc_lookup(inode *dir, dentry *d, unsigned int flags);
dentry *proc_lookup_de(proc_dir_entry *de, inode *dir, dentry *d);
int proc_readdir(file *f, dir_context *ctx);
int proc_readdir_de(proc_dir_entry *de, file *f, dir_context *ctx);
int proc_notify_change(dentry *d, iattr *attr);
int proc_getattr(const path *p, struct kstat *stat, u32 request_mask, unsigned int query_flags);
proc_dir_entry *proc_register_checked(proc_dir_entry *dir, proc_dir_entry *dp);

// --- Inodes and wrappers (inode.cc) ---------------------------------------------------------
extern const super_operations proc_sops;
extern const file_operations proc_reg_file_ops;
inode *proc_get_inode(super_block *sb, proc_dir_entry *de);
void proc_init_inodecache();
const char *proc_get_link(dentry *d, inode *ino, delayed_call *done);

// --- Root and mounting (root.cc) --------------------------------------------------------------
extern const inode_operations proc_root_inode_operations;
extern const file_operations proc_root_operations;
int proc_fill_super(super_block *s, void *data, int silent);
int proc_parse_options(char *options, pid_namespace *pid);
int proc_remount(super_block *sb, int *flags, char *data);
int proc_show_options(seq_file *seq, dentry *root);
// The root directory's listing and lookup.
int proc_root_readdir(file *f, dir_context *ctx);
dentry *proc_root_lookup(inode *dir, dentry *d, unsigned int flags);

// --- /proc/sys (proc_sysctl.cc) ---------------------------------------------------------------
extern const inode_operations proc_sys_inode_operations;
extern const file_operations proc_sys_file_operations;
extern const inode_operations proc_sys_dir_operations;
extern const file_operations proc_sys_dir_file_operations;
extern const dentry_operations proc_sys_dentry_operations;

// --- System information and terminal files (proc_tty.cc) ---------------------------------------
void proc_tty_init();

}  // namespace varnu
