// Filesystem statistics through the system calls: the 68-byte record's
// overflow rules (and the all-ones inode counts that are not an
// overflow), the 96-byte record at full width, the reported flags, a
// filesystem without statistics and ustat of an unknown device.
#include <cstring>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/namei_fixture.h"

#include <varnu/statfs.h>

namespace {

using namespace varnu;
using varnu::test::namei_env;

// The statfs slot is a captureless lambda, so the values it reports are passed through this
// global.
kstatfs reported;

TEST(Statfs, RecordsFlagsAndOverflow) {
  namei_env e;
  host::user_thread_scope scope(e.us);
  constexpr u32 BUF = namei_env::UNAME + 0x1000;
  auto *ubuf = reinterpret_cast<statfs_user *>(BUF);
  auto *ubuf64 = reinterpret_cast<statfs64_user *>(BUF);
  // Without a statfs slot in the operations the call fails with -ENOSYS.
  EXPECT_EQ(sys_statfs(e.uname("/"), ubuf), -ENOSYS) << "no statfs slot";
  e.ops.statfs = [](dentry *, kstatfs *b) {
    *b = reported;
    return 0;
  };
  struct row {
    u64 blocks, files;
    s32 bsize;
    long want;
  };
  // Counts up to 2^32 - 1 fit the 32-bit fields. A file count of all ones is let through as
  // unknown rather than treated as overflow. A negative block size overflows too.
  const row rows[] = {
      {100, 50, 4096, 0},
      {0xffffffffull, 50, 4096, 0},
      {1ull << 32, 50, 4096, -EOVERFLOW},
      {100, ~0ull, 4096, 0},  // unknown: shown as all ones
      {100, 1ull << 32, 4096, -EOVERFLOW},
      {100, 50, -1, -EOVERFLOW},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.blocks);
    reported = {};
    reported.f_type = 0x858458f6;
    reported.f_bsize = r.bsize;
    reported.f_blocks = r.blocks;
    reported.f_bfree = reported.f_bavail = 7;
    reported.f_files = r.files;
    reported.f_ffree = 3;
    reported.f_namelen = 255;
    EXPECT_EQ(sys_statfs(e.uname("/"), ubuf), r.want);
    if (!r.want) {
      statfs_user got;
      e.us.peek(BUF, &got, sizeof(got));
      EXPECT_EQ(got.f_blocks, static_cast<u32>(r.blocks));
      EXPECT_EQ(got.f_files, static_cast<u32>(r.files));
      // The reported fragment size is left 0, so the block size is copied in its place.
      EXPECT_EQ(got.f_frsize, static_cast<u32>(r.bsize)) << "fragment size defaults to the block size";
      EXPECT_EQ(got.f_flags, static_cast<u32>(ST_VALID));
      EXPECT_EQ(got.f_namelen, 255u);
    }
    EXPECT_EQ(sys_statfs64(e.uname("/"), sizeof(statfs64_user), ubuf64), 0) << "never overflows";
    statfs64_user got64;
    e.us.peek(BUF, &got64, sizeof(got64));
    // The 64-bit count comes back as two 32-bit halves, low half first.
    EXPECT_EQ(got64.f_blocks[0] | (static_cast<u64>(got64.f_blocks[1]) << 32), r.blocks);
    EXPECT_EQ(got64.pad0, 0u);
  }
  // A size one short of the 96-byte record is refused.
  EXPECT_EQ(sys_statfs64(e.uname("/"), 95, ubuf64), -EINVAL);
  // A read-only mount on a synchronous superblock.
  reported = {};
  // The read-only and no-exec mount flags and the synchronous superblock flag each appear as an
  // ST_ bit alongside ST_VALID.
  e.mnt.flags = MNT_READONLY | MNT_NOEXEC;
  e.sb.s_flags |= SB_SYNCHRONOUS;
  ASSERT_EQ(sys_statfs(e.uname("/"), ubuf), 0);
  statfs_user got;
  e.us.peek(BUF, &got, sizeof(got));
  EXPECT_EQ(got.f_flags, static_cast<u32>(ST_VALID | ST_RDONLY | ST_NOEXEC | ST_SYNCHRONOUS));
  // The flags are cleared again so the later calls run on a plain mount.
  e.mnt.flags = 0;
  e.sb.s_flags &= ~SB_SYNCHRONOUS;
  EXPECT_EQ(sys_statfs(e.uname("/missing"), ubuf), -ENOENT);
  EXPECT_EQ(sys_statfs(e.uname("/"), reinterpret_cast<statfs_user *>(0x40000)), -EFAULT);
  EXPECT_EQ(sys_fstatfs(7, ubuf), -EBADF);
  EXPECT_EQ(sys_ustat(0x0801, reinterpret_cast<user_ustat *>(BUF)), -EINVAL) << "no such device mounted";
}

}  // namespace
