// The descriptor directories fd and fdinfo on the host: listing and
// lookup of open descriptors, the link permission bits that follow the
// open mode, reading the links, the fdinfo text with position, flags
// (close-on-exec included) and mount id, closed descriptors, and the
// directory permission that lets a process list its own descriptors.
#include "fs/proc/pid_fixture.h"

#include "fs/fs_fixture.h"

#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/fs_struct.h>

namespace {

using varnu::test::files_env;

const file_operations plain_fops = {};

class ProcFd : public ProcPidFiles {
 protected:
  files_env fe{p.env};

  // Descriptors 0 (read), 1 (write, close-on-exec) and 2 (both) of the
  // test's own process 80.
  void SetUp() override {
    current_is(80);
    p.env.mount.m.id = 42;
    file *r = fe.open(&plain_fops, FMODE_READ);
    r->f_flags = O_RDONLY;
    file *w = fe.open(&plain_fops, FMODE_WRITE);
    w->f_flags = O_WRONLY | O_APPEND;
    w->f_pos = 5;
    file *rw = fe.open(&plain_fops, FMODE_READ | FMODE_WRITE);
    rw->f_flags = O_RDWR;
    ASSERT_EQ(fe.install(r), 0);
    ASSERT_EQ(fe.install(w, O_CLOEXEC), 1);
    ASSERT_EQ(fe.install(rw), 2);
  }
};

TEST_F(ProcFd, ListsAndFindsOpenDescriptorsWithModesFromTheOpenMode) {
  dentry *fd = entry("80", "fd");
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(d_inode(fd)->i_mode, S_IFDIR | 0500);
  EXPECT_EQ(list(fd), (std::vector<std::string>{".", "..", "0", "1", "2"}));
  EXPECT_EQ(list(fd, 3), (std::vector<std::string>{"1", "2"})) << "descriptor n at position n + 2";
  struct {
    const char *name;
    umode_t mode;  // 0: not found
  } cases[] = {{"0", S_IFLNK | 0500}, {"1", S_IFLNK | 0300}, {"2", S_IFLNK | 0700},
               {"3", 0},              {"007", 0},            {"x", 0},
               {"4294967296", 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    dentry *e = p.lookup(fd, c.name);
    EXPECT_EQ(e ? d_inode(e)->i_mode : 0, c.mode);
    if (!e) continue;
    EXPECT_EQ(d_inode(e)->i_size, 64);
    dput(e);
  }
  // A closed descriptor is skipped by the listing (its position still
  // counts) and its cached entry goes stale.
  dentry *one = p.lookup(fd, "1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->d_op->d_revalidate(one, 0), 1);
  EXPECT_EQ(one->d_op->d_revalidate(one, LOOKUP_RCU), -ECHILD);
  EXPECT_EQ(__close_fd(p.env.task.files, 1), 0);
  EXPECT_EQ(one->d_op->d_revalidate(one, 0), 0);
  EXPECT_EQ(list(fd), (std::vector<std::string>{".", "..", "0", "2"}));
  EXPECT_EQ(p.lookup(fd, "1"), nullptr);
  dput(one);
  dput(fd);

  // The thread directory has fd too.
  dentry *task = entry("80", "task");
  dentry *t80 = p.lookup(task, "80");
  dentry *tfd = p.lookup(t80, "fd");
  ASSERT_NE(tfd, nullptr);
  EXPECT_EQ(list(tfd), (std::vector<std::string>{".", "..", "0", "2"}));
  for (dentry *d : {tfd, t80, task}) dput(d);
}

TEST_F(ProcFd, LinksNeedReadAccessAndLeadToTheOpenFile) {
  dentry *fd = entry("80", "fd");
  dentry *two = p.lookup(fd, "2");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(readlink(two), "error -13");
  delayed_call done{};
  EXPECT_EQ(PTR_ERR(d_inode(two)->i_op->get_link(two, d_inode(two), &done)), -EACCES);
  allow_read();
  // The path of the open file, as d_path gives it from the caller's root.
  fs_struct fs{};
  spin_lock_init(&fs.lock);
  fs.root = {p.env.mount.vfs(), &fe.den};
  p.env.task.fs = &fs;
  path want = {p.env.mount.vfs(), &fe.den};
  char buf[64];
  char *text = d_path(&want, buf, sizeof buf);
  ASSERT_FALSE(IS_ERR(text));
  EXPECT_EQ(readlink(two), text);
  EXPECT_EQ(__close_fd(p.env.task.files, 2), 0);
  EXPECT_EQ(readlink(two), "error -2") << "closed meanwhile";
  p.env.task.fs = nullptr;
  dput(two);
  dput(fd);
}

TEST_F(ProcFd, FdinfoShowsPositionFlagsAndMount) {
  dentry *fi = entry("80", "fdinfo");
  ASSERT_NE(fi, nullptr);
  EXPECT_EQ(d_inode(fi)->i_mode, S_IFDIR | 0500);
  EXPECT_EQ(list(fi), (std::vector<std::string>{".", "..", "0", "1", "2"}));
  struct {
    const char *name;
    const char *text;
  } cases[] = {
      {"0", "pos:\t0\nflags:\t00\nmnt_id:\t42\n"},
      // Close-on-exec shows as 02000000 (append is 010 on this processor).
      {"1", "pos:\t5\nflags:\t02000011\nmnt_id:\t42\n"},
      {"2", "pos:\t0\nflags:\t02\nmnt_id:\t42\n"},
  };
  for (auto &c : cases) {
    dentry *e = p.lookup(fi, c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(d_inode(e)->i_mode, S_IFREG | 0400);
    EXPECT_EQ(read_file(e), c.text) << c.name;
    dput(e);
  }
  EXPECT_EQ(p.lookup(fi, "7"), nullptr);
  // Closed after the lookup: the read fails.
  dentry *e = p.lookup(fi, "0");
  EXPECT_EQ(__close_fd(p.env.task.files, 0), 0);
  EXPECT_EQ(read_file(e), "error -2");
  dput(e);
  dput(fi);
}

TEST_F(ProcFd, AProcessListsItsOwnDescriptorsWhateverTheOwner) {
  // The caller has no capabilities and is not the owner (the process is
  // not dumpable: its private files belong to root).
  p.env.become(3000, 3000, {});
  dentry *own = entry("80", "fd");
  inode *oi = d_inode(own);
  EXPECT_EQ(oi->i_uid.val, 0u);
  EXPECT_EQ(oi->i_op->permission(oi, MAY_READ | MAY_EXEC), 0);
  task_struct *other = leader(81);
  other->files = p.env.task.files;
  dentry *ofd = entry("81", "fd");
  inode *ii = d_inode(ofd);
  EXPECT_EQ(ii->i_op->permission(ii, MAY_READ | MAY_EXEC), -EACCES);
  other->files = nullptr;
  EXPECT_EQ(list(ofd), (std::vector<std::string>{".", ".."})) << "no descriptor table";
  dput(ofd);
  dput(own);
}

}  // namespace
