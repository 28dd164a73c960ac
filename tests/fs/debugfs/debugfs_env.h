// debugfs as at start-up: the scheduler with workqueues, the file-system
// caches and mount tables, sysfs with /sys/kernel (ksysfs_init) and the
// debugfs type registered by debugfs_init; plus helpers that open, read
// and write debugfs files as a program would.  Header-only test code.
#pragma once

#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/mount_env.h"
#include "fs/sysfs/sysfs_fixture.h"

#include <varnu/cred.h>
#include <varnu/debugfs.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/kobject.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>

#include "../../../fs/debugfs/internal.h"

namespace varnu::test {

class debugfs_env {
 public:
  mnt_env env;
  sysfs_env sys;

  debugfs_env() {
    files_init();
    EXPECT_FALSE(debugfs_initialized());
    run([] {
      EXPECT_EQ(ksysfs_init(), 0);
      EXPECT_EQ(debugfs_init(), 0);
    });
    EXPECT_TRUE(debugfs_initialized());
  }
  ~debugfs_env() {
    run([] {
      sysfs_remove_mount_point(kernel_kobj, "debug");
      EXPECT_EQ(unregister_filesystem(&debug_fs_type), 0);
      kobject_put(kernel_kobj);
      kernel_kobj = nullptr;
    });
    debugfs_reset_for_test();
    env.w.h.run_for(10 * MS);
    host::rcu_grace_period();  // open files are freed after one
    files_reset_for_test();
  }

  void run(std::function<void()> fn) { env.run(std::move(fn)); }

  // A mount of debugfs as user space makes it (the one superblock).
  static vfsmount *mount(const char *options = nullptr) {
    char buf[64] = {};
    if (options) ::strncpy(buf, options, sizeof(buf) - 1);
    return vfs_kern_mount(&debug_fs_type, 0, "debugfs", options ? buf : nullptr);
  }
};

// An open debugfs file on a mount (from a task: closing may sleep).
struct open_debugfs_file {
  file *f = nullptr;
  open_debugfs_file(vfsmount *mnt, dentry *d, int flags = O_RDWR) {
    path p = {mnt, d};
    f = dentry_open(&p, flags, current_cred());
  }
  ~open_debugfs_file() {
    if (!IS_ERR_OR_NULL(f)) __fput_sync(f);
  }
  int error() const { return IS_ERR(f) ? static_cast<int>(PTR_ERR(f)) : 0; }
  // The whole text from position 0 in pieces of `piece` bytes, or the
  // error of the first read as text ("error -N").
  std::string read_all(size_t piece = 64) {
    std::string out;
    loff_t pos = 0;
    for (;;) {
      char buf[256];
      ssize_t r = kernel_read(f, buf, piece < sizeof(buf) ? piece : sizeof(buf), &pos);
      if (r < 0) return "error " + std::to_string(r);
      if (r == 0) return out;
      out.append(buf, static_cast<size_t>(r));
    }
  }
  ssize_t read(char *buf, size_t n, loff_t *pos) { return kernel_read(f, buf, n, pos); }
  ssize_t write(const std::string &s) {
    loff_t pos = 0;
    return kernel_write(f, s.data(), s.size(), &pos);
  }
};

}  // namespace varnu::test
