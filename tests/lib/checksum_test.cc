// Folding a 32-bit partial checksum, and the RFC 1071 reference model that
// the processor's checksum routines are compared with (tests/arch/mips/lib).
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/checksum.h>

#include "arch/mips/lib/copy_model.h"

namespace {

using namespace varnu;

TEST(Checksum, FoldTable) {
  struct {
    u32 sum;
    u16 field;
  } const table[] = {
      {0x00000204, 0xfdfb},  // the bytes 01 02 03
      {0x00000000, 0xffff},
      {0x0000ffff, 0x0000},
      {0xffff0000, 0x0000},
      {0xffffffff, 0x0000},
      {0x00010000, 0xfffe},
      {0x8000ffff, 0x7fff},
      {0x12345678, 0x9753},  // ~(0x1234 + 0x5678)
      {0xfffe0002, 0xfffe},  // 0xfffe + 0x0002 carries: + 1
  };
  for (const auto &c : table) EXPECT_EQ(csum_fold(c.sum), c.field) << std::hex << c.sum;
}

TEST(Checksum, FoldAgainstModel) {
  u32 x = 0x2545f491;
  for (int i = 0; i < 100000; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ASSERT_EQ(csum_fold(x), copy_model::fold_complement(x)) << std::hex << x;
  }
}

// RFC 1071's worked example, taken here as little-endian words: the bytes
// 00 01 f2 03 f4 f5 f6 f7 sum to ddf2 big-endian, f2dd little-endian.
TEST(Checksum, ModelAgainstRfc1071Example) {
  const unsigned char bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(copy_model::rfc1071_sum16(bytes, 8, 0), 0xf2ddu);
  const unsigned char three[] = {1, 2, 3};
  EXPECT_EQ(copy_model::rfc1071_sum16(three, 3, 0), 0x0204u);
  EXPECT_EQ(copy_model::rfc1071_sum16(three, 3, 0xffff0000), 0x0204u);  // 0xffff is zero
}

}  // namespace
