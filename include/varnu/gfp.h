// Allocation flags (the bit values of the allocator's flag-name table) and
// whole-page allocation.
#pragma once

#include <varnu/types.h>

namespace varnu {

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

// 2^order contiguous pages: their kernel address, or 0 when memory is short.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_pages(unsigned long addr, unsigned int order);

inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

}  // namespace varnu
