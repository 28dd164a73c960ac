// CRC-CCITT (polynomial 0x1021, reflected as 0x8408), without inversions.
#pragma once

#include <varnu/crc_table.h>
#include <varnu/types.h>

namespace varnu {

extern const crc_table16 crc_ccitt_table;

u16 crc_ccitt(u16 crc, const void *buf, size_t len);

inline u16 crc_ccitt_byte(u16 crc, u8 c) { return static_cast<u16>((crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xff]); }

}  // namespace varnu
