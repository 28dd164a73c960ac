// /proc/<pid>/ns: one symbolic link per kind of namespace, leading to the
// namespace's file in the namespace filesystem and reading as
// "<kind>:[<inode number>]".
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/readdir.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/string.h>

#include "../mount.h"
#include "internal.h"

namespace varnu {

namespace {

// The order of this array is the order of the listing, and the position of each name in it is its
// readdir position minus the two dots.
const ns_type_ops *const ns_entries[] = {
    &mntns_operations,
    &cgroupns_operations,
};
// This is the number of namespace kinds, two here, and it bounds both the listing and the lookup.
constexpr unsigned NR_NS = sizeof ns_entries / sizeof ns_entries[0];

const char *proc_ns_get_link(dentry *d, inode *ino, delayed_call *) {
  const ns_type_ops *ns_ops = PROC_I(ino)->ns_ops;
  // Without a dentry, -ECHILD makes the path walk retry in a mode that supplies one.
  if (!d) return ERR_PTR<const char>(-ECHILD);
  task_struct *task = get_proc_task(ino);
  // A process that is already gone reads as -EACCES, the same as a refused access check.
  if (!task) return ERR_PTR<const char>(-EACCES);
  int error = -EACCES;
  if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
    path ns_path;
    error = ns_get_path(&ns_path, task, ns_ops);
    // On success the walk jumps to the namespace's own path, and ERR_PTR of 0 then yields a null
    // pointer, so there is no link text to follow.
    if (!error) nd_jump_link(&ns_path);
  }
  put_task_struct(task);
  return ERR_PTR<const char>(error);
}

int proc_ns_readlink(dentry *d, char __user *buffer, int buflen) {
  inode *ino = d_inode(d);
  const ns_type_ops *ns_ops = PROC_I(ino)->ns_ops;
  task_struct *task = get_proc_task(ino);
  if (!task) return -EACCES;
  int res = -EACCES;
  if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
    // ns_get_name formats "<kind>:[<inode number>]" into this buffer; a negative result passes
    // straight back to the caller.
    char name[50];
    res = ns_get_name(name, sizeof name, task, ns_ops);
    if (res >= 0) res = readlink_copy(buffer, buflen, name);
  }
  put_task_struct(task);
  return res;
}

const inode_operations proc_ns_link_inode_operations = {
    .get_link = proc_ns_get_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

int proc_ns_instantiate(inode *dir, dentry *d, task_struct *task, const void *ptr) {
  auto *ns_ops = static_cast<const ns_type_ops *>(ptr);
  // Namespace links are created as symbolic links with mode 0777 that belong to the task's pid.
  inode *ino = proc_pid_make_inode(dir->i_sb, task, S_IFLNK | 0777);
  if (!ino) return -ENOENT;
  PROC_I(ino)->ns_ops = ns_ops;
  ino->i_op = &proc_ns_link_inode_operations;
  d_set_d_op(d, &pid_dentry_operations);
  d_add(d, ino);
  // If pid_revalidate rejects the new dentry, for example because the process has died, the lookup
  // reports -ENOENT.
  if (pid_revalidate(d, 0)) return 0;
  return -ENOENT;
}

int proc_ns_dir_readdir(file *f, dir_context *ctx) {
  task_struct *task = get_proc_task(file_inode(f));
  if (!task) return -ENOENT;
  if (dir_emit_dots(f, ctx)) {
    // Positions 0 and 1 are the dots. For example, ctx->pos 3 gives i = 1, so only "cgroup" is
    // emitted; any position past NR_NS + 1 emits nothing.
    for (loff_t i = ctx->pos - 2; i >= 0 && i < static_cast<loff_t>(NR_NS); i++) {
      const ns_type_ops *ops = ns_entries[i];
      if (!proc_fill_cache(f, ctx, ops->name, static_cast<int>(strlen(ops->name)), proc_ns_instantiate, task, ops))
        break;
      // The position advances only after an entry was emitted, so when the buffer fills, the next
      // call starts again at the same name.
      ctx->pos++;
    }
  }
  put_task_struct(task);
  return 0;
}

dentry *proc_ns_dir_lookup(inode *dir, dentry *d, unsigned int) {
  task_struct *task = get_proc_task(dir);
  int error = -ENOENT;
  if (!task) return ERR_PTR<dentry>(error);
  for (const ns_type_ops *ops : ns_entries) {
    // The length is compared first, so memcmp never reads past the shorter name.
    if (strlen(ops->name) != d->d_name.len) continue;
    if (!memcmp(ops->name, d->d_name.name, d->d_name.len)) {
      error = proc_ns_instantiate(dir, d, task, ops);
      break;
    }
  }
  put_task_struct(task);
  // After a successful instantiate, error is 0 and the result is a null dentry, meaning the given
  // dentry was used; an unknown name returns -ENOENT.
  return ERR_PTR<dentry>(error);
}

}  // namespace

const file_operations proc_ns_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_ns_dir_readdir,
};

const inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

}  // namespace varnu
