// Internet checksum (RFC 1071): the processor's partial-sum routines and
// the fold to 16 bits.
#pragma once

#include <asm/checksum.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Folds a 32-bit partial sum to the 16-bit checksum field value (the
// ones' complement of the 16-bit ones'-complement sum).
__always_inline u16 csum_fold(u32 sum) {
  u32 t = sum + (sum << 16);  // low half into the high half, with its carry
  u32 c = t < sum;
  return static_cast<u16>(~((t >> 16) + c) & 0xffff);
}

}  // namespace varnu
