// File attributes: the `stat` and `stat64` records read back byte by byte
// at the offsets of the user layouts, their overflow rules and device
// encodings, the overflow owner, the getattr slot, and the inode byte
// accounting.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/user_memory.h"

// The C library's time-field macros would rename the record's fields.
#undef st_atime
#undef st_mtime
#undef st_ctime

#include <varnu/fdtable.h>
#include <varnu/stat.h>

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

// UBUF is the user page that receives the records copied out by fstat.
constexpr u32 UBUF = 0x10000;
const file_operations plain_fops = {};

// Each inode field gets a distinct value, so every offset checked in the tests identifies one
// field. i_blkbits of 12 should show as a block size of 4096.
struct Stat : ::testing::Test {
  fs_env env;
  files_env fe{env};
  host::user_space us;
  int fd = -1;
  Stat() {
    us.map(UBUF, 4096);
    fd = fe.install(fe.open(&plain_fops, FMODE_READ));
    inode *i = fe.ino;
    env.sb.s_dev = MKDEV(8, 3);
    i->i_ino = 0x1234;
    i->i_mode = S_IFREG | 0640;
    i->i_nlink = 2;
    i->i_uid = KUIDT_INIT(1000);
    i->i_gid = KGIDT_INIT(100);
    i->i_size = 5000;
    i->i_atime = {11, 12};
    i->i_mtime = {21, 22};
    i->i_ctime = {31, 32};
    i->i_blkbits = 12;
    i->i_blocks = 16;
  }
  std::vector<unsigned char> bytes(size_t n) {
    std::vector<unsigned char> b(n);
    us.peek(UBUF, b.data(), n);
    return b;
  }
  template <typename T>
  static T at(const std::vector<unsigned char> &b, size_t off) {
    T v;
    // memcpy reads a field at any byte offset without alignment or aliasing concerns.
    std::memcpy(&v, &b[off], sizeof(v));
    return v;
  }
  long fstat() {
    // The scope lasts only for this call, making us the user memory the system call copies to.
    host::user_thread_scope user(us);
    return sys_newfstat(fd, reinterpret_cast<varnu::stat __user *>(UBUF));
  }
  long fstat64() {
    host::user_thread_scope user(us);
    return sys_fstat64(fd, reinterpret_cast<varnu::stat64 __user *>(UBUF));
  }
  void fill_ff() {
    // 256 bytes covers both record sizes, so any byte the call does not write stays 0xff.
    std::vector<unsigned char> ff(256, 0xff);
    us.poke(UBUF, ff.data(), ff.size());
  }
};

TEST_F(Stat, Stat64RecordAtItsOffsets) {
  fill_ff();
  ASSERT_EQ(fstat64(), 0);
  auto b = bytes(112);
  // The device is encoded as (major << 8) | minor: (8 << 8) | 3 = 0x803.
  EXPECT_EQ(at<u32>(b, 0), (8u << 8) | 3);
  for (size_t off : {4, 8, 12, 44, 48, 52, 92}) EXPECT_EQ(at<u32>(b, off), 0u) << "reserved at " << off;
  EXPECT_EQ(at<u64>(b, 16), 0x1234u);
  EXPECT_EQ(at<u32>(b, 24), S_IFREG | 0640u);
  EXPECT_EQ(at<u32>(b, 28), 2u);
  EXPECT_EQ(at<u32>(b, 32), 1000u);
  EXPECT_EQ(at<u32>(b, 36), 100u);
  EXPECT_EQ(at<s64>(b, 56), 5000);
  EXPECT_EQ(at<u32>(b, 64), 11u);
  EXPECT_EQ(at<u32>(b, 68), 12u);
  EXPECT_EQ(at<u32>(b, 72), 21u);
  EXPECT_EQ(at<u32>(b, 80), 31u);
  EXPECT_EQ(at<u32>(b, 84), 32u);
  EXPECT_EQ(at<u32>(b, 88), 4096u);
  EXPECT_EQ(at<u64>(b, 96), 16u);
  // The stat64 record is 104 bytes.
  EXPECT_EQ(b[104], 0xff) << "nothing written past 104 bytes";
}

TEST_F(Stat, StatRecordAtItsOffsets) {
  fill_ff();
  ASSERT_EQ(fstat(), 0);
  auto b = bytes(148);
  EXPECT_EQ(at<u32>(b, 0), (8u << 8) | 3);
  EXPECT_EQ(at<u32>(b, 16), 0x1234u);
  EXPECT_EQ(at<u32>(b, 20), S_IFREG | 0640u);
  EXPECT_EQ(at<u32>(b, 24), 2u);
  EXPECT_EQ(at<u32>(b, 28), 1000u);
  EXPECT_EQ(at<u32>(b, 32), 100u);
  // The old record holds the size in 32 bits at offset 48, against 64 bits at 56 in stat64.
  EXPECT_EQ(at<s32>(b, 48), 5000);
  EXPECT_EQ(at<u32>(b, 56), 11u);
  EXPECT_EQ(at<u32>(b, 76), 32u);
  EXPECT_EQ(at<u32>(b, 80), 4096u);
  EXPECT_EQ(at<u32>(b, 84), 16u);
  // Bytes 88 to 143 are zeroed, and the record ends at 144.
  for (size_t off = 88; off < 144; off += 4) EXPECT_EQ(at<u32>(b, off), 0u) << off;
  EXPECT_EQ(b[144], 0xff);
}

struct overflow_case {
  const char *what;
  loff_t size;
  varnu::dev_t rdev;
  // Taking MKDEV(300, 0x12345): (minor & 0xff) = 0x45, major << 8 = 0x12c00, and the rest of the
  // minor shifted left by 12 = 0x12300000, which together give 0x12312c45.
  u32 rdev64;  // the stat64 encoding
  long stat_result;
};
// The old record refuses a size of 2^31 or more and a major or minor above 255. stat64 takes all
// four cases.
const overflow_case overflow_cases[] = {
    {"a size of 2^31", 1ll << 31, 0, 0, -EOVERFLOW},
    {"a size of 2^31 - 1", (1ll << 31) - 1, MKDEV(4, 65), 0x441, 0},
    {"a device major of 300", 0, MKDEV(300, 0x12345), 0x12312c45, -EOVERFLOW},
    {"a device minor of 256", 0, MKDEV(1, 256), 0x100100, -EOVERFLOW},
};

TEST_F(Stat, OverflowsOfTheOldRecordAndTheNewDeviceEncoding) {
  fe.ino->i_mode = S_IFCHR | 0600;
  for (const overflow_case &c : overflow_cases) {
    SCOPED_TRACE(c.what);
    fe.ino->i_size = c.size;
    fe.ino->i_rdev = c.rdev;
    fill_ff();
    EXPECT_EQ(fstat(), c.stat_result);
    // On overflow the old call writes nothing, so the first bytes are still 0xff.
    if (c.stat_result) EXPECT_EQ(bytes(4), std::vector<unsigned char>(4, 0xff)) << "nothing written";
    ASSERT_EQ(fstat64(), 0);
    auto b = bytes(104);
    EXPECT_EQ(at<s64>(b, 56), c.size);
    EXPECT_EQ(at<u32>(b, 40), c.rdev64);
  }
}

TEST_F(Stat, UnmappedOwnersShowTheOverflowIdsAndGetattrSlotsDecide) {
  // An id of 0xffffffff is reported as overflowuid and overflowgid.
  fe.ino->i_uid = KUIDT_INIT(0xffffffff);
  fe.ino->i_gid = KGIDT_INIT(0xffffffff);
  ASSERT_EQ(fstat64(), 0);
  auto b = bytes(40);
  EXPECT_EQ(at<u32>(b, 32), static_cast<u32>(overflowuid));
  EXPECT_EQ(at<u32>(b, 36), static_cast<u32>(overflowgid));

  // The static table and captureless lambdas stand in for a filesystem's getattr. Its result
  // replaces the inode's own fields, and its error is returned as is.
  static inode_operations ops{};
  ops.getattr = [](const path *, kstat *st, u32, unsigned) {
    *st = {};
    st->ino = 77;
    return 0;
  };
  const inode_operations *saved = fe.ino->i_op;
  fe.ino->i_op = &ops;
  ASSERT_EQ(fstat64(), 0);
  EXPECT_EQ(at<u64>(bytes(24), 16), 77u);
  ops.getattr = [](const path *, kstat *, u32, unsigned) { return -EIO; };
  EXPECT_EQ(fstat64(), -EIO);
  // The original inode operations are restored so the rest of the test sees the plain inode again.
  fe.ino->i_op = saved;

  // Path-only descriptors count; unknown ones do not; bad buffers fault.
  file *p = fe.open(&plain_fops, FMODE_PATH);
  fd = fe.install(p);
  EXPECT_EQ(fstat64(), 0);
  // 99 was never installed, so lookup of the descriptor fails with -EBADF.
  fd = 99;
  EXPECT_EQ(fstat64(), -EBADF);
  host::user_thread_scope user(us);
  EXPECT_EQ(sys_fstat64(0, reinterpret_cast<varnu::stat64 __user *>(0x7fffffc0)), -EFAULT);
}

TEST(StatBytes, AccountingCarriesWholeBlocks) {
  inode ino{};
  spin_lock_init(&ino.i_lock);
  // Bytes below 512 are kept in i_bytes and carried into i_blocks: 300 + 300 = 600 gives 1 block
  // and 88 bytes.
  inode_add_bytes(&ino, 300);
  inode_add_bytes(&ino, 300);
  EXPECT_EQ(ino.i_blocks, 1u);
  EXPECT_EQ(ino.i_bytes, 88);
  // Subtracting 100 from 88 borrows the block: 512 + 88 - 100 = 500 bytes and 0 blocks.
  inode_sub_bytes(&ino, 100);
  EXPECT_EQ(ino.i_blocks, 0u);
  EXPECT_EQ(ino.i_bytes, 500);
  EXPECT_EQ(inode_get_bytes(&ino), 500);
  // 1030 = 2 * 512 + 6, so i_bytes is 6 and the count read back is blocks * 512 + bytes.
  inode_set_bytes(&ino, (5ll << 32) + 1030);
  EXPECT_EQ(inode_get_bytes(&ino), (5ll << 32) + 1030);
  EXPECT_EQ(ino.i_bytes, 6);
}

}  // namespace
