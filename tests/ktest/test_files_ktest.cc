// TEST IMAGE ONLY: the loader of the simulator's test files.
//
// Process 1 calls ktest_after_initcalls once the initcalls have run, before
// it opens the console and chooses its first program (init/main.cc).  The
// test image then registers its console stand-in and copies every file of
// the simulator's feed into the early root with the kernel's own file
// calls, so that "boardsim --test-file prog=/init" makes prog the first
// program.  Without the test device (or with no files fed) nothing is
// copied and the test image boots as the product does.  The product image
// never contains this: its programs come from the root filesystem.
#include "host/ktest.h"
#include "ktest/test_files.h"

#include <mips/page.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fasync.h>
#include <varnu/fcntl.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/namei.h>
#include <varnu/open_attr.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/stat.h>
#include <varnu/string.h>

namespace varnu {

void ktest_after_initcalls();

namespace {

// A load from the test device that survives a bus error (no device mapped
// and bus errors raised): the bus-error table sends the fault to the
// fix-up, which reports it.
bool probe_read(u32 off, u32 *val) {
  const volatile void *addr = ktest_dev::reg(off);
  u32 v = 0;
  int faulted;
  asm volatile(
      "1:	lw	%0, 0(%2)\n"
      "	move	%1, $zero\n"
      "2:\n"
      "	.section .fixup, \"ax\"\n"
      "3:	li	%1, 1\n"
      "	j	2b\n"
      "	.previous\n"
      "	.section __dbe_table, \"a\"\n"
      "	.word	1b, 3b\n"
      "	.previous\n"
      : "=&r"(v), "=&r"(faulted)
      : "r"(addr)
      : "memory");
  *val = v;
  return !faulted;
}

// Makes every directory above `name` (an absolute path, changed in place
// and restored).
int make_parents(char *name) {
  for (char *p = name + 1; *p; p++) {
    if (*p != '/') continue;
    *p = 0;
    long err = sys_mkdir(name, 0755);
    *p = '/';
    if (err < 0 && err != -EEXIST) return static_cast<int>(err);
  }
  return 0;
}

int load_one(unsigned index, char *page) {
  using namespace ktest_dev;
  ktest_dev::write(FILE_INDEX, index);
  const u32 size = ktest_dev::read(FILE_SIZE), host_mode = ktest_dev::read(FILE_MODE),
            namelen = ktest_dev::read(FILE_NAMELEN);
  if (namelen == 0 || namelen >= PAGE_SIZE) return -ENAMETOOLONG;
  if (ktest_dev_copy(index, COPY_NAME, 0, page, namelen)) return -EIO;
  page[namelen] = 0;
  char *name = static_cast<char *>(kmalloc(namelen + 1, GFP_KERNEL));
  if (!name) return -ENOMEM;
  memcpy(name, page, namelen + 1);
  int err = -EINVAL;
  umode_t mode = (host_mode & 0111) ? 0755 : 0644;
  file *f = nullptr;
  loff_t pos = 0;
  if (name[0] != '/') goto out;
  err = make_parents(name);
  if (err) goto out;
  f = filp_open(name, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
  if (IS_ERR(f)) {
    err = static_cast<int>(PTR_ERR(f));
    goto out;
  }
  while (static_cast<u32>(pos) < size) {
    u32 n = size - static_cast<u32>(pos) < PAGE_SIZE ? size - static_cast<u32>(pos) : PAGE_SIZE;
    if (ktest_dev_copy(index, COPY_CONTENTS, static_cast<u32>(pos), page, n)) {
      err = -EIO;
      break;
    }
    ssize_t w = kernel_write(f, page, n, &pos);
    if (w != static_cast<ssize_t>(n)) {
      err = w < 0 ? static_cast<int>(w) : -EIO;
      break;
    }
    err = 0;
  }
  if (size == 0) err = 0;
  filp_close(f, nullptr);
  // The process's umask must not take the execute bits of a program.
  if (!err) err = static_cast<int>(sys_chmod(name, mode));
  if (!err) pr_info("ktest: test file %s: %u bytes, mode %04o\n", name, size, mode);
out:
  if (err) pr_err("ktest: test file %u (%s) not loaded: %d\n", index, name, err);
  kfree(name);
  return err;
}

}  // namespace

bool ktest_dev_present() {
  u32 magic;
  return probe_read(ktest_dev::FILE_MAGIC, &magic) && magic == ktest_dev::FILE_MAGIC_VALUE;
}

int ktest_dev_copy(unsigned index, unsigned what, u32 offset, void *buf, u32 len) {
  using namespace ktest_dev;
  // The simulator keeps RAM coherent with the caches (it models none), so
  // the device's writes are seen through the cached mapping as they are.
  ktest_dev::write(FILE_INDEX, index);
  ktest_dev::write(COPY_ADDR, static_cast<u32>(__pa(buf)));
  ktest_dev::write(COPY_OFFSET, offset);
  ktest_dev::write(COPY_LEN, len);
  ktest_dev::write(COPY_CTRL, what);
  return ktest_dev::read(COPY_CTRL) ? -EIO : 0;
}

int ktest_load_test_files() {
  if (!ktest_dev_present()) return 0;
  const u32 count = ktest_dev::read(ktest_dev::FILE_COUNT);
  if (!count) return 0;
  char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
  if (!page) return -ENOMEM;
  int loaded = 0;
  for (u32 i = 0; i < count; i++)
    if (!load_one(i, page)) loaded++;
  free_page(reinterpret_cast<unsigned long>(page));
  return loaded;
}

// Process 1, after the initcalls (see init/main.cc).
void ktest_after_initcalls() {
  ktest_console_standin_init();
  int n = ktest_load_test_files();
  if (n < 0) pr_err("ktest: test files not loaded: %d\n", n);
  ktest_icount_file_init();
}

}  // namespace varnu

namespace {

using namespace varnu;

// Every fed file is in the early root with the device's bytes and the
// mode for its kind, below the directories the loader made.
KTEST(TestFiles, FedFilesAreInTheEarlyRoot) {
  KTEST_EXPECT_TRUE(ktest_dev_present());
  if (!ktest_dev_present()) return;
  const u32 count = ktest_dev::read(ktest_dev::FILE_COUNT);
  KTEST_EXPECT_GT(count, 0u);
  char *want = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
  char *got = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
  static char name[256];
  for (u32 i = 0; i < count && want && got; i++) {
    ktest_dev::write(ktest_dev::FILE_INDEX, i);
    const u32 size = ktest_dev::read(ktest_dev::FILE_SIZE), namelen = ktest_dev::read(ktest_dev::FILE_NAMELEN);
    const umode_t mode = (ktest_dev::read(ktest_dev::FILE_MODE) & 0111) ? 0755 : 0644;
    KTEST_EXPECT_LT(namelen, sizeof(name));
    if (namelen >= sizeof(name)) continue;
    KTEST_EXPECT_EQ(ktest_dev_copy(i, ktest_dev::COPY_NAME, 0, want, namelen), 0);
    varnu::memcpy(name, want, namelen);
    name[namelen] = 0;
    path p{};
    KTEST_EXPECT_EQ(kern_path(name, LOOKUP_FOLLOW, &p), 0);
    if (p.dentry) {
      KTEST_EXPECT_EQ(d_inode(p.dentry)->i_mode, S_IFREG | mode);
      KTEST_EXPECT_EQ(d_inode(p.dentry)->i_size, static_cast<loff_t>(size));
      path_put(&p);
    }
    // Each directory above it.
    for (char *s = name + 1; *s; s++) {
      if (*s != '/') continue;
      *s = 0;
      path d{};
      KTEST_EXPECT_EQ(kern_path(name, LOOKUP_FOLLOW, &d), 0);
      if (d.dentry) {
        KTEST_EXPECT_TRUE(S_ISDIR(d_inode(d.dentry)->i_mode));
        path_put(&d);
      }
      *s = '/';
    }
    file *f = filp_open(name, O_RDONLY | O_LARGEFILE, 0);
    KTEST_EXPECT_FALSE(IS_ERR(f));
    if (IS_ERR(f)) continue;
    loff_t pos = 0;
    bool same = true;
    while (static_cast<u32>(pos) < size && same) {
      u32 n = size - static_cast<u32>(pos) < PAGE_SIZE ? size - static_cast<u32>(pos) : PAGE_SIZE;
      same = ktest_dev_copy(i, ktest_dev::COPY_CONTENTS, static_cast<u32>(pos), want, n) == 0;
      ssize_t r = kernel_read(f, got, n, &pos);
      same = same && r == static_cast<ssize_t>(n) && !varnu::memcmp(want, got, n);
    }
    KTEST_EXPECT_TRUE(same);
    // Nothing after the fed bytes.
    KTEST_EXPECT_EQ(kernel_read(f, got, 1, &pos), 0);
    KTEST_EXPECT_EQ(filp_close(f, nullptr), 0);
  }
  if (want) free_page(reinterpret_cast<unsigned long>(want));
  if (got) free_page(reinterpret_cast<unsigned long>(got));
}

// Process 1's first descriptors are the console stand-in: what it writes
// reaches the early serial port (the scenario reads the line).
KTEST(TestFiles, ConsoleDescriptorsWriteToTheSerialPort) {
  static const char line[] = "ktest: written to descriptor 1 of process 1\n";
  KTEST_EXPECT_EQ(sys_write(1, line, sizeof(line) - 1), static_cast<long>(sizeof(line) - 1));
  // The console's line discipline has received nothing: a read that may
  // not wait finds no input.
  static char buf[4];
  KTEST_EXPECT_EQ(sys_fcntl(0, F_SETFL, O_NONBLOCK), 0);
  KTEST_EXPECT_EQ(sys_read(0, buf, sizeof(buf)), -EAGAIN);
  KTEST_EXPECT_EQ(sys_fcntl(0, F_SETFL, 0), 0);
}

}  // namespace
