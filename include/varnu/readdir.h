// Directory reading: the context a filesystem's iterate slot feeds, one
// entry at a time, and the entry point that runs the slot under the
// directory's lock and keeps the file position in step.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

struct file;
struct dir_context;

// Called once per entry with its name, length, position, inode number and
// type code; returns 0 to ask for more entries, non-zero to stop.
typedef int (*filldir_t)(dir_context *ctx, const char *name, int namlen, loff_t pos, u64 ino, unsigned type);

struct dir_context {
  filldir_t actor;
  loff_t pos;
};
using readdir_context = dir_context;

// Entry type codes (the mode's type bits shifted down by 12).
constexpr unsigned DT_UNKNOWN = 0;
constexpr unsigned DT_FIFO = 1;
constexpr unsigned DT_CHR = 2;
constexpr unsigned DT_DIR = 4;
constexpr unsigned DT_BLK = 6;
constexpr unsigned DT_REG = 8;
constexpr unsigned DT_LNK = 10;
constexpr unsigned DT_SOCK = 12;
constexpr unsigned DT_WHT = 14;

__always_inline bool dir_emit(dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
// "." at position 0 and ".." at position 1, both directories; false when
// the caller's buffer filled.
bool dir_emit_dots(file *f, dir_context *ctx);

int iterate_dir(file *f, dir_context *ctx);

// The user records.
struct old_dir_entry {
  u32 d_ino;
  u32 d_offset;
  u16 d_namlen;
  char d_name[1];
};
ASSERT_OFFSET(old_dir_entry, d_namlen, 8);
ASSERT_OFFSET(old_dir_entry, d_name, 10);

struct dir_entry32 {
  u32 d_ino;
  u32 d_off;
  u16 d_reclen;
  char d_name[1];
};
ASSERT_OFFSET(dir_entry32, d_reclen, 8);
ASSERT_OFFSET(dir_entry32, d_name, 10);

struct dir_entry64 {
  u64 d_ino;
  s64 d_off;
  u16 d_reclen;
  u8 d_type;
  char d_name[1];
};
ASSERT_OFFSET(dir_entry64, d_off, 8);
ASSERT_OFFSET(dir_entry64, d_reclen, 16);
ASSERT_OFFSET(dir_entry64, d_type, 18);
ASSERT_OFFSET(dir_entry64, d_name, 19);

extern "C" {
long sys_old_readdir(unsigned int fd, old_dir_entry __user *dirent, unsigned int count);
long SyS_getdents(unsigned int fd, dir_entry32 __user *dirent, unsigned int count);
long sys_getdents(unsigned int fd, dir_entry32 __user *dirent, unsigned int count);
long sys_getdents64(unsigned int fd, dir_entry64 __user *dirent, unsigned int count);
}

}  // namespace varnu
