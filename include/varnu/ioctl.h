// The ioctl call: the generic commands every file answers before its
// driver, those answered for regular files, the extent map (FIEMAP) with
// its user records and the helpers filesystems fill it with.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

#define __user  // a user-space address

namespace varnu {

struct file;
struct inode;
struct buffer_head;

// Command numbers: bits 29-31 the direction (1 none, 2 read, 4 write, 6
// both), bits 16-28 the argument's size, bits 8-15 the type, bits 0-7 the
// number.
enum : unsigned int {
  FIOCLEX = 0x6601,        // set close-on-exec
  FIONCLEX = 0x6602,       // clear close-on-exec
  FIOASYNC = 0x667D,       // asynchronous notification on/off (int)
  FIONBIO = 0x667E,        // non-blocking on/off (int)
  FIOQSIZE = 0x667F,       // bytes the inode uses (64-bit)
  FIONREAD = 0x467F,       // bytes readable (int)
  FIBMAP = 0x20000001,     // device block of a file block (int in and out)
  FIGETBSZ = 0x20000002,   // the filesystem's block size (int)
  FIFREEZE = 0xC0045877,   // freeze the filesystem
  FITHAW = 0xC0045878,     // thaw it
  FS_IOC_FIEMAP = 0xC020660B,
  FICLONE = 0x80049409,       // clone a whole file from the descriptor given
  FICLONERANGE = 0x8020940D,  // clone a range (file_clone_range)
  FIDEDUPERANGE = 0xC0189436,  // deduplicate (file_dedupe_range)
  FS_IOC_RESVSP = 0x80305828,   // reserve space (space_resv)
  FS_IOC_RESVSP64 = 0x8030582A,
};

// The FIEMAP request header; the extent array follows it.
struct fiemap {
  u64 fm_start;           // first byte of the file to map
  u64 fm_length;          // bytes to map
  u32 fm_flags;           // in: FIEMAP_FLAG_ options; out: as the filesystem left them
  u32 fm_mapped_extents;  // out: extents mapped (or counted)
  u32 fm_extent_count;    // capacity of the array; 0 = only count
  u32 fm_reserved;
};
static_assert(sizeof(fiemap) == 32);
ASSERT_OFFSET(fiemap, fm_flags, 16);
ASSERT_OFFSET(fiemap, fm_mapped_extents, 20);
ASSERT_OFFSET(fiemap, fm_extent_count, 24);

struct fiemap_extent {
  u64 fe_logical;   // byte offset in the file
  u64 fe_physical;  // byte offset on the device
  u64 fe_length;    // bytes
  u64 fe_reserved64[2];
  u32 fe_flags;  // FIEMAP_EXTENT_ bits
  u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56);
ASSERT_OFFSET(fiemap_extent, fe_length, 16);
ASSERT_OFFSET(fiemap_extent, fe_flags, 40);

// Request options.
constexpr u32 FIEMAP_FLAG_SYNC = 0x1;   // write dirty pages back first
constexpr u32 FIEMAP_FLAG_XATTR = 0x2;  // map the extended-attribute tree
constexpr u32 FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;
// The largest capacity whose array size fits in 32 bits.
constexpr u32 FIEMAP_MAX_EXTENTS = 0x4924924;
static_assert(FIEMAP_MAX_EXTENTS == 0xFFFFFFFFu / sizeof(fiemap_extent));

// Extent flags.
enum : u32 {
  FIEMAP_EXTENT_LAST = 0x1,
  FIEMAP_EXTENT_UNKNOWN = 0x2,   // location unknown
  FIEMAP_EXTENT_DELALLOC = 0x4,  // delayed allocation
  FIEMAP_EXTENT_ENCODED = 0x8,
  FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80,
  FIEMAP_EXTENT_NOT_ALIGNED = 0x100,
  FIEMAP_EXTENT_DATA_INLINE = 0x200,
  FIEMAP_EXTENT_DATA_TAIL = 0x400,
  FIEMAP_EXTENT_MERGED = 0x1000,  // several blocks reported as one
};

// What the fiemap slot of inode_operations fills.
struct fiemap_extent_info {
  u32 fi_flags;          // the request's options; the unsupported ones on -EBADR
  u32 fi_extents_mapped;
  u32 fi_extents_max;    // capacity, 0 = only count
  fiemap_extent __user *fi_extents_start;
};

// The record of the space-reservation commands.
struct space_resv {
  s16 l_type;
  s16 l_whence;  // 0 start, 1 current position, 2 end
  u32 l_pad0;
  s64 l_start;
  s64 l_len;
  s32 l_sysid;
  u32 l_pid;
  s32 l_pad[4];
};
static_assert(sizeof(space_resv) == 48);
ASSERT_OFFSET(space_resv, l_start, 8);
ASSERT_OFFSET(space_resv, l_len, 16);

struct file_clone_range {
  s64 src_fd;
  u64 src_offset;
  u64 src_length;
  u64 dest_offset;
};
static_assert(sizeof(file_clone_range) == 32);

// The deduplication request: this header, then dest_count entries.
struct file_dedupe_range_info {
  s64 dest_fd;
  u64 dest_offset;
  u64 bytes_deduped;  // out
  s32 status;         // out
  u32 reserved;
};
struct file_dedupe_range {
  u64 src_offset;
  u64 src_length;
  u16 dest_count;
  u16 reserved1;
  u32 reserved2;
  file_dedupe_range_info info[];
};
static_assert(sizeof(file_dedupe_range) == 24 && sizeof(file_dedupe_range_info) == 32);
ASSERT_OFFSET(file_dedupe_range, dest_count, 16);

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
int do_vfs_ioctl(file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
// The file's own unlocked_ioctl slot; -ENOTTY without one or for a command
// it does not handle.
long vfs_ioctl(file *filp, unsigned int cmd, unsigned long arg);

// Refuses the requested options other than those known and supported
// (-EBADR, leaving them in fi_flags).
int fiemap_check_flags(fiemap_extent_info *info, u32 fs_flags);
// Adds one extent: 1 when the caller must stop (array full, or the extent
// is the last), 0 to go on, -EFAULT.
int fiemap_fill_next_extent(fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);

// A filesystem's block mapping: maps file block `block` of the inode into
// `bh` (b_size in: the bytes wanted; out: the bytes mapped contiguously),
// allocating a hole when create is 1; 0 or an error.
using get_block_t = int(inode *ino, u64 block, buffer_head *bh, int create);
// FIEMAP over a get-block callback; the second takes the inode lock.
int __generic_block_fiemap(inode *ino, fiemap_extent_info *info, loff_t start, loff_t len, get_block_t *get_block);
int generic_block_fiemap(inode *ino, fiemap_extent_info *info, u64 start, u64 len, get_block_t *get_block);

}  // namespace varnu
