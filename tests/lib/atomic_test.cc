// Atomic counter interface, as kernel code sees it on the host.
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/atomic.h>
#include <varnu/irqflags.h>

namespace {

using namespace varnu;

TEST(Atomic, CountersAndExchange) {
  atomic_t v = ATOMIC_INIT(5);
  EXPECT_EQ(atomic_add_return(3, &v), 8);
  EXPECT_EQ(atomic_fetch_sub(8, &v), 8);
  // The comma operator sets v to -1 before its address is passed, so the increment reaches 0 and
  // the test is true.
  EXPECT_TRUE(atomic_inc_and_test((atomic_set(&v, -1), &v)));
  // With v at 0, inc_not_zero refuses and leaves it unchanged.
  EXPECT_FALSE(atomic_inc_not_zero(&v));
  EXPECT_EQ(atomic_read(&v), 0);
  // This compare expects 1 but finds 0 and fails. The next one succeeds and stores 7; both return
  // the old 0.
  EXPECT_EQ(atomic_cmpxchg(&v, 1, 7), 0);
  EXPECT_EQ(atomic_cmpxchg(&v, 0, 7), 0);
  EXPECT_EQ(atomic_xchg(&v, 9), 7);
  EXPECT_FALSE(atomic_add_unless(&v, 1, 9));
  EXPECT_TRUE(atomic_dec_and_test((atomic_set(&v, 1), &v)));
  atomic_set(&v, 0xf0);
  EXPECT_EQ(atomic_fetch_or(0x0f, &v), 0xf0);
  // The chain works as 0xf0 | 0x0f = 0xff, then 0xff & 0x3c = 0x3c, then 0x3c ^ 0xff = 0xc3.
  EXPECT_EQ(atomic_fetch_and(0x3c, &v), 0xff);
  EXPECT_EQ(atomic_fetch_xor(0xff, &v), 0x3c);
  EXPECT_EQ(atomic_read(&v), 0xc3);
}

TEST(IrqFlags, RestoreTakesOnlyIe) {
  unsigned long f;
  local_irq_enable();
  // The saved flags record the enabled state, while interrupts are now off.
  local_irq_save(f);
  EXPECT_TRUE(irqs_disabled());
  EXPECT_FALSE(irqs_disabled_flags(f));
  local_irq_restore(f);
  EXPECT_FALSE(irqs_disabled());
  local_irq_disable();
  EXPECT_TRUE(irqs_disabled());
}

}  // namespace
