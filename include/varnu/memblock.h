// Boot memory blocks: the earliest picture of physical memory, two sorted
// arrays of physical ranges ("memory" and "reserved"), each range with a
// node number and flag bits.  Boot processor only, before the page
// allocator exists; callers after that serialise themselves.
#pragma once

#include <varnu/cpumask.h>
#include <varnu/types.h>

namespace varnu {

// Range flags.
enum : unsigned long {
  // Each value is a single bit, so several can be set in one region's flags; MEMBLOCK_NONE is the
  // empty set, and the iterators and searches below take such a set as their flags argument.
  MEMBLOCK_NONE = 0,
  MEMBLOCK_HOTPLUG = 0x1,
  MEMBLOCK_MIRROR = 0x2,
  MEMBLOCK_NOMAP = 0x4,
};


constexpr int NUMA_NO_NODE = -1;

// Entry count of the two static arrays declared below, memblock_memory_init_regions and
// memblock_reserved_init_regions: 128 entries of 16 bytes each, 2 KiB per array.
constexpr unsigned int INIT_MEMBLOCK_REGIONS = 128;
// All ones is the highest representable physical address, so used as an upper bound it excludes
// nothing.
constexpr phys_addr_t MEMBLOCK_ALLOC_ANYWHERE = ~static_cast<phys_addr_t>(0);
constexpr phys_addr_t MEMBLOCK_ALLOC_ACCESSIBLE = 0;

// One range [base, base + size) of physical addresses, with its MEMBLOCK_* flag bits and its node
// number.
struct memblock_region {
  phys_addr_t base;
  phys_addr_t size;
  unsigned long flags;
  int nid;
};
// Holds only when phys_addr_t, unsigned long and int are 4 bytes each with no padding; a 64-bit
// phys_addr_t would make the struct at least 24 bytes and stop the build here.
static_assert(sizeof(memblock_region) == 16);

// One sorted array of regions: regions points to storage for max entries, of which the first cnt
// are in use.
struct memblock_type {
  unsigned long cnt;  // entries in use (1 for an empty array)
  unsigned long max;  // entries the storage holds
  phys_addr_t total_size;
  memblock_region *regions;
};

// memory and reserved are the two arrays that the free-range loops below pass to the iterators as
// type_a and type_b.
struct memblock {
  bool bottom_up;  // never consulted: every search runs top-down
  phys_addr_t current_limit;
  memblock_type memory;
  memblock_type reserved;
};

extern struct memblock memblock;
extern memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
extern memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];
extern int memblock_debug;
extern int memblock_can_resize;
extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;
extern bool system_has_some_mirror;

// Early boot option "memblock": "debug" turns the debug lines on.
int early_memblock(char *p);

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type *type, int nid);
int memblock_add_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int nid, unsigned long flags);
int memblock_isolate_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int *start_rgn,
                           int *end_rgn);
void memblock_allow_resize();

unsigned long choose_memblock_flags();
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, unsigned long flags);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                 unsigned long flags);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid);

phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
int memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr);
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr);

void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit();
void __memblock_dump_all();

// Iterators; a cursor of all ones ends (and, for the reverse walk, starts)
// a walk.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                          int *out_nid);
// The cursor is u64 here but int in __next_mem_pfn_range, whose loop starts it at -1 and runs
// while it is not negative; both loop forms call the iterator once before testing the cursor.
void __next_mem_range(u64 *idx, int nid, unsigned long flags, memblock_type *type_a, memblock_type *type_b,
                      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, memblock_type *type_a,
                          memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end);

// Every "memory" entry of the node (MAX_NUMNODES: any) that holds at
// least one whole frame, as a frame range.
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                        \
  for (i = -1, ::varnu::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
       ::varnu::__next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

// Ranges in "memory" and outside "reserved".
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                             \
  for (i = 0, ::varnu::__next_mem_range(&i, nid, flags, &::varnu::memblock.memory,               \
                                        &::varnu::memblock.reserved, p_start, p_end, p_nid);      \
       i != (u64)ULLONG_MAX_MEMBLOCK;                                                             \
       ::varnu::__next_mem_range(&i, nid, flags, &::varnu::memblock.memory,                      \
                                 &::varnu::memblock.reserved, p_start, p_end, p_nid))
// Starts the cursor at the end marker itself, so the first call has to treat all ones as the
// starting point; if no range matches, the cursor stays all ones and the body never runs.
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)                     \
  for (i = (u64)ULLONG_MAX_MEMBLOCK,                                                              \
      ::varnu::__next_mem_range_rev(&i, nid, flags, &::varnu::memblock.memory,                   \
                                    &::varnu::memblock.reserved, p_start, p_end, p_nid);          \
       i != (u64)ULLONG_MAX_MEMBLOCK;                                                             \
       ::varnu::__next_mem_range_rev(&i, nid, flags, &::varnu::memblock.memory,                  \
                                     &::varnu::memblock.reserved, p_start, p_end, p_nid))
// Defined after the loop macros that name it; that works because a macro is expanded only where it
// is used, and every use comes after this line.
#define ULLONG_MAX_MEMBLOCK (~0ULL)

// Frame helpers of a region.
inline unsigned long memblock_region_memory_base_pfn(const memblock_region *r) {
  // Rounds up to a 4096-byte frame, so a partial first frame is left out: base 0x1001 gives
  // (0x1001 + 0xFFF) >> 12 = 2.
  return (r->base + 4095) >> 12;
}
inline unsigned long memblock_region_memory_end_pfn(const memblock_region *r) {
  // Rounds down, so a partial last frame is left out: base 0x1000, size 0x1800 ends at 0x2800,
  // frame 2, giving frames [1, 2). A region of base 0x1800, size 0x800 yields [2, 2), an empty
  // range.
  return (r->base + r->size) >> 12;
}

}  // namespace varnu
