// Scheduler, workqueues and the file-system caches with the mount tables
// and the "ramfs" type registered: the environment of tests that mount
// and unmount real filesystems.  Header-only test code.
#pragma once

#include <cstring>
#include <functional>

#include "fs/fs_fixture.h"
#include "kernel/wq_harness.h"

#include <varnu/idr.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/ramfs.h>

#include "../../fs/mount.h"

namespace varnu::test {

// The scheduler with workqueues (teardown work, superblock frees), the
// fixture's caches, the mount tables and the "ramfs" type.
struct mnt_env {
  host::machine m{1};
  wq_harness w{m, {.sched = {.two_cpus = false, .tick = true, .stoppers = false}}};
  fs_env fs{false};
  hlist_anchor mtable[16]{};
  hlist_anchor mptable[16]{};
  mnt_env() {
    fs.sb.s_flags &= ~SB_ACTIVE;
    mnt_init_for_test(mtable, 4, mptable, 4);
    EXPECT_EQ(register_filesystem(&ramfs_fs_type), 0);
  }
  ~mnt_env() {
    EXPECT_EQ(unregister_filesystem(&ramfs_fs_type), 0);
    host::rcu_grace_period();
    w.h.run_for(10 * MS);
    EXPECT_TRUE(list_empty(&super_blocks)) << "a superblock outlived its mounts";
    mnt_reset_for_test();
    ida_destroy(&unnamed_dev_ida);
    unnamed_dev_start = 1;
  }
  void run(std::function<void()> fn) { EXPECT_TRUE(w.in_task(std::move(fn))); }
};

// A ramfs mount with an option string (copied: the filler keeps none).
inline vfsmount *mount_ramfs(const char *options = nullptr, int flags = 0) {
  char buf[64] = {};
  if (options) ::strncpy(buf, options, sizeof(buf) - 1);
  return vfs_kern_mount(&ramfs_fs_type, flags, "ramfs", options ? buf : nullptr);
}

// A child directory of `parent` made through the inode operations.
inline dentry *make_dir(dentry *parent, const char *name) {
  dentry *d = d_alloc_name(parent, name);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(parent->d_inode->i_op->lookup(parent->d_inode, d, 0), nullptr);
  EXPECT_EQ(parent->d_inode->i_op->mkdir(parent->d_inode, d, 0755), 0);
  dput(d);  // the pin keeps it
  return d;
}

}  // namespace varnu::test
