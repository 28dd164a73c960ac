// PLACEHOLDER: services of neighbours that the proc filesystem calls and
// that are not built yet, under the names their owners give them.  The
// functions are weak definitions (neighbours.cc), so the owners' real ones
// take over at link time; each goes when its owner lands:
// - directory reading (`dir_context`, the emit helpers, generic_read_dir):
//   the `files` branch; the path-walk callback record `delayed_call`: the
//   `namei` branch.  Their definitions replace the two records here (a
//   file that sees both fails to compile, which is the reminder).
// - generic_file_llseek, default_llseek: the `files` branch (read, write
//   and seek); generic_fillattr: the `files` branch (attributes).
// - simple_statfs, simple_dentry_operations, make_empty_dir_inode: the
//   in-memory filesystem library, kern_mount_data and kern_unmount (`mnt`
//   branch).
// - chrdev_show (`files`), blkdev_show (block layer), show_interrupts
//   (interrupts), cpuinfo_op (processor port).
// - The per-process directories (proc_pid_lookup, proc_pid_readdir,
//   set_proc_pid_nlink), the "self" and "thread-self" link dentries, the
//   /proc/sys and /proc/net trees: the later proc issues.
#pragma once

#include <varnu/fs.h>
#include <varnu/types.h>

namespace varnu {

struct file;
struct kstat;
struct kstatfs;
struct dentry_operations;
struct pid_namespace;

// The directory-reading context: the actor gets each entry (name, length,
// position, inode number, type) and returns 0 to ask for more.
struct dir_context;
using filldir_t = int (*)(dir_context *, const char *, int, loff_t, u64, unsigned);
struct dir_context {
  filldir_t actor;
  loff_t pos;
};
constexpr unsigned DT_UNKNOWN = 0;
constexpr unsigned DT_DIR = 4;
constexpr unsigned DT_LNK = 10;
inline bool dir_emit(dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
bool dir_emit_dots(file *f, dir_context *ctx);

// A callback run when the path walk is done with a link text.
struct delayed_call {
  void (*fn)(void *);
  void *arg;
};
inline void set_delayed_call(delayed_call *call, void (*fn)(void *), void *arg) {
  call->fn = fn;
  call->arg = arg;
}
inline void do_delayed_call(delayed_call *call) {
  if (call->fn) call->fn(call->arg);
}

ssize_t generic_read_dir(file *f, char *buf, size_t size, loff_t *ppos);
loff_t generic_file_llseek(file *f, loff_t offset, int whence);
loff_t default_llseek(file *f, loff_t offset, int whence);
void generic_fillattr(inode *ino, struct kstat *stat);
int simple_statfs(dentry *d, kstatfs *buf);
extern const dentry_operations simple_dentry_operations;
void make_empty_dir_inode(inode *ino);

// Kernel-internal mounts (the `mnt` branch).
struct vfsmount;
vfsmount *kern_mount_data(fs_type *type, void *data);
void kern_unmount(vfsmount *mnt);

// Text producers of other subsystems: the character and block device
// slots of /proc/devices (`files` branch, block layer), one position of
// /proc/interrupts (interrupts), and the processor's /proc/cpuinfo
// sequence (processor port).
struct seq_file;
struct seq_operations;
void chrdev_show(seq_file *f, long slot);
void blkdev_show(seq_file *f, long slot);
int show_interrupts(seq_file *p, void *v);
extern const seq_operations cpuinfo_op;

// The per-process part of /proc: a process directory by name (-ENOENT
// when none), the listing of "self", "thread-self" and the processes from
// position 256 (0 when the buffer filled), and the link counts of process
// directories.
dentry *proc_pid_lookup(inode *dir, dentry *d, unsigned int flags);
int proc_pid_readdir(file *f, dir_context *ctx);
void set_proc_pid_nlink();
int proc_setup_self(super_block *s);
int proc_setup_thread_self(super_block *s);
// /proc/sys and /proc/net, and the count of a /proc/sys table's header
// that its inodes hold.
struct ctl_table_header;
void sysctl_head_put(ctl_table_header *head);
int proc_sys_init();
int proc_net_init();

}  // namespace varnu
