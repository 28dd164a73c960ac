// Private to the proc filesystem: the proc inode record, the use protocol
// on an entry's in-use count, and the tables the registry installs.
#pragma once

#include <varnu/fs.h>
#include <varnu/proc_fs.h>
#include <varnu/ptrace.h>

#include "neighbours.h"

namespace varnu {

struct pid;
struct task_struct;
struct ctl_table;
struct sysctl_header;
struct proc_ns_operations;
struct ns_type_ops;
struct delayed_call;
struct dir_context;
struct iattr;
struct kstat;
struct mm_struct;
struct sigset_t;
struct kernel_cap_t;

// The record of every inode of a proc superblock ("proc_inode_cache").
struct proc_inode {
  struct pid *pid;                   // referenced; per-process inodes only
  unsigned int fd;                   // the descriptor an fd/fdinfo inode stands for
  union {
    const char *(*proc_get_link)(dentry *d, inode *ino, delayed_call *done);
    int (*proc_show)(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
    int (*proc_pid_link)(dentry *d, path *p);  // the target of cwd, root, exe
  } op;
  proc_dir_entry *pde;               // referenced, or none
  sysctl_header *sysctl;          // referenced (its count), or none
  ctl_table *sysctl_entry;
  const ns_type_ops *ns_ops;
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

// --- Per-process directories (base.cc, base_files.cc, namespaces.cc) ----------------------------
// A name as a directory or descriptor number: decimal digits only, no
// leading zero in a longer name, no overflow; ~0u when rejected.
unsigned name_to_int(const qstr *qs);
// Access modes of the tracing check (<varnu/ptrace.h>); read with the
// caller's file-system ids, without an audit record.
constexpr unsigned int PTRACE_MODE_READ_NOAUDIT = PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT;
static_assert(PTRACE_MODE_READ_NOAUDIT == 13);

// One name of a per-process directory: its mode, operations and the slot
// copied into the proc inode (a link's target or a one-shot file's show).
struct pident_row {
  const char *name;
  u32 len;
  umode_t mode;
  const inode_operations *iop;
  const file_operations *fop;
  int (*proc_pid_link)(dentry *d, path *p);  // cwd, root, exe
  int (*proc_show)(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
};

// The pid a per-process inode stands for, and its task with a reference
// (none once the process is gone).
inline struct pid *proc_pid(const inode *ino) { return PROC_I(ino)->pid; }
task_struct *get_proc_task(const inode *ino);
bool pid_task_alive(struct pid *pid);
inline pid_namespace *proc_sb_pid_ns(const super_block *sb) { return static_cast<pid_namespace *>(sb->s_fs_info); }

// The root's part: a process directory by name (-ENOENT when none), the
// listing of "self", "thread-self" and the processes from position 256,
// the link counts of process directories, the two links of a superblock.
dentry *proc_pid_lookup(inode *dir, dentry *d, unsigned int flags);
int proc_pid_readdir(file *f, dir_context *ctx);
void set_proc_pid_nlink();
int proc_setup_self(super_block *s);
int proc_setup_thread_self(super_block *s);

extern const inode_operations proc_def_inode_operations;
extern const dentry_operations pid_dentry_operations;
extern const inode_operations proc_pid_link_inode_operations;
extern const file_operations proc_single_file_operations;

inode *proc_pid_make_inode(super_block *sb, task_struct *task, umode_t mode);
int pid_revalidate(dentry *d, unsigned int flags);
int pid_delete_dentry(const dentry *d);
int pid_getattr(const path *p, struct kstat *stat, u32 request_mask, unsigned int query_flags);
int proc_setattr(dentry *d, iattr *attr);
bool proc_fd_access_allowed(inode *ino);
const char *proc_pid_get_link(dentry *d, inode *ino, delayed_call *done);
int proc_pid_readlink(dentry *d, char __user *buffer, int buflen);

// Emits one entry of a per-process listing, instantiating its dentry
// through `instantiate` when it is not cached; false when the caller's
// buffer is full.
typedef int (*instantiate_t)(inode *dir, dentry *d, task_struct *task, const void *ptr);
bool proc_fill_cache(file *f, dir_context *ctx, const char *name, int len, instantiate_t instantiate,
                     task_struct *task, const void *ptr);
void pid_update_inode(task_struct *task, inode *ino);
// The owner of a task's private files: its effective ids when it is
// dumpable, else root.
bool task_dumpable(task_struct *task);

// The namespace links (namespaces.cc).
extern const inode_operations proc_ns_dir_inode_operations;
extern const file_operations proc_ns_dir_operations;

// The files of a process directory (base_files.cc).
extern const file_operations proc_environ_operations;
extern const file_operations proc_auxv_operations;
extern const file_operations proc_mem_operations;
extern const file_operations proc_pid_cmdline_ops;
extern const file_operations proc_pid_set_comm_operations;
extern const file_operations proc_coredump_filter_operations;
extern const file_operations proc_pid_set_timerslack_ns_operations;
extern const inode_operations proc_map_files_inode_operations;
extern const file_operations proc_map_files_operations;
int proc_pid_personality(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_limits(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_syscall(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_wchan(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_cwd_link(dentry *d, path *p);
// The address space of the inode's task for an open memory file: access
// `mode` (with file-system ids) checked, a structural reference only; NULL
// for a task without one, an error pointer when refused.
mm_struct *proc_mem_open(inode *ino, unsigned int mode);

// status, stat and statm (array.cc) and the address-space summaries they
// print (task_mmu.cc).
int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_tid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_statm(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
unsigned int task_state_index(const task_struct *tsk);
// A signal set as 32 hexadecimal digits (signals 128..125 first), a
// capability set as 16, each after its header and with a newline; the
// signals a task ignores and catches.  The signal-descriptor files print
// their masks with render_sigset_t too.
void render_sigset_t(seq_file *m, const char *header, sigset_t *set);
void render_cap_t(seq_file *m, const char *header, kernel_cap_t *a);
void collect_sigign_sigcatch(task_struct *p, sigset_t *ign, sigset_t *catcher);
void task_mem(seq_file *m, mm_struct *mm);
unsigned long task_vsize(mm_struct *mm);
unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident);

// maps, smaps, pagemap and clear_refs (task_mmu.cc).
extern const file_operations proc_pid_maps_operations;
extern const file_operations proc_tid_maps_operations;
extern const file_operations proc_pid_smaps_operations;
extern const file_operations proc_tid_smaps_operations;
extern const file_operations proc_pagemap_operations;
extern const file_operations proc_clear_refs_operations;

// The descriptor directories (fd.cc).
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fd_operations;
extern const inode_operations proc_fdinfo_inode_operations;
extern const file_operations proc_fdinfo_operations;
int proc_root_link(dentry *d, path *p);
int proc_exe_link(dentry *d, path *p);

}  // namespace varnu
