// Host port: PLACEHOLDER for the boot-memory services (page-allocator
// issue; see varnu/boot_memory_placeholder.h).  Every call is recorded for
// the tests (tests/host/setup_standins.h); boot-memory allocations are
// zeroed host memory released between tests.  The page-allocator issue
// deletes this file and moves its tests to the real allocator.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "host/machine.h"
#include "host/setup_standins.h"

#include <varnu/boot_memory_placeholder.h>

namespace varnu {

struct pglist_data {
  unsigned long placeholder;
};

pglist_data contig_page_data;
unsigned long min_low_pfn;
unsigned long max_low_pfn;
unsigned long max_pfn;
struct memblock memblock;

}  // namespace varnu

namespace varnu::host {

namespace {

// Every call's arguments, kept in call order for the tests; blocks owns the memory of each boot
// allocation until the next reset.
struct records {
  std::vector<bootmem_node_start> starts;
  std::vector<mem_range> freed, reserved, added;
  std::vector<frame_range> present, descriptors;
  unsigned sparse = 0;
  std::vector<memblock_region> reserved_regions;
  std::vector<boot_allocation> allocations;
  std::vector<std::unique_ptr<char[]>> blocks;
};
records R;

}  // namespace

const std::vector<bootmem_node_start> &bootmem_node_starts() { return R.starts; }
const std::vector<mem_range> &bootmem_freed() { return R.freed; }
const std::vector<mem_range> &bootmem_reserved() { return R.reserved; }
const std::vector<mem_range> &memblock_added() { return R.added; }
const std::vector<frame_range> &frames_present() { return R.present; }
const std::vector<frame_range> &descriptor_ranges_reserved() { return R.descriptors; }
unsigned sparse_inits() { return R.sparse; }
const std::vector<boot_allocation> &boot_allocations() { return R.allocations; }

// memblock.reserved is pointed at this vector's storage, so the regions stay valid only until the
// next call or reset; each copy gets 0 for its last two fields.
void set_memblock_reserved(const std::vector<mem_range> &regions) {
  R.reserved_regions.clear();
  for (const mem_range &r : regions)
    R.reserved_regions.push_back({static_cast<phys_addr_t>(r.start), static_cast<phys_addr_t>(r.size), 0, 0});
  memblock.reserved.cnt = R.reserved_regions.size();
  memblock.reserved.regions = R.reserved_regions.data();
}

// Replacing R frees every block from __alloc_bootmem, so pointers handed out earlier dangle after
// a reset; memblock is cleared too, dropping its pointer into the old vector.
void boot_memory_standin_reset() {
  R = records();
  memblock = {};
  min_low_pfn = max_low_pfn = max_pfn = 0;
}

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

// Returns the bitmap size in bytes: one bit per frame, rounded up to whole 32-bit words, e.g.
// frames 0 to 100 give (100 + 31) / 32 = 4 words, so 16 bytes.
unsigned long init_bootmem_node(pg_data_t *, unsigned long freepfn, unsigned long startpfn, unsigned long endpfn) {
  R.starts.push_back({freepfn, startpfn, endpfn});
  return ((endpfn - startpfn + 31) / 32) * 4;
}

void free_bootmem(unsigned long physaddr, unsigned long size) { R.freed.push_back({physaddr, size}); }

int reserve_bootmem(unsigned long addr, unsigned long size, int) {
  R.reserved.push_back({addr, size});
  return 0;
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end) { R.descriptors.push_back({start, end}); }

// Over-allocates by align bytes so that rounding up to the alignment still leaves size bytes; the
// mask only rounds correctly when align is a power of two, and align 0 is taken as 1. E.g. align 8
// with a block at 0x...3 returns 0x...8.
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
  R.allocations.push_back({size, align, goal});
  unsigned long a = align ? align : 1;
  R.blocks.push_back(std::make_unique<char[]>(size + a));
  char *p = R.blocks.back().get();
  uintptr_t at = (reinterpret_cast<uintptr_t>(p) + a - 1) & ~(uintptr_t(a) - 1);
  memset(reinterpret_cast<void *>(at), 0, size);
  return reinterpret_cast<void *>(at);
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int) {
  R.added.push_back({base, size});
  return 0;
}

void memory_present(int, unsigned long start, unsigned long end) { R.present.push_back({start, end}); }

// Counts calls only; tests read the count through sparse_inits.
void sparse_init() { R.sparse++; }

}  // namespace varnu
