// Attribute changes: the rules every change of owner, group, mode, size or
// times goes through (notify_change), the checks and the copy a
// filesystem's setattr makes, and the size limits.
#include <varnu/bug.h>
#include <varnu/filelock.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/fs_placeholders.h>
#include <varnu/libfs.h>
#include <varnu/sched.h>
#include <varnu/sched/signal.h>
#include <varnu/signal.h>

namespace varnu {

namespace {

constexpr int RLIMIT_FSIZE_INDEX = 1;  // the file-size limit
constexpr int SIG_XFSZ = 31;

// Change-notification event bits.
constexpr u32 EV_ACCESS = 0x1;
constexpr u32 EV_MODIFY = 0x2;
constexpr u32 EV_ATTRIB = 0x4;
constexpr u32 EV_ISDIR = 0x40000000;

// Delegation break: open for writing, without waiting; delegation type.
constexpr unsigned LEASE_BREAK_MODE = 0x81;
constexpr unsigned LEASE_DELEG_TYPE = 4;

bool chown_ok(const inode *ino, kuid_t uid) {
  if (uid_eq(current_fsuid(), ino->i_uid) && uid_eq(uid, ino->i_uid)) return true;
  return capable_wrt_inode_uidgid(ino, CAP_CHOWN);
}

bool chgrp_ok(const inode *ino, kgid_t gid) {
  if (uid_eq(current_fsuid(), ino->i_uid) && (in_group_p(gid) || gid_eq(gid, ino->i_gid))) return true;
  return capable_wrt_inode_uidgid(ino, CAP_CHOWN);
}

}  // namespace

int inode_newsize_ok(const inode *ino, loff_t offset) {
  if (ino->i_size < offset) {
    u32 limit = current->signal->rlim[RLIMIT_FSIZE_INDEX].rlim_cur;
    if (limit != RLIM_INFINITY && offset > static_cast<loff_t>(limit)) {
      send_sig(SIG_XFSZ, current, 0);
      return -EFBIG;
    }
    if (offset > ino->i_sb->s_maxbytes) return -EFBIG;
  } else {
    // Truncating an active swap file would pull pages from under swap.
    if (ino->i_flags & S_SWAPFILE) return -ETXTBSY;
  }
  return 0;
}

int setattr_prepare(dentry *d, iattr *attr) {
  inode *ino = d_inode(d);
  unsigned ia_valid = attr->ia_valid;
  // The size is checked even when forced: it guards the limits.
  if (ia_valid & ATTR_SIZE) {
    if (int error = inode_newsize_ok(ino, attr->ia_size)) return error;
  }
  if (!(ia_valid & ATTR_FORCE)) {
    if ((ia_valid & ATTR_UID) && !chown_ok(ino, attr->ia_uid)) return -EPERM;
    if ((ia_valid & ATTR_GID) && !chgrp_ok(ino, attr->ia_gid)) return -EPERM;
    if (ia_valid & ATTR_MODE) {
      if (!inode_owner_or_capable(ino)) return -EPERM;
      kgid_t gid = (ia_valid & ATTR_GID) ? attr->ia_gid : ino->i_gid;
      if (!in_group_p(gid) && !capable_wrt_inode_uidgid(ino, CAP_FSETID)) attr->ia_mode &= ~S_ISGID;
    }
    if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
      if (!inode_owner_or_capable(ino)) return -EPERM;
    }
  }
  if (ia_valid & ATTR_KILL_PRIV) {
    int error = __vfs_removexattr(d, "security.capability");
    if (error && error != -EOPNOTSUPP) return error;
  }
  return 0;
}

void setattr_copy(inode *ino, const iattr *attr) {
  unsigned ia_valid = attr->ia_valid;
  u32 gran = ino->i_sb->s_time_gran;
  if (ia_valid & ATTR_UID) ino->i_uid = attr->ia_uid;
  if (ia_valid & ATTR_GID) ino->i_gid = attr->ia_gid;
  if (ia_valid & ATTR_ATIME) ino->i_atime = timespec_trunc(attr->ia_atime, gran);
  if (ia_valid & ATTR_MTIME) ino->i_mtime = timespec_trunc(attr->ia_mtime, gran);
  if (ia_valid & ATTR_CTIME) ino->i_ctime = timespec_trunc(attr->ia_ctime, gran);
  if (ia_valid & ATTR_MODE) {
    umode_t mode = attr->ia_mode;
    if (!in_group_p(ino->i_gid) && !capable_wrt_inode_uidgid(ino, CAP_FSETID)) mode &= ~S_ISGID;
    ino->i_mode = mode;
  }
}

int notify_change(dentry *d, iattr *attr, inode **delegated_inode) {
  inode *ino = d_inode(d);
  umode_t mode = ino->i_mode;
  timespec now;
  unsigned ia_valid = attr->ia_valid;

  WARN_ON_ONCE(!rwsem_is_locked(&ino->i_rwsem));

  if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
    if (IS_IMMUTABLE(ino) || IS_APPEND(ino)) return -EPERM;
  }
  // Times set to now by a caller that may only need write permission.
  if (ia_valid & ATTR_TOUCH) {
    if (IS_IMMUTABLE(ino)) return -EPERM;
    if (!inode_owner_or_capable(ino)) {
      if (int error = inode_permission(ino, 2)) return error;
    }
  }
  if ((ia_valid & ATTR_MODE)) {
    umode_t amode = attr->ia_mode;
    // A new set-id bit: check privileges again on the next write.
    if ((amode & S_ISUID) || ((amode & S_ISGID) && (amode & S_IXGRP))) ino->i_flags &= ~S_NOSEC;
  }

  now = current_time(ino);
  attr->ia_ctime = now;
  if (!(ia_valid & ATTR_ATIME_SET)) attr->ia_atime = now;
  if (!(ia_valid & ATTR_MTIME_SET)) attr->ia_mtime = now;
  if (ia_valid & ATTR_KILL_PRIV) {
    int error = cap_inode_need_killpriv(d);
    if (error < 0) return error;
    if (error == 0) ia_valid = attr->ia_valid &= ~ATTR_KILL_PRIV;
  }

  // Callers never combine a mode change with the kill bits.
  BUG_ON((ia_valid & ATTR_MODE) && (ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)));

  if (ia_valid & ATTR_KILL_SUID) {
    if (mode & S_ISUID) {
      ia_valid = attr->ia_valid |= ATTR_MODE;
      attr->ia_mode = static_cast<umode_t>(mode & ~S_ISUID);
    }
  }
  if (ia_valid & ATTR_KILL_SGID) {
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
      if (!(ia_valid & ATTR_MODE)) {
        ia_valid = attr->ia_valid |= ATTR_MODE;
        attr->ia_mode = ino->i_mode;
      }
      attr->ia_mode &= ~S_ISGID;
    }
  }
  if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID))) return 0;

  // One user namespace: an id is valid unless it is the invalid id.
  if ((ia_valid & ATTR_UID) && !uid_valid(attr->ia_uid)) return -EOVERFLOW;
  if ((ia_valid & ATTR_GID) && !gid_valid(attr->ia_gid)) return -EOVERFLOW;
  if (!(ia_valid & ATTR_UID) && !uid_valid(ino->i_uid)) return -EOVERFLOW;
  if (!(ia_valid & ATTR_GID) && !gid_valid(ino->i_gid)) return -EOVERFLOW;

  // Delegations are broken without waiting: we hold i_rwsem.
  if (ino->i_flctx) {
    int error = __break_lease(ino, LEASE_BREAK_MODE, LEASE_DELEG_TYPE);
    if (error == -EWOULDBLOCK && delegated_inode) {
      *delegated_inode = ino;
      ihold(ino);
    }
    if (error) return error;
  }

  int error = ino->i_op->setattr ? ino->i_op->setattr(d, attr) : simple_setattr(d, attr);
  if (error) return error;

  u32 mask = 0;
  if (ia_valid & (ATTR_UID | ATTR_GID)) mask |= EV_ATTRIB;
  if (ia_valid & ATTR_SIZE) mask |= EV_MODIFY;
  if ((ia_valid & (ATTR_ATIME | ATTR_MTIME)) == (ATTR_ATIME | ATTR_MTIME))
    mask |= EV_ATTRIB;
  else if (ia_valid & ATTR_ATIME)
    mask |= EV_ACCESS;
  else if (ia_valid & ATTR_MTIME)
    mask |= EV_MODIFY;
  if (ia_valid & ATTR_MODE) mask |= EV_ATTRIB;
  if (mask) {
    if (S_ISDIR(ino->i_mode)) mask |= EV_ISDIR;
    __fsnotify_parent(nullptr, d, mask);
    fsnotify(ino, mask, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
  }
  return 0;
}

}  // namespace varnu
