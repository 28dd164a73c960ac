// Slice-by-8 CRC-32 (reflected and non-reflected) and CRC-32C, and the
// zero-feeding shift that combines two CRCs.  The tables are computed from
// their polynomials at build time and live in read-only data.
#include <varnu/compiler.h>
#include <varnu/crc32.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the slice-by-8 loads assume a little-endian processor");

namespace varnu {

namespace {

constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;

constexpr u32 swab32_const(u32 x) {
  return (x << 24) | ((x & 0xff00) << 8) | ((x >> 8) & 0xff00) | (x >> 24);
}

// Reflected tables: table 0 entry i is the CRC of byte i; table k extends
// table k - 1 by one zero byte.
constexpr crc32_slice_table make_reflected_table(u32 poly) {
  crc32_slice_table r{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int b = 0; b < 8; b++) c = (c >> 1) ^ ((c & 1) ? poly : 0);
    r.t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (int i = 0; i < 256; i++) r.t[k][i] = (r.t[k - 1][i] >> 8) ^ r.t[0][r.t[k - 1][i] & 0xff];
  return r;
}

// Non-reflected tables (byte i shifted in from the left, then k zero
// bytes), each entry stored byte-swapped so that the little-endian loop
// runs the big-endian CRC on a byte-swapped register.
constexpr crc32_slice_table make_swapped_normal_table(u32 poly) {
  crc32_slice_table r{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i << 24;
    for (int b = 0; b < 8; b++) c = (c << 1) ^ ((c & 0x80000000) ? poly : 0);
    r.t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (int i = 0; i < 256; i++) r.t[k][i] = (r.t[k - 1][i] << 8) ^ r.t[0][r.t[k - 1][i] >> 24];
  for (auto &table : r.t)
    for (auto &e : table) e = swab32_const(e);
  return r;
}

}  // namespace

constinit const crc32_slice_table crc32table_le = make_reflected_table(CRC32_POLY_LE);
constinit const crc32_slice_table crc32ctable_le = make_reflected_table(CRC32C_POLY_LE);
constinit const crc32_slice_table crc32table_be = make_swapped_normal_table(CRC32_POLY_BE);

namespace {

__always_inline u32 load_le32_aligned(const u8 *p) { return *reinterpret_cast<const u32 *>(p); }

// The reflected slice-by-8 loop; with the swapped tables and a swapped
// register it is also the non-reflected CRC.
__always_inline u32 crc32_body(u32 crc, const u8 *p, size_t len, const crc32_slice_table &tab) {
  const u32 *t0 = tab.t[0], *t1 = tab.t[1], *t2 = tab.t[2], *t3 = tab.t[3];
  const u32 *t4 = tab.t[4], *t5 = tab.t[5], *t6 = tab.t[6], *t7 = tab.t[7];
  for (; len && (reinterpret_cast<uintptr_t>(p) & 3); len--) crc = t0[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  for (size_t n = len / 8; n; n--) {
    const u32 q = crc ^ load_le32_aligned(p);
    const u32 w1 = load_le32_aligned(p + 4);
    p += 8;
    crc = t7[q & 0xff] ^ t6[(q >> 8) & 0xff] ^ t5[(q >> 16) & 0xff] ^ t4[q >> 24] ^ t3[w1 & 0xff] ^
          t2[(w1 >> 8) & 0xff] ^ t1[(w1 >> 16) & 0xff] ^ t0[w1 >> 24];
  }
  for (len %= 8; len; len--) crc = t0[(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

// Carry-less product of a and b modulo the reflected polynomial.
constexpr u32 gf2_multiply(u32 a, u32 b, u32 poly) {
  u32 product = (a & 1) ? b : 0;
  for (int i = 0; i < 31; i++) {
    product = (product >> 1) ^ ((product & 1) ? poly : 0);
    a >>= 1;
    if (a & 1) product ^= b;
  }
  return product;
}

// Feeds len zero bytes to crc: the odd bytes bit by bit, then groups of four
// as multiplications by powers of x^32 (the polynomial itself in reflected
// form), squaring the power for each bit of the group count.
constexpr u32 crc32_generic_shift(u32 crc, size_t len, u32 poly) {
  for (size_t i = 0; i < (len & 3); i++)
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
  size_t n = len >> 2;
  if (!n) return crc;
  u32 power = poly;
  for (;;) {
    if (n & 1) crc = gf2_multiply(crc, power, poly);
    n >>= 1;
    if (!n) break;
    power = gf2_multiply(power, power, poly);
  }
  return crc;
}

}  // namespace

u32 crc32_le(u32 crc, const void *buf, size_t len) {
  return crc32_body(crc, static_cast<const u8 *>(buf), len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const void *buf, size_t len) {
  return crc32_body(crc, static_cast<const u8 *>(buf), len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const void *buf, size_t len) {
  return swab32_const(crc32_body(swab32_const(crc), static_cast<const u8 *>(buf), len, crc32table_be));
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }

u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32C_POLY_LE); }

}  // namespace varnu
