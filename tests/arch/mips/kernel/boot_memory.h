// Test support for the start-up code that runs on boot memory: an arena
// block standing in for RAM (with the memory code's boot-time state reset
// before and after), the boot bitmap allocator started over frames 0 to a
// given end with its bitmap in the block, and a view of the bitmap.
#pragma once

#include <vector>
#include <gtest/gtest.h>

#include "mm/mm_machine.h"

namespace boottest {

using namespace varnu;

struct range {
  unsigned long start, size;  // bytes
  bool operator==(const range &) const = default;
};
inline void PrintTo(const range &r, std::ostream *os) {
  *os << std::hex << "[0x" << r.start << ", +0x" << r.size << ")";
}

// A naturally aligned block of 2^order arena frames.
class ram_block {
 public:
  explicit ram_block(unsigned order) : order_(order) {
    mmtest::reset_mm_state();
    block_ = static_cast<char *>(host::arena_alloc_frames(order));
    if (!block_) ADD_FAILURE() << "no arena block of order " << order;
    base_ = __pa(block_);
  }
  ~ram_block() {
    mmtest::reset_mm_state();
    if (block_) host::arena_free_frames(block_, order_);
  }
  ram_block(const ram_block &) = delete;
  ram_block &operator=(const ram_block &) = delete;
  phys_addr_t base() const { return base_; }
  unsigned long size() const { return PAGE_SIZE << order_; }
  unsigned long base_pfn() const { return base_ >> PAGE_SHIFT; }

 private:
  unsigned order_;
  char *block_ = nullptr;
  phys_addr_t base_ = 0;
};

// The bitmap allocator over frames [0, end_pfn), its bitmap at the block's
// first frame; every frame starts reserved.  With `free_rest` the block's
// frames after the bitmap are free for allocations.
inline void start_bootmem(const ram_block &b, unsigned long end_pfn, bool free_rest = false) {
  unsigned long map = init_bootmem_node(NODE_DATA(0), b.base_pfn(), 0, end_pfn);
  max_low_pfn = max_pfn = end_pfn;
  if (free_rest) {
    unsigned long first = b.base() + ((map + PAGE_SIZE - 1) & PAGE_MASK);
    free_bootmem(first, b.base() + b.size() - first);
  }
}

inline bool frame_reserved(unsigned long pfn) {
  const bootmem_data &d = bootmem_node_data[0];
  auto *map = static_cast<const unsigned long *>(d.node_bootmem_map);
  unsigned long i = pfn - d.node_min_pfn;
  return (map[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & 1;
}

// The runs of free frames below end_pfn, as byte ranges.
inline std::vector<range> free_runs(unsigned long end_pfn) {
  std::vector<range> v;
  for (unsigned long pfn = 0; pfn < end_pfn; pfn++) {
    if (frame_reserved(pfn)) continue;
    unsigned long start = pfn;
    while (pfn < end_pfn && !frame_reserved(pfn)) pfn++;
    v.push_back({start << PAGE_SHIFT, (pfn - start) << PAGE_SHIFT});
  }
  return v;
}

}  // namespace boottest
