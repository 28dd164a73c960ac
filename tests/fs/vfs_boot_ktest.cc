// The file-system stack as process 1 finds it: the early root's nodes
// (under the devtmpfs mount on /dev), a
// proc instance mounted for the boot pid namespace read through the open
// and read paths, /proc/sys files read and written, sysfs with /sys/fs and
// /sys/module, and a regular file of the early root written and read back
// through the page cache.
#include "host/ktest.h"

#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/moduleparam.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

// A name of the early root itself: devtmpfs is mounted over its /dev, so
// the walk stays on the early root's own dentries.
dentry *early_root_child(dentry *dir, const char *name) {
  inode_lock(d_inode(dir));
  dentry *d = lookup_one_len(name, dir, static_cast<int>(strlen(name)));
  inode_unlock(d_inode(dir));
  return d;
}

KTEST(VfsBoot, EarlyRootHoldsTheConsoleNode) {
  static const struct {
    const char *dir, *name;
    umode_t mode;
    dev_t rdev;
  } nodes[] = {
      {nullptr, "dev", S_IFDIR | 0755, 0},
      {"dev", "console", S_IFCHR | 0600, MKDEV(5, 1)},
      {nullptr, "root", S_IFDIR | 0700, 0},
  };
  path root{};
  KTEST_EXPECT_EQ(kern_path("/", LOOKUP_FOLLOW, &root), 0);
  if (!root.dentry) return;
  for (const auto &n : nodes) {
    dentry *dir = n.dir ? early_root_child(root.dentry, n.dir) : dget(root.dentry);
    KTEST_EXPECT_FALSE(IS_ERR(dir));
    if (IS_ERR(dir)) continue;
    dentry *d = d_inode(dir) ? early_root_child(dir, n.name) : ERR_PTR<dentry>(-ENOENT);
    dput(dir);
    KTEST_EXPECT_FALSE(IS_ERR(d));
    if (IS_ERR(d)) continue;
    inode *ino = d_inode(d);
    KTEST_EXPECT_TRUE(ino != nullptr);
    if (ino) {
      KTEST_EXPECT_EQ(ino->i_mode, n.mode);
      KTEST_EXPECT_EQ(ino->i_rdev, n.rdev);
    }
    dput(d);
  }
  path_put(&root);
  path p{};
  KTEST_EXPECT_EQ(kern_path("/dev/missing", 0, &p), -ENOENT);
  KTEST_EXPECT_EQ(kern_path("/dev/null/x", 0, &p), -ENOTDIR);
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

// The whole text of a file below the boot pid namespace's proc mount, or
// an empty text.
const char *read_proc(const char *name, char *buf, size_t size) {
  buf[0] = 0;
  if (!init_pid_ns.proc_mnt && pid_ns_prepare_proc(&init_pid_ns)) return buf;
  vfsmount *mnt = init_pid_ns.proc_mnt;
  file *f = file_open_root(mnt->root, mnt, name, O_RDONLY, 0);
  if (IS_ERR(f)) return buf;
  loff_t pos = 0;
  ssize_t n = kernel_read(f, buf, size - 1, &pos);
  buf[n > 0 ? n : 0] = 0;
  filp_close(f, nullptr);
  return buf;
}

ssize_t write_proc(const char *name, const char *text) {
  vfsmount *mnt = init_pid_ns.proc_mnt;
  file *f = file_open_root(mnt->root, mnt, name, O_WRONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  ssize_t n = kernel_write(f, text, strlen(text), &pos);
  filp_close(f, nullptr);
  return n;
}

KTEST(VfsBoot, ProcSysFilesReadAndWrite) {
  static char buf[128];
  KTEST_EXPECT_EQ(strcmp(read_proc("sys/kernel/printk", buf, sizeof(buf)), "7\t4\t1\t7\n"), 0);
  if (!init_pid_ns.proc_mnt) return;
  KTEST_EXPECT_EQ(write_proc("sys/kernel/printk", "4"), 1);
  KTEST_EXPECT_EQ(strcmp(read_proc("sys/kernel/printk", buf, sizeof(buf)), "4\t4\t1\t7\n"), 0);
  KTEST_EXPECT_EQ(write_proc("sys/kernel/printk", "7"), 1);
  KTEST_EXPECT_EQ(strcmp(read_proc("sys/kernel/printk", buf, sizeof(buf)), "7\t4\t1\t7\n"), 0);
  // The free-memory reserve: a positive number of kilobytes.
  read_proc("sys/vm/min_free_kbytes", buf, sizeof(buf));
  KTEST_EXPECT_TRUE(buf[0] >= '1' && buf[0] <= '9');
  KTEST_EXPECT_TRUE(strchr(buf, '\n') != nullptr);
  // The identity files, and a namespace's row seen through its link.
  KTEST_EXPECT_EQ(strcmp(read_proc("sys/kernel/ostype", buf, sizeof(buf)), "Varnu\n"), 0);
  read_proc("sys/user/max_user_namespaces", buf, sizeof(buf));
  KTEST_EXPECT_TRUE(buf[0] >= '0' && buf[0] <= '9');
  // Read-only rows refuse writers, even process 1.
  KTEST_EXPECT_EQ(write_proc("sys/kernel/ostype", "x"), static_cast<ssize_t>(-EACCES));
}

KTEST(VfsBoot, SysModuleHoldsTheBuiltInModules) {
  KTEST_EXPECT_TRUE(module_kset != nullptr);
  if (!module_kset) return;
  static const char *const names[] = {"printk", "kernel", "cifs"};
  for (const char *name : names) {
    kobject *k = kset_find_obj(module_kset, name);
    KTEST_EXPECT_TRUE(k != nullptr);
    if (k) kobject_put(k);
  }
}

KTEST(VfsBoot, EarlyRootFileWrittenAndReadBack) {
  file *f = filp_open("/root/ktest-pagecache", O_CREAT | O_RDWR | O_LARGEFILE, 0600);
  KTEST_EXPECT_FALSE(IS_ERR(f));
  if (IS_ERR(f)) return;
  // Across a page boundary, with a hole before it.
  static char out[300], in[400];
  for (unsigned i = 0; i < sizeof(out); i++) out[i] = static_cast<char>('A' + i % 26);
  loff_t pos = 2 * 4096 - 100;
  KTEST_EXPECT_EQ(kernel_write(f, out, sizeof(out), &pos), static_cast<ssize_t>(sizeof(out)));
  KTEST_EXPECT_EQ(pos, static_cast<loff_t>(2 * 4096 + 200));
  pos = 2 * 4096 - 200;
  ssize_t n = kernel_read(f, in, sizeof(in), &pos);
  KTEST_EXPECT_EQ(n, 400);
  bool hole_zero = true;
  for (unsigned i = 0; i < 100; i++) hole_zero = hole_zero && in[i] == 0;
  KTEST_EXPECT_TRUE(hole_zero);
  KTEST_EXPECT_EQ(memcmp(in + 100, out, sizeof(out)), 0);
  // At the end: nothing more.
  KTEST_EXPECT_EQ(kernel_read(f, in, sizeof(in), &pos), 0);
  KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);
}

KTEST(VfsBoot, SysfsHoldsTheFsDirectory) {
  KTEST_EXPECT_TRUE(fs_kobj != nullptr && fs_kobj->sd != nullptr);
  if (!fs_kobj || !fs_kobj->sd) return;
  KTEST_EXPECT_EQ(strcmp(fs_kobj->sd->name, "fs"), 0);
  KTEST_EXPECT_TRUE(kernfs_type(fs_kobj->sd) == KERNFS_DIR);
}

}  // namespace
