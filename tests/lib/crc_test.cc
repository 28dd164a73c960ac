// CRC functions: the check values and table entries, agreement with an
// independent implementation (python3-crcmod vectors, zlib) at every buffer
// alignment, and the shift/combine identity on random data.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>
#include <gtest/gtest.h>
#include <zlib.h>

#include "host/test.h"

#include <varnu/crc-ccitt.h>
#include <varnu/crc-itu-t.h>
#include <varnu/crc16.h>
#include <varnu/crc32.h>

#include "lib/crc_cases.h"

namespace {

using namespace varnu;

const char check_text[] = "123456789";

TEST(Crc, CheckValuesOverTheNineDigits) {
  EXPECT_EQ(~crc32_le(~0u, check_text, 9), 0xcbf43926u);
  EXPECT_EQ(~__crc32c_le(~0u, check_text, 9), 0xe3069283u);
  EXPECT_EQ(~crc32_be(~0u, check_text, 9), 0xfc891918u);
  EXPECT_EQ(crc16(0, check_text, 9), 0xbb3d);
  EXPECT_EQ(crc_itu_t(0, check_text, 9), 0x31c3);
  EXPECT_EQ(crc_ccitt(0, check_text, 9), 0x2189);
}

TEST(Crc, SampledTableEntries) {
  EXPECT_EQ(crc32table_le[0][1], 0x77073096u);
  EXPECT_EQ(crc32ctable_le[0][1], 0xf26b8303u);
  EXPECT_EQ(crc32table_le[1][1], 0x191b3141u);
  EXPECT_EQ(crc32ctable_le[1][1], 0x13a29877u);
  EXPECT_EQ(crc32table_be[0][1], 0xb71dc104u);
  EXPECT_EQ(crc16_table[1], 0xc0c1);
  EXPECT_EQ(crc_ccitt_table[1], 0x1189);
  EXPECT_EQ(crc_itu_t_table[1], 0x1021);
  // Table k entry i is the CRC of byte i followed by k zero bytes.
  for (int k = 0; k < 8; k++)
    for (int i : {0, 1, 0x80, 0xff}) {
      u8 msg[8] = {static_cast<u8>(i)};
      EXPECT_EQ(crc32table_le[k][i], crc32_le(0, msg, k + 1)) << k << " " << i;
      EXPECT_EQ(crc32ctable_le[k][i], __crc32c_le(0, msg, k + 1)) << k << " " << i;
      u32 be = crc32_be(0, msg, k + 1);
      EXPECT_EQ(crc32table_be[k][i], __builtin_bswap32(be)) << k << " " << i;
    }
}

TEST(Crc, ZeroLengthReturnsTheStart) {
  for (u32 c : {0u, 1u, 0xdeadbeefu, 0xffffffffu}) {
    EXPECT_EQ(crc32_le(c, check_text, 0), c);
    EXPECT_EQ(__crc32c_le(c, check_text, 0), c);
    EXPECT_EQ(crc32_be(c, check_text, 0), c);
    EXPECT_EQ(crc32_le_shift(c, 0), c);
    EXPECT_EQ(__crc32c_le_shift(c, 0), c);
    EXPECT_EQ(crc16(static_cast<u16>(c), check_text, 0), static_cast<u16>(c));
    EXPECT_EQ(crc_ccitt(static_cast<u16>(c), check_text, 0), static_cast<u16>(c));
    EXPECT_EQ(crc_itu_t(static_cast<u16>(c), check_text, 0), static_cast<u16>(c));
  }
}

// Each generated case at every buffer offset 0-7: the head, slice-by-8 and
// tail paths all meet the independent values.
TEST(Crc, AgreesWithCrcmodVectorsAtEveryAlignment) {
  for (const auto &c : crc_cases::cases) {
    std::vector<u8> data(c.len);
    crc_cases::fill(data.data(), c.len, c.seed);
    for (unsigned off = 0; off < 8; off++) {
      std::vector<u8> store(c.len + 16);
      u8 *p = store.data() + ((8 - reinterpret_cast<uintptr_t>(store.data()) % 8) % 8) + off;
      if (c.len) ::memcpy(p, data.data(), c.len);
      SCOPED_TRACE(testing::Message() << "len " << c.len << " offset " << off);
      EXPECT_EQ(crc32_le(c.start32, p, c.len), c.crc32_le);
      EXPECT_EQ(__crc32c_le(c.start32, p, c.len), c.crc32c_le);
      EXPECT_EQ(crc32_be(c.start32, p, c.len), c.crc32_be);
      EXPECT_EQ(crc16(c.start16, p, c.len), c.crc16);
      EXPECT_EQ(crc_ccitt(c.start16, p, c.len), c.crc_ccitt);
      EXPECT_EQ(crc_itu_t(c.start16, p, c.len), c.crc_itu_t);
    }
  }
}

// zlib's crc32 is the same CRC with the inversions: a second independent
// implementation on many random buffers, lengths and offsets.
TEST(Crc, AgreesWithZlibOnRandomBuffers) {
  std::mt19937 rng(20240901);
  std::vector<u8> buf(5000);
  for (auto &b : buf) b = static_cast<u8>(rng());
  for (int i = 0; i < 400; i++) {
    size_t off = rng() % 64, len = rng() % (buf.size() - 64);
    u32 start = rng();
    u32 z = static_cast<u32>(::crc32(~start, buf.data() + off, static_cast<uInt>(len)));
    ASSERT_EQ(~crc32_le(start, buf.data() + off, len), z) << off << " " << len;
  }
}

// shift(c, n) is c fed n zero bytes, for lengths around every power of two.
TEST(Crc, ShiftFeedsZeroBytes) {
  std::vector<u8> zeros(5000, 0);
  std::mt19937 rng(7);
  for (size_t n = 0; n < 4200; n += (n < 70 ? 1 : 97)) {
    u32 c = rng();
    ASSERT_EQ(crc32_le_shift(c, n), crc32_le(c, zeros.data(), n)) << n;
    ASSERT_EQ(__crc32c_le_shift(c, n), __crc32c_le(c, zeros.data(), n)) << n;
  }
}

// crc(A || B) = shift(crc(A), |B|) ^ crc(0, B), on random splits.
TEST(Crc, CombineIdentityOnRandomData) {
  std::mt19937 rng(12345);
  std::vector<u8> buf(3000);
  for (auto &b : buf) b = static_cast<u8>(rng());
  for (int i = 0; i < 300; i++) {
    size_t la = rng() % 1500, lb = rng() % 1500;
    u32 c = rng();
    const u8 *a = buf.data(), *b = buf.data() + la;
    u32 ca = crc32_le(c, a, la);
    EXPECT_EQ(crc32_le(ca, b, lb), crc32_le_shift(ca, lb) ^ crc32_le(0, b, lb));
    EXPECT_EQ(crc32_le(c, a, la + lb), crc32_le_combine(ca, crc32_le(0, b, lb), lb));
    u32 cc = __crc32c_le(c, a, la);
    EXPECT_EQ(__crc32c_le(cc, b, lb), __crc32c_le_shift(cc, lb) ^ __crc32c_le(0, b, lb));
  }
}

}  // namespace
