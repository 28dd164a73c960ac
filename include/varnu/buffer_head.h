// The block buffer record (`buffer_head`) and its state bits: one block of
// a block device, or one block-sized piece of a file page.  Filesystems'
// block mapping (get_block_t, varnu/ioctl.h) fills one on the caller's
// stack.  The buffer cache's operations on these records (allocation, I/O,
// the per-CPU lookup cache) are not built yet.
#pragma once

#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct bdev;
struct page;

struct buffer_head {
  unsigned long b_state;     // BH_ bits, changed atomically
  buffer_head *b_page_next;  // the next buffer of the page's ring
  page *b_host_page;         // the page holding the data
  u64 b_blocknr;             // block on the device, in b_size units; all ones until mapped
  u32 b_size;                // block size; for a mapping request the bytes wanted / mapped
  char *b_addr;              // the data
  bdev *b_device;
  void (*b_done)(buffer_head *bh, int uptodate);  // I/O completion
  void *b_done_data;
  list_link b_assoc_link;           // on an inode mapping's associated-buffer list
  address_space *b_assoc_mapping;   // that mapping, or none
  atomic_t b_refs;
};

// State bits of b_state (bits 16 and up belong to the filesystems).
enum bh_state_bits : unsigned int {
  BH_Uptodate = 0,
  BH_Dirty = 1,
  BH_Lock = 2,
  BH_Req = 3,
  BH_Uptodate_Lock = 4,  // the page's first buffer: serialises completions
  BH_Mapped = 5,         // b_device and b_blocknr are valid
  BH_New = 6,            // just allocated: unwritten parts must be zeroed
  BH_Async_Read = 7,
  BH_Async_Write = 8,
  BH_Delay = 9,      // reserved, not allocated
  BH_Boundary = 10,  // the last block before a discontinuity on disk
  BH_Write_EIO = 11,
  BH_Unwritten = 12,  // allocated, holding no data yet
  BH_Quiet = 13,
  BH_Meta = 14,
  BH_Prio = 15,
};

inline bool buffer_mapped(const buffer_head *bh) { return test_bit(BH_Mapped, &bh->b_state); }
inline void set_buffer_mapped(buffer_head *bh) { set_bit(BH_Mapped, &bh->b_state); }

}  // namespace varnu
