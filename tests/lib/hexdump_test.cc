// Hex conversions, one-line hex dumps and the dumps printed through printk.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"

#include <varnu/hex.h>
#include <varnu/lib_placeholders.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>

namespace {

using namespace varnu;

std::string line(const std::vector<uint8_t> &data, int rowsize, int groupsize, bool ascii, int *ret = nullptr,
                 size_t buflen = 200) {
  std::vector<char> buf(buflen + 1, '\x7e');
  int n = hex_dump_to_buffer(data.data(), data.size(), rowsize, groupsize, buf.data(), buflen, ascii);
  if (ret) *ret = n;
  EXPECT_EQ(buf[buflen], '\x7e');
  return buflen ? std::string(buf.data()) : std::string();
}

TEST(HexDump, LineLayouts) {
  int n;
  std::string l = line({0x41, 0x42, 0x00}, 16, 1, true, &n);
  EXPECT_EQ(l, "41 42 00" + std::string(49 - 8, ' ') + "AB.");
  EXPECT_EQ(n, 52);
  EXPECT_EQ(line({0x41, 0x42, 0x00}, 16, 1, false, &n), "41 42 00");
  EXPECT_EQ(n, 8);
  EXPECT_EQ(line({1, 2, 3, 4}, 16, 4, false), "04030201");  // the processor's byte order
  EXPECT_EQ(line({1, 2, 3, 4}, 16, 3, false), "01 02 03 04");  // not a power of two
  EXPECT_EQ(line({1, 2, 3, 4, 5, 6}, 16, 4, false), "01 02 03 04 05 06");  // 4 does not divide 6
  EXPECT_EQ(line({1, 2, 3, 4}, 16, 2, false), "0201 0403");
  EXPECT_EQ(line({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 16, 8, false),
            "0807060504030201 100f0e0d0c0b0a09");
  // The ASCII column is 2 * 16 + 16 / 4 + 1 = 37 for 16/4.
  EXPECT_EQ(line({1, 2, 3, 4}, 16, 4, true), "04030201" + std::string(37 - 8, ' ') + "....");
  EXPECT_EQ(line({0x7f, 0x80, 0xe9, 0x20, 0x7e}, 16, 1, true).substr(49), "... ~");  // ASCII only below 0x80
  // Row size 32: the ASCII column moves to 97; other sizes become 16.
  std::vector<uint8_t> d32(40);
  for (int i = 0; i < 40; ++i) d32[i] = static_cast<uint8_t>('a' + i % 26);
  l = line(d32, 32, 1, true, &n);
  EXPECT_EQ(n, 97 + 32);
  EXPECT_EQ(l.substr(97), "abcdefghijklmnopqrstuvwxyzabcdef");
  l = line(d32, 20, 1, true, &n);
  EXPECT_EQ(n, 49 + 16);
  // Nothing to dump.
  EXPECT_EQ(line({}, 16, 1, true, &n), "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(line({}, 16, 1, false, &n, 0), "");
  EXPECT_EQ(n, 0);
}

TEST(HexDump, SmallBufferReturnsTheFullLength) {
  std::vector<uint8_t> d(16);
  for (int i = 0; i < 16; ++i) d[i] = static_cast<uint8_t>(0x30 + i);
  int n;
  std::string l = line(d, 16, 1, true, &n, 10);
  EXPECT_EQ(n, 65);
  EXPECT_EQ(l, "30 31 32 ");  // every stored character needed room for a NUL too
  EXPECT_EQ(line(d, 16, 1, true, &n, 0), "");  // size 0: nothing written
  EXPECT_EQ(n, 65);
  EXPECT_EQ(line(d, 16, 4, false, &n, 20), "33323130 37363534 3");  // cut inside a group
  EXPECT_EQ(n, 35);
}

// For every input shape and every buffer size: the return value is the full
// line's length, the stored text a NUL-terminated prefix of the full line,
// and nothing is written past the buffer (exactly sized heap blocks).
TEST(HexDump, EveryBufferSizeGivesAPrefix) {
  std::mt19937 rng(8);
  for (int iter = 0; iter < 400; ++iter) {
    std::vector<uint8_t> d(rng() % 40);
    for (auto &b : d) b = static_cast<uint8_t>(rng());
    int rowsize = (int[]){16, 32, 8}[rng() % 3];
    int groupsize = (int[]){1, 2, 4, 8, 3, 0}[rng() % 6];
    bool ascii = rng() % 2;
    char full[200];
    int len = hex_dump_to_buffer(d.data(), d.size(), rowsize, groupsize, full, sizeof(full), ascii);
    ASSERT_EQ(len, static_cast<int>(strlen(full)));
    for (size_t size = 0; size <= static_cast<size_t>(len) + 1; ++size) {
      char *buf = static_cast<char *>(malloc(size ? size : 1));
      int n = hex_dump_to_buffer(d.data(), d.size(), rowsize, groupsize, buf, size, ascii);
      ASSERT_EQ(n, len) << "size " << size;
      if (size) {
        size_t stored = strnlen(buf, size);
        ASSERT_LT(stored, size);
        ASSERT_EQ(std::string(buf, stored), std::string(full, stored));
      }
      free(buf);
    }
  }
}

TEST(HexDump, HexConversions) {
  EXPECT_EQ(hex_to_bin('0'), 0);
  EXPECT_EQ(hex_to_bin('9'), 9);
  EXPECT_EQ(hex_to_bin('a'), 10);
  EXPECT_EQ(hex_to_bin('F'), 15);
  EXPECT_EQ(hex_to_bin('g'), -1);
  EXPECT_EQ(hex_to_bin('/'), -1);
  EXPECT_EQ(hex_to_bin(':'), -1);
  EXPECT_EQ(hex_to_bin('@'), -1);
  EXPECT_EQ(hex_to_bin('`'), -1);
  EXPECT_EQ(hex_to_bin('\0'), -1);

  uint8_t out[4] = {0xee, 0xee, 0xee, 0xee};
  EXPECT_EQ(hex2bin(out, "1f2g", 2), -1);
  EXPECT_EQ(out[0], 0x1f);  // stored before the bad pair
  EXPECT_EQ(out[1], 0xee);
  EXPECT_EQ(hex2bin(out, "DEADbeef", 4), 0);
  EXPECT_EQ(out[0], 0xde);
  EXPECT_EQ(out[3], 0xef);
  // A text shorter than asked is never read past its NUL.
  char *shorty = static_cast<char *>(malloc(2));
  strcpy(shorty, "a");
  EXPECT_EQ(hex2bin(out, shorty, 1), -1);
  shorty[0] = '\0';
  EXPECT_EQ(hex2bin(out, shorty, 1), -1);
  free(shorty);

  char text[9] = "xxxxxxxx";
  const uint8_t bytes[3] = {0x00, 0xab, 0x7f};
  EXPECT_EQ(bin2hex(text, bytes, 3), text + 6);
  EXPECT_STREQ(text, "00ab7fxx");  // no NUL
}

TEST(HexDump, PrintHexDump) {
  lib_placeholders = {};
  uint8_t d[20];
  for (int i = 0; i < 20; ++i) d[i] = static_cast<uint8_t>('A' + i);

  host::printk_clear();
  print_hex_dump_bytes("pfx: ", DUMP_PREFIX_NONE, d, 20);
  EXPECT_EQ(host::printk_raw(),
            "\0017pfx: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
            "\0017pfx: 51 52 53 54" + std::string(49 - 11, ' ') + "QRST\n");

  host::printk_clear();
  print_hex_dump(KERN_ERR, "x ", DUMP_PREFIX_OFFSET, 16, 4, d, 20, false);
  EXPECT_EQ(host::printk_raw(),
            "\0013x 00000000: 44434241 48474645 4c4b4a49 504f4e4d\n"
            "\0013x 00000010: 54535251\n");

  host::printk_clear();
  print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 32, 1, d, 3, false);
  char addr[16];
  ::snprintf(addr, sizeof(addr), "%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(d)));
  EXPECT_EQ(host::printk_raw(), std::string("\0016") + addr + ": 41 42 43\n");
  lib_placeholders = {};
}

}  // namespace
