// Open files on the host: allocation against "file-max" with its one-shot
// message and the privileged exception, alloc_file's mode bits, and the
// final release: on the releasing task's return to user space (task
// work), through the delayed list for kernel threads and interrupts, and
// never for files that were not opened.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "kernel/cred_fixture.h"

#include "host/stat_undefs.h"
#include "fs/mount_fixture.h"

#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/mount.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/task_work.h>

namespace {

using namespace varnu;

std::vector<file *> *releases;
int rel(inode *, file *f) {
  releases->push_back(f);
  return -EIO;  // ignored
}
ssize_t rd(file *, char __user *, size_t, loff_t *) { return 0; }
const file_operations rw_fops = {.read = rd, .release = rel};

class FileTable : public test::CredTest {
 protected:
  void SetUp() override {
    CredTest::SetUp();
    task.stack = host::boot_head(0);  // the thread record, for the notify flag
    releases = &released_;
    files_init();
    base_ = get_nr_files();
    ino_.i_mode = S_IFREG | 0644;
    ino_.i_mapping = &ino_.i_data;
    dentry_.d_inode = &ino_;
    dentry_.d_lockref.count = 1000;  // the test holds it; dput only decrements
    dentry_.d_parent = &dentry_;
    list_init(&dentry_.d_lru);
  }
  void TearDown() override {
    host::rcu_grace_period();
    EXPECT_EQ(get_nr_files(), base_);
    files_reset_for_test();
    CredTest::TearDown();
  }
  file *open_one(fmode_t mode = FMODE_READ | FMODE_WRITE) {
    path p = {mnt_.vfs(), &dentry_};
    dget(&dentry_);
    file *f = alloc_file(&p, mode, &rw_fops);
    EXPECT_FALSE(IS_ERR(f));
    return f;
  }

  std::vector<file *> released_;
  inode ino_{};
  dentry dentry_{};
  test::held_mount mnt_{};
  long base_ = 0;
};

TEST_F(FileTable, AllocFileTakesThePathAndSetsCanReadOnlyWithAReadSlot) {
  file *f = open_one();
  EXPECT_EQ(f->f_inode, &ino_);
  EXPECT_EQ(f->f_mapping, &ino_.i_data);
  EXPECT_EQ(f->f_mode, FMODE_READ | FMODE_WRITE | FMODE_CAN_READ);  // no write slot
  EXPECT_EQ(atomic_read(&f->f_count), 1);
  EXPECT_EQ(f->f_cred, task.cred);
  EXPECT_EQ(get_nr_files(), base_ + 1);
  get_file(f);
  fput(f);
  task_work_run();
  EXPECT_TRUE(released_.empty());
  fput(f);
  EXPECT_TRUE(released_.empty()) << "released only on the way back to user space";
  task_work_run();
  ASSERT_EQ(released_.size(), 1u);
  EXPECT_EQ(released_[0], f);
  EXPECT_EQ(d_count(&dentry_), 1000u);
}

TEST_F(FileTable, KernelThreadsAndInterruptsReleaseThroughTheDelayedList) {
  file *a = open_one();
  file *b = open_one();
  task.flags |= PF_KTHREAD;
  fput(a);
  task.flags &= ~PF_KTHREAD;
  __preempt_count_add(HARDIRQ_OFFSET);
  fput(b);
  __preempt_count_sub(HARDIRQ_OFFSET);
  task_work_run();
  EXPECT_TRUE(released_.empty());
  flush_delayed_fput();
  EXPECT_EQ(released_.size(), 2u);

  // A kernel thread may release at once.
  file *c = open_one();
  task.flags |= PF_KTHREAD;
  __fput_sync(c);
  task.flags &= ~PF_KTHREAD;
  EXPECT_EQ(released_.size(), 3u);

  // A file that was never opened is freed without its release.
  file *e = get_empty_filp();
  ASSERT_FALSE(IS_ERR(e));
  put_filp(e);
  EXPECT_EQ(released_.size(), 3u);
}

TEST_F(FileTable, TheLimitRefusesUnprivilegedOpensAndReportsOncePerGrowth) {
  // The check reads the counter's rough value first: enough files that
  // this CPU's share is folded into it.
  std::vector<file *> held;
  while (held.size() < 32) held.push_back(get_empty_filp());
  ASSERT_EQ(get_nr_files(), base_ + 32);
  files_stat[2] = get_nr_files();
  host::printk_clear();
  // Unprivileged: no effective capabilities.
  cred *c = const_cast<cred *>(task.cred);
  kernel_cap_t saved = c->cap_effective;
  c->cap_effective = kernel_cap_t{};
  EXPECT_EQ(PTR_ERR(get_empty_filp()), -ENFILE);
  EXPECT_EQ(PTR_ERR(get_empty_filp()), -ENFILE);
  int msgs = 0;
  for (const auto &r : host::printk_log())
    if (r.text.find("VFS: file-max limit " + std::to_string(files_stat[2]) + " reached") != std::string::npos) msgs++;
  EXPECT_EQ(msgs, 1) << "reported once while the count does not grow";
  c->cap_effective = saved;
  file *priv = get_empty_filp();
  EXPECT_FALSE(IS_ERR(priv));
  put_filp(priv);
  for (file *f : held) put_filp(f);
  files_stat[2] = 8192;
}

}  // namespace
