// CRC-ITU-T (polynomial 0x1021, not reflected: bytes enter from the left),
// without inversions.
#pragma once

#include <varnu/crc_table.h>
#include <varnu/types.h>

namespace varnu {

extern const crc_table16 crc_itu_t_table;

u16 crc_itu_t(u16 crc, const void *buf, size_t len);

inline u16 crc_itu_t_byte(u16 crc, u8 data) {
  return static_cast<u16>(((crc << 8) & 0xffff) ^ crc_itu_t_table[((crc >> 8) ^ data) & 0xff]);
}

}  // namespace varnu
