// Directory reading: the three user record layouts byte by byte, buffers
// too small for the first record, resuming where a call stopped, the
// 32-bit inode-number overflow, and the errors of iterate_dir.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/user_memory.h"

#include <varnu/fdtable.h>
#include <varnu/readdir.h>

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

// One directory entry as iterate_entries passes it to dir_emit: the name, the inode number and the
// DT_ type.
struct entry {
  std::string name;
  u64 ino;
  unsigned type;
};
// The fake directory's contents, shared by iterate_entries and the tests. The fixture's
// constructor resets it, so a test may replace it before its first read.
std::vector<entry> entries;
// Counts calls to iterate_entries, so a test can tell whether an error came before the directory's
// iterate method was reached.
int iterations;

// Entry k stands at position k.
int iterate_entries(file *, dir_context *ctx) {
  iterations++;
  // The loop starts at ctx->pos, so each call resumes where the last one stopped. pos advances
  // only after dir_emit accepts an entry.
  for (; ctx->pos < static_cast<loff_t>(entries.size()); ctx->pos++) {
    const entry &e = entries[static_cast<size_t>(ctx->pos)];
    // When dir_emit refuses an entry, the loop stops without advancing pos and still returns 0.
    // The refused entry is then the first one of the next call, and the caller's byte count
    // reports the result.
    if (!dir_emit(ctx, e.name.data(), static_cast<int>(e.name.size()), e.ino, e.type)) return 0;
  }
  return 0;
}

const file_operations dir_fops = {.iterate_shared = iterate_entries};
// The same iterator in the iterate slot instead of iterate_shared, used by the last test.
const file_operations exclusive_dir_fops = {.iterate = iterate_entries};
// No iterate method at all: iterate_dir on such a file gives -ENOTDIR.
const file_operations reg_fops = {};

// User address of the record buffer; the constructor maps one 4096-byte page there.
constexpr u32 UBUF = 0x10000;

struct Readdir : ::testing::Test {
  fs_env env;
  files_env fe{env, S_IFDIR | 0755};
  host::user_space us;
  host::user_thread_scope *user = nullptr;
  int dir = -1;

  Readdir() {
    // Names of 1, 10 and 2 characters give records of 24, 32 and 24 bytes for getdents64, and 16,
    // 24 and 16 bytes for getdents.
    entries = {{"a", 5, DT_REG}, {"0123456789", 6, DT_DIR}, {"bc", 7, DT_LNK}};
    iterations = 0;
    us.map(UBUF, 4096);
    user = new host::user_thread_scope(us);
    // The descriptor every test reads, opened for reading with the shared-iterate operations.
    dir = fe.install(fe.open(&dir_fops, FMODE_READ));
  }
  ~Readdir() override { delete user; }
  std::vector<unsigned char> bytes(size_t n) {
    std::vector<unsigned char> b(n);
    us.peek(UBUF, b.data(), n);
    return b;
  }
  template <typename T>
  T at(const std::vector<unsigned char> &b, size_t off) {
    T v;
    // memcpy reads fields at any offset, aligned or not.
    std::memcpy(&v, &b[off], sizeof(v));
    return v;
  }
  // Prefills the page with 0xff, so bytes the syscalls leave unwritten, such as padding, stay
  // 0xff.
  void fill_ff() {
    std::vector<unsigned char> ff(4096, 0xff);
    us.poke(UBUF, ff.data(), ff.size());
  }
  file *f() { return fcheck_files(fe.files(), static_cast<unsigned>(dir)); }
  dir_entry64 __user *u64buf() { return reinterpret_cast<dir_entry64 __user *>(UBUF); }
  dir_entry32 __user *u32buf() { return reinterpret_cast<dir_entry32 __user *>(UBUF); }
};

TEST_F(Readdir, Getdents64RecordsByteByByte) {
  fill_ff();
  // All three records fit in 4096 bytes: 24 + 32 + 24 = 80.
  ASSERT_EQ(sys_getdents64(dir, u64buf(), 4096), 24 + 32 + 24);
  auto b = bytes(80);
  // "a": (1 + 27) & ~7 = 24 bytes.
  EXPECT_EQ(at<u64>(b, 0), 5u);
  // Layout: ino at 0, next position at 8, record length at 16, type at 18, name at 19. The name
  // "a" and its NUL end at byte 20, so 21 bytes round up to 24.
  EXPECT_EQ(at<s64>(b, 8), 1) << "the next entry's position";
  EXPECT_EQ(at<u16>(b, 16), 24);
  EXPECT_EQ(b[18], DT_REG);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[19])), "a");
  // Byte 21 is the first byte after the NUL of "a".
  EXPECT_EQ(b[21], 0xff) << "padding is not written";
  // The ten-character name: (10 + 27) & ~7 = 32.
  EXPECT_EQ(at<u64>(b, 24), 6u);
  EXPECT_EQ(at<u16>(b, 40), 32);
  EXPECT_EQ(b[42], DT_DIR);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[43])), "0123456789");
  // The last record carries the directory position after the call.
  EXPECT_EQ(at<s64>(b, 56 + 8), 3);
  EXPECT_EQ(f()->f_pos, 3);
  EXPECT_EQ(sys_getdents64(dir, u64buf(), 4096), 0) << "at the end";
  EXPECT_EQ(env.calls.events.front(), 0x40000001u) << "an access event on a directory";
}

TEST_F(Readdir, GetdentsRecordsCarryTheTypeInTheLastByte) {
  fill_ff();
  // The old layout: a 32-bit ino at 0, the position at 4, the length at 8 and the name at 10. The
  // type takes the record's last byte, so "a" needs 10 + 1 + 1 + 1 = 13 bytes, rounded to 16.
  ASSERT_EQ(sys_getdents(dir, u32buf(), 4096), 16 + 24 + 16);
  auto b = bytes(56);
  EXPECT_EQ(at<u32>(b, 0), 5u);
  EXPECT_EQ(at<u32>(b, 4), 1u);
  EXPECT_EQ(at<u16>(b, 8), 16) << "(1 + 15) & ~3";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[10])), "a");
  EXPECT_EQ(b[15], DT_REG);
  // Byte 12 comes after "a" and its NUL at 10 and 11, and before the type byte at 15.
  EXPECT_EQ(b[12], 0xff) << "padding is not written";
  EXPECT_EQ(at<u16>(b, 16 + 8), 24);
  EXPECT_EQ(b[16 + 23], DT_DIR);
  EXPECT_EQ(at<u32>(b, 40 + 4), 3u);
  EXPECT_EQ(b[40 + 15], DT_LNK);
}

TEST_F(Readdir, BuffersTooSmallForTheFirstRecordAndResuming) {
  entries = {{"0123456789", 6, DT_DIR}, {"x", 8, DT_REG}};
  // The 10-character name needs a 24-byte record. With 20 bytes not even the first record fits,
  // and f_pos stays at 0.
  EXPECT_EQ(sys_getdents(dir, u32buf(), 20), -EINVAL);
  EXPECT_EQ(f()->f_pos, 0);
  // 24 bytes hold exactly the first record; the 16-byte "x" record no longer fits, so the call
  // stops at position 1.
  EXPECT_EQ(sys_getdents(dir, u32buf(), 24), 24);
  EXPECT_EQ(at<u32>(bytes(8), 4), 1u) << "the last record's position is where reading resumes";
  EXPECT_EQ(f()->f_pos, 1);
  EXPECT_EQ(sys_getdents(dir, u32buf(), 24), 16);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&bytes(16)[10])), "x");
  f()->f_pos = 0;
  // The same entry needs 32 bytes in the 64-bit layout, so 31 bytes are refused.
  EXPECT_EQ(sys_getdents64(dir, u64buf(), 31), -EINVAL);
  EXPECT_EQ(sys_getdents64(dir, u64buf(), 32), 32);

  // A buffer outside the mapped page.
  EXPECT_EQ(sys_getdents64(dir, reinterpret_cast<dir_entry64 __user *>(0x7ffff000), 0x2000), -EFAULT);
  // Descriptor 99 is not open.
  EXPECT_EQ(sys_getdents64(99, u64buf(), 64), -EBADF);
}

TEST_F(Readdir, OldReaddirGivesOneEntryPerCall) {
  auto *rec = reinterpret_cast<old_dir_entry __user *>(UBUF);
  for (const entry &e : entries) {
    SCOPED_TRACE(e.name);
    // With a count of 1, each call copies a single entry and returns 1.
    EXPECT_EQ(sys_old_readdir(dir, rec, 1), 1);
    auto b = bytes(32);
    EXPECT_EQ(at<u32>(b, 0), e.ino);
    EXPECT_EQ(at<u16>(b, 8), e.name.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[10])), e.name);
  }
  // Unlike getdents, the old record holds the entry's own position: 2 for "bc", the third entry.
  EXPECT_EQ(at<u32>(bytes(8), 4), 2u) << "the entry's own position";
  EXPECT_EQ(sys_old_readdir(dir, rec, 1), 0);
}

TEST_F(Readdir, InodeNumbersBeyond32BitsOverflowOnlyTheOldRecords) {
  // 2^32 is one above the largest 32-bit inode number.
  entries = {{"big", 1ull << 32, DT_REG}};
  EXPECT_EQ(sys_getdents(dir, u32buf(), 4096), -EOVERFLOW);
  f()->f_pos = 0;
  EXPECT_EQ(sys_old_readdir(dir, reinterpret_cast<old_dir_entry __user *>(UBUF), 1), -EOVERFLOW);
  f()->f_pos = 0;
  // The 64-bit layout holds the full number in a 24-byte record.
  EXPECT_EQ(sys_getdents64(dir, u64buf(), 4096), 24);
  EXPECT_EQ(at<u64>(bytes(8), 0), 1ull << 32);
}

TEST_F(Readdir, IterateDirErrors) {
  // A null actor at position 0. The regular file is refused before the context is used.
  dir_context ctx = {nullptr, 0};
  file *reg = fe.open(&reg_fops, FMODE_READ);
  EXPECT_EQ(iterate_dir(reg, &ctx), -ENOTDIR);
  fput(reg);
  fe.ino->i_flags |= 0x10;  // removed while open
  // The call fails before iterate_entries runs, as iterations staying at 0 shows.
  EXPECT_EQ(sys_getdents64(dir, u64buf(), 4096), -ENOENT);
  EXPECT_EQ(iterations, 0);
  fe.ino->i_flags &= ~0x10u;
  // The exclusive slot works the same way.
  file *ex = fe.open(&exclusive_dir_fops, FMODE_READ);
  int exfd = fe.install(ex);
  // All three records (80 bytes) come through the iterate slot in one call.
  EXPECT_EQ(sys_getdents64(exfd, u64buf(), 4096), 80);
  EXPECT_EQ(iterations, 1);
}

}  // namespace
