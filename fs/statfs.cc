// Filesystem statistics: the superblock's statfs slot through the
// statfs, fstatfs, statfs64, fstatfs64 and ustat calls, with the mount
// flags folded in.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_placeholder.h>
#include <varnu/file.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/statfs.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

s32 flags_by_mnt(int mnt_flags) {
  s32 flags = 0;
  if (mnt_flags & MNT_READONLY) flags |= ST_RDONLY;
  if (mnt_flags & MNT_NOSUID) flags |= ST_NOSUID;
  if (mnt_flags & MNT_NODEV) flags |= ST_NODEV;
  if (mnt_flags & MNT_NOEXEC) flags |= ST_NOEXEC;
  if (mnt_flags & MNT_NOATIME) flags |= ST_NOATIME;
  if (mnt_flags & MNT_NODIRATIME) flags |= ST_NODIRATIME;
  if (mnt_flags & MNT_RELATIME) flags |= ST_RELATIME;
  return flags;
}

s32 flags_by_sb(unsigned long s_flags) {
  s32 flags = 0;
  if (s_flags & SB_SYNCHRONOUS) flags |= ST_SYNCHRONOUS;
  if (s_flags & SB_MANDLOCK) flags |= ST_MANDLOCK;
  return flags;
}

constexpr u64 ALL_ONES = ~0ull;

int do_statfs_native(const kstatfs *st, statfs_user __user *p) {
  statfs_user buf{};
  // Counts that do not fit the 32-bit record are an overflow, except
  // "unknown" inode counts (all ones), passed on as 0xFFFFFFFF.
  if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32) return -EOVERFLOW;
  if (st->f_bsize < 0 || st->f_frsize < 0) return -EOVERFLOW;
  if ((st->f_files != ALL_ONES && (st->f_files >> 32)) || (st->f_ffree != ALL_ONES && (st->f_ffree >> 32)))
    return -EOVERFLOW;
  buf.f_type = static_cast<u32>(st->f_type);
  buf.f_bsize = static_cast<u32>(st->f_bsize);
  buf.f_frsize = static_cast<u32>(st->f_frsize);
  buf.f_blocks = static_cast<u32>(st->f_blocks);
  buf.f_bfree = static_cast<u32>(st->f_bfree);
  buf.f_files = static_cast<u32>(st->f_files);
  buf.f_ffree = static_cast<u32>(st->f_ffree);
  buf.f_bavail = static_cast<u32>(st->f_bavail);
  buf.f_fsid[0] = st->f_fsid[0];
  buf.f_fsid[1] = st->f_fsid[1];
  buf.f_namelen = static_cast<u32>(st->f_namelen);
  buf.f_flags = static_cast<u32>(st->f_flags);
  return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

void put64(u32 *w, u64 v) {
  w[0] = static_cast<u32>(v);
  w[1] = static_cast<u32>(v >> 32);
}

int do_statfs64(const kstatfs *st, statfs64_user __user *p) {
  statfs64_user buf{};
  buf.f_type = static_cast<u32>(st->f_type);
  buf.f_bsize = static_cast<u32>(st->f_bsize);
  buf.f_frsize = static_cast<u32>(st->f_frsize);
  put64(buf.f_blocks, st->f_blocks);
  put64(buf.f_bfree, st->f_bfree);
  put64(buf.f_files, st->f_files);
  put64(buf.f_ffree, st->f_ffree);
  put64(buf.f_bavail, st->f_bavail);
  buf.f_fsid[0] = st->f_fsid[0];
  buf.f_fsid[1] = st->f_fsid[1];
  buf.f_namelen = static_cast<u32>(st->f_namelen);
  buf.f_flags = static_cast<u32>(st->f_flags);
  return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

}  // namespace

int statfs_by_dentry(dentry *d, kstatfs *buf) {
  if (!d->d_sb->s_op->statfs) return -ENOSYS;
  memset(buf, 0, sizeof(*buf));
  int retval = d->d_sb->s_op->statfs(d, buf);
  if (retval == 0 && buf->f_frsize == 0) buf->f_frsize = buf->f_bsize;
  return retval;
}

int vfs_statfs(const path *p, kstatfs *buf) {
  int error = statfs_by_dentry(p->dentry, buf);
  if (!error) buf->f_flags = ST_VALID | flags_by_mnt(p->mnt->flags) | flags_by_sb(p->mnt->sb->s_flags);
  return error;
}

int user_statfs(const char __user *name, kstatfs *st) {
  unsigned lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
  for (;;) {
    path p;
    int error = user_path_at(AT_FDCWD, name, lookup_flags, &p);
    if (!error) {
      error = vfs_statfs(&p, st);
      path_put(&p);
    }
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    return error;
  }
}

int fd_statfs(int fd, kstatfs *st) {
  unsigned long v = __fdget_raw(static_cast<unsigned>(fd));
  auto *f = reinterpret_cast<file *>(v & ~3ul);
  if (!f) return -EBADF;
  int error = vfs_statfs(&f->f_path, st);
  if (v & 1) fput(f);
  return error;
}

int vfs_ustat(dev_t dev, kstatfs *sbuf) {
  super_block *s = user_get_super(dev);
  if (!s) return -EINVAL;
  int err = statfs_by_dentry(s->s_root, sbuf);
  drop_super(s);
  return err;
}

extern "C" long sys_statfs(const char __user *name, statfs_user __user *buf) {
  kstatfs st;
  int error = user_statfs(name, &st);
  return error ? error : do_statfs_native(&st, buf);
}

extern "C" long sys_statfs64(const char __user *name, size_t sz, statfs64_user __user *buf) {
  if (sz != sizeof(*buf)) return -EINVAL;
  kstatfs st;
  int error = user_statfs(name, &st);
  return error ? error : do_statfs64(&st, buf);
}

extern "C" long sys_fstatfs(unsigned int fd, statfs_user __user *buf) {
  kstatfs st;
  int error = fd_statfs(static_cast<int>(fd), &st);
  return error ? error : do_statfs_native(&st, buf);
}

extern "C" long sys_fstatfs64(unsigned int fd, size_t sz, statfs64_user __user *buf) {
  if (sz != sizeof(*buf)) return -EINVAL;
  kstatfs st;
  int error = fd_statfs(static_cast<int>(fd), &st);
  return error ? error : do_statfs64(&st, buf);
}

extern "C" long sys_ustat(unsigned dev, user_ustat __user *ubuf) {
  unsigned major = (dev & 0xfff00) >> 8;
  unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  kstatfs sbuf;
  int err = vfs_ustat(MKDEV(major, minor), &sbuf);
  if (err) return err;
  user_ustat tmp{};
  tmp.f_tfree = static_cast<u32>(sbuf.f_bfree);
  tmp.f_tinode = static_cast<u32>(sbuf.f_ffree);
  return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

}  // namespace varnu
