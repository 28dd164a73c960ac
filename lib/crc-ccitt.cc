// CRC-CCITT with the reflected polynomial 0x8408 (0x1021 reflected).
#include <varnu/crc-ccitt.h>

namespace varnu {

namespace {

constexpr crc_table16 make_crc_ccitt_table() {
  crc_table16 r{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    // Entry i is byte i put through eight reflected shift-and-XOR steps, low bit first.
    for (int b = 0; b < 8; b++) c = (c >> 1) ^ ((c & 1) ? 0x8408 : 0);
    r.t[i] = static_cast<u16>(c);
  }
  return r;
}

}  // namespace

constinit const crc_table16 crc_ccitt_table = make_crc_ccitt_table();

u16 crc_ccitt(u16 crc, const void *buf, size_t len) {
  const u8 *p = static_cast<const u8 *>(buf);
  while (len--) crc = crc_ccitt_byte(crc, *p++);
  return crc;
}

}  // namespace varnu
