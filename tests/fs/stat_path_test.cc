// The path forms of stat and readlink on the small in-memory tree of the
// path-lookup fixture: following or not following a final link, the *at
// flags (the empty name meaning the descriptor itself), lookup errors, and
// readlink's size and file-type rules.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/namei_fixture.h"

#include <varnu/fcntl.h>
#include <varnu/stat.h>

namespace {

using namespace varnu;
using varnu::test::namei_env;

// OUT is a user page that receives the stat records and readlink output.
constexpr u32 OUT = 0x20000;

struct StatPath : ::testing::Test {
  namei_env e;
  host::user_thread_scope *user = nullptr;
  // The tree is /dir, /dir/file and /lnk, a relative link to "dir/file". The user thread scope is
  // made after OUT is mapped and lasts until the destructor, so every test's system calls see e.us
  // as user memory.
  StatPath() {
    e.make("/", "dir", S_IFDIR | 0755);
    e.make("/dir", "file", S_IFREG | 0644);
    e.make("/", "lnk", S_IFLNK, "dir/file");
    e.us.map(OUT, 4096);
    user = new host::user_thread_scope(e.us);
  }
  ~StatPath() override { delete user; }
  varnu::stat64 __user *out64() { return reinterpret_cast<varnu::stat64 __user *>(OUT); }
  u32 mode64() {
    u32 m;
    // In the stat64 record the mode is the 32-bit field at offset 24.
    e.us.peek(OUT + 24, &m, 4);
    return m;
  }
  u64 ino64() {
    // The 64-bit inode number is at offset 16 of the stat64 record.
    u64 n;
    e.us.peek(OUT + 16, &n, 8);
    return n;
  }
  u64 ino_of(const char *name) {
    path p;
    // Looks the name up from kernel side to get the expected inode number. path_put drops the
    // reference the lookup took.
    EXPECT_EQ(kern_path(name, 0, &p), 0);
    u64 n = d_inode(p.dentry)->i_ino;
    path_put(&p);
    return n;
  }
};

TEST_F(StatPath, StatFollowsTheFinalLinkAndLstatDoesNot) {
  ASSERT_EQ(sys_stat64(e.uname("/lnk"), out64()), 0);
  EXPECT_EQ(mode64(), S_IFREG | 0644u);
  // The same inode number as /dir/file shows the link was followed to its target.
  EXPECT_EQ(ino64(), ino_of("/dir/file"));
  ASSERT_EQ(sys_lstat64(e.uname("/lnk"), out64()), 0);
  EXPECT_EQ(mode64() & S_IFMT, S_IFLNK);
  ASSERT_EQ(sys_newstat(e.uname("/dir"), reinterpret_cast<varnu::stat __user *>(OUT)), 0);
  u32 m;
  e.us.peek(OUT + 20, &m, 4);
  EXPECT_EQ(m, S_IFDIR | 0755u) << "the 32-bit record's mode at 20";
  EXPECT_EQ(sys_newlstat(e.uname("/missing"), reinterpret_cast<varnu::stat __user *>(OUT)), -ENOENT);
  // An address outside the mapped OUT page makes the copy-out fail with -EFAULT.
  EXPECT_EQ(sys_stat64(e.uname("/dir/file"), reinterpret_cast<varnu::stat64 __user *>(0x7fffffc0)), -EFAULT);
}

TEST_F(StatPath, FstatatFlags) {
  struct row {
    const char *what;
    const char *name;
    int flags;
    long result;
    u32 type;
  } rows[] = {
      {"no flags follow", "/lnk", 0, 0, S_IFREG},
      {"no-follow", "/lnk", AT_SYMLINK_NOFOLLOW, 0, S_IFLNK},
      {"no-automount is accepted", "/lnk", AT_NO_AUTOMOUNT, 0, S_IFREG},
      {"0x200 is refused", "/lnk", 0x200, -EINVAL, 0},
      {"an empty name without the flag", "", 0, -ENOENT, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(sys_fstatat64(AT_FDCWD, e.uname(r.name), out64(), r.flags), r.result);
    // The mode is checked only for rows that succeed, since a failed call writes nothing.
    if (!r.result) EXPECT_EQ(mode64() & S_IFMT, r.type);
  }
  // The empty name with 0x1000: the descriptor's own file.
  long fd = sys_open(e.uname("/dir"), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  // Only with AT_EMPTY_PATH does the empty name mean the descriptor's own file; the last table row
  // shows that without it the result is -ENOENT.
  EXPECT_EQ(sys_fstatat64(static_cast<int>(fd), e.uname(""), out64(), AT_EMPTY_PATH), 0);
  EXPECT_EQ(ino64(), ino_of("/dir"));
  EXPECT_EQ(sys_fstatat64(static_cast<int>(fd), e.uname("file"), out64(), 0), 0) << "relative to the descriptor";
  EXPECT_EQ(ino64(), ino_of("/dir/file"));
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
}

TEST_F(StatPath, ReadlinkSizesAndFileTypes) {
  auto *buf = reinterpret_cast<char __user *>(OUT);
  // Filling the buffer with 0xff lets the test see exactly how many bytes readlink writes.
  std::vector<char> ff(16, '\xff');
  e.us.poke(OUT, ff.data(), ff.size());
  EXPECT_EQ(sys_readlink(e.uname("/lnk"), buf, 0), -EINVAL);
  // 8 is the length of "dir/file".
  EXPECT_EQ(sys_readlink(e.uname("/lnk"), buf, 64), 8);
  char got[10];
  e.us.peek(OUT, got, sizeof(got));
  EXPECT_EQ(std::string(got, 8), "dir/file");
  EXPECT_EQ(got[8], '\xff') << "no terminating zero";
  // A buffer that is too short truncates the target to 3 bytes rather than failing.
  EXPECT_EQ(sys_readlink(e.uname("/lnk"), buf, 3), 3);
  // A regular file is not a link, so readlink gives -EINVAL.
  EXPECT_EQ(sys_readlink(e.uname("/dir/file"), buf, 64), -EINVAL);
  EXPECT_EQ(sys_readlink(e.uname("/missing"), buf, 64), -ENOENT);
  // An empty name that names no link.
  long fd = sys_open(e.uname("/dir/file"), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys_readlinkat(static_cast<int>(fd), e.uname(""), buf, 64), -ENOENT);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
}

}  // namespace
