// The system calls that change a file's size, allocation, mode or owner,
// or the caller's view of the tree (current directory, root), and the
// access test.  Attribute changes go through notify_change under the
// inode's lock; this file decides what is asked, and in which order write
// access, leases and permissions are taken.
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fcntl.h>
#include <varnu/fd_placeholder.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/fs_struct.h>
#include <varnu/limits.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/open_attr.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/syscalls.h>
#include <varnu/tty_placeholder.h>

#include <varnu/filelock.h>

namespace varnu {

namespace {

constexpr unsigned LEASE_WRITE = 0x20;  // break type of a truncation
constexpr unsigned DELEGATION = 4;      // break type of a mode or owner change

// Preallocation modes.
constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;
constexpr int FALLOC_FL_COLLAPSE_RANGE = 0x8;
constexpr int FALLOC_FL_ZERO_RANGE = 0x10;
constexpr int FALLOC_FL_INSERT_RANGE = 0x20;
constexpr int FALLOC_FL_UNSHARE_RANGE = 0x40;
// The six modes above: 0x1 | 0x2 | 0x8 | 0x10 | 0x20 | 0x40 = 0x7B. Any other bit, 0x4 included,
// gives -EOPNOTSUPP in vfs_fallocate.
constexpr int FALLOC_FL_SUPPORTED = 0x7B;

// When this bit is in the caller's securebits, sys_faccessat leaves the capabilities unchanged.
constexpr unsigned SECURE_NO_SETUID_FIXUP = 0x4;

// Applies when the superblock allows mandatory locks and the mode has set-group-id without group
// execute: 02644 qualifies, 02754 does not.
bool mandatory_lock(const inode *ino) {
  return (ino->i_sb->s_flags & SB_MANDLOCK) && (ino->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// The range between the old and the new size must be free of other
// owners' mandatory locks.
int mandatory_truncate_check(inode *ino, file *filp, loff_t length) {
  if (!mandatory_lock(ino)) return 0;
  const loff_t size = i_size_read(ino);
  // The range runs from the smaller size to the larger: size 100 and length 40 give from 40, to
  // 100, and bytes 40 to 99 are checked.
  const loff_t from = length < size ? length : size, to = length < size ? size : length;
  if (from == to) return 0;
  return locks_mandatory_area(ino, filp, from, to - 1, F_WRLCK);
}

// A change of attributes that may meet a delegation: the delegation is
// waited for with the inode unlocked, and the change is tried again.
int change_with_delegation(dentry *d, iattr *attrs) {
  inode *ino = d->d_inode;
  int error;
  // notify_change hands back a referenced inode when a delegation blocked it. After the break that
  // reference is dropped and the change retried, until a pass meets no delegation or the break
  // fails.
  for (;;) {
    inode *delegated = nullptr;
    inode_lock(ino);
    error = notify_change(d, attrs, &delegated);
    inode_unlock(ino);
    if (!delegated) return error;
    error = __break_lease(delegated, O_WRONLY, DELEGATION);
    iput(delegated);
    if (error) return error;
  }
}

// Takes the mount's write access itself; chown_common instead expects its callers to hold it.
int chmod_common(const path *p, umode_t mode) {
  inode *ino = p->dentry->d_inode;
  int error = mnt_want_write(p->mnt);
  if (error) return error;
  iattr newattrs{};
  // Only the permission bits come from mode; the file-type bits of the current mode are kept.
  newattrs.ia_mode = static_cast<umode_t>((mode & S_IALLUGO) | (ino->i_mode & ~S_IALLUGO));
  newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
  error = change_with_delegation(p->dentry, &newattrs);
  mnt_drop_write(p->mnt);
  return error;
}

// An id of -1 leaves that owner unchanged. An id without a mapping in the caller's user namespace
// gives -EINVAL before anything changes. The ctime is always updated.
int chown_common(const path *p, uid_t user, gid_t group) {
  inode *ino = p->dentry->d_inode;
  user_namespace *ns = current_user_ns();
  iattr newattrs{};
  newattrs.ia_valid = ATTR_CTIME;
  if (user != static_cast<uid_t>(-1)) {
    kuid_t uid = make_kuid(ns, user);
    if (!uid_valid(uid)) return -EINVAL;
    newattrs.ia_valid |= ATTR_UID;
    newattrs.ia_uid = uid;
  }
  if (group != static_cast<gid_t>(-1)) {
    kgid_t gid = make_kgid(ns, group);
    if (!gid_valid(gid)) return -EINVAL;
    newattrs.ia_valid |= ATTR_GID;
    newattrs.ia_gid = gid;
  }
  // Giving a non-directory a new owner also clears set-user-id, set-group-id and file privileges.
  if (!S_ISDIR(ino->i_mode)) newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
  return change_with_delegation(p->dentry, &newattrs);
}

// Follows symlinks. A stale handle repeats the lookup once with LOOKUP_REVAL forcing revalidation;
// a second -ESTALE is returned.
long do_sys_truncate(const char __user *pathname, loff_t length) {
  if (length < 0) return -EINVAL;
  unsigned lookup_flags = LOOKUP_FOLLOW;
  for (;;) {
    path p;
    int error = user_path_at(AT_FDCWD, pathname, lookup_flags, &p);
    if (error) return error;
    error = static_cast<int>(vfs_truncate(&p, length));
    path_put(&p);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    return error;
  }
}

// small marks the 32-bit call: lengths past MAX_NON_LFS are refused unless the file was opened
// with O_LARGEFILE.
long do_sys_ftruncate(unsigned int fd_nr, loff_t length, bool small) {
  if (length < 0) return -EINVAL;
  fd f = fdget(fd_nr);
  if (!f.file) return -EBADF;
  file *filp = f.file;
  long error;
  if (filp->f_flags & O_LARGEFILE) small = false;
  dentry *d = filp->f_path.dentry;
  inode *ino = d->d_inode;
  // Only regular files opened for writing qualify; append-only inodes give -EPERM.
  if (!S_ISREG(ino->i_mode) || !(filp->f_mode & FMODE_WRITE)) {
    error = -EINVAL;
  } else if (small && length > MAX_NON_LFS) {
    error = -EINVAL;
  } else if (IS_APPEND(ino)) {
    error = -EPERM;
  } else {
    // Runs under freeze protection. The open file is passed, so do_truncate sets ATTR_FILE and
    // updates mtime and ctime.
    sb_start_write(ino->i_sb);
    error = mandatory_truncate_check(ino, filp, length);
    if (!error) error = do_truncate(d, length, ATTR_MTIME | ATTR_CTIME, filp);
    sb_end_write(ino->i_sb);
  }
  fdput(f);
  return error;
}

}  // namespace

// --- Size ---------------------------------------------------------------------------

int do_truncate(dentry *d, loff_t length, unsigned time_attrs, file *filp) {
  // Sets the size with the given time attributes, adding the file when one is given. When
  // dentry_needs_remove_privs asks for privilege removal, its bits and ATTR_FORCE are added too;
  // its negative results are returned unchanged.
  if (length < 0) return -EINVAL;
  iattr newattrs{};
  newattrs.ia_size = length;
  newattrs.ia_valid = ATTR_SIZE | time_attrs;
  if (filp) {
    newattrs.ia_file = filp;
    newattrs.ia_valid |= ATTR_FILE;
  }
  int ret = dentry_needs_remove_privs(d);
  if (ret < 0) return ret;
  if (ret) newattrs.ia_valid |= static_cast<unsigned>(ret) | ATTR_FORCE;
  inode_lock(d->d_inode);
  ret = notify_change(d, &newattrs, nullptr);
  inode_unlock(d->d_inode);
  return ret;
}

// Directories give -EISDIR and other non-regular files -EINVAL. Mount write access, write
// permission and the append-only test come before the real file is touched, and each failure after
// mnt_want_write drops that access again.
long vfs_truncate(const path *p, loff_t length) {
  inode *ino = p->dentry->d_inode;
  if (S_ISDIR(ino->i_mode)) return -EISDIR;
  if (!S_ISREG(ino->i_mode)) return -EINVAL;
  long error = mnt_want_write(p->mnt);
  if (error) return error;
  error = inode_permission(ino, MAY_WRITE);
  if (!error && IS_APPEND(ino)) error = -EPERM;
  if (error) {
    mnt_drop_write(p->mnt);
    return error;
  }
  // Writing goes to the real file behind a stacked dentry.
  dentry *d = d_real(p->dentry, nullptr, O_WRONLY);
  if (IS_ERR(d)) {
    mnt_drop_write(p->mnt);
    return PTR_ERR(d);
  }
  ino = d->d_inode;
  // Write access first, so no lease can be granted between the break and
  // the change.
  error = get_write_access(ino);
  if (!error) {
    // Only an inode with a lock context can hold a lease to break.
    if (ino->i_flctx) error = __break_lease(ino, O_WRONLY, LEASE_WRITE);
    if (!error) error = mandatory_truncate_check(ino, nullptr, length);
    if (!error) error = do_truncate(p->dentry, length, 0, nullptr);
    put_write_access(ino);
  }
  mnt_drop_write(p->mnt);
  return error;
}

extern "C" long sys_truncate(const char __user *pathname, long length) { return do_sys_truncate(pathname, length); }
extern "C" long sys_truncate64(const char __user *pathname, loff_t length) {
  return do_sys_truncate(pathname, length);
}
// small is set, so lengths past MAX_NON_LFS are refused unless the file has O_LARGEFILE.
extern "C" long sys_ftruncate(unsigned int fd_nr, unsigned long length) {
  return do_sys_ftruncate(fd_nr, static_cast<loff_t>(length), true);
}
extern "C" long sys_ftruncate64(unsigned int fd_nr, loff_t length) { return do_sys_ftruncate(fd_nr, length, false); }

// --- Allocation -----------------------------------------------------------------------

int vfs_fallocate(file *filp, int mode, loff_t offset, loff_t len) {
  inode *ino = file_inode(filp);
  // Checks run in order and each one returns at once. PUNCH_HOLE must come with KEEP_SIZE and
  // never with ZERO_RANGE; COLLAPSE and INSERT must stand alone; UNSHARE may add only KEEP_SIZE.
  if (offset < 0 || len <= 0) return -EINVAL;
  if (mode & ~FALLOC_FL_SUPPORTED) return -EOPNOTSUPP;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
    return -EOPNOTSUPP;
  if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE)) return -EOPNOTSUPP;
  if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE)) return -EINVAL;
  if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE)) return -EINVAL;
  if ((mode & FALLOC_FL_UNSHARE_RANGE) && (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE))) return -EINVAL;
  if (!(filp->f_mode & FMODE_WRITE)) return -EBADF;
  // On an append-only inode only mode 0 or KEEP_SIZE alone pass.
  if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(ino)) return -EPERM;
  if (IS_IMMUTABLE(ino)) return -EPERM;
  if (ino->i_flags & S_SWAPFILE) return -ETXTBSY;
  if (S_ISFIFO(ino->i_mode)) return -ESPIPE;
  if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode)) return -ENODEV;
  // offset + len beyond the largest file offset, or past the signed range.
  if (len > ino->i_sb->s_maxbytes - offset || offset + len < 0) return -EFBIG;
  if (!filp->f_op->fallocate) return -EOPNOTSUPP;
  // The call runs under freeze protection, and only a successful call sends a modify event.
  sb_start_write(ino->i_sb);
  const int ret = static_cast<int>(filp->f_op->fallocate(filp, mode, offset, len));
  if (ret == 0) fsnotify_modify(filp);
  sb_end_write(ino->i_sb);
  return ret;
}

extern "C" long sys_fallocate(int fd_nr, int mode, loff_t offset, loff_t len) {
  fd f = fdget(static_cast<unsigned>(fd_nr));
  if (!f.file) return -EBADF;
  const long error = vfs_fallocate(f.file, mode, offset, len);
  fdput(f);
  return error;
}

// --- The access test ------------------------------------------------------------------

extern "C" long sys_faccessat(int dfd, const char __user *filename, int mode) {
  if (mode & ~(MAY_READ | MAY_WRITE | MAY_EXEC)) return -EINVAL;
  // The test answers for the real ids, with the capabilities a set-id
  // program's real user would have.
  cred *override = prepare_creds();
  if (!override) return -ENOMEM;
  const cred *old = current_cred();
  // Permission checks use the fs ids, so setting them to the real ids makes each test answer for
  // the real user.
  override->fsuid = old->uid;
  override->fsgid = old->gid;
  // Unless that securebit is set, a real user other than root loses all effective capabilities and
  // root gets its whole permitted set.
  if (!(old->securebits & SECURE_NO_SETUID_FIXUP)) {
    if (!uid_eq(override->uid, GLOBAL_ROOT_UID))
      override->cap_effective = __cap_empty_set;
    else
      override->cap_effective = override->cap_permitted;
  }
  // The override lasts until revert_creds below, after which the prepared set is dropped with
  // put_cred.
  const cred *saved = override_creds(override);
  unsigned lookup_flags = LOOKUP_FOLLOW;
  long res;
  for (;;) {
    path p;
    res = user_path_at(dfd, filename, lookup_flags, &p);
    if (res) break;
    inode *ino = p.dentry->d_inode;
    // Execute on a regular file of a noexec mount is refused before any permission check.
    if ((mode & MAY_EXEC) && S_ISREG(ino->i_mode) && path_noexec(&p)) {
      res = -EACCES;
    } else {
      res = inode_permission(ino, mode | MAY_ACCESS);
      // A read-only mount forbids writing files, but not devices, FIFOs
      // or sockets.
      if (!res && (mode & MAY_WRITE) && !special_file(ino->i_mode) && __mnt_is_readonly(p.mnt)) res = -EROFS;
    }
    path_put(&p);
    // A stale handle repeats the lookup once with LOOKUP_REVAL.
    if (res == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    break;
  }
  revert_creds(saved);
  put_cred(override);
  return res;
}

extern "C" long sys_access(const char __user *filename, int mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

// True when either the mount or its superblock forbids execution.
bool path_noexec(const path *p) {
  return (p->mnt->flags & MNT_NOEXEC) || (p->mnt->sb->s_iflags & SB_I_NOEXEC);
}

// --- Current directory and root -------------------------------------------------------

namespace {

// Shared by chdir and chroot: the name must resolve to a directory the caller may search. chroot
// also needs CAP_SYS_CHROOT in the caller's user namespace. -ESTALE retries once with
// revalidation.
long change_dir(const char __user *filename, bool root) {
  unsigned lookup_flags = LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
  for (;;) {
    path p;
    long error = user_path_at(AT_FDCWD, filename, lookup_flags, &p);
    if (error) return error;
    error = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!error && root && !ns_capable(current_user_ns(), CAP_SYS_CHROOT)) error = -EPERM;
    if (!error) {
      if (root)
        set_fs_root(current->fs, &p);
      else
        set_fs_pwd(current->fs, &p);
    }
    path_put(&p);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    return error;
  }
}

}  // namespace

extern "C" long sys_chdir(const char __user *filename) { return change_dir(filename, false); }
extern "C" long sys_chroot(const char __user *filename) { return change_dir(filename, true); }

// Uses the open file's path. Non-directories give -ENOTDIR, and search permission is checked as
// for chdir.
extern "C" long sys_fchdir(unsigned int fd_nr) {
  fd f = fdget_raw(fd_nr);
  if (!f.file) return -EBADF;
  inode *ino = file_inode(f.file);
  long error = -ENOTDIR;
  if (S_ISDIR(ino->i_mode)) {
    error = inode_permission(ino, MAY_EXEC | MAY_CHDIR);
    if (!error) set_fs_pwd(current->fs, &f.file->f_path);
  }
  fdput(f);
  return error;
}

// --- Mode ------------------------------------------------------------------------------

extern "C" long sys_fchmodat(int dfd, const char __user *filename, umode_t mode) {
  // Follows symlinks, with mount write access taken inside chmod_common; -ESTALE retries once with
  // LOOKUP_REVAL.
  unsigned lookup_flags = LOOKUP_FOLLOW;
  for (;;) {
    path p;
    long error = user_path_at(dfd, filename, lookup_flags, &p);
    if (error) return error;
    error = chmod_common(&p, mode);
    path_put(&p);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    return error;
  }
}

extern "C" long sys_chmod(const char __user *filename, umode_t mode) {
  return sys_fchmodat(AT_FDCWD, filename, mode);
}

extern "C" long sys_fchmod(unsigned int fd_nr, umode_t mode) {
  fd f = fdget(fd_nr);
  if (!f.file) return -EBADF;
  const long error = chmod_common(&f.file->f_path, mode);
  fdput(f);
  return error;
}

// --- Owner -----------------------------------------------------------------------------

extern "C" long sys_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag) {
  // Only AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH are accepted; AT_EMPTY_PATH becomes LOOKUP_EMPTY
  // for the walk.
  if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  unsigned lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
  if (flag & AT_EMPTY_PATH) lookup_flags |= LOOKUP_EMPTY;
  for (;;) {
    path p;
    long error = user_path_at(dfd, filename, lookup_flags, &p);
    if (error) return error;
    // Mount write access is held around chown_common, which does not take it.
    error = mnt_want_write(p.mnt);
    if (!error) {
      error = chown_common(&p, user, group);
      mnt_drop_write(p.mnt);
    }
    path_put(&p);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    return error;
  }
}

extern "C" long sys_chown(const char __user *filename, uid_t user, gid_t group) {
  return sys_fchownat(AT_FDCWD, filename, user, group, 0);
}

// Changes the link itself: the final symlink is not followed.
extern "C" long sys_lchown(const char __user *filename, uid_t user, gid_t group) {
  return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

extern "C" long sys_fchown(unsigned int fd_nr, uid_t user, gid_t group) {
  fd f = fdget(fd_nr);
  if (!f.file) return -EBADF;
  // The file form of mount write access, released after the change.
  long error = mnt_want_write_file(f.file);
  if (!error) {
    error = chown_common(&f.file->f_path, user, group);
    mnt_drop_write_file(f.file);
  }
  fdput(f);
  return error;
}

// --- Terminal hang-up ------------------------------------------------------------------

extern "C" long sys_vhangup() {
  // Needs CAP_SYS_TTY_CONFIG; then the caller's terminal is hung up and 0 returned.
  if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
  tty_vhangup_self();
  return 0;
}

}  // namespace varnu
