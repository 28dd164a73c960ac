// CRC-16 (polynomial 0x8005, reflected as 0xa001), without inversions.
#pragma once

#include <varnu/crc_table.h>
#include <varnu/types.h>

namespace varnu {

extern const crc_table16 crc16_table;

u16 crc16(u16 crc, const void *buf, size_t len);

inline u16 crc16_byte(u16 crc, u8 data) { return static_cast<u16>((crc >> 8) ^ crc16_table[(crc ^ data) & 0xff]); }

}  // namespace varnu
