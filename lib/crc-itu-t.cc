// CRC-ITU-T with the polynomial 0x1021, not reflected.
#include <varnu/crc-itu-t.h>

namespace varnu {

namespace {

// Entry i is the CRC of byte i shifted in from the left.
constexpr crc_table16 make_crc_itu_t_table() {
  crc_table16 r{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i << 8;
    for (int b = 0; b < 8; b++) c = ((c << 1) ^ ((c & 0x8000) ? 0x1021 : 0)) & 0xffff;
    r.t[i] = static_cast<u16>(c);
  }
  return r;
}

}  // namespace

constinit const crc_table16 crc_itu_t_table = make_crc_itu_t_table();

u16 crc_itu_t(u16 crc, const void *buf, size_t len) {
  const u8 *p = static_cast<const u8 *>(buf);
  while (len--) crc = crc_itu_t_byte(crc, *p++);
  return crc;
}

}  // namespace varnu
