// What every filesystem and the core use on an inode apart from its
// lifetime: the current time at the superblock's granularity, the
// access-time update with the relative rule, the modification-time update
// before a write, set-id stripping on unprivileged writes, link counting
// with the superblock's count of unlinked inodes, ownership of new inodes
// and a few small queries.
#include <mips/cmpxchg.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/mount.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/timekeeping.h>

namespace varnu {

// The open-file tables of devices belong to their drivers; until they
// exist the references resolve to no table.  FIFOs open through the pipe
// code's table.
extern const file_operations def_chr_fops __attribute__((weak));
extern const file_operations def_blk_fops __attribute__((weak));

namespace {

// Equal only when both seconds and nanoseconds match.
bool ts_equal(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// <0, 0, >0 as a is before, equal to or after b.
int ts_compare(const timespec &a, const timespec &b) {
  // Seconds decide first: {5 s, 900 ns} against {6 s, 0 ns} gives -1.
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// Setgid counts only together with group execute.
bool is_sxid(umode_t mode) { return (mode & S_ISUID) || ((mode & S_ISGID) && (mode & S_IXGRP)); }

// The inode's own update_time wins; otherwise the generic one runs.
int update_time(inode *ino, timespec *time, int flags) {
  if (ino->i_op->update_time) return ino->i_op->update_time(ino, time, flags);
  return generic_update_time(ino, time, flags);
}

// The relative access-time rule: update only when the access time is not
// newer than the modification or change time, or is a day old.
bool relatime_need_update(const path *p, inode *ino, timespec now, bool rcu) {
  // In RCU mode the inode's own times are used unchanged.
  if (!rcu) {
    // A stacked filesystem: the times that count are the real inode's.
    dentry *d = p->dentry;
    dentry *real = d ? d_real(d, nullptr, 0) : nullptr;
    if (real && real != d) {
      inode *ri = d_inode(real);
      if (ri && (!ts_equal(ri->i_mtime, ino->i_mtime) || !ts_equal(ri->i_ctime, ino->i_ctime))) {
        // The real inode's times are copied, so the comparisons below use them.
        ino->i_mtime = ri->i_mtime;
        ino->i_ctime = ri->i_ctime;
      }
    }
  }
  // An access time not newer than the modification time is refreshed: mtime 100 and atime 100
  // compare as 0, which is an update.
  if (ts_compare(ino->i_mtime, ino->i_atime) >= 0) return true;
  if (ts_compare(ino->i_ctime, ino->i_atime) >= 0) return true;
  // A day's seconds: with now at 200000 and atime at 100000, the gap is at least 86400, so the
  // update happens.
  if (now.tv_sec - ino->i_atime.tv_sec >= 24 * 60 * 60) return true;
  return false;
}

}  // namespace

// --- Times ----------------------------------------------------------------------------

timespec current_time(inode *ino) {
  timespec now = __current_kernel_time();
  if (unlikely(!ino->i_sb)) {
    WARN(1, "current_time() called with uninitialized super_block in the inode");
    return now;
  }
  // Truncated to the superblock's granularity, so stored times compare equal with values read
  // back.
  return timespec_trunc(now, ino->i_sb->s_time_gran);
}

int generic_update_time(inode *ino, timespec *time, int flags) {
  // I_DIRTY_TIME is always set. Without lazytime, or when the version changes, I_DIRTY_SYNC is
  // added too; otherwise the times wait until iput writes them before the inode can go.
  int iflags = I_DIRTY_TIME;
  if (flags & S_ATIME) ino->i_atime = *time;
  if (flags & S_VERSION) {
    spin_lock(&ino->i_lock);
    // i_version is raised under i_lock, so concurrent bumps are not lost.
    ino->i_version++;
    spin_unlock(&ino->i_lock);
  }
  if (flags & S_CTIME) ino->i_ctime = *time;
  if (flags & S_MTIME) ino->i_mtime = *time;
  if (!(ino->i_sb->s_flags & SB_LAZYTIME) || (flags & S_VERSION)) iflags |= I_DIRTY_SYNC;
  __mark_inode_dirty(ino, iflags);
  return 0;
}

bool __atime_needs_update(const path *p, inode *ino, bool rcu) {
  // The cheapest refusals come first; the clock is read only when none applies.
  if (ino->i_flags & S_NOATIME) return false;
  if (!uid_valid(ino->i_uid) || !gid_valid(ino->i_gid)) return false;
  unsigned long sflags = ino->i_sb->s_flags;
  if (sflags & (SB_RDONLY | SB_NOATIME)) return false;
  if ((sflags & SB_NODIRATIME) && S_ISDIR(ino->i_mode)) return false;
  // Without a mount, no mount flags apply.
  int mflags = p->mnt ? p->mnt->flags : 0;
  if (mflags & MNT_NOATIME) return false;
  if ((mflags & MNT_NODIRATIME) && S_ISDIR(ino->i_mode)) return false;
  timespec now = current_time(ino);
  if ((mflags & MNT_RELATIME) && !relatime_need_update(p, ino, now, rcu)) return false;
  // Already equal at the superblock's granularity, so nothing is written.
  if (ts_equal(ino->i_atime, now)) return false;
  return true;
}

void touch_atime(const path *p) {
  inode *ino = d_inode(p->dentry);
  if (!__atime_needs_update(p, ino, false)) return;
  // A frozen filesystem keeps its access times.
  if (!sb_start_write_trylock(ino->i_sb)) return;
  vfsmount *mnt = p->mnt;
  // A zero return means write access was granted; on a read-only mount the access time is silently
  // kept.
  if (__mnt_want_write(mnt) == 0) {
    timespec now = current_time(ino);
    update_time(ino, &now, S_ATIME);
    __mnt_drop_write(mnt);
  }
  sb_end_write(ino->i_sb);
}

int file_update_time(file *f) {
  inode *ino = file_inode(f);
  if (ino->i_flags & S_NOCMTIME) return 0;
  timespec now = current_time(ino);
  int sync_it = 0;
  // At a coarse granularity, writes within the same tick find the times equal and skip the update.
  if (!ts_equal(ino->i_mtime, now)) sync_it = S_MTIME;
  if (!ts_equal(ino->i_ctime, now)) sync_it |= S_CTIME;
  // With SB_I_VERSION the version is bumped on every call, even when the times are equal.
  if (ino->i_sb->s_flags & SB_I_VERSION) sync_it |= S_VERSION;
  if (!sync_it) return 0;
  // A read-only mount: the write itself reports it.
  if (mnt_want_write_file(f)) return 0;
  int ret = update_time(ino, &now, sync_it);
  mnt_drop_write_file(f);
  return ret;
}

// --- Privileges ----------------------------------------------------------------------

int should_remove_suid(dentry *d) {
  umode_t mode = d_inode(d)->i_mode;
  int kill = 0;
  // For example, a regular file with mode 06755 yields both kill bits unless the caller has
  // CAP_FSETID; files of other types never yield any.
  if (unlikely(mode & S_ISUID)) kill = ATTR_KILL_SUID;
  if (unlikely((mode & S_ISGID) && (mode & S_IXGRP))) kill |= ATTR_KILL_SGID;
  if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode))) return kill;
  return 0;
}

int dentry_needs_remove_privs(dentry *d) {
  inode *ino = d_inode(d);
  if (ino->i_flags & S_NOSEC) return 0;
  int mask = should_remove_suid(d);
  // A negative result is an error and is passed up unchanged.
  int ret = cap_inode_need_killpriv(d);
  if (ret < 0) return ret;
  if (ret) mask |= ATTR_KILL_PRIV;
  return mask;
}

int file_remove_privs(file *f) {
  dentry *d = file_dentry(f);
  inode *ino = file_inode(f);
  if (ino->i_flags & S_NOSEC) return 0;
  int kill = dentry_needs_remove_privs(d);
  if (kill < 0) return kill;
  int error = 0;
  if (kill) {
    iattr newattrs = {};
    // ATTR_FORCE makes notify_change apply the removal without the usual permission checks.
    newattrs.ia_valid = static_cast<unsigned>(kill) | ATTR_FORCE;
    error = notify_change(d, &newattrs, nullptr);
  }
  // Nothing left to strip: later writes may skip the checks.
  if (!error && !is_sxid(ino->i_mode) && (ino->i_sb->s_flags & SB_NOSEC)) ino->i_flags |= S_NOSEC;
  return error;
}

// --- Ownership and links ---------------------------------------------------------------

void inode_init_owner(inode *ino, const inode *dir, umode_t mode) {
  // In a setgid directory the new inode takes the directory's group, and a new subdirectory keeps
  // setgid: a directory with mode 02775 and group 50 gives a subdirectory with group 50 and
  // S_ISGID.
  ino->i_uid = current_fsuid();
  if (dir && (dir->i_mode & S_ISGID)) {
    ino->i_gid = dir->i_gid;
    if (S_ISDIR(mode)) mode |= S_ISGID;
  } else {
    ino->i_gid = current_fsgid();
  }
  ino->i_mode = mode;
}

bool inode_owner_or_capable(const inode *ino) {
  if (uid_eq(current_fsuid(), ino->i_uid)) return true;
  // CAP_FOWNER does not cover an owner whose uid is not valid.
  return capable(CAP_FOWNER) && uid_valid(ino->i_uid);
}

void inc_nlink(inode *ino) {
  // Going from 0 to 1 relinks an unlinked inode, undoing the s_remove_count increment made at 0.
  if (unlikely(ino->i_nlink == 0)) {
    WARN_ON(!(ino->i_state & I_LINKABLE));
    atomic_dec(&ino->i_sb->s_remove_count);
  }
  ino->i_nlink++;
}

void drop_nlink(inode *ino) {
  WARN_ON(ino->i_nlink == 0);
  ino->i_nlink--;
  // Each inode reaching zero links is counted once in s_remove_count.
  if (!ino->i_nlink) atomic_inc(&ino->i_sb->s_remove_count);
}

void clear_nlink(inode *ino) {
  // Counted only when links remain, so a second clear does not count twice.
  if (ino->i_nlink) {
    ino->i_nlink = 0;
    atomic_inc(&ino->i_sb->s_remove_count);
  }
}

void set_nlink(inode *ino, unsigned nlink) {
  if (!nlink) {
    clear_nlink(ino);
    return;
  }
  // Going from 0 to n undoes the count: for example, 0 to 3 lowers s_remove_count and sets 3.
  if (ino->i_nlink == 0) atomic_dec(&ino->i_sb->s_remove_count);
  ino->i_nlink = nlink;
}

// --- Small operations ------------------------------------------------------------------

void inode_set_flags(inode *ino, unsigned flags, unsigned mask) {
  // flags must lie within mask. The compare-and-swap loop keeps concurrent changes to other bits:
  // old 1010 with mask 0011 and flags 0001 gives 1001.
  WARN_ON_ONCE(flags & ~mask);
  unsigned old, nv;
  do {
    old = READ_ONCE(ino->i_flags);
    nv = (old & ~mask) | flags;
  } while (cmpxchg(&ino->i_flags, old, nv) != old);
}

int inode_needs_sync(inode *ino) {
  unsigned long sflags = ino->i_sb->s_flags;
  if ((sflags & SB_SYNCHRONOUS) || (ino->i_flags & S_SYNC)) return 1;
  // Directories also sync under the directory-sync flags.
  if (S_ISDIR(ino->i_mode) && ((sflags & SB_DIRSYNC) || (ino->i_flags & S_DIRSYNC))) return 1;
  return 0;
}

// Overwrites the whole mask inode_init_always gave the mapping.
void inode_nohighmem(inode *ino) { ino->i_mapping->gfp_mask = 0x14200C0; }

unsigned long bmap(inode *ino, unsigned long block) {
  const address_space_operations *a_ops = ino->i_mapping->a_ops;
  // Returns 0 when the mapping has no bmap, as with empty_aops.
  return a_ops->bmap ? a_ops->bmap(ino->i_mapping, block) : 0;
}

void init_special_inode(inode *ino, umode_t mode, dev_t rdev) {
  ino->i_mode = mode;
  // Only devices record rdev; FIFOs get the pipe table, sockets get nothing, and any other mode is
  // only logged.
  if (S_ISCHR(mode)) {
    ino->i_fop = &def_chr_fops;
    ino->i_rdev = rdev;
  } else if (S_ISBLK(mode)) {
    ino->i_fop = &def_blk_fops;
    ino->i_rdev = rdev;
  } else if (S_ISFIFO(mode)) {
    ino->i_fop = &pipefifo_fops;
  } else if (!S_ISSOCK(mode)) {
    printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, ino->i_sb->s_id,
           ino->i_ino);
  }
}

void lock_two_nondirectories(inode *a, inode *b) {
  // Locking in address order means two tasks locking the same pair never wait on each other;
  // directories and null pointers are skipped, and one inode passed twice is locked once.
  if (a > b) {
    inode *t = a;
    a = b;
    b = t;
  }
  if (a && !S_ISDIR(a->i_mode)) inode_lock(a);
  if (b && !S_ISDIR(b->i_mode) && b != a) inode_lock(b);
}

void unlock_two_nondirectories(inode *a, inode *b) {
  // Mirrors lock_two_nondirectories; unlocking needs no order.
  if (a && !S_ISDIR(a->i_mode)) inode_unlock(a);
  if (b && !S_ISDIR(b->i_mode) && b != a) inode_unlock(b);
}

void inode_dio_wait(inode *ino) {
  wait_bit_queue q;
  q.key = {&ino->i_state, __I_DIO_WAKEUP, 0};
  q.wait.flags = 0;
  q.wait.private_ = current;
  q.wait.func = wake_bit_function;
  list_init(&q.wait.task_list);
  waitqueue_head *wq = bit_waitqueue(&ino->i_state, __I_DIO_WAKEUP);
  do {
    // The task is queued before the count is checked, so a wake between the check and schedule is
    // not lost; the loop ends only when the count reads zero.
    prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&ino->i_dio_count)) schedule();
  } while (atomic_read(&ino->i_dio_count));
  finish_wait(wq, &q.wait);
}

}  // namespace varnu
