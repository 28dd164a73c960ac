// PLACEHOLDER: services of neighbours that the proc filesystem calls and
// that are not built yet, under the names their owners give them.  The
// functions are weak definitions (neighbours.cc), so the owners' real ones
// take over at link time; each goes when its owner lands:
// - blkdev_show (block layer), show_interrupts (the interrupt core's
//   /proc/interrupts lines), cpuinfo_op (processor port).
// - The per-process directories (proc_pid_lookup, proc_pid_readdir,
//   set_proc_pid_nlink), the "self" and "thread-self" link dentries, the
//   /proc/net tree: the later proc issues.
#pragma once

#include <varnu/cdev.h>
#include <varnu/fs.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/readdir.h>
#include <varnu/stat.h>
#include <varnu/types.h>

namespace varnu {

struct file;
struct pid_namespace;

// Text producers of other subsystems: the block device slots of
// /proc/devices (block layer), one position of /proc/interrupts
// (interrupts), and the processor's /proc/cpuinfo sequence (processor
// port).
struct seq_file;
struct seq_operations;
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
// /proc/net.
int proc_net_init();

}  // namespace varnu
