// The ioctl call: the generic commands answered for every file without
// reaching the driver, the regular-file commands, the driver's slot with
// its "not handled" answer, freezing, cloning and deduplication checks,
// and FIEMAP through the generic block walk.
#include <map>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "host/user_memory.h"

#include <varnu/buffer_head.h>
#include <varnu/fasync.h>
#include <varnu/fcntl.h>
#include <varnu/fdtable.h>
#include <varnu/ioctl.h>
#include <varnu/namei.h>
#include <varnu/stat.h>

namespace {

using namespace varnu;
using test::files_env;
using test::fs_env;

// The two pages mapped at this address are the only user memory; an argument such as 0x7fff0000
// lies outside them, so any copy through it fails with -EFAULT.
constexpr u32 UBUF = 0x10000;  // two user pages

// What the driver's slots saw.
struct driver_calls {
  int ioctls = 0;
  unsigned cmd = 0;
  unsigned long arg = 0;
  // Returned as is by driver_ioctl, so each case sets it before the call to choose what the driver
  // answers.
  long answer = 0;
  int fasyncs = 0;
  // Returned by driver_fasync after it has already changed FASYNC, so a failing answer still
  // leaves the flag changed.
  int fasync_answer = 0;
  std::vector<loff_t> fallocate;  // mode, offset, length
} drv;

// Counts and records each call, so a test can tell whether a command was answered by the generic
// layer (the count stays 0) or handed on unchanged.
long driver_ioctl(file *, unsigned cmd, unsigned long arg) {
  drv.ioctls++;
  drv.cmd = cmd;
  drv.arg = arg;
  return drv.answer;
}
// Mirrors the request into FASYNC on the file, so a repeated FIOASYNC with the same value finds
// the flag already in that state.
int driver_fasync(int, file *f, int on) {
  drv.fasyncs++;
  if (on)
    f->f_flags |= FASYNC;
  else
    f->f_flags &= ~FASYNC;
  return drv.fasync_answer;
}
long driver_fallocate(file *, int mode, loff_t offset, loff_t len) {
  // Stored as one vector in call order so a test can compare all three values at once against an
  // expected list.
  drv.fallocate = {mode, offset, len};
  return 0;
}
const file_operations driver_fops = {
    .unlocked_ioctl = driver_ioctl, .fasync = driver_fasync, .fallocate = driver_fallocate};
// Has no slots at all, for the paths that must answer -ENOTTY without a driver.
const file_operations bare_fops = {};

struct Ioctl : ::testing::Test {
  fs_env env;
  files_env fe{env};
  host::user_space us;
  Ioctl() {
    // drv is one global shared by every test, so it is reset before each test.
    drv = {};
    us.map(UBUF, 2 * 4096);
  }
  // Opens a file on the fixture's one inode with the given operations and returns its descriptor;
  // the inode's current mode decides which kind of file the ioctl layer sees.
  int install(const file_operations *fops = &driver_fops) { return fe.install(fe.open(fops)); }
  // Looks up the open file behind a descriptor so a test can read or change its flags, position or
  // mount.
  file *at(int fd) { return fcheck_files(fe.files(), static_cast<unsigned>(fd)); }
  long ioctl(int fd, unsigned cmd, unsigned long arg = UBUF) {
    // Copies to and from the argument resolve against us only inside this scope.
    host::user_thread_scope s(us);
    return sys_ioctl(static_cast<unsigned>(fd), cmd, arg);
  }
  template <typename T>
  void put(const T &v, u32 addr = UBUF) {
    // Writes the raw bytes of v, so put(1) stores an int and put<u64> stores eight bytes.
    us.poke(addr, &v, sizeof v);
  }
  template <typename T>
  T get(u32 addr = UBUF) {
    T v;
    us.peek(addr, &v, sizeof v);
    return v;
  }
};

TEST_F(Ioctl, GenericCommandsNeverReachTheDriver) {
  struct kind_case {
    const char *what;
    umode_t mode;
    bool size_query;  // FIOQSIZE answers
  };
  const kind_case kinds[] = {
      {"regular file", S_IFREG | 0644, true}, {"directory", S_IFDIR | 0755, true},
      {"symbolic link", S_IFLNK | 0777, true}, {"character device", S_IFCHR | 0600, false},
      {"pipe", S_IFIFO | 0600, false},
  };
  // 5 * 512 + 100 = 2660 bytes used against a size of 9000, so FIOQSIZE's answer shows which of
  // the two it reports.
  inode_set_bytes(fe.ino, 5 * 512 + 100);
  i_size_write(fe.ino, 9000);
  // FIGETBSZ must report this superblock block size, 2048, for every kind of file.
  env.sb.s_blocksize = 2048;
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.what);
    fe.ino->i_mode = k.mode;
    int fd = install();
    EXPECT_EQ(ioctl(fd, FIOCLEX), 0);
    EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(fd)));
    EXPECT_EQ(ioctl(fd, FIONCLEX), 0);
    EXPECT_FALSE(get_close_on_exec(static_cast<unsigned>(fd)));
    // FIONBIO reads an int from the argument: nonzero sets O_NONBLOCK and zero clears it.
    put(1);
    EXPECT_EQ(ioctl(fd, FIONBIO), 0);
    EXPECT_TRUE(at(fd)->f_flags & O_NONBLOCK);
    put(0);
    EXPECT_EQ(ioctl(fd, FIONBIO), 0);
    EXPECT_FALSE(at(fd)->f_flags & O_NONBLOCK);
    EXPECT_EQ(ioctl(fd, FIONBIO, 0x7fff0000), -EFAULT);
    // The size query: the bytes the inode uses, not its size.
    put<u64>(~0ull);
    // The buffer was preset to all ones, so an unchanged value proves that nothing was written for
    // the kinds that refuse the query.
    if (k.size_query) {
      EXPECT_EQ(ioctl(fd, FIOQSIZE), 0);
      EXPECT_EQ(get<u64>(), 5u * 512 + 100);
    } else {
      EXPECT_EQ(ioctl(fd, FIOQSIZE), -ENOTTY);
      EXPECT_EQ(get<u64>(), ~0ull);
    }
    put(0);
    EXPECT_EQ(ioctl(fd, FIGETBSZ), 0);
    EXPECT_EQ(get<int>(), 2048);
    // Nothing reached the driver's slot, not even for the device and the pipe.
    EXPECT_EQ(drv.ioctls, 0);
    EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  }
  fe.ino->i_mode = S_IFREG | 0644;
  EXPECT_EQ(ioctl(9, FIOCLEX), -EBADF) << "not open";
}

TEST_F(Ioctl, AsynchronousModeCallsTheSlotOnlyOnAChange) {
  int fd = install();
  put(1);
  EXPECT_EQ(ioctl(fd, FIOASYNC), 0);
  // Asking for the mode that is already set does not call the slot again.
  EXPECT_EQ(ioctl(fd, FIOASYNC), 0);
  EXPECT_EQ(drv.fasyncs, 1) << "already on";
  put(0);
  drv.fasync_answer = 3;
  // The slot answers 3 and the ioctl still returns 0.
  EXPECT_EQ(ioctl(fd, FIOASYNC), 0) << "a positive answer counts as success";
  EXPECT_EQ(drv.fasyncs, 2);
  put(1);
  // A negative answer from the slot is passed back unchanged.
  drv.fasync_answer = -EIO;
  EXPECT_EQ(ioctl(fd, FIOASYNC), -EIO);
  int bare = install(&bare_fops);
  // Without a fasync slot, turning the mode on fails with -ENOTTY; turning it off while it is
  // already off asks for no change and succeeds.
  EXPECT_EQ(ioctl(bare, FIOASYNC), -ENOTTY);
  put(0);
  EXPECT_EQ(ioctl(bare, FIOASYNC), 0) << "no change asked";
  EXPECT_EQ(ioctl(fd, FIOASYNC, 0x7fff0000), -EFAULT);
}

TEST_F(Ioctl, OtherCommandsGoToTheDriver) {
  struct driver_case {
    const char *what;
    umode_t mode;
    const file_operations *fops;
    unsigned cmd;
    long answer;  // the driver's
    long want;
    bool reaches_driver;
  };
  // Cases: a command the generic layer does not answer goes to the driver with cmd and arg
  // unchanged; -ENOIOCTLCMD comes back as -ENOTTY; with no slot the answer is -ENOTTY and no call
  // is made. FIONREAD, FIBMAP and the reservation command also reach the driver when the file is
  // not regular.
  const driver_case cases[] = {
      {"unknown command, a driver's answer", S_IFCHR | 0600, &driver_fops, 0x5401, 42, 42, true},
      {"not handled becomes no such command", S_IFCHR | 0600, &driver_fops, 0x5401, -ENOIOCTLCMD, -ENOTTY, true},
      {"no slot", S_IFCHR | 0600, &bare_fops, 0x5401, 0, -ENOTTY, false},
      {"regular file, unknown command", S_IFREG | 0644, &driver_fops, 0x5401, 7, 7, true},
      {"bytes readable of a device", S_IFCHR | 0600, &driver_fops, FIONREAD, 5, 5, true},
      {"block mapping of a directory", S_IFDIR | 0755, &driver_fops, FIBMAP, -EINVAL, -EINVAL, true},
      {"reservation on a directory", S_IFDIR | 0755, &driver_fops, FS_IOC_RESVSP, 0, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fe.ino->i_mode = c.mode;
    // Reset for each case, so each case's count is counted alone.
    drv.ioctls = 0;
    drv.answer = c.answer;
    int fd = install(c.fops);
    EXPECT_EQ(ioctl(fd, c.cmd, 0x1234), c.want);
    EXPECT_EQ(drv.ioctls, c.reaches_driver ? 1 : 0);
    if (c.reaches_driver) {
      EXPECT_EQ(drv.cmd, c.cmd);
      EXPECT_EQ(drv.arg, 0x1234u);
    }
    sys_close(static_cast<unsigned>(fd));
  }
  fe.ino->i_mode = S_IFREG | 0644;
}

TEST_F(Ioctl, RegularFileCommands) {
  int fd = install();
  i_size_write(fe.ino, 10000);
  at(fd)->f_pos = 2500;
  // For a regular file, FIONREAD answers size minus position: 10000 - 2500 = 7500.
  EXPECT_EQ(ioctl(fd, FIONREAD), 0);
  EXPECT_EQ(get<int>(), 7500);

  // Space reservation: the start relative to the start, the position or
  // the end; kept size.
  struct resv_case {
    s16 whence;
    long want;
    loff_t offset;
  };
  // Each case gives whence, the expected result and the fallocate offset: start 100 from the
  // file's start is 100, from the position is 2500 + 100 = 2600, and from the end is 10000 + 100 =
  // 10100. Whence 3 and -1 are refused before fallocate is called.
  const resv_case resv[] = {{0, 0, 100}, {1, 0, 2600}, {2, 0, 10100}, {3, -EINVAL, 0}, {-1, -EINVAL, 0}};
  for (const auto &r : resv) {
    SCOPED_TRACE(r.whence);
    space_resv sr{};
    sr.l_whence = r.whence;
    sr.l_start = 100;
    sr.l_len = 4096;
    put(sr);
    drv.fallocate.clear();
    // Both reservation commands accept the same record.
    EXPECT_EQ(ioctl(fd, r.whence == 2 ? FS_IOC_RESVSP64 : FS_IOC_RESVSP), r.want);
    if (r.want == 0) {
      EXPECT_EQ(drv.fallocate, (std::vector<loff_t>{1, r.offset, 4096}));
    } else {
      EXPECT_TRUE(drv.fallocate.empty());
    }
  }
  EXPECT_EQ(ioctl(fd, FS_IOC_RESVSP, 0x7fff0000), -EFAULT);

  // Block mapping: the mapping's slot and the raw-I/O capability.
  EXPECT_EQ(ioctl(fd, FIBMAP), -EINVAL) << "no bmap slot";
  // A bmap that maps block n to n + 1000, so the answer shows that the slot was used.
  address_space_operations aops = {};
  aops.bmap = [](address_space *, unsigned long block) { return block + 1000; };
  const address_space_operations *saved = fe.ino->i_mapping->a_ops;
  fe.ino->i_mapping->a_ops = &aops;
  // Block 7 is read from the argument. Without CAP_SYS_RAWIO the call fails with -EPERM; with it,
  // 7 + 1000 = 1007 is written back.
  put(7);
  EXPECT_EQ(ioctl(fd, FIBMAP), -EPERM);
  env.become(1000, 1000, {CAP_SYS_RAWIO});
  EXPECT_EQ(ioctl(fd, FIBMAP), 0);
  EXPECT_EQ(get<int>(), 1007);
  // aops lives on this test's stack, so the mapping gets back its own operations.
  fe.ino->i_mapping->a_ops = saved;
  // All of these commands were handled without the driver.
  EXPECT_EQ(drv.ioctls, 0);
}

TEST_F(Ioctl, FreezeThawCloneAndDedupeChecks) {
  int fd = install();
  // Freezing needs the administrator and a superblock that can freeze.
  EXPECT_EQ(ioctl(fd, FIFREEZE), -EPERM);
  // Thawing needs the administrator just as freezing does.
  EXPECT_EQ(ioctl(fd, FITHAW), -EPERM);
  env.become(0, 0, {CAP_SYS_ADMIN});
  // With the capability but no freeze_super slot, the call fails with -EOPNOTSUPP.
  EXPECT_EQ(ioctl(fd, FIFREEZE), -EOPNOTSUPP);
  // Static because the lambdas below must have no captures to convert to the function pointers the
  // slots take.
  static int freezes, thaws;
  freezes = thaws = 0;
  super_operations ops = *env.sb.s_op;
  ops.freeze_super = [](super_block *) { return ++freezes, 0; };
  // The thaw slot's -EINVAL is passed back unchanged.
  ops.thaw_super = [](super_block *) { return ++thaws, -EINVAL; };
  const super_operations *saved = env.sb.s_op;
  env.sb.s_op = &ops;
  EXPECT_EQ(ioctl(fd, FIFREEZE), 0);
  EXPECT_EQ(ioctl(fd, FITHAW), -EINVAL);
  EXPECT_EQ(freezes, 1);
  EXPECT_EQ(thaws, 1);
  env.sb.s_op = saved;

  // Cloning: the source descriptor must be open and on the same mount.
  EXPECT_EQ(ioctl(fd, FICLONE, 9), -EBADF);
  int src = install();
  vfsmount other{};
  vfsmount *own = at(src)->f_path.mnt;
  // A second vfsmount makes the source appear to be on another mount, for both FICLONE, which
  // takes a descriptor as its argument, and FICLONERANGE, which reads a record from user memory.
  at(src)->f_path.mnt = &other;
  EXPECT_EQ(ioctl(fd, FICLONE, static_cast<unsigned long>(src)), -EXDEV);
  file_clone_range range{src, 0, 4096, 8192};
  put(range);
  EXPECT_EQ(ioctl(fd, FICLONERANGE), -EXDEV);
  // Back on the same mount, the next check can only fail on the unopened descriptor 9.
  at(src)->f_path.mnt = own;
  range.src_fd = 9;
  put(range);
  EXPECT_EQ(ioctl(fd, FICLONERANGE), -EBADF);
  EXPECT_EQ(ioctl(fd, FICLONERANGE, 0x7fff0000), -EFAULT);

  // Deduplication: the whole record is at most 4096 bytes.
  file_dedupe_range head{};
  head.dest_count = 128;  // 24 + 128 * 32 = 4120
  put(head);
  // The oversized record is refused with -ENOMEM before any driver call.
  EXPECT_EQ(ioctl(fd, FIDEDUPERANGE), -ENOMEM);
  EXPECT_EQ(drv.ioctls, 0);
}

// --- FIEMAP --------------------------------------------------------------------

constexpr unsigned long BS = 4096;
// The file's blocks: file block -> device block; a missing block is a hole.
std::map<u64, u64> blocks;

// Maps as many contiguous blocks as the request's size allows.
int model_get_block(inode *, u64 block, buffer_head *bh, int create) {
  // The FIEMAP walk only queries mappings and never asks for allocation.
  EXPECT_EQ(create, 0);
  auto it = blocks.find(block);
  // A hole is reported by returning 0 without marking the buffer as mapped.
  if (it == blocks.end()) return 0;
  u64 n = 1;
  // A block extends the run while the next file block exists, sits on the next device block and
  // still fits in the requested b_size. For example, with {0:100, 1:101} and b_size 8192, n
  // becomes 2.
  while ((n + 1) * BS <= bh->b_size) {
    auto next = blocks.find(block + n);
    if (next == blocks.end() || next->second != it->second + n) break;
    n++;
  }
  bh->b_blocknr = it->second;
  // Shrinks b_size to the mapped length, so the caller learns how far the run reaches.
  bh->b_size = static_cast<u32>(n * BS);
  set_buffer_mapped(bh);
  return 0;
}
int model_fiemap(inode *ino, fiemap_extent_info *info, u64 start, u64 len) {
  return generic_block_fiemap(ino, info, start, len, model_get_block);
}
const inode_operations fiemap_iops = {.fiemap = model_fiemap};
const inode_operations empty_iops = {};

struct extent {
  u64 logical, physical, length;
  u32 flags;
  bool operator==(const extent &) const = default;
};
std::ostream &operator<<(std::ostream &o, const extent &e) {
  return o << "{" << e.logical << ", " << e.physical << ", " << e.length << ", 0x" << std::hex << e.flags << std::dec
           << "}";
}
// Short names for the flags that the expected extents use.
constexpr u32 MERGED = FIEMAP_EXTENT_MERGED, LAST = FIEMAP_EXTENT_LAST;

struct Fiemap : Ioctl {
  int fd = -1;
  Fiemap() {
    blocks.clear();
    fe.ino->i_op = &fiemap_iops;
    // 2^12 = 4096, which matches BS.
    fe.ino->i_blkbits = 12;
    fd = install();
  }
  // Runs FIEMAP; the result, with the header and extents read back.
  long run(u64 start, u64 length, u32 count, u32 flags = 0) {
    // The fiemap header goes at UBUF and the extent array follows right after it in user memory.
    fiemap req{};
    req.fm_start = start;
    req.fm_length = length;
    req.fm_extent_count = count;
    req.fm_flags = flags;
    put(req);
    const long r = ioctl(fd, FS_IOC_FIEMAP);
    // The header is read back even on failure, so a refused flag can be seen in fm_flags.
    out = get<fiemap>();
    got.clear();
    // At most count extents are read; with count 0 only fm_mapped_extents carries the answer.
    for (u32 i = 0; i < out.fm_mapped_extents && i < count; i++) {
      auto e = get<fiemap_extent>(UBUF + sizeof(fiemap) + i * sizeof(fiemap_extent));
      got.push_back({e.fe_logical, e.fe_physical, e.fe_length, e.fe_flags});
    }
    return r;
  }
  fiemap out{};
  std::vector<extent> got;
};

TEST_F(Fiemap, TheGenericWalkMergesContiguousBlocksAndMarksTheLast) {
  struct walk_case {
    const char *what;
    std::map<u64, u64> map;
    loff_t size;
    u64 start, length;
    u32 count;
    std::vector<extent> want;
    u32 mapped;
  };
  // For example, blocks 0 and 1 on device blocks 100 and 101 become one extent at byte 100 * 4096
  // with length 8192, marked MERGED and also LAST because no data follows. With count 0 the
  // extents are only counted; with an array of one the walk stops after the first extent.
  const walk_case cases[] = {
      {"two contiguous blocks, then a hole", {{0, 100}, {1, 101}}, 3 * BS, 0, ~0ull, 10,
       {{0, 100 * BS, 2 * BS, MERGED | LAST}}, 1},
      {"two runs around a hole", {{0, 100}, {1, 101}, {3, 200}, {4, 201}}, 5 * BS, 0, ~0ull, 10,
       {{0, 100 * BS, 2 * BS, MERGED}, {3 * BS, 200 * BS, 2 * BS, MERGED | LAST}}, 2},
      {"discontiguous on disk", {{0, 100}, {1, 300}}, 2 * BS, 0, ~0ull, 10,
       {{0, 100 * BS, BS, MERGED}, {BS, 300 * BS, BS, MERGED | LAST}}, 2},
      {"only counting", {{0, 100}, {1, 101}, {3, 200}}, 4 * BS, 0, ~0ull, 0, {}, 2},
      {"array of one", {{0, 100}, {2, 200}}, 3 * BS, 0, ~0ull, 1, {{0, 100 * BS, BS, MERGED}}, 1},
      {"a range ending before data: not the last", {{0, 100}, {2, 200}}, 3 * BS, 0, BS, 10,
       {{0, 100 * BS, BS, MERGED}}, 1},
      {"a range starting in a hole", {{0, 100}, {2, 200}}, 3 * BS, BS, 2 * BS, 10,
       {{2 * BS, 200 * BS, BS, MERGED | LAST}}, 1},
      {"an empty file", {}, 0, 0, ~0ull, 10, {}, 0},
      {"holes only", {}, 3 * BS, 0, ~0ull, 10, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the block map and sets the file size before the walk.
    blocks = c.map;
    i_size_write(fe.ino, c.size);
    EXPECT_EQ(run(c.start, c.length, c.count), 0);
    EXPECT_EQ(out.fm_mapped_extents, c.mapped);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Fiemap, RequestChecks) {
  blocks = {{0, 100}};
  i_size_write(fe.ino, BS);
  EXPECT_EQ(run(0, 0, 10), -EINVAL) << "length 0";
  EXPECT_EQ(run(0x80000000ull, BS, 10), -EFBIG) << "start beyond the largest file";
  EXPECT_EQ(run(0, BS, FIEMAP_MAX_EXTENTS + 1), -EINVAL);
  EXPECT_EQ(run(0, BS, FIEMAP_MAX_EXTENTS), -EFAULT) << "the array leaves user space";
  // An option the walk does not support is refused and named.
  EXPECT_EQ(run(0, ~0ull, 10, FIEMAP_FLAG_XATTR), -EBADR);
  // The refused flag is written back in fm_flags.
  EXPECT_EQ(out.fm_flags, FIEMAP_FLAG_XATTR);
  // FIEMAP_FLAG_SYNC is accepted, and the walk still gives the single block.
  EXPECT_EQ(run(0, ~0ull, 10, FIEMAP_FLAG_SYNC), 0);
  EXPECT_EQ(got, (std::vector<extent>{{0, 100 * BS, BS, MERGED | LAST}}));
  EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, 0x7fff0000), -EFAULT);
  // No fiemap slot.
  fe.ino->i_op = &empty_iops;
  // An inode with no fiemap slot gets -EOPNOTSUPP.
  EXPECT_EQ(run(0, BS, 10), -EOPNOTSUPP);
}

TEST(FiemapFill, FlagsImplyOthersAndTheArrayStopsTheCaller) {
  host::user_space us;
  us.map(UBUF, 4096);
  host::user_thread_scope s(us);
  // No request flags, none mapped yet, room for 3 extents, and the array at UBUF.
  fiemap_extent_info info{0, 0, 3, reinterpret_cast<fiemap_extent __user *>(UBUF)};
  struct flag_case {
    u32 in, out;
  };
  const flag_case cases[] = {
      {FIEMAP_EXTENT_DELALLOC, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN},
      {FIEMAP_EXTENT_DATA_ENCRYPTED, FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_ENCODED},
      {FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST,
       FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST},
  };
  int answers[3];
  // Extent i goes at logical i and physical 10 + i, with length 1.
  for (int i = 0; i < 3; i++) answers[i] = fiemap_fill_next_extent(&info, i, 10 + i, 1, cases[i].in);
  EXPECT_EQ(answers[0], 0);
  EXPECT_EQ(answers[1], 0);
  // The third fill fills the array and also carries LAST, so it returns 1.
  EXPECT_EQ(answers[2], 1) << "full (and last)";
  for (int i = 0; i < 3; i++) {
    fiemap_extent e;
    us.peek(UBUF + i * sizeof e, &e, sizeof e);
    EXPECT_EQ(e.fe_flags, cases[i].out) << i;
    EXPECT_EQ(e.fe_physical, 10u + i);
  }
  // Once the array is full, a fourth extent is refused with 1 and the count stays at 3.
  EXPECT_EQ(fiemap_fill_next_extent(&info, 9, 9, 1, 0), 1) << "no room";
  EXPECT_EQ(info.fi_extents_mapped, 3u);
  // A fault leaves the count.
  fiemap_extent_info bad{0, 0, 2, reinterpret_cast<fiemap_extent __user *>(0x7fff0000)};
  EXPECT_EQ(fiemap_fill_next_extent(&bad, 0, 0, 1, 0), -EFAULT);
  // A copy that faults does not count the extent.
  EXPECT_EQ(bad.fi_extents_mapped, 0u);
}

}  // namespace
