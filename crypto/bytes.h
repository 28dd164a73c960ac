// Byte-order loads and stores for the algorithm implementations: they read
// and write unaligned buffers one byte at a time, so they are correct on
// either byte order and at any address.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu::cryptobytes {

__always_inline u32 get_le32(const u8 *p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
__always_inline u32 get_be32(const u8 *p) {
  return static_cast<u32>(p[3]) | static_cast<u32>(p[2]) << 8 | static_cast<u32>(p[1]) << 16 |
         static_cast<u32>(p[0]) << 24;
}
__always_inline void put_le32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}
__always_inline void put_be32(u8 *p, u32 v) {
  p[3] = static_cast<u8>(v);
  p[2] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v >> 16);
  p[0] = static_cast<u8>(v >> 24);
}
__always_inline void put_be64(u8 *p, u64 v) {
  put_be32(p, static_cast<u32>(v >> 32));
  put_be32(p + 4, static_cast<u32>(v));
}
__always_inline void put_be16(u8 *p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

}  // namespace varnu::cryptobytes
