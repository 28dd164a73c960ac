// Opening files on the small in-memory tree: the open-flag table (create,
// exclusive create, through symlinks, trailing slashes, directories,
// truncation, path-only opens, access mode 3, temporary-file flag
// checks), read-only mounts, writers against denied writes, and the
// binding of the file (modes, counts, references released on close).
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/namei_fixture.h"

#include <varnu/task_work.h>

namespace {

using namespace varnu;
using varnu::test::namei_env;

class Open : public testing::Test {
 protected:
  namei_env e;
  void SetUp() override {
    e.make("/", "dir", S_IFDIR | 0755);
    e.make("/dir", "file", S_IFREG | 0644);
    e.make("/", "lnk", S_IFLNK, "dir/file");
    e.make("/", "dangling", S_IFLNK, "dir/new-through-link");
    e.make("/", "fifo", S_IFIFO | 0644);
  }
  void close(file *f) {
    fput(f);
    task_work_run();
  }
  // Opens and closes; the error, or 0.
  int try_open(const char *name, int flags, umode_t mode = 0666) {
    file *f = filp_open(name, flags, mode);
    if (IS_ERR(f)) return static_cast<int>(PTR_ERR(f));
    close(f);
    return 0;
  }
};

TEST_F(Open, FlagTable) {
  struct row {
    const char *name;
    int flags;
    int want;
  };
  const row rows[] = {
      {"/dir/file", O_RDONLY, 0},
      {"/dir/file", O_RDWR, 0},
      {"/dir/file", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
      {"/lnk", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},     // the link itself exists
      {"/dir/file", O_DIRECTORY, -ENOTDIR},
      {"/dir", O_DIRECTORY, 0},
      {"/dir", O_RDONLY, 0},
      {"/dir", O_WRONLY, -EISDIR},
      {"/dir", O_CREAT | O_RDONLY, -EISDIR},
      {"/dir/file/", O_RDONLY, -ENOTDIR},
      {"/dir/nothing", O_RDONLY, -ENOENT},
      {"/dir/nothing/", O_CREAT | O_WRONLY, -EISDIR},
      {"/nodir/new", O_CREAT | O_WRONLY, -ENOENT},
      {"/lnk", O_RDONLY, 0},
      {"/lnk", O_RDONLY | O_NOFOLLOW, -ELOOP},
      {"/lnk", O_PATH | O_NOFOLLOW, 0},
      {"/dir/file", O_TMPFILE & ~O_DIRECTORY, -EINVAL},
      {"/dir", O_TMPFILE | O_RDONLY, -EINVAL},           // no write access mode
      {"/dir", O_TMPFILE | O_RDWR, -EOPNOTSUPP},         // this filesystem has no tmpfile
      {"/fifo", O_RDONLY | O_TRUNC | O_NONBLOCK, 0},     // truncation ignored
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.flags));
    EXPECT_EQ(try_open(r.name, r.flags), r.want);
  }
  EXPECT_EQ(e.walk("/dir/nothing"), "E2") << "failed opens create nothing";
}

TEST_F(Open, CreateTruncateAndTheFileMode) {
  // Create through a dangling link, with the umask applied.
  file *f = filp_open("/dangling", O_CREAT | O_WRONLY, 0666);
  ASSERT_FALSE(IS_ERR(f));
  inode *ino = file_inode(f);
  EXPECT_EQ(ino->i_mode, S_IFREG | 0644);
  EXPECT_EQ(e.walk("/dir/new-through-link"), "new-through-link");
  EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE | FMODE_WRITER | FMODE_ATOMIC_POS),
            FMODE_WRITE | FMODE_WRITER | FMODE_ATOMIC_POS);
  EXPECT_EQ(atomic_read(&ino->i_writecount), 1);
  EXPECT_EQ(f->f_flags & (O_CREAT | O_TRUNC | O_EXCL), 0u) << "cleared once open";
  close(f);
  EXPECT_EQ(atomic_read(&ino->i_writecount), 0);

  // O_TRUNC empties a regular file and asks for write permission even
  // with read-only access.
  i_size_write(ino, 1234);
  f = filp_open("/dir/new-through-link", O_RDONLY | O_TRUNC, 0);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(i_size_read(ino), 0);
  close(f);
  i_size_write(ino, 1234);
  ino->i_mode = S_IFREG | 0444;
  EXPECT_EQ(try_open("/dir/new-through-link", O_RDONLY | O_TRUNC), -EACCES);
  EXPECT_EQ(i_size_read(ino), 1234);
  ino->i_mode = S_IFREG | 0644;

  // Access mode 3: permission for both, neither file mode.
  f = filp_open("/dir/file", 3, 0);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), 0u);
  close(f);
  inode *fi = nullptr;
  {
    path p;
    ASSERT_EQ(kern_path("/dir/file", 0, &p), 0);
    fi = d_inode(p.dentry);
    path_put(&p);
  }
  fi->i_mode = S_IFREG | 0444;
  EXPECT_EQ(try_open("/dir/file", 3), -EACCES);
  fi->i_mode = S_IFREG | 0644;

  // Writers against denied writes; append-only files.
  atomic_set(&fi->i_writecount, -1);
  EXPECT_EQ(try_open("/dir/file", O_WRONLY), -ETXTBSY);
  EXPECT_EQ(try_open("/dir/file", O_RDONLY), 0);
  atomic_set(&fi->i_writecount, 0);
  fi->i_flags |= S_APPEND;
  EXPECT_EQ(try_open("/dir/file", O_WRONLY), -EPERM);
  EXPECT_EQ(try_open("/dir/file", O_WRONLY | O_APPEND), 0);
  EXPECT_EQ(try_open("/dir/file", O_WRONLY | O_APPEND | O_TRUNC), -EPERM);
  fi->i_flags &= ~S_APPEND;
}

TEST_F(Open, PathOnlyOpensNameTheLinkItself) {
  file *f = filp_open("/lnk", O_PATH | O_NOFOLLOW, 0);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(f->f_mode, FMODE_PATH);
  EXPECT_TRUE(d_is_symlink(f->f_path.dentry));
  EXPECT_EQ(f->f_op->open, nullptr) << "the empty operations";
  close(f);
  f = filp_open("/lnk", O_PATH | O_RDWR | O_TRUNC | O_CREAT, 0);
  ASSERT_FALSE(IS_ERR(f)) << "path-only opens ignore the other flags";
  EXPECT_TRUE(d_is_reg(f->f_path.dentry));
  EXPECT_EQ(atomic_read(&file_inode(f)->i_writecount), 0);
  close(f);
}

TEST_F(Open, ReadOnlyMountReportsErofsOnlyWhenItMustWrite) {
  e.mnt.flags |= MNT_READONLY;
  EXPECT_EQ(try_open("/dir/file", O_CREAT | O_RDONLY), 0) << "an existing file opens for reading";
  EXPECT_EQ(try_open("/dir/missing", O_CREAT | O_RDONLY), -EROFS);
  EXPECT_EQ(try_open("/dir/file", O_CREAT | O_EXCL | O_RDONLY), -EEXIST);
  EXPECT_EQ(try_open("/dir/file", O_WRONLY), -EROFS);
  EXPECT_EQ(try_open("/dir/file", O_RDONLY | O_TRUNC), -EROFS);
  EXPECT_EQ(try_open("/fifo", O_WRONLY | O_NONBLOCK), 0) << "special files write nothing on the mount";
  e.mnt.flags &= ~MNT_READONLY;
}

TEST_F(Open, CloseAndCreatCalls) {
  host::user_thread_scope scope(e.us);
  // The descriptor table is not built yet: the reservation fails and the
  // name is still copied and checked first.
  EXPECT_EQ(sys_open(e.uname(""), O_RDONLY, 0), -ENOENT);
  EXPECT_EQ(sys_openat(AT_FDCWD, e.uname("/dir/file"), O_TMPFILE, 0), -EINVAL);
  EXPECT_EQ(sys_close(3), -EBADF);
}

}  // namespace
