// Table-driven 32-bit CRCs: IEEE 802.3 CRC-32 in reflected (little-endian)
// and non-reflected (big-endian) bit order, and reflected CRC-32C.
//
// No function inverts anything: the caller passes the starting register and
// gets the raw register back (Ethernet's CRC-32 starts from 0xffffffff and
// inverts the result).
#pragma once

#include <varnu/types.h>

namespace varnu {

// Eight 256-entry tables for slice-by-8: table k entry i is the CRC of byte
// i followed by k zero bytes.
struct crc32_slice_table {
  u32 t[8][256];
  constexpr const u32 *operator[](int k) const { return t[k]; }
};

extern const crc32_slice_table crc32table_le;   // polynomial 0xedb88320 (reflected)
extern const crc32_slice_table crc32ctable_le;  // polynomial 0x82f63b78 (reflected CRC-32C)
extern const crc32_slice_table crc32table_be;   // polynomial 0x04c11db7, entries byte-swapped

u32 crc32_le(u32 crc, const void *buf, size_t len);
u32 __crc32c_le(u32 crc, const void *buf, size_t len);
u32 crc32_be(u32 crc, const void *buf, size_t len);

// The register after feeding len zero bytes to crc, in logarithmic time.
// crc(A followed by B) = shift(crc(A), |B|) ^ crc(B) with crc(B) from 0.
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2) { return crc32_le_shift(crc1, len2) ^ crc2; }
inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2) { return __crc32c_le_shift(crc1, len2) ^ crc2; }

}  // namespace varnu
