// Sysfs files for in-image records: one kernel mount of sysfs, kept for
// the run, and whole-file reads and writes through the open, read and
// write paths, as a program would do them.
#pragma once

#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>

namespace varnu::ktest {

inline vfsmount *sysfs_mount_for_tests() {
  static vfsmount *mnt;
  if (!mnt) {
    vfsmount *m = kern_mount(&sysfs_fs_type);
    if (!IS_ERR(m)) mnt = m;
  }
  return mnt;
}

// The text of the file at `path` (below /sys) into buf, terminated; the
// read's result or the open's error.
inline ssize_t sysfs_read(const char *path, char *buf, size_t size) {
  buf[0] = 0;
  vfsmount *mnt = sysfs_mount_for_tests();
  if (!mnt) return -ENODEV;
  file *f = file_open_root(mnt->root, mnt, path, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = kernel_read(f, buf, size - 1, &pos);
  buf[n > 0 ? n : 0] = 0;
  filp_close(f, nullptr);
  return n;
}

// Writes text to the file at `path`; the write's result or the open's
// error.
inline ssize_t sysfs_write(const char *path, const char *text) {
  vfsmount *mnt = sysfs_mount_for_tests();
  if (!mnt) return -ENODEV;
  file *f = file_open_root(mnt->root, mnt, path, O_WRONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = kernel_write(f, text, strlen(text), &pos);
  filp_close(f, nullptr);
  return n;
}

}  // namespace varnu::ktest
