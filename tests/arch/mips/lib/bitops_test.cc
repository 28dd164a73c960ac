// Bit operations for processors without LL/SC: plain read-modify-writes
// with interrupts disabled.
#include <gtest/gtest.h>

#include "host/test.h"

#include <mips/bitops.h>
#include <varnu/irqflags.h>

namespace {

using namespace varnu;

// Bits span the array as the checks show: bit 32 is bit 0 of w[1], and bit 95 is bit 31 of w[2].
TEST(MipsBitFallbacks, Table) {
  volatile unsigned long w[3] = {0, 0, 0};
  local_irq_enable();
  __mips_set_bit(0, w);
  __mips_set_bit(31, w);
  __mips_set_bit(32, w);
  __mips_set_bit(95, w);
  EXPECT_EQ(w[0], 0x80000001u);
  EXPECT_EQ(w[1], 0x00000001u);
  EXPECT_EQ(w[2], 0x80000000u);
  __mips_clear_bit(31, w);
  __mips_change_bit(33, w);
  EXPECT_EQ(w[0], 0x00000001u);
  EXPECT_EQ(w[1], 0x00000003u);
  // Each test-and-op returns the bit's old value: 0 the first time, 1 the second.
  EXPECT_EQ(__mips_test_and_set_bit(64, w), 0);
  EXPECT_EQ(__mips_test_and_set_bit(64, w), 1);
  EXPECT_EQ(__mips_test_and_set_bit_lock(65, w), 0);
  EXPECT_EQ(w[2], 0x80000003u);
  EXPECT_EQ(__mips_test_and_clear_bit(95, w), 1);
  EXPECT_EQ(__mips_test_and_clear_bit(95, w), 0);
  EXPECT_EQ(__mips_test_and_change_bit(1, w), 0);
  EXPECT_EQ(__mips_test_and_change_bit(1, w), 1);
  EXPECT_EQ(w[0], 0x00000001u);
  EXPECT_EQ(w[2], 0x00000003u);
  // Each helper puts back the interrupt state it found, enabled or disabled.
  EXPECT_FALSE(irqs_disabled());  // restored
  local_irq_disable();
  __mips_set_bit(2, w);
  EXPECT_TRUE(irqs_disabled());  // and left disabled when they were
  local_irq_enable();
}

}  // namespace
