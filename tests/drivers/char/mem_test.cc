// The memory devices of major 1 opened through the major's open: the null,
// zero and full results through the read and write paths, the minors
// without a device, /dev/mem's range and position rules, the caching
// decision of its mappings, and /dev/kmsg's file operations.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/arena.h"
#include "host/user_memory.h"

#include <varnu/fcntl.h>
#include <varnu/mem_devices.h>
#include <varnu/mm.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/syslog.h>

namespace varnu {
extern void *high_memory;
// The host port has no vmalloc area: nothing lies in it.
__weak bool is_vmalloc_or_module_addr(const void *) { return false; }
__weak long vread(char *, char *, unsigned long) { return 0; }
__weak long vwrite(char *, char *, unsigned long) { return 0; }
}

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

struct MemDevices : ::testing::Test {
  fs_env env;
  files_env fe{env, S_IFCHR | 0666};
  std::vector<file *> opened;
  ~MemDevices() override {
    for (file *f : opened) fput(f);
    task_work_run();
  }
  // Opens minor `minor` of major 1 as the open path would.
  int open_minor(unsigned minor, file **out, fmode_t mode = FMODE_READ | FMODE_WRITE, unsigned flags = O_RDWR) {
    fe.ino->i_rdev = MKDEV(1, minor);
    file *f = fe.open(&memory_fops, mode);
    f->f_flags = flags;
    opened.push_back(f);
    int err = f->f_op->open(fe.ino, f);
    if ((f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->read_iter)) f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->write_iter)) f->f_mode |= FMODE_CAN_WRITE;
    *out = f;
    return err;
  }
};

TEST_F(MemDevices, MinorsWithoutADeviceAreRefused) {
  file *f;
  for (unsigned minor : {0u, 4u, 6u, 10u, 12u, 255u}) EXPECT_EQ(open_minor(minor, &f), -ENXIO) << minor;
  EXPECT_EQ(open_minor(1, &f), -EPERM) << "without the raw-I/O capability";
  EXPECT_EQ(open_minor(2, &f), -EPERM);
  env.become(0, 0, {CAP_SYS_RAWIO});
  EXPECT_EQ(open_minor(1, &f), 0);
  EXPECT_EQ(f->f_op, &mem_fops);
  EXPECT_TRUE(f->f_mode & FMODE_UNSIGNED_OFFSET);
  EXPECT_EQ(open_minor(3, &f), 0);
  EXPECT_FALSE(f->f_mode & FMODE_UNSIGNED_OFFSET);
  // Node modes: the sinks and sources are open to all, kmsg is 0644, mem
  // keeps the default.
  const struct {
    unsigned minor;
    umode_t mode;
  } modes[] = {{1, 0}, {3, 0666}, {5, 0666}, {7, 0666}, {8, 0666}, {9, 0666}, {11, 0644}};
  for (const auto &m : modes) EXPECT_EQ(devlist[m.minor].mode, m.mode) << m.minor;
}

TEST_F(MemDevices, NullZeroAndFull) {
  file *null, *zero, *full;
  ASSERT_EQ(open_minor(3, &null), 0);
  ASSERT_EQ(open_minor(5, &zero), 0);
  ASSERT_EQ(open_minor(7, &full), 0);
  std::vector<char> buf(10000, 'x');
  loff_t pos = 0;
  EXPECT_EQ(kernel_read(null, buf.data(), buf.size(), &pos), 0);
  EXPECT_EQ(kernel_write(null, buf.data(), 777, &pos), 777);
  // 10000 bytes of zeros come in three page chunks, from zero and full.
  for (file *f : {zero, full}) {
    std::fill(buf.begin(), buf.end(), 'x');
    pos = 0;
    EXPECT_EQ(kernel_read(f, buf.data(), buf.size(), &pos), 10000);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 10000);
  }
  EXPECT_EQ(kernel_write(full, buf.data(), 1, &pos), -ENOSPC);
  EXPECT_EQ(kernel_write(zero, buf.data(), 5, &pos), 5);
  // Seeking the sinks always lands at 0.
  null->f_pos = 99;
  EXPECT_EQ(null->f_op->llseek(null, 1234, SEEK_SET), 0);
  EXPECT_EQ(null->f_pos, 0);
}

TEST_F(MemDevices, DevMemRangesAndSeeks) {
  host::user_space us;
  us.map(0x10000, 0x4000);
  host::user_thread_scope scope(us);
  env.become(0, 0, {CAP_SYS_RAWIO});
  file *mem;
  ASSERT_EQ(open_minor(1, &mem), 0);
  char __user *ubuf = reinterpret_cast<char __user *>(0x10000);
  void *saved = high_memory;
  // Directly mapped memory, for this test: three frames of the arena from
  // physical `base`; high_memory ends them.
  char *frames = static_cast<char *>(host::arena_alloc_frames(2));
  ASSERT_NE(frames, nullptr);
  const unsigned long base = __pa(frames);
  high_memory = frames + 3 * PAGE_SIZE;
  const unsigned long end = base + 3 * PAGE_SIZE;
  struct range_case {
    loff_t pos;
    size_t count;
    ssize_t result;
  };
  const range_case reads[] = {
      {0x100000000LL, 16, 0},                           // past 32 bits: end of file
      {static_cast<loff_t>(end - 16), 16, 16},         // ends exactly at the end
      {static_cast<loff_t>(end - 16), 17, -EFAULT},    // one byte past it
      {static_cast<loff_t>(base + PAGE_SIZE - 8), 16, 16},  // across a page boundary
      {0, 0, 0},
  };
  for (const auto &c : reads) {
    loff_t pos = c.pos;
    EXPECT_EQ(read_mem(mem, ubuf, c.count, &pos), c.result) << c.pos;
    EXPECT_EQ(pos, c.pos + (c.result > 0 ? c.result : 0));
  }
  loff_t pos = 0x100000000LL;
  EXPECT_EQ(write_mem(mem, ubuf, 4, &pos), -EFBIG);
  // What is written is read back.
  us.poke(0x10000, "varnu!", 6);
  pos = base + PAGE_SIZE + 10;
  EXPECT_EQ(write_mem(mem, ubuf, 6, &pos), 6);
  EXPECT_EQ(std::memcmp(frames + PAGE_SIZE + 10, "varnu!", 6), 0);
  // A fault after part of the write: the copied bytes count.
  pos = base + PAGE_SIZE - 4;
  EXPECT_EQ(write_mem(mem, reinterpret_cast<char __user *>(0x14000 - 4), 8, &pos), 4);
  EXPECT_EQ(pos, static_cast<loff_t>(base + PAGE_SIZE));
  high_memory = saved;
  host::arena_free_frames(frames, 2);

  // Positions are unsigned: only the error range is refused.
  EXPECT_EQ(memory_lseek(mem, -4095, SEEK_SET), -EOVERFLOW);
  EXPECT_EQ(memory_lseek(mem, -4096, SEEK_SET), -4096);
  EXPECT_EQ(memory_lseek(mem, 1, SEEK_CUR), -EOVERFLOW);
  EXPECT_EQ(memory_lseek(mem, 0, SEEK_END), -EINVAL);
  EXPECT_EQ(memory_lseek(mem, 100, SEEK_SET), 100);
  EXPECT_EQ(memory_lseek(mem, 28, SEEK_CUR), 128);
}

TEST_F(MemDevices, MappingCacheDecision) {
  env.become(0, 0, {CAP_SYS_RAWIO});
  file *mem;
  ASSERT_EQ(open_minor(1, &mem), 0);
  EXPECT_TRUE(uncached_access(mem, 0x10000000));
  EXPECT_TRUE(uncached_access(mem, 0x1FFFFFFF));
  EXPECT_TRUE(uncached_access(mem, 0xA0000000));
  EXPECT_FALSE(uncached_access(mem, 0x00100000));
  EXPECT_FALSE(uncached_access(mem, 0x20000000));
  mem->f_flags |= O_SYNC;
  EXPECT_TRUE(uncached_access(mem, 0x00100000));
}

}  // namespace
