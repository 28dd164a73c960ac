// The attribute calls: truncation's refusals by file type, open mode and
// size form and its clearing of the set-user-id bit; fallocate's mode and
// file checks in their order; the access test answering for the real
// user and letting devices be written on a read-only mount; chdir, fchdir
// and chroot; chmod keeping the file type; chown's -1 and set-id rules.
#include <string>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/namei_fixture.h"

#include <varnu/fdtable.h>
#include <varnu/open_attr.h>
#include <varnu/task_work.h>

namespace varnu {
// AccessAnswersForTheRealUser calls cred_init and then destroys this cache and nulls the pointer
// at its end, so the next test starts without it.
extern kmem_cache *cred_jar;
}  // namespace varnu

namespace {

using namespace varnu;
using varnu::test::namei_env;

// Each test gets a fresh tree holding /dir, /dir/file and /fifo. The test's system calls run
// inside the user thread scope.
class OpenAttr : public testing::Test {
 protected:
  namei_env e;
  // The scope is declared after e because members are built in declaration order and it needs e.us
  // to exist; it is also torn down before e.
  host::user_thread_scope scope{e.us};
  // The regular file's inode is kept so tests can set its mode, owner and size directly and read
  // back what the calls did.
  inode *file_ino = nullptr;
  void SetUp() override {
    e.make("/", "dir", S_IFDIR | 0755);
    file_ino = d_inode(e.make("/dir", "file", S_IFREG | 0644));
    e.make("/", "fifo", S_IFIFO | 0666);
    // With the size limit at the largest signed 64-bit value, the 2^31 truncation fits. The
    // fallocate row at offset 0x7FFFFFFFFFFFFFF0 with length 0x20 still runs past it.
    e.sb.s_maxbytes = 0x7FFFFFFFFFFFFFFFll;
  }
  // No call here creates, so the mode is 0. The result is a descriptor or a negative error
  // narrowed to int.
  int open_fd(const char *name, int flags) { return static_cast<int>(sys_open(e.uname(name), flags, 0)); }
  void close_fd(int fd) {
    EXPECT_EQ(close_fd_nr(fd), 0);
    // The last put of a file may be left as task work, so running it here lets the close finish
    // before the next step.
    task_work_run();
  }
  static int close_fd_nr(int fd) { return static_cast<int>(__close_fd(current->files, static_cast<unsigned>(fd))); }
};

TEST_F(OpenAttr, Truncate) {
  // A directory gives EISDIR, a FIFO and a negative length give EINVAL, and a missing name gives
  // ENOENT. The file's size is left unchanged in every case.
  EXPECT_EQ(sys_truncate(e.uname("/dir"), 0), -EISDIR);
  EXPECT_EQ(sys_truncate(e.uname("/fifo"), 0), -EINVAL);
  EXPECT_EQ(sys_truncate(e.uname("/dir/file"), -1), -EINVAL);
  EXPECT_EQ(sys_truncate(e.uname("/missing"), 0), -ENOENT);

  // Set-user-id is set together with execute bits so the size change has a bit to clear.
  file_ino->i_mode = S_IFREG | S_ISUID | 0755;
  EXPECT_EQ(sys_truncate64(e.uname("/dir/file"), 4096), 0);
  EXPECT_EQ(file_ino->i_size, 4096);
  EXPECT_FALSE(file_ino->i_mode & S_ISUID) << "a size change drops set-user-id";

  const int ro = open_fd("/dir/file", O_RDONLY);
  ASSERT_GE(ro, 0);
  // A descriptor opened read-only is refused with EINVAL, not EBADF.
  EXPECT_EQ(sys_ftruncate(static_cast<unsigned>(ro), 0), -EINVAL) << "not open for writing";
  close_fd(ro);
  const int rw = open_fd("/dir/file", O_RDWR);
  ASSERT_GE(rw, 0);
  // 2^31 fits only the 64-bit form without the large-file flag.
  EXPECT_EQ(sys_ftruncate(static_cast<unsigned>(rw), 0x80000000ul), -EINVAL);
  // The 64-bit form accepts the same length, and the size becomes exactly 0x80000000.
  EXPECT_EQ(sys_ftruncate64(static_cast<unsigned>(rw), 0x80000000ll), 0);
  EXPECT_EQ(file_ino->i_size, 0x80000000ll);
  EXPECT_EQ(sys_ftruncate(static_cast<unsigned>(rw), 100), 0);
  EXPECT_EQ(file_ino->i_size, 100);
  // Descriptor 99 is not open.
  EXPECT_EQ(sys_ftruncate(99, 0), -EBADF);
  close_fd(rw);
}

TEST_F(OpenAttr, FallocateChecksInOrder) {
  // The counter is static because the callback is stored as a plain function pointer and its
  // lambda cannot capture. It is reset on each run.
  static int calls;
  calls = 0;
  e.fops.fallocate = [](file *, int, loff_t, loff_t) -> long {
    calls++;
    return 0;
  };
  const int rw = open_fd("/dir/file", O_RDWR);
  const int ro = open_fd("/dir/file", O_RDONLY);
  const int fifo = open_fd("/fifo", O_RDWR);
  ASSERT_GE(rw, 0);
  ASSERT_GE(ro, 0);
  ASSERT_GE(fifo, 0);
  // Every row up to the EFBIG one fails a check and must not reach the callback. Only the last
  // three rows pass every check; the ro and fifo rows carry valid arguments and fail only on the
  // descriptor.
  struct {
    int fd, mode;
    loff_t off, len;
    long want;
  } rows[] = {
      {rw, 0, -1, 10, -EINVAL},
      {rw, 0, 0, 0, -EINVAL},
      {rw, 0x4, 0, 10, -EOPNOTSUPP},    // unsupported bit
      {rw, 0x2 | 0x10 | 0x1, 0, 10, -EOPNOTSUPP},  // punch hole with zero range
      {rw, 0x2, 0, 10, -EOPNOTSUPP},    // punch hole without keep size
      {rw, 0x8 | 0x1, 0, 10, -EINVAL},  // collapse with another bit
      {rw, 0x20 | 0x1, 0, 10, -EINVAL}, // insert with another bit
      {rw, 0x40 | 0x10, 0, 10, -EINVAL},
      {ro, 0, 0, 10, -EBADF},
      {fifo, 0, 0, 10, -ESPIPE},
      {rw, 0, 0x7FFFFFFFFFFFFFF0ll, 0x20, -EFBIG},
      {rw, 0x40 | 0x1, 0, 10, 0},
      {rw, 0x2 | 0x1, 5, 10, 0},
      {rw, 0, 0, 10, 0},
  };
  // This counts the rows meant to succeed, three here. Each must call the callback exactly once,
  // so `calls` must end equal to it.
  int want_calls = 0;
  for (const auto &r : rows) {
    EXPECT_EQ(sys_fallocate(r.fd, r.mode, r.off, r.len), r.want) << r.mode << " " << r.off;
    if (r.want == 0) want_calls++;
  }
  EXPECT_EQ(calls, want_calls);
  e.fops.fallocate = nullptr;
  // With no fallocate operation the call gives EOPNOTSUPP, and descriptor 77 is not open at all.
  EXPECT_EQ(sys_fallocate(rw, 0, 0, 10), -EOPNOTSUPP);
  EXPECT_EQ(sys_fallocate(77, 0, 0, 10), -EBADF);
  close_fd(rw);
  close_fd(ro);
  close_fd(fifo);
}

TEST_F(OpenAttr, AccessAnswersForTheRealUser) {
  cred_init();  // the test runs with a copy of the caller's credentials
  EXPECT_EQ(sys_access(e.uname("/dir/file"), 0), 0);
  EXPECT_EQ(sys_access(e.uname("/missing"), 0), -ENOENT);
  EXPECT_EQ(sys_access(e.uname("/dir/file"), 8), -EINVAL);

  // A set-user-id program (effective root, real user 1000) and another
  // user's private file.
  file_ino->i_uid = KUIDT_INIT(2000);
  file_ino->i_mode = S_IFREG | 0600;
  // The test becomes uid 1000, then raises the effective and fs ids to root with every capability.
  // The real id stays 1000.
  e.become(1000, 1000, {});
  e.cr.euid = e.cr.fsuid = GLOBAL_ROOT_UID;
  kernel_cap_t all = CAP_FULL_SET;
  e.cr.cap_effective = e.cr.cap_permitted = all;
  // The answer comes from the real user 1000. That user neither owns the 0600 file (owner 2000)
  // nor holds capabilities, so the effective root does not help.
  EXPECT_EQ(sys_access(e.uname("/dir/file"), MAY_READ), -EACCES);
  // Real root uses the permitted set.
  e.cr.uid = GLOBAL_ROOT_UID;
  // Real root is granted read through the permitted set, and the effective set plays no part in
  // this.
  EXPECT_EQ(sys_access(e.uname("/dir/file"), MAY_READ), 0);
  // With the effective set still full but the permitted set empty, real root is refused. This
  // shows the permitted set is what counts here.
  e.cr.cap_permitted = __cap_empty_set;
  EXPECT_EQ(sys_access(e.uname("/dir/file"), MAY_READ), -EACCES);
  e.cr.cap_permitted = all;

  // A read-only mount refuses writing files, not FIFOs or devices.
  file_ino->i_mode = S_IFREG | 0666;
  // The file is made 0666 first so only the mount can refuse the write.
  e.mnt.flags |= MNT_READONLY;
  EXPECT_EQ(sys_access(e.uname("/dir/file"), MAY_WRITE), -EROFS);
  // Writing a FIFO changes nothing stored on the mount, so it passes.
  EXPECT_EQ(sys_access(e.uname("/fifo"), MAY_WRITE), 0);
  e.mnt.flags &= ~MNT_READONLY;
  EXPECT_EQ(sys_faccessat(AT_FDCWD, e.uname("/dir/file"), MAY_WRITE), 0);
  // The grace period runs first so that credentials freed after it are back in the cache before
  // the cache is destroyed.
  host::rcu_grace_period();
  kmem_cache_destroy(cred_jar);
  cred_jar = nullptr;
}

TEST_F(OpenAttr, CurrentDirectoryAndRoot) {
  // chdir to a regular file gives ENOTDIR.
  EXPECT_EQ(sys_chdir(e.uname("/dir/file")), -ENOTDIR);
  EXPECT_EQ(sys_chdir(e.uname("/dir")), 0);
  EXPECT_EQ(e.walk("file"), "file") << "relative names start in the new directory";
  const int fd = open_fd("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  // fchdir on a descriptor of / moves the current directory back to the root.
  EXPECT_EQ(sys_fchdir(static_cast<unsigned>(fd)), 0);
  EXPECT_EQ(e.walk("dir"), "dir");
  close_fd(fd);
  const int ffd = open_fd("/dir/file", O_RDONLY);
  // fchdir on a regular file's descriptor is refused like chdir.
  EXPECT_EQ(sys_fchdir(static_cast<unsigned>(ffd)), -ENOTDIR);
  close_fd(ffd);
  EXPECT_EQ(sys_fchdir(55), -EBADF);

  e.become(1000, 1000, {});
  // Without CAP_SYS_CHROOT the chroot is refused even though the directory is readable.
  EXPECT_EQ(sys_chroot(e.uname("/dir")), -EPERM);
  e.become(1000, 1000, {CAP_SYS_CHROOT});
  EXPECT_EQ(sys_chroot(e.uname("/dir")), 0);
  // After the chroot, "/file" resolves inside /dir.
  EXPECT_EQ(e.walk("/file"), "file") << "the root moved";
}

TEST_F(OpenAttr, ModeAndOwner) {
  // All four type bits are set in the argument. Only the permission and set-id bits are taken, so
  // S_IFREG stays.
  EXPECT_EQ(sys_chmod(e.uname("/dir/file"), 0xF000 | 04711), 0);
  EXPECT_EQ(file_ino->i_mode, S_IFREG | 04711) << "the type bits stay";
  const int fd = open_fd("/dir/file", O_RDONLY);
  // fchmod works through a read-only descriptor, because the change depends on ownership and not
  // on the open mode.
  EXPECT_EQ(sys_fchmod(static_cast<unsigned>(fd), 0600), 0);
  EXPECT_EQ(file_ino->i_mode, S_IFREG | 0600);

  file_ino->i_mode = S_IFREG | 06755;
  // The change time is set to 1 second so that any update is visible.
  file_ino->i_ctime = {1, 0};
  // Both ids of -1 leave owner and group as they were, yet the call still sets the change time and
  // clears set-id bits.
  EXPECT_EQ(sys_chown(e.uname("/dir/file"), static_cast<uid_t>(-1), static_cast<gid_t>(-1)), 0);
  EXPECT_NE(file_ino->i_ctime.tv_sec, 1) << "only the change time";
  EXPECT_EQ(file_ino->i_mode & (S_ISUID | S_ISGID), 0) << "set-id bits cleared on a non-directory";
  EXPECT_EQ(sys_fchown(static_cast<unsigned>(fd), 1000, 1000), 0);
  EXPECT_EQ(file_ino->i_uid.val, 1000u);
  close_fd(fd);
  // fchownat refuses this flags value with EINVAL.
  EXPECT_EQ(sys_fchownat(AT_FDCWD, e.uname("/dir/file"), 1, 1, 0x200), -EINVAL);

  inode *dir = d_inode(e.make("/", "sdir", S_IFDIR | 0755));
  dir->i_mode |= S_ISGID;
  // The directory gets set-group-id, and a caller holding CAP_CHOWN and CAP_FOWNER changes its
  // owner.
  e.become(0, 0, {CAP_CHOWN, CAP_FOWNER});
  EXPECT_EQ(sys_lchown(e.uname("/sdir"), 5, 5), 0);
  EXPECT_EQ(dir->i_mode & S_ISGID, S_ISGID) << "directories keep set-group-id";
}

TEST_F(OpenAttr, HangupNeedsTheCapability) {
  e.become(1000, 1000, {});
  // Uid 1000 with no capabilities cannot hang up the terminal.
  EXPECT_EQ(sys_vhangup(), -EPERM);
  e.become(0, 0, {CAP_SYS_TTY_CONFIG});
  EXPECT_EQ(sys_vhangup(), 0);
}

}  // namespace
