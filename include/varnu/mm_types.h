// The page descriptor: one `page` for every 4 KiB page frame.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct mem_cgroup;

// The fields in this order; 36 bytes, so that a 256 MiB section's array of
// descriptors costs 576 pages.
struct page {
  // Bits 0-20 page flags (PG_*), bit 24 the zone index, bits 25-31 the
  // memory section.
  unsigned long flags;
  union {
    // The address_space of a page-cache page, or an anonymous-mapping
    // pointer with bit 0 set.  Tail pages of a compound page hold
    // TAIL_MAPPING; the first tail page the compound map count.
    address_space *mapping;
    atomic_t compound_mapcount;
  };
  // Offset in the mapping.  While a free page sits on a per-CPU list, its
  // migrate type; a newly allocated page, -1 when it came from the
  // emergency reserves, else 0.
  unsigned long index;
  // Page-table mappings minus one (-1 unmapped); PAGE_BUDDY_MAPCOUNT_VALUE
  // marks the first page of a free buddy block.
  atomic_t _mapcount;
  atomic_t _refcount;
  union {
    // Free lists, per-CPU lists, LRU lists.
    list_link lru;
    // Tail pages of a compound page: the head's address + 1; the first
    // tail page also keeps the destructor and the order.
    struct {
      unsigned long compound_head;
      unsigned short compound_dtor;
      unsigned short compound_order;
    };
  };
  // A free buddy block's order; otherwise the owner's word.
  unsigned long private_;
  struct mem_cgroup *mem_cgroup;
};
static_assert(sizeof(page) == 36, "page descriptor size");
ASSERT_OFFSET(page, mapping, 4);
ASSERT_OFFSET(page, index, 8);
ASSERT_OFFSET(page, _mapcount, 12);
ASSERT_OFFSET(page, _refcount, 16);
ASSERT_OFFSET(page, lru, 20);
ASSERT_OFFSET(page, compound_head, 20);
ASSERT_OFFSET(page, compound_dtor, 24);
ASSERT_OFFSET(page, compound_order, 26);
ASSERT_OFFSET(page, private_, 28);
ASSERT_OFFSET(page, mem_cgroup, 32);

// The mapping word of compound tail pages.
constexpr unsigned long TAIL_MAPPING = 0x400;
// The map count of the first page of a free buddy block.
constexpr int PAGE_BUDDY_MAPCOUNT_VALUE = -128;
// The map count of a page charged to the memory controller as kernel memory.
constexpr int PAGE_KMEMCG_MAPCOUNT_VALUE = -512;

// Compound-page destructors.
enum compound_dtor_id : unsigned short {
  NULL_COMPOUND_DTOR = 0,
  COMPOUND_PAGE_DTOR = 1,
};

// A cache of small fragments carved from one page block (page_frag_alloc).
struct page_frag_cache {
  void *va;           // kernel address of the current block, NULL when none
  u16 offset;         // fragments are carved downward from here
  u16 size;           // bytes in the block
  unsigned int pagecnt_bias;
  bool pfmemalloc;    // the block came from the emergency reserves
};

}  // namespace varnu
