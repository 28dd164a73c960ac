// File attributes: the attribute record from an inode or its getattr slot,
// the o32 `stat` and `stat64` records, the descriptor forms of stat, and
// the inode byte accounting.
#include <varnu/stat.h>

#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// The mask of attributes requested from a filesystem's getattr.
constexpr u32 STATX_BASIC_STATS = 0x7ff;

}  // namespace

void generic_fillattr(inode *ino, kstat *stat) {
  stat->dev = ino->i_sb->s_dev;
  stat->ino = ino->i_ino;
  stat->mode = ino->i_mode;
  stat->nlink = ino->i_nlink;
  stat->uid = ino->i_uid;
  stat->gid = ino->i_gid;
  stat->rdev = ino->i_rdev;
  stat->size = i_size_read(ino);
  stat->atime = ino->i_atime;
  stat->mtime = ino->i_mtime;
  stat->ctime = ino->i_ctime;
  // The block size comes from the block bits, so 12 gives 4096.
  stat->blksize = 1u << ino->i_blkbits;
  stat->blocks = ino->i_blocks;
}

int vfs_getattr_nosec(const path *p, kstat *stat) {
  inode *ino = d_inode(p->dentry);
  // A filesystem's getattr replaces the generic fill entirely.
  if (ino->i_op && ino->i_op->getattr) return ino->i_op->getattr(p, stat, STATX_BASIC_STATS, 0);
  generic_fillattr(ino, stat);
  return 0;
}

int vfs_getattr(const path *p, kstat *stat) { return vfs_getattr_nosec(p, stat); }

int vfs_fstat(unsigned int fd, kstat *stat) {
  // Path-only descriptors count too.
  struct fd f = fdget_raw(fd);
  if (!f.file) return -EBADF;
  const int error = vfs_getattr(&f.file->f_path, stat);
  fdput(f);
  return error;
}

int vfs_fstatat(int dfd, const char __user *filename, kstat *stat, int flag) {
  // Unknown flags are rejected. Without AT_SYMLINK_NOFOLLOW the final link is followed, and
  // AT_EMPTY_PATH lets an empty name refer to dfd itself.
  if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) != 0) return -EINVAL;
  unsigned lookup_flags = 0;
  if (!(flag & AT_SYMLINK_NOFOLLOW)) lookup_flags |= LOOKUP_FOLLOW;
  if (flag & AT_EMPTY_PATH) lookup_flags |= LOOKUP_EMPTY;
  for (;;) {
    path p;
    int error = user_path_at(dfd, filename, lookup_flags, &p);
    if (error) return error;
    error = vfs_getattr(&p, stat);
    path_put(&p);
    // A cached lookup went stale: once more, revalidating every step.
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    return error;
  }
}

int vfs_stat(const char __user *name, kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }
int vfs_lstat(const char __user *name, kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW); }

int cp_new_stat(const kstat *stat, struct stat __user *statbuf) {
  // The old record has narrow fields. A device that does not encode, a size above 0x7fffffff, or
  // an inode number that loses bits when cut to 32 (0x100000000 becomes 0) fails with -EOVERFLOW
  // instead of being truncated.
  if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev)) return -EOVERFLOW;
  if (stat->size > 0x7fffffff) return -EOVERFLOW;
  struct stat tmp;
  memset(&tmp, 0, sizeof(tmp));
  tmp.st_dev = old_encode_dev(stat->dev);
  tmp.st_ino = static_cast<u32>(stat->ino);
  if (tmp.st_ino != stat->ino) return -EOVERFLOW;
  tmp.st_mode = stat->mode;
  tmp.st_nlink = stat->nlink;
  // IDs with no mapping are replaced by the overflow id instead of failing.
  tmp.st_uid = from_kuid_munged(nullptr, stat->uid);
  tmp.st_gid = from_kgid_munged(nullptr, stat->gid);
  tmp.st_rdev = old_encode_dev(stat->rdev);
  tmp.st_size = static_cast<s32>(stat->size);
  // Seconds are cut to 32 bits without any check.
  tmp.st_atime = static_cast<s32>(stat->atime.tv_sec);
  tmp.st_atime_nsec = static_cast<u32>(stat->atime.tv_nsec);
  tmp.st_mtime = static_cast<s32>(stat->mtime.tv_sec);
  tmp.st_mtime_nsec = static_cast<u32>(stat->mtime.tv_nsec);
  tmp.st_ctime = static_cast<s32>(stat->ctime.tv_sec);
  tmp.st_ctime_nsec = static_cast<u32>(stat->ctime.tv_nsec);
  tmp.st_blksize = stat->blksize;
  tmp.st_blocks = static_cast<u32>(stat->blocks);
  return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// The 64-bit record holds size and inode number whole, so no overflow checks are made; seconds are
// still cut to 32 bits.
int cp_new_stat64(const kstat *stat, struct stat64 __user *statbuf) {
  struct stat64 tmp;
  memset(&tmp, 0, sizeof(tmp));
  tmp.st_dev = new_encode_dev(stat->dev);
  tmp.st_ino = stat->ino;
  tmp.st_mode = stat->mode;
  tmp.st_nlink = stat->nlink;
  tmp.st_uid = from_kuid_munged(nullptr, stat->uid);
  tmp.st_gid = from_kgid_munged(nullptr, stat->gid);
  tmp.st_rdev = new_encode_dev(stat->rdev);
  tmp.st_size = stat->size;
  tmp.st_atime = static_cast<s32>(stat->atime.tv_sec);
  tmp.st_atime_nsec = static_cast<u32>(stat->atime.tv_nsec);
  tmp.st_mtime = static_cast<s32>(stat->mtime.tv_sec);
  tmp.st_mtime_nsec = static_cast<u32>(stat->mtime.tv_nsec);
  tmp.st_ctime = static_cast<s32>(stat->ctime.tv_sec);
  tmp.st_ctime_nsec = static_cast<u32>(stat->ctime.tv_nsec);
  tmp.st_blksize = stat->blksize;
  tmp.st_blocks = static_cast<s64>(stat->blocks);
  return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Each stat call fills a kstat through the vfs helpers and then converts it to the caller's
// record. Lookup errors return before anything is copied.
long sys_newfstat(unsigned int fd, struct stat __user *statbuf) {
  kstat stat;
  const int error = vfs_fstat(fd, &stat);
  if (error) return error;
  return cp_new_stat(&stat, statbuf);
}

long sys_fstat64(unsigned long fd, struct stat64 __user *statbuf) {
  kstat stat;
  const int error = vfs_fstat(static_cast<unsigned>(fd), &stat);
  if (error) return error;
  return cp_new_stat64(&stat, statbuf);
}

long sys_newstat(const char __user *filename, struct stat __user *statbuf) {
  kstat stat;
  const int error = vfs_stat(filename, &stat);
  if (error) return error;
  return cp_new_stat(&stat, statbuf);
}

long sys_newlstat(const char __user *filename, struct stat __user *statbuf) {
  kstat stat;
  const int error = vfs_lstat(filename, &stat);
  if (error) return error;
  return cp_new_stat(&stat, statbuf);
}

long sys_stat64(const char __user *filename, struct stat64 __user *statbuf) {
  kstat stat;
  const int error = vfs_stat(filename, &stat);
  if (error) return error;
  return cp_new_stat64(&stat, statbuf);
}

long sys_lstat64(const char __user *filename, struct stat64 __user *statbuf) {
  kstat stat;
  const int error = vfs_lstat(filename, &stat);
  if (error) return error;
  return cp_new_stat64(&stat, statbuf);
}

long sys_fstatat64(int dfd, const char __user *filename, struct stat64 __user *statbuf, int flag) {
  kstat stat;
  const int error = vfs_fstatat(dfd, filename, &stat, flag);
  if (error) return error;
  return cp_new_stat64(&stat, statbuf);
}

long sys_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz) {
  // An empty name is allowed, so dfd itself can be the link.
  if (bufsiz <= 0) return -EINVAL;
  unsigned lookup_flags = LOOKUP_EMPTY;
  for (;;) {
    path p;
    int empty = 0;
    int error = user_path_at_empty(dfd, pathname, lookup_flags, &p, &empty);
    if (error) return error;
    inode *ino = d_inode(p.dentry);
    // A non-link gives -EINVAL by default, but an empty name that resolved to dfd gives -ENOENT.
    error = empty ? -ENOENT : -EINVAL;
    // Links, or inodes that can say what they point at.
    if (d_is_symlink(p.dentry) || (ino->i_op && ino->i_op->readlink)) {
      touch_atime(&p);
      error = vfs_readlink(p.dentry, buf, bufsiz);
    }
    path_put(&p);
    // The same stale-lookup retry as vfs_fstatat: one more pass with revalidation.
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
      lookup_flags |= LOOKUP_REVAL;
      continue;
    }
    return error;
  }
}

long sys_readlink(const char __user *path, char __user *buf, int bufsiz) {
  return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

// --- Byte accounting -----------------------------------------------------------

void __inode_add_bytes(inode *ino, loff_t bytes) {
  // Bytes are kept as 512-byte blocks plus a remainder below 512 in i_bytes. Example: from blocks
  // 0 and bytes 100, adding 1000 gives blocks 1 and bytes 588, and the carry makes that blocks 2
  // and bytes 76, 1100 in all.
  ino->i_blocks += static_cast<u64>(bytes) >> 9;
  ino->i_bytes = static_cast<u16>(ino->i_bytes + (bytes & 511));
  if (ino->i_bytes >= 512) {
    ino->i_blocks++;
    ino->i_bytes -= 512;
  }
}

// Takes i_lock around the change; the __ form takes no lock.
void inode_add_bytes(inode *ino, loff_t bytes) {
  spin_lock(&ino->i_lock);
  __inode_add_bytes(ino, bytes);
  spin_unlock(&ino->i_lock);
}

// Borrows a block when the remainder is short. Example: from blocks 2 and bytes 76, subtracting
// 600 gives blocks 1 and rem 88. Since 76 < 88, it borrows to blocks 0 and bytes 588, ending at
// 500.
void __inode_sub_bytes(inode *ino, loff_t bytes) {
  ino->i_blocks -= static_cast<u64>(bytes) >> 9;
  const unsigned rem = static_cast<unsigned>(bytes & 511);
  if (ino->i_bytes < rem) {
    ino->i_blocks--;
    ino->i_bytes += 512;
  }
  ino->i_bytes = static_cast<u16>(ino->i_bytes - rem);
}

void inode_sub_bytes(inode *ino, loff_t bytes) {
  spin_lock(&ino->i_lock);
  __inode_sub_bytes(ino, bytes);
  spin_unlock(&ino->i_lock);
}

loff_t inode_get_bytes(inode *ino) {
  spin_lock(&ino->i_lock);
  // Recombines blocks and remainder: 2 blocks and 76 bytes give 1100.
  const loff_t ret = static_cast<loff_t>((ino->i_blocks << 9) + ino->i_bytes);
  spin_unlock(&ino->i_lock);
  return ret;
}

void inode_set_bytes(inode *ino, loff_t bytes) {
  // Takes no lock, unlike the add and subtract forms; 1100 splits into blocks 2 and bytes 76.
  ino->i_blocks = static_cast<u64>(bytes) >> 9;
  ino->i_bytes = static_cast<u16>(bytes & 511);
}

}  // namespace varnu
