// CRC-16 with the reflected polynomial 0xa001 (0x8005 reflected).
#include <varnu/crc16.h>

namespace varnu {

namespace {

constexpr crc_table16 make_crc16_table() {
  crc_table16 r{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int b = 0; b < 8; b++) c = (c >> 1) ^ ((c & 1) ? 0xa001 : 0);
    r.t[i] = static_cast<u16>(c);
  }
  return r;
}

}  // namespace

constinit const crc_table16 crc16_table = make_crc16_table();

u16 crc16(u16 crc, const void *buf, size_t len) {
  const u8 *p = static_cast<const u8 *>(buf);
  while (len--) crc = crc16_byte(crc, *p++);
  return crc;
}

}  // namespace varnu
