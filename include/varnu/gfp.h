// Allocation flags.
// PLACEHOLDER: only the flags the library uses so far; the page and slab
// allocator issue completes this header.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr gfp_t __GFP_ZERO = 0x8000;
constexpr gfp_t GFP_ATOMIC = 0x1080020;  // never sleeps
constexpr gfp_t GFP_KERNEL = 0x14000c0;  // may sleep

}  // namespace varnu
