// debugfs as process 1 finds it: /sys/kernel with its attributes and the
// empty mount point "debug", the entries made at boot (the port's "mips"
// directory with the floating-point emulator's counters, the page-fault
// tunable, the sleep histogram), and a mount of debugfs through which a
// value file reads back its variable.
#include "host/ktest.h"
#include "ktest/sysfs_file.h"

#include <varnu/debugfs.h>
#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/mm_fault.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

KTEST(DebugfsBoot, SysKernelAndTheMountPoint) {
  KTEST_EXPECT_TRUE(debugfs_initialized());
  KTEST_EXPECT_TRUE(kernel_kobj != nullptr);
  kernfs_node *debug = kernfs_find_and_get_ns(kernel_kobj->sd, "debug", nullptr);
  KTEST_EXPECT_TRUE(debug != nullptr);
  if (debug) {
    KTEST_EXPECT_EQ(kernfs_type(debug), KERNFS_DIR);
    kernfs_put(debug);
  }
  char buf[128];
  KTEST_EXPECT_EQ(ktest::sysfs_read("kernel/fscaps", buf, sizeof(buf)), 2);
  KTEST_EXPECT_EQ(strcmp(buf, "1\n"), 0);
  KTEST_EXPECT_EQ(ktest::sysfs_read("kernel/rcu_expedited", buf, sizeof(buf)), 2);
  KTEST_EXPECT_EQ(ktest::sysfs_write("kernel/rcu_normal", "yes"), -EINVAL);
  // The image's build identifier: one GNU note of type 3 with 20 bytes.
  KTEST_EXPECT_EQ(ktest::sysfs_read("kernel/notes", buf, sizeof(buf)), 36);
  u32 words[3];
  varnu::memcpy(words, buf, sizeof(words));
  KTEST_EXPECT_EQ(words[0], 4u);
  KTEST_EXPECT_EQ(words[1], 20u);
  KTEST_EXPECT_EQ(words[2], 3u);
  KTEST_EXPECT_EQ(varnu::memcmp(buf + 12, "GNU", 4), 0);
}

// One mount of debugfs, as user space makes it at /sys/kernel/debug.
vfsmount *debugfs_mnt() {
  static vfsmount *mnt;
  if (!mnt) {
    fs_type *type = get_fs_type("debugfs");
    if (!type) return nullptr;
    vfsmount *m = vfs_kern_mount(type, 0, "debugfs", nullptr);
    put_filesystem(type);
    if (!IS_ERR(m)) mnt = m;
  }
  return mnt;
}

// The text of a debugfs file into buf; the read's result or the open's
// error.
ssize_t debugfs_read(const char *path, char *buf, size_t size) {
  buf[0] = 0;
  vfsmount *mnt = debugfs_mnt();
  if (!mnt) return -ENODEV;
  file *f = file_open_root(mnt->root, mnt, path, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = kernel_read(f, buf, size - 1, &pos);
  buf[n > 0 ? n : 0] = 0;
  filp_close(f, nullptr);
  return n;
}

ssize_t debugfs_write(const char *path, const char *text) {
  vfsmount *mnt = debugfs_mnt();
  if (!mnt) return -ENODEV;
  file *f = file_open_root(mnt->root, mnt, path, O_WRONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = kernel_write(f, text, strlen(text), &pos);
  filp_close(f, nullptr);
  return n;
}

KTEST(DebugfsBoot, BootEntriesExist) {
  KTEST_EXPECT_TRUE(debugfs_mnt() != nullptr);
  char buf[128];
  // The emulator's counters: a number and a newline; writing is refused.
  ssize_t n = debugfs_read("mips/fpuemustats/ds_emul", buf, sizeof(buf));
  KTEST_EXPECT_TRUE(n >= 2);
  KTEST_EXPECT_TRUE(n > 0 && buf[n - 1] == '\n');
  KTEST_EXPECT_EQ(debugfs_write("mips/fpuemustats/emulated", "0"), -EACCES);
  KTEST_EXPECT_EQ(debugfs_read("fault_around_bytes", buf, sizeof(buf)), 6);
  KTEST_EXPECT_EQ(strcmp(buf, "65536\n"), 0);
  KTEST_EXPECT_TRUE(debugfs_read("sleep_time", buf, sizeof(buf)) > 0);
  KTEST_EXPECT_EQ(strncmp(buf, "      time (secs)        count\n", 31), 0);
}

KTEST(DebugfsBoot, MountAndValueFile) {
  static u32 value = 0xcafe;
  dentry *dir = debugfs_create_dir("ktest", nullptr);
  KTEST_EXPECT_TRUE(dir != nullptr);
  dentry *f = debugfs_create_u32("value", 0644, dir, &value);
  KTEST_EXPECT_TRUE(f != nullptr);
  char buf[32];
  KTEST_EXPECT_EQ(debugfs_read("ktest/value", buf, sizeof(buf)), 6);
  KTEST_EXPECT_EQ(strcmp(buf, "51966\n"), 0);
  KTEST_EXPECT_EQ(debugfs_write("ktest/value", "0x10"), 4);
  KTEST_EXPECT_EQ(value, 16u);
  debugfs_remove_recursive(dir);
  KTEST_EXPECT_EQ(debugfs_read("ktest/value", buf, sizeof(buf)), -ENOENT);
}

}  // namespace
