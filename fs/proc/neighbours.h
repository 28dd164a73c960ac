// PLACEHOLDER: services of neighbours that the proc filesystem calls and
// that are not built yet, under the names their owners give them.  The
// functions are weak definitions (neighbours.cc), so the owners' real ones
// take over at link time; each goes when its owner lands:
// - blkdev_show (block layer), show_interrupts (the interrupt core's
//   /proc/interrupts lines), cpuinfo_op (processor port).
// - The /proc/net tree: the later proc issues.
// - ns_get_path, ns_get_name (the namespace filesystem) and
//   cgroupns_operations (control groups' namespace), which the ns links of
//   a process directory use.
// - tty_get_pgrp, tty_devnum (terminals), which stat uses for the
//   controlling terminal.
// - cpuset_task_status_allowed (the cpuset controller): the memory-node
//   lines of status.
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
struct task_struct;

// Text producers of other subsystems: the block device slots of
// /proc/devices (block layer), one position of /proc/interrupts
// (interrupts), and the processor's /proc/cpuinfo sequence (processor
// port).
struct seq_file;
struct seq_operations;
void blkdev_show(seq_file *f, long slot);
int show_interrupts(seq_file *p, void *v);
extern const seq_operations cpuinfo_op;

// /proc/net.
int proc_net_init();

// The namespace filesystem: the (mount, dentry) of a task's namespace of
// a kind, and its name "<kind>:[<inode number>]" (as snprintf, or -ENOENT
// when the task has none).
struct ns_type_ops;
int ns_get_path(path *p, task_struct *task, const ns_type_ops *ns_ops);
int ns_get_name(char *buf, size_t size, task_struct *task, const ns_type_ops *ns_ops);
// The control-group namespace kind.
extern const ns_type_ops cgroupns_operations;

// The descriptor directories' permission (fd.cc; also map_files'): the
// mode bits, or any thread of the process itself.
int proc_fd_permission(inode *ino, int mask);

// Terminals: a terminal's foreground process group (referenced, or none)
// and its device number.
struct tty_struct;
struct pid *tty_get_pgrp(tty_struct *tty);
dev_t tty_devnum(tty_struct *tty);

// The cpuset controller's lines of /proc/<pid>/status.
void cpuset_task_status_allowed(seq_file *m, task_struct *task);

}  // namespace varnu
