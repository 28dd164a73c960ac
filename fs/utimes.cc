// The time-stamp calls: utime, utimes, futimesat and utimensat, all
// through do_utimes and one attribute change under the inode lock.
#include <varnu/err.h>
#include <varnu/filelock.h>
#include <varnu/errno.h>
#include <varnu/fd_placeholder.h>
#include <varnu/file.h>
#include <varnu/fs_placeholders.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/utime.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Accepts either of the two markers UTIME_OMIT and UTIME_NOW, or a nanosecond count from 0 to
// 999999999, so 1000000000 is rejected.
bool nsec_valid(long nsec) {
  if (nsec == UTIME_OMIT || nsec == UTIME_NOW) return true;
  return nsec >= 0 && nsec <= 999999999;
}

int utimes_common(const path *p, timespec *times) {
  inode *ino = d_inode(p->dentry);
  // Write access to the mount is taken first, and every path after it reaches mnt_drop_write,
  // including a failed lease break.
  int error = mnt_want_write(p->mnt);
  if (error) return error;
  // When both times are UTIME_NOW, the change is treated like a null array, so it takes the
  // ATTR_TOUCH branch instead of ATTR_TIMES_SET.
  if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW) times = nullptr;
  iattr newattrs{};
  // The change time is always set; UTIME_OMIT only clears the matching access-time or
  // modification-time bit.
  newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
  if (times) {
    if (times[0].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~ATTR_ATIME;
    } else if (times[0].tv_nsec != UTIME_NOW) {
      newattrs.ia_atime = times[0];
      newattrs.ia_valid |= ATTR_ATIME_SET;
    }
    if (times[1].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~ATTR_MTIME;
    } else if (times[1].tv_nsec != UTIME_NOW) {
      newattrs.ia_mtime = times[1];
      newattrs.ia_valid |= ATTR_MTIME_SET;
    }
    // Set for any array that is not both UTIME_NOW, for example {UTIME_NOW, UTIME_OMIT}.
    newattrs.ia_valid |= ATTR_TIMES_SET;
  } else {
    newattrs.ia_valid |= ATTR_TOUCH;
  }
  // notify_change may hand back a delegated inode instead of finishing, and the loop then retries
  // the same newattrs.
  for (;;) {
    inode *delegated = nullptr;
    inode_lock(ino);
    error = notify_change(p->dentry, &newattrs, &delegated);
    inode_unlock(ino);
    if (!delegated) break;
    // Wait for the delegation with no lock held, then try again.
    error = ino->i_flctx ? __break_lease(delegated, O_WRONLY, 4) : 0;
    // The reference on the delegated inode is dropped in each round, whether or not the break
    // succeeded.
    iput(delegated);
    if (error) break;
  }
  mnt_drop_write(p->mnt);
  return error;
}

}  // namespace

long do_utimes(int dfd, const char __user *name, timespec *times, int flags) {
  // Times are checked before any lookup, so a bad nanosecond value gives -EINVAL even when the
  // name is missing.
  if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))) return -EINVAL;
  if (flags & ~AT_SYMLINK_NOFOLLOW) return -EINVAL;
  // A null name with a real descriptor changes that descriptor's own file; not following symlinks
  // has no meaning there, so it is rejected.
  if (!name && dfd != AT_FDCWD) {
    if (flags & AT_SYMLINK_NOFOLLOW) return -EINVAL;
    unsigned long v = __fdget(static_cast<unsigned>(dfd));
    auto *f = reinterpret_cast<file *>(v & ~3ul);
    if (!f) return -EBADF;
    int error = utimes_common(&f->f_path, times);
    // Bit 0 of __fdget's value says a reference was taken that fput must drop.
    if (v & 1) fput(f);
    return error;
  }
  unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
  for (;;) {
    path p;
    int error = user_path_at(dfd, name, lookup_flags, &p);
    if (error) return error;
    error = utimes_common(&p, times);
    path_put(&p);
    // -ESTALE gets exactly one retry with LOOKUP_REVAL; a second -ESTALE is returned.
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    return error;
  }
}

extern "C" long sys_utime(const char __user *name, const void __user *times) {
  timespec tv[2];
  if (times) {
    s32 t[2];
    if (copy_from_user(t, times, sizeof(t))) return -EFAULT;
    // Whole seconds only, with nanoseconds set to 0.
    tv[0] = {t[0], 0};
    tv[1] = {t[1], 0};
  }
  return do_utimes(AT_FDCWD, name, times ? tv : nullptr, 0);
}

extern "C" long sys_futimesat(int dfd, const char __user *name, const void __user *utimes) {
  timespec tstimes[2];
  if (utimes) {
    s32 t[4];
    if (copy_from_user(t, utimes, sizeof(t))) return -EFAULT;
    // Microseconds out of range (negative ones too, compared unsigned).
    if (static_cast<u32>(t[1]) >= 1000000 || static_cast<u32>(t[3]) >= 1000000) return -EINVAL;
    // Microseconds are scaled to nanoseconds, so 250 becomes 250000.
    tstimes[0] = {t[0], t[1] * 1000l};
    tstimes[1] = {t[2], t[3] * 1000l};
  }
  return do_utimes(dfd, name, utimes ? tstimes : nullptr, 0);
}

extern "C" long sys_utimes(const char __user *name, const void __user *utimes) {
  return sys_futimesat(AT_FDCWD, name, utimes);
}

extern "C" long sys_utimensat(int dfd, const char __user *name, const void __user *utimes, int flags) {
  timespec tstimes[2];
  if (utimes) {
    s32 t[4];
    if (copy_from_user(t, utimes, sizeof(t))) return -EFAULT;
    // Nanoseconds are passed through unchanged; do_utimes range-checks them.
    tstimes[0] = {t[0], t[1]};
    tstimes[1] = {t[2], t[3]};
    // Nothing to change: not even the name is looked at.
    if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT) return 0;
  }
  return do_utimes(dfd, name, utimes ? tstimes : nullptr, flags);
}

}  // namespace varnu
