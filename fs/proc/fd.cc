// The descriptor directories of a process: fd/ lists its open descriptors
// as symbolic links to the open files, fdinfo/ the same numbers as small
// text files with the position, the open flags and the mount id.
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/filelock.h>
#include <varnu/fs.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/readdir.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/sched/task.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/stat.h>

#include "../mount.h"
#include "internal.h"

namespace varnu {

namespace {

// Room for "%u" of any descriptor and its NUL.
constexpr int PROC_FDBUF = 13;

bool fd_is_close_on_exec(unsigned int fd, const fdtable *fdt) {
  return (fdt->close_on_exec[fd / BITS_PER_LONG] >> (fd % BITS_PER_LONG)) & 1;
}

// fdinfo/<n>: the position, the flags (with close-on-exec as the
// descriptor has it), the mount, the locks and the kind's own lines.
int seq_show(seq_file *m, void *) {
  inode *ino = static_cast<inode *>(m->private_);
  task_struct *task = get_proc_task(ino);
  if (!task) return -ENOENT;
  files_struct *files = get_files_struct(task);
  put_task_struct(task);
  if (!files) return -ENOENT;
  unsigned int fd = PROC_I(ino)->fd;
  unsigned int f_flags = 0;
  spin_lock(&files->table_lock);
  file *f = fcheck_files(files, fd);
  if (f) {
    f_flags = f->f_flags;
    if (fd_is_close_on_exec(fd, files_fdtable(files))) f_flags |= O_CLOEXEC;
    get_file(f);
  }
  spin_unlock(&files->table_lock);
  if (!f) {
    put_files_struct(files);
    return -ENOENT;
  }
  seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", static_cast<long long>(f->f_pos), f_flags,
             real_mount(f->f_path.mnt)->id);
  // The locks held on the file through this table, then the lines the
  // file's own kind adds (event, signal, timer and poll files).
  show_fd_locks(m, f, files);
  put_files_struct(files);
  if (!seq_has_overflowed(m) && f->f_op && f->f_op->show_fdinfo) f->f_op->show_fdinfo(m, f);
  fput(f);
  return 0;
}

int seq_fdinfo_open(inode *ino, file *f) { return single_open(f, seq_show, ino); }

const file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

// A cached entry stays valid while its descriptor is open; a link's
// permission bits follow the file's open mode.
int tid_fd_revalidate(dentry *d, unsigned int flags) {
  if (flags & LOOKUP_RCU) return -ECHILD;
  inode *ino = d_inode(d);
  task_struct *task = get_proc_task(ino);
  if (!task) return 0;
  bool valid = false;
  fmode_t f_mode = 0;
  if (files_struct *files = get_files_struct(task)) {
    unsigned int fd = PROC_I(ino)->fd;
    rcu_read_lock();
    if (file *f = fcheck_files(files, fd)) {
      f_mode = f->f_mode;
      valid = true;
    }
    rcu_read_unlock();
    put_files_struct(files);
  }
  if (valid) {
    pid_update_inode(task, ino);
    if (S_ISLNK(ino->i_mode)) {
      umode_t mode = S_IFLNK;
      if (f_mode & FMODE_READ) mode |= 0500;
      if (f_mode & FMODE_WRITE) mode |= 0300;
      ino->i_mode = mode;
    }
  }
  put_task_struct(task);
  return valid ? 1 : 0;
}

const dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

// fd/<n>'s target: the open file's path, with a reference.
int proc_fd_link(dentry *d, path *p) {
  int ret = -ENOENT;
  task_struct *task = get_proc_task(d_inode(d));
  if (!task) return ret;
  files_struct *files = get_files_struct(task);
  put_task_struct(task);
  if (!files) return ret;
  unsigned int fd = PROC_I(d_inode(d))->fd;
  spin_lock(&files->table_lock);
  if (file *f = fcheck_files(files, fd)) {
    *p = f->f_path;
    path_get(p);
    ret = 0;
  }
  spin_unlock(&files->table_lock);
  put_files_struct(files);
  return ret;
}

int proc_fd_instantiate(inode *dir, dentry *d, task_struct *task, const void *ptr) {
  inode *ino = proc_pid_make_inode(dir->i_sb, task, S_IFLNK);
  if (!ino) return -ENOENT;
  proc_inode *ei = PROC_I(ino);
  ei->fd = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(ptr));
  ino->i_op = &proc_pid_link_inode_operations;
  ino->i_size = 64;
  ei->op.proc_pid_link = proc_fd_link;
  d_set_d_op(d, &tid_fd_dentry_operations);
  d_add(d, ino);
  // Closed meanwhile: no entry.
  if (tid_fd_revalidate(d, 0)) return 0;
  return -ENOENT;
}

int proc_fdinfo_instantiate(inode *dir, dentry *d, task_struct *task, const void *ptr) {
  inode *ino = proc_pid_make_inode(dir->i_sb, task, S_IFREG | 0400);
  if (!ino) return -ENOENT;
  PROC_I(ino)->fd = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(ptr));
  ino->i_fop = &proc_fdinfo_file_operations;
  d_set_d_op(d, &tid_fd_dentry_operations);
  d_add(d, ino);
  if (tid_fd_revalidate(d, 0)) return 0;
  return -ENOENT;
}

dentry *proc_lookupfd_common(inode *dir, dentry *d, instantiate_t instantiate) {
  task_struct *task = get_proc_task(dir);
  int result = -ENOENT;
  if (!task) return ERR_PTR<dentry>(result);
  unsigned fd = name_to_int(&d->d_name);  // the process directories' number rules
  if (fd != ~0u) result = instantiate(dir, d, task, reinterpret_cast<const void *>(static_cast<uintptr_t>(fd)));
  put_task_struct(task);
  return ERR_PTR<dentry>(result);
}

int proc_readfd_common(file *f, dir_context *ctx, instantiate_t instantiate) {
  task_struct *p = get_proc_task(file_inode(f));
  if (!p) return -ENOENT;
  if (!dir_emit_dots(f, ctx)) goto out;
  if (files_struct *files = get_files_struct(p)) {
    rcu_read_lock();
    for (unsigned fd = static_cast<unsigned>(ctx->pos - 2); fd < files_fdtable(files)->max_fds; fd++, ctx->pos++) {
      if (!fcheck_files(files, fd)) continue;
      rcu_read_unlock();
      char name[PROC_FDBUF];
      int len = snprintf(name, sizeof name, "%u", fd);
      if (!proc_fill_cache(f, ctx, name, len, instantiate, p,
                           reinterpret_cast<const void *>(static_cast<uintptr_t>(fd)))) {
        rcu_read_lock();
        break;
      }
      _cond_resched();
      rcu_read_lock();
    }
    rcu_read_unlock();
    put_files_struct(files);
  }
out:
  put_task_struct(p);
  return 0;
}

dentry *proc_lookupfd(inode *dir, dentry *d, unsigned int) { return proc_lookupfd_common(dir, d, proc_fd_instantiate); }
int proc_readfd(file *f, dir_context *ctx) { return proc_readfd_common(f, ctx, proc_fd_instantiate); }

dentry *proc_lookupfdinfo(inode *dir, dentry *d, unsigned int) {
  return proc_lookupfd_common(dir, d, proc_fdinfo_instantiate);
}
int proc_readfdinfo(file *f, dir_context *ctx) { return proc_readfd_common(f, ctx, proc_fdinfo_instantiate); }

}  // namespace

// A process may always list its own descriptors, whoever owns the
// directory.
int proc_fd_permission(inode *ino, int mask) {
  int rv = generic_permission(ino, mask);
  if (rv == 0) return rv;
  rcu_read_lock();
  task_struct *p = pid_task(proc_pid(ino), PIDTYPE_PID);
  if (p && same_thread_group(p, current)) rv = 0;
  rcu_read_unlock();
  return rv;
}

const inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

const file_operations proc_fd_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfd,
};

const inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};

const file_operations proc_fdinfo_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfdinfo,
};

}  // namespace varnu
