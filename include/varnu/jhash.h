// jhash: the published lookup3 hash (hashlittle over bytes, hashword over
// 32-bit words), the default hash of the resizable hash tables.
#pragma once

#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

constexpr u32 JHASH_INITVAL = 0xdeadbeef;

// The lookup3 mix of three words.
__always_inline void __jhash_mix(u32 &a, u32 &b, u32 &c) {
  a -= c;  a ^= rol32(c, 4);  c += b;
  b -= a;  b ^= rol32(a, 6);  a += c;
  c -= b;  c ^= rol32(b, 8);  b += a;
  a -= c;  a ^= rol32(c, 16); c += b;
  b -= a;  b ^= rol32(a, 19); a += c;
  c -= b;  c ^= rol32(b, 4);  b += a;
}

// The lookup3 final mix: c depends on every bit of a, b and c.
__always_inline void __jhash_final(u32 &a, u32 &b, u32 &c) {
  c ^= b; c -= rol32(b, 14);
  a ^= c; a -= rol32(c, 11);
  b ^= a; b -= rol32(a, 25);
  c ^= b; c -= rol32(b, 16);
  a ^= c; a -= rol32(c, 4);
  b ^= a; b -= rol32(a, 14);
  c ^= b; c -= rol32(b, 24);
}

// A little-endian word at any alignment.
__always_inline u32 __jhash_le32(const u8 *p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

// Hash of length bytes at key.
inline u32 jhash(const void *key, u32 length, u32 initval) {
  const u8 *k = static_cast<const u8 *>(key);
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + length + initval;
  while (length > 12) {
    a += __jhash_le32(k);
    b += __jhash_le32(k + 4);
    c += __jhash_le32(k + 8);
    __jhash_mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // The last 1 to 12 bytes: byte i at bit 8 * (i % 4) of a, b or c.
  switch (length) {
    case 12: c += static_cast<u32>(k[11]) << 24; [[fallthrough]];
    case 11: c += static_cast<u32>(k[10]) << 16; [[fallthrough]];
    case 10: c += static_cast<u32>(k[9]) << 8; [[fallthrough]];
    case 9:  c += k[8]; [[fallthrough]];
    case 8:  b += static_cast<u32>(k[7]) << 24; [[fallthrough]];
    case 7:  b += static_cast<u32>(k[6]) << 16; [[fallthrough]];
    case 6:  b += static_cast<u32>(k[5]) << 8; [[fallthrough]];
    case 5:  b += k[4]; [[fallthrough]];
    case 4:  a += static_cast<u32>(k[3]) << 24; [[fallthrough]];
    case 3:  a += static_cast<u32>(k[2]) << 16; [[fallthrough]];
    case 2:  a += static_cast<u32>(k[1]) << 8; [[fallthrough]];
    case 1:  a += k[0];
      __jhash_final(a, b, c);
      break;
    default:  // 0: nothing left, no final mix
      break;
  }
  return c;
}

// Hash of length 32-bit words at k.
__always_inline u32 jhash2(const u32 *k, u32 length, u32 initval) {
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + (length << 2) + initval;
  while (length > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    __jhash_mix(a, b, c);
    length -= 3;
    k += 3;
  }
  switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1: a += k[0];
      __jhash_final(a, b, c);
      break;
    default:
      break;
  }
  return c;
}

}  // namespace varnu
