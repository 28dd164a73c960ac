// Changing a file's size, allocation, mode and owner, the access test and
// the caller's current directory and root (fs/open_attr.cc).
#pragma once

#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct dentry;
struct file;
struct path;

// The largest size a file opened without the large-file flag may be given.
constexpr loff_t MAX_NON_LFS = 0x7FFFFFFF;

// The size change itself: length and the extra attribute bits, with the
// set-id bits cleared when needed; the file when the change comes through
// an open file.
int do_truncate(dentry *d, loff_t length, unsigned time_attrs, file *filp);
long vfs_truncate(const path *p, loff_t length);
int vfs_fallocate(file *filp, int mode, loff_t offset, loff_t len);
// Execution forbidden by the mount or the superblock.
bool path_noexec(const path *p);

extern "C" {
long sys_truncate(const char __user *pathname, long length);
long sys_truncate64(const char __user *pathname, loff_t length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_ftruncate64(unsigned int fd, loff_t length);
long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
long sys_faccessat(int dfd, const char __user *filename, int mode);
long sys_access(const char __user *filename, int mode);
long sys_chdir(const char __user *filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char __user *filename);
long sys_fchmodat(int dfd, const char __user *filename, u16 mode);
long sys_chmod(const char __user *filename, u16 mode);
long sys_fchmod(unsigned int fd, u16 mode);
long sys_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag);
long sys_chown(const char __user *filename, uid_t user, gid_t group);
long sys_lchown(const char __user *filename, uid_t user, gid_t group);
long sys_fchown(unsigned int fd, uid_t user, gid_t group);
long sys_vhangup();
}

}  // namespace varnu
