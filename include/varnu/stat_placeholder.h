// PLACEHOLDER for the attribute record (the files branch's stat work
// replaces this header and the weak generic_fillattr in
// fs/libfs_placeholders.cc); the statistics record is <varnu/statfs.h>.
#pragma once

#include <varnu/fs.h>
#include <varnu/statfs.h>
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

// Copies an inode's attributes into a stat record.
void generic_fillattr(inode *ino, kstat *stat);

}  // namespace varnu
