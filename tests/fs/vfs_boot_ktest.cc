// The file-system stack as process 1 finds it: the early root's nodes, a
// proc instance mounted for the boot pid namespace read through the open
// and read paths, and sysfs with /sys/fs.
#include "host/ktest.h"

#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

KTEST(VfsBoot, EarlyRootHoldsTheConsoleNode) {
  static const struct {
    const char *name;
    umode_t mode;
    dev_t rdev;
  } nodes[] = {
      {"/dev", S_IFDIR | 0755, 0},
      {"/dev/console", S_IFCHR | 0600, MKDEV(5, 1)},
      {"/root", S_IFDIR | 0700, 0},
  };
  for (const auto &n : nodes) {
    path p{};
    int err = kern_path(n.name, LOOKUP_FOLLOW, &p);
    KTEST_EXPECT_EQ(err, 0);
    if (err) continue;
    inode *ino = d_inode(p.dentry);
    KTEST_EXPECT_EQ(ino->i_mode, n.mode);
    KTEST_EXPECT_EQ(ino->i_rdev, n.rdev);
    path_put(&p);
  }
  path p{};
  KTEST_EXPECT_EQ(kern_path("/dev/missing", 0, &p), -ENOENT);
  KTEST_EXPECT_EQ(kern_path("/dev/console/x", 0, &p), -ENOTDIR);
}

KTEST(VfsBoot, ProcVersionReadsThroughAnOpenFile) {
  if (!init_pid_ns.proc_mnt) KTEST_EXPECT_EQ(pid_ns_prepare_proc(&init_pid_ns), 0);
  vfsmount *mnt = init_pid_ns.proc_mnt;
  KTEST_EXPECT_TRUE(mnt != nullptr);
  if (!mnt) return;
  file *f = file_open_root(mnt->root, mnt, "version", O_RDONLY, 0);
  KTEST_EXPECT_FALSE(IS_ERR(f));
  if (IS_ERR(f)) return;
  static char buf[256];
  loff_t pos = 0;
  ssize_t n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
  KTEST_EXPECT_GT(n, 0);
  if (n <= 0) return;
  buf[n] = 0;
  KTEST_EXPECT_EQ(strncmp(buf, "Varnu version 4.10.6 (", 22), 0);
  KTEST_EXPECT_EQ(buf[n - 1], '\n');
  KTEST_EXPECT_EQ(pos, static_cast<loff_t>(n));
  KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);
  // The memory map, with addresses: process 1 has the capability.
  f = file_open_root(mnt->root, mnt, "iomem", O_RDONLY, 0);
  KTEST_EXPECT_FALSE(IS_ERR(f));
  if (!IS_ERR(f)) {
    static char map[1024];
    pos = 0;
    n = kernel_read(f, map, sizeof(map) - 1, &pos);
    KTEST_EXPECT_GT(n, 0);
    map[n > 0 ? n : 0] = 0;
    KTEST_EXPECT_EQ(strncmp(map, "00000000-", 9), 0);
    KTEST_EXPECT_TRUE(strstr(map, " : System RAM\n") != nullptr);
    KTEST_EXPECT_TRUE(strstr(map, "\n  ") != nullptr);  // a nested record, indented
    KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);
  }
  // The free blocks per order of the populated zone, eleven columns.
  f = file_open_root(mnt->root, mnt, "buddyinfo", O_RDONLY, 0);
  KTEST_EXPECT_FALSE(IS_ERR(f));
  if (!IS_ERR(f)) {
    static char line[256];
    pos = 0;
    n = kernel_read(f, line, sizeof(line) - 1, &pos);
    line[n > 0 ? n : 0] = 0;
    KTEST_EXPECT_EQ(strncmp(line, "Node 0, zone   Normal ", 22), 0);
    // "%6lu " per order, then the newline.
    KTEST_EXPECT_GE(n, 22 + 11 * 7 + 1);
    KTEST_EXPECT_EQ(line[22 + 11 * 7], '\n');
    KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);
  }
  // A name the registry does not hold.
  file *g = file_open_root(mnt->root, mnt, "no-such-entry", O_RDONLY, 0);
  KTEST_EXPECT_EQ(PTR_ERR(g), static_cast<long>(-ENOENT));
}

KTEST(VfsBoot, SysfsHoldsTheFsDirectory) {
  KTEST_EXPECT_TRUE(fs_kobj != nullptr && fs_kobj->sd != nullptr);
  if (!fs_kobj || !fs_kobj->sd) return;
  KTEST_EXPECT_EQ(strcmp(fs_kobj->sd->name, "fs"), 0);
  KTEST_EXPECT_TRUE(kernfs_type(fs_kobj->sd) == KERNFS_DIR);
}

}  // namespace
