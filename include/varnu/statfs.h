// Filesystem statistics: the record a superblock's statfs slot fills and
// the user records of statfs, statfs64 and ustat; attribute copies for
// stacked filesystems.
#pragma once

#include <varnu/dcache.h>
#include <varnu/fs.h>
#include <varnu/ktime.h>
#include <varnu/types.h>

namespace varnu {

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

// The 68-byte user record of statfs and fstatfs.
struct statfs_user {
  u32 f_type, f_bsize, f_frsize, f_blocks, f_bfree, f_files, f_ffree, f_bavail;
  s32 f_fsid[2];
  u32 f_namelen, f_flags;
  u32 f_spare[5];
};
static_assert(sizeof(statfs_user) == 68);
static_assert(__builtin_offsetof(statfs_user, f_bavail) == 28);
static_assert(__builtin_offsetof(statfs_user, f_fsid) == 32);
static_assert(__builtin_offsetof(statfs_user, f_flags) == 44);

// The 96-byte user record of statfs64 and fstatfs64 (4-byte aligned
// 64-bit fields in two words so both builds agree).
struct statfs64_user {
  u32 f_type, f_bsize, f_frsize, pad0;
  u32 f_blocks[2], f_bfree[2], f_files[2], f_ffree[2], f_bavail[2];
  s32 f_fsid[2];
  u32 f_namelen, f_flags;
  u32 f_spare[5];
  u32 pad1;
};
static_assert(sizeof(statfs64_user) == 96);
static_assert(__builtin_offsetof(statfs64_user, f_blocks) == 16);
static_assert(__builtin_offsetof(statfs64_user, f_bavail) == 48);
static_assert(__builtin_offsetof(statfs64_user, f_fsid) == 56);
static_assert(__builtin_offsetof(statfs64_user, f_namelen) == 64);
static_assert(__builtin_offsetof(statfs64_user, f_spare) == 72);

// The 20-byte user record of ustat.
struct user_ustat {
  u32 f_tfree, f_tinode;
  char f_fname[6], f_fpack[6];
};
static_assert(sizeof(user_ustat) == 20);

// Reported flags.
constexpr s32 ST_RDONLY = 0x1;
constexpr s32 ST_NOSUID = 0x2;
constexpr s32 ST_NODEV = 0x4;
constexpr s32 ST_NOEXEC = 0x8;
constexpr s32 ST_SYNCHRONOUS = 0x10;
constexpr s32 ST_VALID = 0x20;
constexpr s32 ST_MANDLOCK = 0x40;
constexpr s32 ST_NOATIME = 0x400;
constexpr s32 ST_NODIRATIME = 0x800;
constexpr s32 ST_RELATIME = 0x1000;

int statfs_by_dentry(dentry *d, kstatfs *buf);
int vfs_statfs(const path *p, kstatfs *buf);
int user_statfs(const char __user *name, kstatfs *st);
int fd_statfs(int fd, kstatfs *st);
int vfs_ustat(dev_t dev, kstatfs *sbuf);

void fsstack_copy_inode_size(inode *dst, inode *src);
void fsstack_copy_attr_all(inode *dest, const inode *src);

extern "C" {
long sys_statfs(const char __user *name, statfs_user __user *buf);
long sys_fstatfs(unsigned int fd, statfs_user __user *buf);
long sys_statfs64(const char __user *name, size_t sz, statfs64_user __user *buf);
long sys_fstatfs64(unsigned int fd, size_t sz, statfs64_user __user *buf);
long sys_ustat(unsigned dev, user_ustat __user *ubuf);
}

}  // namespace varnu
