// The memory devices as process 1 finds them: nodes made on the early root
// for /dev/null and /dev/kmsg, opened through the character-device layer;
// the kernel log's first records read back in the /dev/kmsg form.
#include "host/ktest.h"

#include <varnu/err.h>
#include <varnu/fcntl.h>
#include <varnu/fs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/proc_fs.h>
#include <varnu/read_write.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

// Makes a character node (an existing one is kept).
int make_node(const char *name, umode_t mode, dev_t dev) {
  path parent{};
  dentry *d = kern_path_create(AT_FDCWD, name, &parent, 0);
  if (IS_ERR(d)) return PTR_ERR(d) == -EEXIST ? 0 : static_cast<int>(PTR_ERR(d));
  int err = vfs_mknod(d_inode(parent.dentry), d, S_IFCHR | mode, dev);
  done_path_create(&parent, d);
  return err;
}

KTEST(Chardev, NullAndKmsgNodes) {
  KTEST_EXPECT_EQ(make_node("/dev/null", 0666, MKDEV(1, 3)), 0);
  KTEST_EXPECT_EQ(make_node("/dev/kmsg", 0644, MKDEV(1, 11)), 0);

  file *f = filp_open("/dev/null", O_RDWR, 0);
  KTEST_EXPECT_FALSE(IS_ERR(f));
  if (!IS_ERR(f)) {
    static char buf[16] = "nothing";
    loff_t pos = 0;
    KTEST_EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0);
    KTEST_EXPECT_EQ(kernel_write(f, buf, 7, &pos), 7);
    KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);
  }

  f = filp_open("/dev/kmsg", O_RDONLY | O_NONBLOCK, 0);
  KTEST_EXPECT_FALSE(IS_ERR(f));
  if (IS_ERR(f)) return;
  static char rec[1024];
  loff_t pos = 0;
  // Too small for any record.
  KTEST_EXPECT_EQ(kernel_read(f, rec, 8, &pos), -EINVAL);
  KTEST_EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
  // "<prefix>,<seq>,<usec>,<flags>;text\n": the early console's
  // registration comes first, then the banner.
  static const char *const first[] = {"bootconsole [early0] enabled\n", "Varnu version "};
  for (const char *expect : first) {
    ssize_t n = kernel_read(f, rec, sizeof(rec) - 1, &pos);
    KTEST_EXPECT_GT(n, 0);
    if (n <= 0) break;
    rec[n] = 0;
    const char *semi = strchr(rec, ';');
    KTEST_EXPECT_TRUE(semi != nullptr);
    if (semi) KTEST_EXPECT_EQ(strncmp(semi + 1, expect, strlen(expect)), 0);
  }
  KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);
}

KTEST(Chardev, ProcPageFlags) {
  if (!init_pid_ns.proc_mnt) KTEST_EXPECT_EQ(pid_ns_prepare_proc(&init_pid_ns), 0);
  vfsmount *mnt = init_pid_ns.proc_mnt;
  KTEST_EXPECT_TRUE(mnt != nullptr);
  if (!mnt) return;
  static char buf[512];
  file *f = file_open_root(mnt->root, mnt, "kpageflags", O_RDONLY, 0);
  KTEST_EXPECT_FALSE(IS_ERR(f));
  if (!IS_ERR(f)) {
    loff_t pos = 0;
    KTEST_EXPECT_EQ(kernel_read(f, buf, 12, &pos), -EINVAL);
    pos = 4;
    KTEST_EXPECT_EQ(kernel_read(f, buf, 8, &pos), -EINVAL);
    // A frame past every memory section: only "no page descriptor".
    pos = 8LL * 0x800000;
    KTEST_EXPECT_EQ(kernel_read(f, buf, 8, &pos), 8);
    u64 v;
    varnu::memcpy(&v, buf, 8);
    KTEST_EXPECT_EQ(v, 0x100000ULL);
    KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);
  }
}

}  // namespace
