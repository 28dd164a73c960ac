// File attributes: the in-kernel attribute record, the o32 `stat` and
// `stat64` user records, the stat and readlink system calls, and the
// inode byte accounting.
#pragma once

#include <varnu/compiler.h>
#include <varnu/fs.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

#ifndef __user
#define __user
#endif

namespace varnu {

// The attribute record (filled by generic_fillattr or a getattr slot).
struct kstat {
  u64 ino;
  dev_t dev;
  umode_t mode;
  unsigned nlink;
  kuid_t uid;
  kgid_t gid;
  dev_t rdev;
  loff_t size;
  timespec atime, mtime, ctime;
  u32 blksize;
  u64 blocks;
};
using stat_info = struct kstat;

// The 32-bit user record (144 bytes).
struct stat {
  u32 st_dev;  // (major << 8) | minor
  u32 st_pad1[3];
  u32 st_ino;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  u32 st_pad2[2];
  // Signed 32 bits, so this record can hold sizes only up to 2147483647 bytes; stat64 carries a
  // 64-bit size.
  s32 st_size;
  u32 st_pad3;
  s32 st_atime;
  u32 st_atime_nsec;
  s32 st_mtime;
  u32 st_mtime_nsec;
  s32 st_ctime;
  u32 st_ctime_nsec;
  u32 st_blksize;
  u32 st_blocks;
  u32 st_pad4[14];
};
// These checks fix the user-visible layout at build time, so a changed field type or order fails
// to compile instead of moving offsets user programs rely on; for example st_dev (4 bytes) plus
// st_pad1 (12) puts st_ino at 16.
ASSERT_SIZE(stat, 144);
ASSERT_OFFSET(stat, st_ino, 16);
ASSERT_OFFSET(stat, st_rdev, 36);
ASSERT_OFFSET(stat, st_size, 48);
ASSERT_OFFSET(stat, st_atime, 56);
ASSERT_OFFSET(stat, st_ctime_nsec, 76);
ASSERT_OFFSET(stat, st_blksize, 80);
ASSERT_OFFSET(stat, st_blocks, 84);
// The 14 padding words run from 88 to 144 (88 + 14 * 4), which makes up the asserted total size.
ASSERT_OFFSET(stat, st_pad4, 88);

// The 64-bit user record (104 bytes; 64-bit members at 8-byte offsets).
struct stat64 {
  u32 st_dev;  // (minor & 0xFF) | (major << 8) | ((minor & ~0xFF) << 12)
  u32 st_pad0[3];
  // st_ino starts at offset 16, after 4 bytes of st_dev and 12 of padding, so the 64-bit member
  // stays 8-byte aligned.
  u64 st_ino;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  // Three padding words take st_rdev's end at 44 up to 56, so st_size lands on an 8-byte boundary.
  u32 st_pad1[3];
  s64 st_size;
  s32 st_atime;
  u32 st_atime_nsec;
  s32 st_mtime;
  u32 st_mtime_nsec;
  s32 st_ctime;
  u32 st_ctime_nsec;
  u32 st_blksize;
  // This word moves st_blocks from 92 to 96, so the 64-bit count is aligned and the record is 104
  // bytes.
  u32 st_pad2;
  s64 st_blocks;
};
ASSERT_SIZE(stat64, 104);
ASSERT_OFFSET(stat64, st_ino, 16);
ASSERT_OFFSET(stat64, st_mode, 24);
ASSERT_OFFSET(stat64, st_rdev, 40);
ASSERT_OFFSET(stat64, st_size, 56);
ASSERT_OFFSET(stat64, st_atime, 64);
ASSERT_OFFSET(stat64, st_ctime_nsec, 84);
ASSERT_OFFSET(stat64, st_blksize, 88);
ASSERT_OFFSET(stat64, st_blocks, 96);

// Device-number encodings of the user records.
constexpr u32 old_encode_dev(dev_t dev) { return (MAJOR(dev) << 8) | MINOR(dev); }
// old_encode_dev gives each number only 8 bits, so a device is representable only when both are
// below 256; major 8 with minor 300 fails.
constexpr bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
// Worked example: major 8, minor 0x123 gives 0x23 | 0x800 | (0x100 << 12) = 0x100823. The low
// minor byte sits in bits 0–7, the major from bit 8, and the rest of the minor from bit 20.
constexpr u32 new_encode_dev(dev_t dev) {
  const unsigned major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

void generic_fillattr(inode *ino, struct kstat *stat);
int vfs_getattr_nosec(const path *p, struct kstat *stat);
int vfs_getattr(const path *p, struct kstat *stat);
int vfs_fstat(unsigned int fd, struct kstat *stat);
int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag);
int vfs_stat(const char __user *name, struct kstat *stat);
int vfs_lstat(const char __user *name, struct kstat *stat);
int cp_new_stat(const struct kstat *stat, struct stat __user *statbuf);
int cp_new_stat64(const struct kstat *stat, struct stat64 __user *statbuf);

void __inode_add_bytes(inode *ino, loff_t bytes);
void inode_add_bytes(inode *ino, loff_t bytes);
void __inode_sub_bytes(inode *ino, loff_t bytes);
void inode_sub_bytes(inode *ino, loff_t bytes);
loff_t inode_get_bytes(inode *ino);
void inode_set_bytes(inode *ino, loff_t bytes);

extern "C" {
// C linkage lets the system-call table find these by their plain symbols.
long sys_newfstat(unsigned int fd, struct stat __user *statbuf);
long sys_fstat64(unsigned long fd, struct stat64 __user *statbuf);
long sys_newstat(const char __user *filename, struct stat __user *statbuf);
long sys_newlstat(const char __user *filename, struct stat __user *statbuf);
long sys_stat64(const char __user *filename, struct stat64 __user *statbuf);
long sys_lstat64(const char __user *filename, struct stat64 __user *statbuf);
long sys_fstatat64(int dfd, const char __user *filename, struct stat64 __user *statbuf, int flag);
long sys_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz);
long sys_readlink(const char __user *path, char __user *buf, int bufsiz);
}

}  // namespace varnu
