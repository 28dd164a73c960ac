// PLACEHOLDER for the attribute and filesystem-statistics records (the
// files branch's stat work and the namei branch's statfs work replace this
// header and the weak generic_fillattr in fs/libfs_placeholders.cc).
#pragma once

#include <varnu/fs.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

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

struct kstatfs {
  s32 f_type;
  s32 f_bsize;
  u64 f_blocks;
  u64 f_bfree;
  u64 f_bavail;
  u64 f_files;
  u64 f_ffree;
  s32 f_fsid[2];
  s32 f_namelen;
  s32 f_frsize;
  s32 f_flags;
  s32 f_spare[4];
};

// Copies an inode's attributes into a stat record.
void generic_fillattr(inode *ino, kstat *stat);

}  // namespace varnu
