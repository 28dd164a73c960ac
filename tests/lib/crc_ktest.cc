// The CRC vectors (made by python3-crcmod) in the test image, at every
// buffer offset 0-7 so the head, word and tail paths all run.
#include "host/ktest.h"

#include <varnu/crc-ccitt.h>
#include <varnu/crc-itu-t.h>
#include <varnu/crc16.h>
#include <varnu/crc32.h>
#include <varnu/string.h>

#include "lib/crc_cases.h"

namespace {

using namespace varnu;

u8 data[4099];
alignas(8) u8 store[4099 + 16];

KTEST_TABLE(LibCrc, Vectors, crc_cases::cases, c) {
  crc_cases::fill(data, c.len, c.seed);
  for (unsigned off = 0; off < 8; off++) {
    u8 *p = store + off;
    varnu::memcpy(p, data, c.len);
    KTEST_EXPECT_EQ(crc32_le(c.start32, p, c.len), c.crc32_le);
    KTEST_EXPECT_EQ(__crc32c_le(c.start32, p, c.len), c.crc32c_le);
    KTEST_EXPECT_EQ(crc32_be(c.start32, p, c.len), c.crc32_be);
    KTEST_EXPECT_EQ(crc16(c.start16, p, c.len), c.crc16);
    KTEST_EXPECT_EQ(crc_ccitt(c.start16, p, c.len), c.crc_ccitt);
    KTEST_EXPECT_EQ(crc_itu_t(c.start16, p, c.len), c.crc_itu_t);
  }
}

}  // namespace
