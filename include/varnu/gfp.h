// Allocation flags (the bit values of the allocator's flag-name table) and
// the page allocator's entry points.
#pragma once

#include <varnu/compiler.h>
#include <varnu/cpumask.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct page_frag_cache;
struct list_link;
struct zone;
struct zonelist;

constexpr gfp_t __GFP_DMA = 0x1;
constexpr gfp_t __GFP_HIGHMEM = 0x2;
constexpr gfp_t __GFP_DMA32 = 0x4;
constexpr gfp_t __GFP_MOVABLE = 0x8;
constexpr gfp_t __GFP_RECLAIMABLE = 0x10;
constexpr gfp_t __GFP_HIGH = 0x20;
constexpr gfp_t __GFP_IO = 0x40;
constexpr gfp_t __GFP_FS = 0x80;
constexpr gfp_t __GFP_COLD = 0x100;
constexpr gfp_t __GFP_NOWARN = 0x200;
constexpr gfp_t __GFP_REPEAT = 0x400;
constexpr gfp_t __GFP_NOFAIL = 0x800;
constexpr gfp_t __GFP_NORETRY = 0x1000;
constexpr gfp_t __GFP_MEMALLOC = 0x2000;
constexpr gfp_t __GFP_COMP = 0x4000;
constexpr gfp_t __GFP_ZERO = 0x8000;
constexpr gfp_t __GFP_NOMEMALLOC = 0x10000;
constexpr gfp_t __GFP_HARDWALL = 0x20000;
constexpr gfp_t __GFP_THISNODE = 0x40000;
constexpr gfp_t __GFP_ATOMIC = 0x80000;
constexpr gfp_t __GFP_ACCOUNT = 0x100000;
constexpr gfp_t __GFP_NOTRACK = 0x200000;
constexpr gfp_t __GFP_DIRECT_RECLAIM = 0x400000;
constexpr gfp_t __GFP_WRITE = 0x800000;
constexpr gfp_t __GFP_KSWAPD_RECLAIM = 0x1000000;
constexpr gfp_t __GFP_RECLAIM = 0x1400000;

constexpr gfp_t GFP_ATOMIC = 0x1080020;
constexpr gfp_t GFP_KERNEL = 0x14000c0;
constexpr gfp_t GFP_KERNEL_ACCOUNT = 0x15000c0;
constexpr gfp_t GFP_NOWAIT = 0x1000000;
constexpr gfp_t GFP_NOIO = 0x1400000;
constexpr gfp_t GFP_NOFS = 0x1400040;
constexpr gfp_t GFP_TEMPORARY = 0x14000d0;
constexpr gfp_t GFP_USER = 0x14200c0;
constexpr gfp_t GFP_DMA = 0x1;
constexpr gfp_t GFP_DMA32 = 0x4;
constexpr gfp_t GFP_HIGHUSER = 0x14200c2;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = 0x14200ca;
constexpr gfp_t GFP_TRANSHUGE_LIGHT = 0x342ca;
constexpr gfp_t GFP_TRANSHUGE = 0x4342ca;

constexpr unsigned int __GFP_BITS_SHIFT = 25;
constexpr gfp_t __GFP_BITS_MASK = (1u << __GFP_BITS_SHIFT) - 1;
constexpr gfp_t GFP_ZONEMASK = __GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE;
constexpr gfp_t GFP_MOVABLE_MASK = __GFP_RECLAIMABLE | __GFP_MOVABLE;
constexpr unsigned int GFP_MOVABLE_SHIFT = 3;

// The highest zone a request may use: Movable (1) exactly when the zone
// bits are __GFP_MOVABLE with __GFP_HIGHMEM and nothing else, else Normal.
constexpr int gfp_zone(gfp_t flags) { return static_cast<int>((0x400u >> (flags & GFP_ZONEMASK)) & 1); }

__always_inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

// Flags outside it are stripped before an allocation's slow path; widened
// once start-up can sleep and do I/O, narrowed while suspending.
extern gfp_t gfp_allowed_mask;
void pm_restrict_gfp_mask();
void pm_restore_gfp_mask();
bool pm_suspended_storage();
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);

// --- Pages ---------------------------------------------------------------------

// 2^order contiguous frames (orders 0 to 10): the first page with one
// reference, or NULL.  May sleep only with __GFP_DIRECT_RECLAIM.
page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, zonelist *zonelist, nodemask_t *nodemask);
page *alloc_pages(gfp_t gfp_mask, unsigned int order);
__always_inline page *alloc_page(gfp_t gfp_mask) { return alloc_pages(gfp_mask, 0); }
// Drops a reference; the last one frees the block.
void __free_pages(page *p, unsigned int order);
__always_inline void __free_page(page *p) { __free_pages(p, 0); }
void free_hot_cold_page(page *p, bool cold);
void free_hot_cold_page_list(list_link *list, bool cold);
void split_page(page *p, unsigned int order);

// Exactly the pages that hold `size` bytes (the rest of the block freed).
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);

// Small fragments carved from a page block per caller.
void *page_frag_alloc(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask);
void page_frag_free(void *addr);
void __page_frag_cache_drain(page *p, unsigned int count);

// Per-CPU page lists back to the buddy lists.
void drain_local_pages(zone *z);
void drain_all_pages(zone *z);

// 2^order contiguous pages by kernel address, or 0 when memory is short.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_pages(unsigned long addr, unsigned int order);

inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

}  // namespace varnu
