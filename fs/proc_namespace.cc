// The mount tables of a task's namespace as text, seen from the task's
// root: the fstab-like "mounts", "mountinfo" with ids, propagation and
// both option sets, and "mountstats".  Readers that read in pieces keep
// their place in the namespace's list while it does not change; pollers
// learn of every change.
#include "mount.h"
#include "pnode.h"
#include "proc/internal.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/fs_struct.h>
#include <varnu/nsproxy.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// Poll result bits combined by mounts_poll.
constexpr unsigned POLLIN_ = 0x1, POLLPRI_ = 0x2, POLLERR_ = 0x8, POLLRDNORM_ = 0x40;
// Characters escaped in every name and path, so that the space-separated fields stay unambiguous.
constexpr const char *ESC = " \t\n\\";

// The cursor of one open table.
struct mounts_cursor {
  mnt_namespace *ns;  // referenced
  path root;          // referenced
  int (*show)(seq_file *m, vfsmount *mnt);
  // The list node last returned, or null once the end of the list was passed.
  list_link *cached_mount;
  // The namespace's event count when the cache was filled; a different count means the list may
  // have changed, and the cache is rebuilt.
  u64 cached_event;
  loff_t cached_index;
};

mounts_cursor *cursor(seq_file *m) { return static_cast<mounts_cursor *>(m->private_); }

}  // namespace

// Takes namespace_sem for reading until m_stop. While the event count is unchanged, a read that
// repeats the last position (its record did not fit) or asks for the one after it resumes from the
// cached node instead of walking from the head: cached_index 5 and *pos 6 step once past the
// cached node and leave cached_index at 6. Any other case walks to *pos from the head.
static void *m_start(seq_file *m, loff_t *pos) {
  mounts_cursor *p = cursor(m);
  down_read(&namespace_sem);
  if (p->cached_event == p->ns->event) {
    void *v = p->cached_mount;
    if (*pos == p->cached_index) return v;
    // A null cached node is the end of the list, with nothing after it.
    if (*pos == p->cached_index + 1 && v) {
      v = seq_list_next(v, &p->ns->list, &p->cached_index);
      return p->cached_mount = static_cast<list_link *>(v);
    }
  }
  p->cached_event = p->ns->event;
  p->cached_mount = seq_list_start(&p->ns->list, *pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

static void *m_next(seq_file *m, void *v, loff_t *pos) {
  mounts_cursor *p = cursor(m);
  // Every step refreshes the cache, so the next m_start can resume here.
  p->cached_mount = seq_list_next(v, &p->ns->list, pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

// The lock is not held between reads; the event count check in m_start covers changes made
// meanwhile.
static void m_stop(seq_file *, void *) { up_read(&namespace_sem); }

static int m_show(seq_file *m, void *v) {
  mount *r = list_entry(static_cast<list_link *>(v), mount, ns_node);
  return cursor(m)->show(m, &r->vfs);
}

static const seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

// Superblock flags written as extra comma-separated options after the read-only state.
static void show_sb_opts(seq_file *m, super_block *sb) {
  static constexpr struct {
    unsigned long flag;
    const char *str;
  } fs_opts[] = {
      {SB_SYNCHRONOUS, ",sync"},
      {SB_DIRSYNC, ",dirsync"},
      {SB_MANDLOCK, ",mand"},
      {SB_LAZYTIME, ",lazytime"},
  };
  for (const auto &o : fs_opts)
    if (sb->s_flags & o.flag) seq_puts(m, o.str);
}

static void show_mnt_opts(seq_file *m, vfsmount *mnt) {
  static constexpr struct {
    int flag;
    const char *str;
  } mnt_opts[] = {
      {MNT_NOSUID, ",nosuid"},     {MNT_NODEV, ",nodev"},         {MNT_NOEXEC, ",noexec"},
      {MNT_NOATIME, ",noatime"},   {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
  };
  for (const auto &o : mnt_opts)
    if (mnt->flags & o.flag) seq_puts(m, o.str);
}

// Writes the filesystem type, with ".subtype" appended only when a subtype is set and not empty.
static void show_type(seq_file *m, super_block *sb) {
  seq_escape(m, sb->s_type->name, ESC);
  if (sb->s_subtype && sb->s_subtype[0]) {
    seq_putc(m, '.');
    seq_escape(m, sb->s_subtype, ESC);
  }
}

// The device: the filesystem's own text, the device name, or "none".
static int show_device(seq_file *m, mount *r) {
  super_block *sb = r->vfs.sb;
  if (sb->s_op->show_devname) return sb->s_op->show_devname(m, r->vfs.root);
  seq_escape(m, r->devname ? r->devname : "none", ESC);
  return 0;
}

// Writes a mounts line: device, mount point, type, ro or rw, superblock and mount options, the
// filesystem's own options, then " 0 0". An error from show_options is returned only after the
// line is complete.
static int show_vfsmnt(seq_file *m, vfsmount *mnt) {
  mounts_cursor *p = cursor(m);
  mount *r = real_mount(mnt);
  super_block *sb = mnt->sb;
  path mnt_path{mnt, mnt->root};
  int err = show_device(m, r);
  if (err) return err;
  seq_putc(m, ' ');
  // Outside the reader's root: the whole line is left out.
  err = seq_path_root(m, &mnt_path, &p->root, ESC);
  if (err) return err;
  seq_putc(m, ' ');
  show_type(m, sb);
  seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
  show_sb_opts(m, sb);
  show_mnt_opts(m, mnt);
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt->root);
  seq_puts(m, " 0 0\n");
  return err;
}

// Writes a mountinfo line: mount id, parent id, device numbers, root within the filesystem, mount
// point, per-mount state and options, propagation fields, then " - " followed by type, device, and
// superblock state and options. The first ro or rw comes from the mount's flag and the second from
// the superblock's, so they can differ.
static int show_mountinfo(seq_file *m, vfsmount *mnt) {
  mounts_cursor *p = cursor(m);
  mount *r = real_mount(mnt);
  super_block *sb = mnt->sb;
  path mnt_path{mnt, mnt->root};
  int err;
  seq_printf(m, "%i %i %u:%u ", r->id, r->parent->id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
  if (sb->s_op->show_path) {
    err = sb->s_op->show_path(m, mnt->root);
    if (err) return err;
  } else {
    seq_dentry(m, mnt->root, ESC);
  }
  seq_putc(m, ' ');
  err = seq_path_root(m, &mnt_path, &p->root, ESC);
  if (err) return err;
  seq_puts(m, (mnt->flags & MNT_READONLY) ? " ro" : " rw");
  show_mnt_opts(m, mnt);
  if (IS_MNT_SHARED(r)) seq_printf(m, " shared:%i", r->group_id);
  if (IS_MNT_SLAVE(r)) {
    int master = r->master->group_id;
    int dom = get_dominating_id(r, &p->root);
    seq_printf(m, " master:%i", master);
    // propagate_from appears only when a dominating peer group was found and it is not the
    // master's.
    if (dom && dom != master) seq_printf(m, " propagate_from:%i", dom);
  }
  if (IS_MNT_UNBINDABLE(r)) seq_puts(m, " unbindable");
  seq_puts(m, " - ");
  show_type(m, sb);
  seq_putc(m, ' ');
  err = show_device(m, r);
  if (err) return err;
  seq_puts(m, (sb->s_flags & SB_RDONLY) ? " ro" : " rw");
  show_sb_opts(m, sb);
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt->root);
  seq_putc(m, '\n');
  return err;
}

// Writes "device X mounted on Y with fstype T", or "no device" when there is no device name,
// followed by the filesystem's statistics when it provides them.
static int show_vfsstat(seq_file *m, vfsmount *mnt) {
  mounts_cursor *p = cursor(m);
  mount *r = real_mount(mnt);
  super_block *sb = mnt->sb;
  path mnt_path{mnt, mnt->root};
  int err = 0;
  if (sb->s_op->show_devname) {
    seq_puts(m, "device ");
    err = sb->s_op->show_devname(m, mnt->root);
    if (err) return err;
  } else if (r->devname) {
    seq_puts(m, "device ");
    seq_escape(m, r->devname, ESC);
  } else {
    seq_puts(m, "no device");
  }
  seq_puts(m, " mounted on ");
  err = seq_path_root(m, &mnt_path, &p->root, ESC);
  if (err) return err;
  seq_putc(m, ' ');
  seq_puts(m, "with fstype ");
  show_type(m, sb);
  if (sb->s_op->show_stats) {
    seq_putc(m, ' ');
    err = sb->s_op->show_stats(m, mnt->root);
  }
  seq_putc(m, '\n');
  return err;
}

// Opens a table of the task's namespace, seen from the task's root.
static int mounts_open_task(file *f, task_struct *task, int (*show)(seq_file *, vfsmount *)) {
  // The task lock keeps nsproxy and fs from changing while the namespace reference and the root
  // are taken.
  task_lock(task);
  nsproxy *proxy = task->nsproxy;
  if (!proxy || !proxy->mnt_ns) {
    task_unlock(task);
    return -EINVAL;
  }
  mnt_namespace *ns = proxy->mnt_ns;
  atomic_inc(&ns->count);
  if (!task->fs) {
    task_unlock(task);
    // Drops the namespace reference taken just above.
    put_mnt_ns(ns);
    return -ENOENT;
  }
  path root;
  get_fs_root(task->fs, &root);
  task_unlock(task);

  auto *p = static_cast<mounts_cursor *>(__seq_open_private(f, &mounts_op, sizeof(mounts_cursor)));
  if (!p) {
    path_put(&root);
    put_mnt_ns(ns);
    return -ENOMEM;
  }
  // Polling starts from the event count at open, so only later changes are reported.
  static_cast<seq_file *>(f->private_data)->poll_event = static_cast<int>(ns->event);
  // From here the cursor owns both references until mounts_release.
  p->ns = ns;
  p->root = root;
  p->show = show;
  // The first m_start compares this with the namespace's count and, unless equal, builds the cache
  // from *pos.
  p->cached_event = ~0ull;
  return 0;
}

static int mounts_open_common(inode *ino, file *f, int (*show)(seq_file *, vfsmount *)) {
  // A process that has gone away gives -EINVAL.
  task_struct *task = get_pid_task(PROC_I(ino)->pid, PIDTYPE_PID);
  if (!task) return -EINVAL;
  int ret = mounts_open_task(f, task, show);
  put_task_struct(task);
  return ret;
}

// Always readable; POLLERR and POLLPRI are added once for each poll that sees an event count
// different from the one last seen, which is then stored.
static unsigned mounts_poll(file *f, poll_table *wait) {
  seq_file *m = static_cast<seq_file *>(f->private_data);
  mnt_namespace *ns = cursor(m)->ns;
  unsigned res = POLLIN_ | POLLRDNORM_;
  poll_wait(f, &ns->poll, wait);
  int ev = static_cast<int>(READ_ONCE(ns->event));
  if (m->poll_event != ev) {
    m->poll_event = ev;
    res |= POLLERR_ | POLLPRI_;
  }
  return res;
}

static int mounts_release(inode *ino, file *f) {
  seq_file *m = static_cast<seq_file *>(f->private_data);
  mounts_cursor *p = cursor(m);
  path_put(&p->root);
  put_mnt_ns(p->ns);
  return seq_release_private(ino, f);
}

static int mounts_open(inode *ino, file *f) { return mounts_open_common(ino, f, show_vfsmnt); }
static int mountinfo_open(inode *ino, file *f) { return mounts_open_common(ino, f, show_mountinfo); }
static int mountstats_open(inode *ino, file *f) { return mounts_open_common(ino, f, show_vfsstat); }

const file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

const file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

// Unlike the other two tables, mountstats offers no poll.
const file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_open,
    .release = mounts_release,
};

// Opens one of the three tables of a task directly (which: 0 mounts,
// 1 mountinfo, 2 mountstats); for code and tests without a proc inode.
int proc_mounts_open_task(file *f, task_struct *task, int which) {
  // Indexed by which, checked just below.
  static int (*const shows[])(seq_file *, vfsmount *) = {show_vfsmnt, show_mountinfo, show_vfsstat};
  if (which < 0 || which > 2) return -EINVAL;
  return mounts_open_task(f, task, shows[which]);
}

}  // namespace varnu
