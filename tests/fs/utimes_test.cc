// The time calls: both values omitted (no lookup at all), microsecond
// and nanosecond ranges, "now" for both (the touch rule: write
// permission is enough) against an explicit value (ownership needed),
// one value omitted, and the descriptor form's flag check.
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/namei_fixture.h"

#include <varnu/utime.h>

namespace {

using namespace varnu;
using varnu::test::namei_env;

TEST(Utimes, Rules) {
  namei_env e;
  inode *f = d_inode(e.make("/", "f", S_IFREG | 0666));
  host::user_thread_scope scope(e.us);
  constexpr u32 T = namei_env::UNAME + 0x1000;
  auto times = [&](s32 a, s32 an, s32 m, s32 mn) {
    s32 t[4] = {a, an, m, mn};
    e.us.poke(T, t, sizeof(t));
    return reinterpret_cast<const void *>(static_cast<uintptr_t>(T));
  };
  constexpr s32 NOW = (1 << 30) - 1, OMIT = (1 << 30) - 2;
  EXPECT_EQ(sys_utimensat(AT_FDCWD, e.uname("/missing"), times(1, OMIT, 2, OMIT), 0), 0);
  EXPECT_EQ(sys_utimensat(AT_FDCWD, e.uname("/missing"), times(1, 0, 2, OMIT), 0), -ENOENT);
  EXPECT_EQ(sys_utimensat(AT_FDCWD, e.uname("/f"), times(1, 1000000000, 2, 0), 0), -EINVAL);
  EXPECT_EQ(sys_utimensat(AT_FDCWD, e.uname("/f"), times(1, 0, 2, 0), 0x200), -EINVAL) << "flags";
  EXPECT_EQ(sys_utimensat(5, nullptr, times(1, 0, 2, 0), AT_SYMLINK_NOFOLLOW), -EINVAL);
  EXPECT_EQ(sys_futimesat(AT_FDCWD, e.uname("/f"), times(1, 1000000, 2, 0)), -EINVAL);
  EXPECT_EQ(sys_futimesat(AT_FDCWD, e.uname("/f"), times(1, -1, 2, 0)), -EINVAL);
  EXPECT_EQ(sys_futimesat(AT_FDCWD, e.uname("/f"), times(1, 999999, 2, 5)), 0);
  EXPECT_EQ(f->i_atime.tv_sec, 1);
  EXPECT_EQ(f->i_atime.tv_nsec, 999999000);
  EXPECT_EQ(f->i_mtime.tv_sec, 2);
  EXPECT_EQ(f->i_mtime.tv_nsec, 5000);

  // Access omitted, modification now: only the modification changes.
  EXPECT_EQ(sys_utimensat(AT_FDCWD, e.uname("/f"), times(7, OMIT, 7, NOW), 0), 0);
  EXPECT_EQ(f->i_atime.tv_sec, 1);
  EXPECT_NE(f->i_mtime.tv_sec, 2);

  // Another user's file the caller may write: "now" for both is a touch.
  f->i_uid = KUIDT_INIT(3000);
  EXPECT_EQ(sys_utimensat(AT_FDCWD, e.uname("/f"), times(0, NOW, 0, NOW), 0), 0);
  EXPECT_EQ(sys_utimes(e.uname("/f"), nullptr), 0);
  EXPECT_EQ(sys_utimensat(AT_FDCWD, e.uname("/f"), times(9, NOW, 9, 0), 0), -EPERM) << "explicit: owner only";
  f->i_mode = S_IFREG | 0644;
  EXPECT_EQ(sys_utime(e.uname("/f"), nullptr), -EACCES) << "touch needs write permission";
  f->i_uid = KUIDT_INIT(1000);
  s32 ut[2] = {11, 12};
  e.us.poke(T, ut, sizeof(ut));
  EXPECT_EQ(sys_utime(e.uname("/f"), reinterpret_cast<const void *>(static_cast<uintptr_t>(T))), 0);
  EXPECT_EQ(f->i_atime.tv_sec, 11);
  EXPECT_EQ(f->i_mtime.tv_sec, 12);
  EXPECT_EQ(f->i_mtime.tv_nsec, 0);
  EXPECT_EQ(sys_utime(e.uname("/f"), reinterpret_cast<const void *>(0x40000)), -EFAULT);
}

}  // namespace
