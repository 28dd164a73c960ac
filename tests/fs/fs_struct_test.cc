// The per-task filesystem context: copies and sharing at fork with their
// references, the exec guard, the last user's release, replacing the
// working directory, unshare, and pivot_root's sweep over every task.
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/namei_fixture.h"

#include <varnu/sched/task.h>

namespace {

using namespace varnu;
using varnu::test::namei_env;

class FsStruct : public testing::Test {
 protected:
  namei_env e;
  dentry *dir = nullptr;
  void SetUp() override {
    fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, 0, nullptr);
    dir = e.make("/", "dir", S_IFDIR | 0755);
  }
  void TearDown() override {
    kmem_cache_destroy(fs_cachep);
    fs_cachep = nullptr;
  }
};

TEST_F(FsStruct, ForkSharesOrCopiesAndTheLastUserReleases) {
  unsigned base = d_count(e.root);
  task_struct child{};
  spin_lock_init(&child.alloc_lock);
  // Shared: one more user, no new references.
  ASSERT_EQ(copy_fs(CLONE_FS, &child), 0);
  EXPECT_EQ(e.fsx.users, 2);
  EXPECT_EQ(d_count(e.root), base);
  child.fs = &e.fsx;
  exit_fs(&child);
  EXPECT_EQ(e.fsx.users, 1);
  EXPECT_EQ(child.fs, nullptr);
  // An exec in progress refuses new sharers.
  e.fsx.in_exec = 1;
  EXPECT_EQ(copy_fs(CLONE_FS, &child), -EAGAIN);
  e.fsx.in_exec = 0;
  // Copied: root and pwd referenced, same umask, not in exec.
  e.fsx.umask = 077;
  e.fsx.in_exec = 1;
  ASSERT_EQ(copy_fs(0, &child), 0);
  e.fsx.in_exec = 0;
  ASSERT_NE(child.fs, nullptr);
  EXPECT_EQ(child.fs->users, 1);
  EXPECT_EQ(child.fs->umask, 077);
  EXPECT_EQ(child.fs->in_exec, 0);
  EXPECT_EQ(d_count(e.root), base + 2) << "root and pwd";
  // The copy's working directory moves; the old one is released.
  path d = {&e.mnt, dir};
  unsigned dbase = d_count(dir);
  set_fs_pwd(child.fs, &d);
  EXPECT_EQ(d_count(e.root), base + 1);
  EXPECT_EQ(d_count(dir), dbase + 1);
  path got;
  get_fs_pwd(child.fs, &got);
  EXPECT_EQ(got.dentry, dir);
  path_put(&got);
  exit_fs(&child);
  EXPECT_EQ(d_count(e.root), base);
  EXPECT_EQ(d_count(dir), dbase);
  // No memory: the fork step fails.
  host::fail_allocations(0, 1);
  EXPECT_EQ(copy_fs(0, &child), -ENOMEM);
  host::fail_allocations(0, 0);
  e.fsx.umask = 022;
}

TEST_F(FsStruct, UnshareAndTheUmask) {
  EXPECT_EQ(current_umask(), 022);
  e.fsx.users = 2;  // shared with another task
  ASSERT_EQ(unshare_fs_struct(), 0);
  fs_struct *mine = current->fs;
  EXPECT_NE(mine, &e.fsx);
  EXPECT_EQ(e.fsx.users, 1);
  EXPECT_EQ(mine->umask, 022);
  EXPECT_EQ(mine->root.dentry, e.root);
  current->fs = &e.fsx;
  free_fs_struct(mine);
}

TEST_F(FsStruct, ChrootFsRefsMovesEveryTaskOnTheOldRoot) {
  // The fixture's task is the only process.
  list_add_tail(&e.task.tasks, &init_task.tasks);
  list_init(&e.task.thread_group);
  spin_lock_init(&e.task.alloc_lock);
  path old_root = {&e.mnt, e.root};
  path new_root = {&e.mnt, dir};
  unsigned rbase = d_count(e.root), dbase = d_count(dir);
  chroot_fs_refs(&old_root, &new_root);
  EXPECT_EQ(e.fsx.root.dentry, dir);
  EXPECT_EQ(e.fsx.pwd.dentry, dir);
  EXPECT_EQ(d_count(dir), dbase + 2);
  EXPECT_EQ(d_count(e.root), rbase - 2);
  // A task elsewhere is left alone.
  path sub;
  e.make("/", "sub", S_IFDIR | 0755);  // inside the new root
  ASSERT_EQ(kern_path("/sub", 0, &sub), 0) << "the root moved";
  set_fs_pwd(&e.fsx, &sub);
  chroot_fs_refs(&new_root, &old_root);
  EXPECT_EQ(e.fsx.root.dentry, e.root);
  EXPECT_EQ(e.fsx.pwd.dentry, sub.dentry);
  path_put(&sub);
  set_fs_pwd(&e.fsx, &old_root);
  list_del(&e.task.tasks);
}

}  // namespace
