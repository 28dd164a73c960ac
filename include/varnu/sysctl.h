// Sysctl tables: the rows behind the files under /proc/sys, and the value
// handlers that convert between the text a process reads or writes and the
// variable in the kernel.
//
// Numeric files read as numbers separated by tabs with a final newline and
// take numbers separated by blanks (decimal, 0x hexadecimal, 0 octal).
// With kernel.sysctl_writes_strict = 1 (the default) a write at a non-zero
// file position is accepted and ignored by the numeric handlers, and
// continues the string at that position for the string handlers.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>
#include <varnu/wait.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct completion;
struct ctl_table;
struct sysctl_header;
struct sysctl_root;
struct sysctl_set;
struct sysctl_dir;
struct ctl_table_poll;

// A value handler: (row, write flag, user buffer, length in/out, position
// in/out) -> 0 or a negative error.  On entry *lenp is the size of the
// user buffer; on return the bytes produced (read) or consumed (write);
// *ppos advances by that many.
using proc_handler = int(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// One row; a table ends with a row whose procname is NULL.  The handler
// comes before the child so that a value row is written as {procname,
// data, maxlen, mode, handler}.
struct ctl_table {
  const char *procname;
  void *data;   // the variable (for some handlers a selector, or NULL)
  int maxlen;   // bytes of the variable; strings: with the NUL; bitmaps: bits
  u16 mode;     // file permissions; 0555 for directories
  ::varnu::proc_handler *proc_handler;  // NULL for directories
  ctl_table *child;  // set for a directory row
  ctl_table_poll *poll;
  void *extra1;  // min/max handlers: the minimum, or NULL
  void *extra2;  // min/max handlers: the maximum, or NULL
};

// kernel.sysctl_writes_strict: -1 a write at a non-zero position parses as
// at 0; 0 the same with a one-time warning; 1 (default) the numeric
// handlers ignore it and the string handlers continue at that position.
enum { SYSCTL_WRITES_LEGACY = -1, SYSCTL_WRITES_WARN = 0, SYSCTL_WRITES_STRICT = 1 };
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dostring_coredump;
proc_handler proc_dointvec;
proc_handler proc_douintvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_minmax_sysadmin;
proc_handler proc_dointvec_minmax_coredump;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
proc_handler proc_taint;
proc_handler proc_do_cad_pid;

// The change record of a row that can be polled: an event counter and the
// pollers' wait queue.
struct ctl_table_poll {
  atomic_t event;
  waitqueue_head wait;
};
#define DEFINE_CTL_TABLE_POLL(name) \
  ::varnu::ctl_table_poll name = {ATOMIC_INIT(0), __WAITQUEUE_HEAD_INITIALIZER(name.wait)}

// --- The registry behind /proc/sys --------------------------------------------

// One row's place in its directory's tree.
struct sysctl_node {
  rbtree_node node;
  sysctl_header *header;
};

// The registration record of one flat table (no rows with children).
struct sysctl_header {
  ctl_table *rows;          // the table's first row
  int used;                 // operations running on the table now
  int count;                // 1 + one per /proc/sys inode made for a row
  int nreg;                 // registrations holding the header in the tree
  completion *unregistering;  // set: invisible, no new users
  ctl_table *ctl_table_arg;   // the caller's table, or a copy to free
  sysctl_root *root;
  sysctl_set *set;
  sysctl_dir *parent;       // none for a set's top directory
  sysctl_node *node;        // one per row, behind the header
  rcu_callback rcu;         // the delayed free
};

// A directory: a header with the directory's own row, and the rows
// registered in it (whatever header they come from) in name order.
struct sysctl_dir {
  sysctl_header header;
  rbtree_root root;
  bool permanently_empty;  // sysctl_mount_point registered: nothing else may be
};

struct sysctl_set {
  int (*is_seen)(sysctl_set *set);  // visible to the calling task?  none: yes
  sysctl_dir dir;
};

struct sysctl_root {
  sysctl_set default_set;
  // The set for the calling task (none: the default set).
  sysctl_set *(*lookup)(sysctl_root *root);
  // A new inode's owner for a row.
  void (*set_ownership)(sysctl_header *head, ctl_table *table, kuid_t *uid, kgid_t *gid);
  // The mode checked for a row (none: the row's mode).
  int (*permissions)(sysctl_header *head, ctl_table *table);
};

// The common root and its default set.
extern sysctl_root sysctl_table_root;
// An empty table: registered into an empty directory it makes the
// directory permanently empty.
extern ctl_table sysctl_mount_point[];

// Registers a nested table under /proc/sys (rows with a child become
// directories); NULL on failure.
sysctl_header *register_sysctl_table(ctl_table *table);
// The same below a path given as components ended by an empty one.
struct ctl_path {
  const char *procname;
};
sysctl_header *register_sysctl_paths(const ctl_path *path, ctl_table *table);
// A flat table at a path text ("a/b"), into the default set or a set.
sysctl_header *register_sysctl(const char *path, ctl_table *table);
sysctl_header *__register_sysctl_table(sysctl_set *set, const char *path, ctl_table *table);
// Undoes either kind of registration (NULL is ignored); sleeps until no
// operation uses the tables.
void unregister_sysctl_table(sysctl_header *header);
void setup_sysctl_set(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *));
void retire_sysctl_set(sysctl_set *set);
void register_sysctl_root(sysctl_root *root);
// Tells the pollers of a row that its value changed (NULL is ignored).
void proc_sys_poll_notify(ctl_table_poll *poll);
// Drops one reference (an evicted /proc/sys inode's).
void sysctl_head_put(sysctl_header *head);
// Creates /proc/sys and registers the base tables.
int proc_sys_init();

// The base tables: kernel, vm, fs, debug and dev.
extern ctl_table sysctl_base_table[];
// Registers them; called once by the /proc/sys set-up.
int sysctl_init();

}  // namespace varnu
