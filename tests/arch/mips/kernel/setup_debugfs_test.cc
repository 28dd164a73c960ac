// The port's debugfs directory "mips", made at the "arch" level on the
// real debugfs.
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/debugfs/debugfs_env.h"

#include <mips/bootinfo.h>

namespace {

using namespace varnu;

TEST(DebugfsMips, TheDirectoryOrNoMemory) {
  test::debugfs_env e;
  e.run([] {
    mips_debugfs_dir = nullptr;
    EXPECT_EQ(debugfs_mips(), 0);
    dentry *dir = mips_debugfs_dir;
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(dir->d_name.name), "mips");
    EXPECT_TRUE(IS_ROOT(dir->d_parent));
    // The directory cannot be made twice: the first one stays.
    EXPECT_EQ(debugfs_mips(), -ENOMEM);
    EXPECT_EQ(mips_debugfs_dir, dir);
    debugfs_remove(dir);
    mips_debugfs_dir = nullptr;
  });
}

}  // namespace
