// Reading, writing and seeking through the system calls and the in-kernel
// entry points: mode, buffer and range checks, the bound on one transfer,
// the position (plain, positional and vector calls), vector limits and
// RWF flags, notifications, and the seek helpers' edge cases.
#include <cstdint>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/user_memory.h"

// The C library's seek and open-flag macros would hide the kernel's names.
#undef SEEK_SET
#undef SEEK_CUR
#undef SEEK_END
#undef SEEK_DATA
#undef SEEK_HOLE
#undef O_APPEND
#undef O_DSYNC
#undef O_DIRECT
#undef __O_SYNC

#include <varnu/fdtable.h>
#include <varnu/read_write.h>
#include <varnu/uio.h>

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

// What the slots saw.
struct slot_call {
  // The count the slot was asked for: plain_read records it before cutting it to short_after, and
  // iter_rw records the iterator's whole remaining count.
  size_t count;
  // Read before the slot advances it, so tests can compare it with the position they passed in.
  loff_t pos;
  int kflags;  // -1 for the plain slots
};
// Shared by every slot and every test; the fixture constructor empties it, and tests clear it
// again before steps whose calls they count.
std::vector<slot_call> calls;
// Only plain_read uses it: the all-ones default never cuts, while 4 makes a 10-byte request return
// 4, a short segment that ends a vector read.
size_t short_after = ~size_t{0};  // a plain slot moves at most this much

// Records the call, then moves the position by the possibly cut count and returns that count; the
// buffer is never touched, so its contents never matter.
ssize_t plain_read(file *, char __user *, size_t n, loff_t *pos) {
  calls.push_back({n, *pos, -1});
  n = std::min(n, short_after);
  *pos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}
ssize_t plain_write(file *, const char __user *, size_t n, loff_t *pos) {
  calls.push_back({n, *pos, -1});
  *pos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}
// Serves both read_iter and write_iter: it consumes the whole iterator, moves ki_pos by that
// amount and records ki_flags, so the RWF tests can check the IOCB flags derived from them.
ssize_t iter_rw(kiocb *k, iov_iter *it) {
  const size_t n = iov_iter_count(it);
  calls.push_back({n, k->ki_pos, k->ki_flags});
  iov_iter_advance(it, n);
  k->ki_pos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

// The plain slots use generic_file_llseek, which the seek tests bound by the inode size and the
// superblock's largest size; no_read_fops has neither read slot, so reads on it give -EINVAL.
const file_operations plain_fops = {.llseek = generic_file_llseek, .read = plain_read, .write = plain_write};
const file_operations iter_fops = {.llseek = default_llseek, .read_iter = iter_rw, .write_iter = iter_rw};
const file_operations no_read_fops = {.write = plain_write};

// Addresses from KERNEL upward are outside user space, so a buffer that starts there or reaches it
// fails the access check with -EFAULT.
constexpr u32 UBUF = 0x10000;     // one mapped user page
// 1025 iovecs of two 32-bit words take 8200 bytes, which fits in the three pages the fixture maps
// here.
constexpr u32 UVEC = 0x20000;     // room for 1025 iovecs
constexpr u32 KERNEL = 0x80000000;

struct ReadWrite : ::testing::Test {
  fs_env env;
  files_env fe{env};
  host::user_space us;
  // The globals outlive each test, so they are reset here before any test runs.
  ReadWrite() {
    calls.clear();
    short_after = ~size_t{0};
    us.map(UBUF, 4096);
    us.map(UVEC, 3 * 4096);
  }
  // The default mode allows seeking and positional calls; passing only read and write gives a
  // pipe-like file that positional calls refuse with -ESPIPE.
  int install(const file_operations *fops, fmode_t mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD |
                                                          FMODE_PWRITE) {
    return fe.install(fe.open(fops, mode));
  }
  file *at(int fd) { return fcheck_files(fe.files(), static_cast<unsigned>(fd)); }
  char __user *ubuf() { return reinterpret_cast<char __user *>(UBUF); }
  const iovec __user *uvec() { return reinterpret_cast<const iovec __user *>(UVEC); }
  // Writes each segment as two 32-bit words, base then length; three segments take 24 bytes at
  // UVEC.
  void put_vec(const std::vector<std::pair<u32, u32>> &segs) {
    std::vector<u32> words;
    for (auto [base, len] : segs) words.insert(words.end(), {base, len});
    us.poke(UVEC, words.data(), words.size() * 4);
  }
};

struct rw_case {
  const char *what;
  bool write;
  fmode_t mode;
  const file_operations *fops;
  u32 buf;
  size_t count;
  loff_t pos;
  long result;
};
constexpr fmode_t RW = FMODE_READ | FMODE_WRITE;
// The two unsigned-offset cases differ by one byte: 10 bytes from -10 end exactly at zero and are
// refused with -EOVERFLOW, while 10 bytes from -11 end at -1 and are served.
const rw_case rw_cases[] = {
    {"read on a write-only file", false, FMODE_WRITE, &plain_fops, UBUF, 10, 0, -EBADF},
    {"write on a read-only file", true, FMODE_READ, &plain_fops, UBUF, 10, 0, -EBADF},
    {"read without a read slot", false, RW, &no_read_fops, UBUF, 10, 0, -EINVAL},
    {"a kernel buffer", false, RW, &plain_fops, KERNEL, 10, 0, -EFAULT},
    {"a buffer ending at the kernel half", true, RW, &plain_fops, KERNEL - 10, 10, 0, -EFAULT},
    {"a negative position", false, RW, &plain_fops, UBUF, 10, -1, -EINVAL},
    {"an unsigned-offset range reaching zero", false, RW | FMODE_UNSIGNED_OFFSET, &plain_fops, UBUF, 10, -10,
     -EOVERFLOW},
    {"an unsigned-offset range below zero", false, RW | FMODE_UNSIGNED_OFFSET, &plain_fops, UBUF, 10, -11, 10},
    {"an end past the largest offset", true, RW, &plain_fops, UBUF, 10, OFFSET_MAX - 5, -EINVAL},
    {"a read through the iterator slot", false, RW, &iter_fops, UBUF, 10, 5, 10},
    {"a write through the iterator slot", true, RW, &iter_fops, UBUF, 10, 5, 10},
};

TEST_F(ReadWrite, ModeBufferAndRangeChecks) {
  host::user_thread_scope user(us);
  for (const rw_case &c : rw_cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    file *f = fe.open(c.fops, c.mode);
    loff_t pos = c.pos;
    auto *buf = reinterpret_cast<char __user *>(c.buf);
    long r = c.write ? vfs_write(f, buf, c.count, &pos) : vfs_read(f, buf, c.count, &pos);
    EXPECT_EQ(r, c.result);
    // On success the slot ran once, at the caller's position, and that position moved by the
    // result; on failure no slot ran and the position stayed put.
    if (r >= 0) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].pos, c.pos);
      EXPECT_EQ(pos, c.pos + r) << "the position advanced";
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(pos, c.pos);
    }
    fput(f);
  }
}

TEST_F(ReadWrite, OneTransferIsBoundAndNotifies) {
  // On this 32-bit system a 3 GiB count is negative as a signed size: the
  // range check refuses it.  The largest positive count reaches the slot
  // cut to the bound (from the kernel's side: user buffers stop at 2 GiB).
  file *f = fe.open(&plain_fops);
  loff_t pos = 0;
  std::vector<char> small(16);
  EXPECT_EQ(kernel_read(f, small.data(), 3u << 30, &pos), -EINVAL);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(kernel_read(f, small.data(), 0x7fffffff, &pos), static_cast<ssize_t>(MAX_RW_COUNT));
  // 2147479552 is 0x7ffff000, 2 GiB less one 4096-byte page; the read of 0x7fffffff bytes is cut
  // to this value before the slot sees it.
  EXPECT_EQ(calls.back().count, 2147479552u);
  // The read's event is recorded once for the file and once for its parent.
  EXPECT_EQ(env.calls.events, (std::vector<u32>{0x1}));
  EXPECT_EQ(env.calls.parent_events, (std::vector<u32>{0x1}));
  // Unlike kernel_read, __kernel_write takes the 3 GiB count and cuts it to the bound instead of
  // refusing it.
  EXPECT_EQ(__kernel_write(f, small.data(), 3u << 30, &pos), static_cast<ssize_t>(MAX_RW_COUNT));
  EXPECT_EQ(env.calls.events.back(), 0x2u);
  // No-notify files send nothing.
  f->f_mode |= FMODE_NONOTIFY;
  EXPECT_EQ(kernel_read(f, small.data(), 1, &pos), 1);
  // Still two events: the read on the no-notify file added none.
  EXPECT_EQ(env.calls.events.size(), 2u);
  fput(f);
}

TEST_F(ReadWrite, SystemCallsKeepThePositionAndRefusePositionalCallsOnPipes) {
  host::user_thread_scope user(us);
  int fd = install(&plain_fops);
  EXPECT_EQ(sys_read(fd, ubuf(), 10), 10);
  EXPECT_EQ(SyS_write(fd, ubuf(), 5), 5);
  EXPECT_EQ(at(fd)->f_pos, 15);
  EXPECT_EQ(sys_pread64(fd, ubuf(), 7, 100), 7);
  EXPECT_EQ(calls.back().pos, 100);
  EXPECT_EQ(SyS_pwrite64(fd, ubuf(), 7, 200), 7);
  EXPECT_EQ(at(fd)->f_pos, 15) << "positional calls leave the position";
  EXPECT_EQ(sys_pread64(fd, ubuf(), 7, -1), -EINVAL);
  EXPECT_EQ(sys_read(fd, reinterpret_cast<char __user *>(KERNEL), 1), -EFAULT);
  EXPECT_EQ(at(fd)->f_pos, 15) << "a failed call leaves the position";
  EXPECT_EQ(sys_read(99, ubuf(), 1), -EBADF);

  int pipe = install(&plain_fops, FMODE_READ | FMODE_WRITE);  // not positional, not seekable
  EXPECT_EQ(sys_pread64(pipe, ubuf(), 1, 0), -ESPIPE);
  EXPECT_EQ(SyS_pwrite64(pipe, ubuf(), 1, 0), -ESPIPE);
  // With both an invalid position and a non-positional file, the position check wins, so -EINVAL
  // is returned rather than -ESPIPE.
  EXPECT_EQ(sys_pread64(pipe, ubuf(), 1, -1), -EINVAL) << "the position is checked first";
  EXPECT_EQ(sys_lseek(pipe, 0, SEEK_SET), -ESPIPE);
  EXPECT_EQ(sys_preadv(pipe, uvec(), 0, 0, 0), -ESPIPE);
}

TEST_F(ReadWrite, VectorLimitsAndTheBoundOnTheirTotal) {
  host::user_thread_scope user(us);
  int fd = install(&plain_fops);
  std::vector<std::pair<u32, u32>> segs(1025, {UBUF, 1});
  put_vec(segs);
  // 1025 segments are one over the limit; with 1024 one-byte segments, each segment calls the
  // plain slot once and the total is 1024.
  EXPECT_EQ(sys_readv(fd, uvec(), 1025), -EINVAL);
  EXPECT_EQ(sys_readv(fd, uvec(), 1024), 1024);
  EXPECT_EQ(calls.size(), 1024u) << "the plain slot once per segment";
  env.calls.events.clear();
  EXPECT_EQ(sys_readv(fd, uvec(), 0), 0);
  EXPECT_EQ(env.calls.events, (std::vector<u32>{0x1})) << "an empty read still notifies";

  // Lengths past the bound: the total is cut to exactly the bound, on the
  // kernel's side (user buffers that large cannot pass the checks).
  put_vec({{UBUF, 0x7fff0000}, {UBUF, 0x10000}, {UBUF, 0x10}});
  int ifd = install(&iter_fops);
  calls.clear();
  EXPECT_EQ(sys_readv(ifd, uvec(), 3), -EFAULT) << "user buffers beyond the user half";
  put_vec({{UBUF, 0x1000}, {UBUF, static_cast<u32>(-1)}});
  EXPECT_EQ(sys_readv(ifd, uvec(), 2), -EINVAL) << "a negative length";
  put_vec({{UBUF, 0x7fff0000}, {UBUF, 0x10000}, {UBUF, 0x10}});
  iovec fast[UIO_FASTIOV];
  iovec *out = nullptr;
  ssize_t total;
  {
    thread_stack_head *ti = current_thread_info();
    const unsigned long saved = ti->access_limit;
    // access_limit is zeroed only around this call, so the copy and check run on the kernel's
    // side; it is restored at once for the rest of the test.
    ti->access_limit = 0;
    total = rw_copy_check_uvector(READ, uvec(), 3, UIO_FASTIOV, fast, &out);
    ti->access_limit = saved;
  }
  // 0x7fff0000 + 0x10000 + 0x10 exceeds 0x7ffff000; the first segment keeps 0x7fff0000, the second
  // is cut to the 0xf000 left, and the third becomes zero.
  EXPECT_EQ(total, 2147479552);
  // Three segments fit in the fast array, so out points at it and no allocated array needs
  // freeing.
  ASSERT_EQ(out, fast);
  EXPECT_EQ(out[1].iov_len, 0xf000u);
  EXPECT_EQ(out[2].iov_len, 0u);

  // A short segment ends a plain-slot vector.
  put_vec({{UBUF, 10}, {UBUF, 10}, {UBUF, 10}});
  calls.clear();
  short_after = 4;
  EXPECT_EQ(sys_readv(fd, uvec(), 3), 4);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ReadWrite, Preadv2PositionsAndFlags) {
  host::user_thread_scope user(us);
  put_vec({{UBUF, 8}, {UBUF, 8}});
  int fd = install(&iter_fops);
  at(fd)->f_pos = 50;
  // All-ones low and high words make position -1: the read uses and advances f_pos (50 to 66).
  EXPECT_EQ(sys_preadv2(fd, uvec(), 2, ~0ul, ~0ul, 0), 16);
  EXPECT_EQ(calls.back().pos, 50);
  EXPECT_EQ(at(fd)->f_pos, 66) << "position -1 reads at the file position and advances it";
  EXPECT_EQ(sys_preadv2(fd, uvec(), 2, 0, 0, RWF_DSYNC), 16);
  EXPECT_EQ(calls.back().pos, 0);
  EXPECT_EQ(calls.back().kflags & IOCB_DSYNC, IOCB_DSYNC);
  EXPECT_EQ(at(fd)->f_pos, 66);
  // Low word 0 and high word 1 give position 1 << 32; RWF_SYNC sets both IOCB_DSYNC and IOCB_SYNC.
  EXPECT_EQ(sys_pwritev2(fd, uvec(), 2, 0, 1, RWF_SYNC), 16);
  EXPECT_EQ(calls.back().pos, 1LL << 32) << "high word";
  EXPECT_EQ(calls.back().kflags & (IOCB_DSYNC | IOCB_SYNC), IOCB_DSYNC | IOCB_SYNC);
  EXPECT_EQ(sys_preadv2(fd, uvec(), 2, 0, 0, 0x8), -EOPNOTSUPP);
  // A high word of 0x80000000 makes the 64-bit position negative.
  EXPECT_EQ(sys_preadv(fd, uvec(), 2, 0, 0x80000000), -EINVAL) << "negative position";

  int plain = install(&plain_fops);
  EXPECT_EQ(sys_preadv2(plain, uvec(), 2, 0, 0, RWF_DSYNC), -EOPNOTSUPP) << "plain slots take only RWF_HIPRI";
  EXPECT_EQ(sys_preadv2(plain, uvec(), 2, 0, 0, RWF_HIPRI), 16);
}

struct seek_case {
  const char *what;
  loff_t size;
  loff_t start;
  loff_t offset;
  int whence;
  loff_t result;
  loff_t pos_after;
};
// With no holes in the file, SEEK_HOLE from inside lands at the size; 0x80000000 is one past the
// fixture's 2^31 - 1 limit.
const seek_case generic_cases[] = {
    {"set", 100, 0, 10, SEEK_SET, 10, 10},
    {"current", 100, 10, 5, SEEK_CUR, 15, 15},
    {"current before the start", 100, 10, -20, SEEK_CUR, -EINVAL, 10},
    {"end", 100, 0, -1, SEEK_END, 99, 99},
    {"past the largest size", 100, 0, 0x80000000LL, SEEK_SET, -EINVAL, 0},
    {"data at 0 of an empty file", 0, 0, 0, SEEK_DATA, -ENXIO, 0},
    {"data inside", 100, 0, 30, SEEK_DATA, 30, 30},
    {"hole at 10 of 100 bytes", 100, 0, 10, SEEK_HOLE, 100, 100},
    {"hole at the end", 100, 0, 100, SEEK_HOLE, -ENXIO, 0},
};

TEST_F(ReadWrite, GenericSeekEdgeCases) {
  file *f = fe.open(&plain_fops);
  for (const seek_case &c : generic_cases) {
    SCOPED_TRACE(c.what);
    fe.ino->i_size = c.size;  // the fixture superblock's largest size is 2^31 - 1
    f->f_pos = c.start;
    // Set to a nonzero value so that a reset to zero can be seen after a seek that moves the
    // position.
    f->f_version = 7;
    EXPECT_EQ(generic_file_llseek(f, c.offset, c.whence), c.result);
    EXPECT_EQ(f->f_pos, c.pos_after);
    EXPECT_EQ(f->f_version, c.pos_after != c.start ? 0u : 7u) << "a moved position resets the version";
  }
  EXPECT_EQ(fixed_size_llseek(f, 0, SEEK_DATA, 10), -EINVAL);
  EXPECT_EQ(no_seek_end_llseek(f, 0, SEEK_END), -EINVAL);
  EXPECT_EQ(no_seek_end_llseek_size(f, 11, SEEK_SET, 10), -EINVAL);
  f->f_pos = 3;
  // noop_llseek ignores the request and returns the unchanged position.
  EXPECT_EQ(noop_llseek(f, 100, SEEK_SET), 3);
  fput(f);
}

TEST_F(ReadWrite, LseekBeyond32BitsOverflowsButMovesAndLlseekStoresAllOfIt) {
  host::user_thread_scope user(us);
  int fd = install(&iter_fops);  // default_llseek: no upper bound
  fe.ino->i_size = 0x123456789LL;
  // A size of 0x123456789 does not fit the 32-bit lseek result, so the call returns -EOVERFLOW
  // after f_pos has already moved.
  EXPECT_EQ(sys_lseek(fd, 0, SEEK_END), -EOVERFLOW);
  EXPECT_EQ(at(fd)->f_pos, 0x123456789LL) << "the position moved nevertheless";
  EXPECT_EQ(sys_lseek(fd, 0, 5), -EINVAL);
  auto *result = reinterpret_cast<loff_t __user *>(UBUF);
  EXPECT_EQ(sys_llseek(fd, 0, 0, result, SEEK_END), 0);
  loff_t got = 0;
  us.peek(UBUF, &got, sizeof(got));
  EXPECT_EQ(got, 0x123456789LL);
  // The high word 1 and low word 2 combine into (1 << 32) | 2, which is stored in full through the
  // user pointer.
  EXPECT_EQ(sys_llseek(fd, 1, 2, result, SEEK_SET), 0);
  us.peek(UBUF, &got, sizeof(got));
  EXPECT_EQ(got, (1LL << 32) | 2);
  EXPECT_EQ(sys_llseek(fd, 0, 0, reinterpret_cast<loff_t __user *>(KERNEL), SEEK_SET), -EFAULT);
  // All-ones words make position -1, which is refused because the file lacks
  // FMODE_UNSIGNED_OFFSET.
  EXPECT_EQ(sys_llseek(fd, ~0ul, ~0ul, result, SEEK_SET), -EINVAL) << "negative without unsigned offsets";
  EXPECT_EQ(sys_llseek(fd, 0, 0, result, 5), -EINVAL);
  // default_llseek: data and hole against the inode size.
  fe.ino->i_size = 100;
  // From 10 in a 100-byte file the hole is at the end (100), and there is no data at 100.
  EXPECT_EQ(sys_lseek(fd, 10, SEEK_HOLE), 100);
  EXPECT_EQ(sys_lseek(fd, 100, SEEK_DATA), -ENXIO);
}

}  // namespace
