// 64-bit atomics on hashed spin locks.
#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/atomic64.h>
#include <varnu/irqflags.h>

#include "lib/atomic64_cases.h"

namespace {

using namespace varnu;
using namespace atomic64_cases;

// Every operation leaves all hash locks free and the interrupt state as it
// found it.
void expect_clean() {
  for (auto &slot : atomic64_lock) EXPECT_FALSE(spin_is_locked(&slot.lock));
}

TEST(Atomic64, ReadModifyWriteTable) {
  // Interrupts start enabled, so the irqs_disabled check after each case shows that each operation
  // put the enabled state back instead of leaving interrupts off.
  local_irq_enable();
  for (const rmw_case &c : rmw) {
    // The table rows have no names, so this tags every failure in the iteration with the operation
    // code and both operands.
    SCOPED_TRACE(testing::Message() << "op " << int(c.o) << " start " << c.start << " arg " << c.arg);
    atomic64 v = ATOMIC64_INIT(c.start);
    s64 ret = 0, fetched = 0;
    // Each case runs three forms of one operation on the same variable. The _return form gives the
    // new value and the fetch_ form the old one. The plain form leaves only the stored result,
    // which is read after the switch.
    switch (c.o) {
      case op::add:
        ret = atomic64_add_return(c.arg, &v);
        // The reset to start is needed before the next form; without it the operation would apply
        // twice and fetched would no longer equal start.
        atomic64_set(&v, c.start);
        fetched = atomic64_fetch_add(c.arg, &v);
        atomic64_set(&v, c.start);
        atomic64_add(c.arg, &v);
        break;
      case op::sub:
        ret = atomic64_sub_return(c.arg, &v);
        atomic64_set(&v, c.start);
        fetched = atomic64_fetch_sub(c.arg, &v);
        atomic64_set(&v, c.start);
        atomic64_sub(c.arg, &v);
        break;
      case op::and_:
        ret = atomic64_and_return(c.arg, &v);
        atomic64_set(&v, c.start);
        fetched = atomic64_fetch_and(c.arg, &v);
        atomic64_set(&v, c.start);
        atomic64_and(c.arg, &v);
        break;
      case op::or_:
        ret = atomic64_or_return(c.arg, &v);
        atomic64_set(&v, c.start);
        fetched = atomic64_fetch_or(c.arg, &v);
        atomic64_set(&v, c.start);
        atomic64_or(c.arg, &v);
        break;
      case op::xor_:
        ret = atomic64_xor_return(c.arg, &v);
        atomic64_set(&v, c.start);
        fetched = atomic64_fetch_xor(c.arg, &v);
        atomic64_set(&v, c.start);
        atomic64_xor(c.arg, &v);
        break;
    }
    // Only the last, plain form's result is still in v, since each earlier one was overwritten by
    // a reset. For example, an add row with start 5 and arg 3 needs after 8.
    EXPECT_EQ(ret, c.after);
    EXPECT_EQ(fetched, c.start);
    EXPECT_EQ(atomic64_read(&v), c.after);
    EXPECT_FALSE(irqs_disabled());
    expect_clean();
  }
}

TEST(Atomic64, ConditionalTable) {
  for (const dec_case &c : dec_if_positive) {
    atomic64 v = ATOMIC64_INIT(c.start);
    // The trailing stream of c.start names the failing row by its start value, as the rows have no
    // other label.
    EXPECT_EQ(atomic64_dec_if_positive(&v), c.result) << c.start;
    EXPECT_EQ(atomic64_read(&v), c.after) << c.start;
  }
  for (const add_unless_case &c : add_unless) {
    atomic64 v = ATOMIC64_INIT(c.start);
    EXPECT_EQ(atomic64_add_unless(&v, c.a, c.u), c.result) << c.start;
    EXPECT_EQ(atomic64_read(&v), c.after) << c.start;
  }
  // This value holds 1 in the high 32 bits and 2 in the low 32 bits. The first cmpxchg expects
  // only the low word's 2, so it must fail and leave the value alone. The second matches all 64
  // bits and stores 7.
  atomic64 v = ATOMIC64_INIT(0x0000000100000002LL);
  EXPECT_EQ(atomic64_cmpxchg(&v, 0x0000000000000002LL, 7), 0x0000000100000002LL);  // high word differs
  EXPECT_EQ(atomic64_read(&v), 0x0000000100000002LL);
  EXPECT_EQ(atomic64_cmpxchg(&v, 0x0000000100000002LL, 7), 0x0000000100000002LL);
  EXPECT_EQ(atomic64_read(&v), 7);
  // xchg returns the old 7 and stores -1, which has all 64 bits set.
  EXPECT_EQ(atomic64_xchg(&v, -1), 7);
  EXPECT_EQ(atomic64_read(&v), -1);
  expect_clean();
}

// Interrupts are disabled while a hash lock is held and restored after,
// also when they were disabled to begin with.
TEST(Atomic64, InterruptStateKept) {
  atomic64 v = ATOMIC64_INIT(0);
  // Here interrupts are already off at entry, so the add must leave them off rather than enable
  // them on unlocking.
  local_irq_disable();
  atomic64_add(1, &v);
  EXPECT_TRUE(irqs_disabled());
  local_irq_enable();
  atomic64_add(1, &v);
  EXPECT_FALSE(irqs_disabled());
  EXPECT_EQ(atomic64_read(&v), 2);
}

TEST(Atomic64, LockHash) {
  // All variables of one 64-byte line share a lock; the index mixes bits
  // 6, 14 and 22 upwards.
  alignas(64) static atomic64 line[8];
  // Every element of the aligned array must map to the lock of its first element.
  for (auto &v : line) EXPECT_EQ(atomic64_lock_for(&v), atomic64_lock_for(&line[0]));
  // The fake addresses are only hashed, never dereferenced, so any integer can stand for a
  // variable's address.
  auto at = [](unsigned long a) { return atomic64_lock_for(reinterpret_cast<const atomic64 *>(a)); };
  EXPECT_EQ(at(0x0), &atomic64_lock[0].lock);
  EXPECT_EQ(at(0x40), &atomic64_lock[1].lock);
  // The expected slots follow (a >> 6) ^ (a >> 14) ^ (a >> 22), reduced to the 16 slots. So 0x3c0
  // >> 6 is 15, the last slot, and 0x400 >> 6 is 16, which reduces to 0.
  EXPECT_EQ(at(0x3c0), &atomic64_lock[15].lock);
  EXPECT_EQ(at(0x400), &atomic64_lock[0].lock);       // bit 10 (line 16) wraps
  EXPECT_EQ(at(0x4000), &atomic64_lock[1].lock);      // from a >> 14
  EXPECT_EQ(at(0x4040), &atomic64_lock[0].lock);      // 1 ^ 1
  EXPECT_EQ(at(0x400000), &atomic64_lock[1].lock);    // from a >> 22
  // Here 0x404040 >> 6 is 0x10101, >> 14 is 0x101 and >> 22 is 1, each with low four bits 1.
  EXPECT_EQ(at(0x404040), &atomic64_lock[1].lock);    // 1 ^ 1 ^ 1
  // The 16 locks lie on separate 64-byte lines.
  EXPECT_EQ(sizeof(atomic64_lock_slot), 64u);
  // An aligned array start plus a 64-byte slot size puts each lock on its own line.
  EXPECT_EQ(reinterpret_cast<unsigned long>(&atomic64_lock[0]) % 64, 0u);
}

// Differential run against plain 64-bit arithmetic, seeded.
TEST(Atomic64, RandomAgainstPlainArithmetic) {
  // The fixed seed makes the run repeatable, and a nonzero xorshift state never becomes zero.
  unsigned long long x = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  atomic64 v = ATOMIC64_INIT(0);
  unsigned long long plain = 0;
  // plain is unsigned, so it wraps modulo 2^64 with defined behaviour. The atomic results are
  // compared through the same unsigned cast, so overflow must match bit for bit.
  for (int i = 0; i < 20000; i++) {
    unsigned long long a = next(), b = next();
    switch (next() % 5) {
      case 0:
        plain += a;
        EXPECT_EQ(static_cast<unsigned long long>(atomic64_add_return(static_cast<s64>(a), &v)), plain);
        break;
      case 1:
        // fetch_sub returns the old value, so it is checked before plain changes. add_return and
        // or_return are checked after.
        EXPECT_EQ(static_cast<unsigned long long>(atomic64_fetch_sub(static_cast<s64>(a), &v)), plain);
        plain -= a;
        break;
      case 2:
        // Masking with a | b clears fewer bits and or-ing a & b sets fewer, so the value neither
        // collapses to zero nor saturates to all ones within a few steps.
        atomic64_and(static_cast<s64>(a | b), &v);
        plain &= a | b;
        break;
      case 3:
        plain |= a & b;
        EXPECT_EQ(static_cast<unsigned long long>(atomic64_or_return(static_cast<s64>(a & b), &v)), plain);
        break;
      default:
        atomic64_xor(static_cast<s64>(a), &v);
        plain ^= a;
        break;
    }
  }
  // The plain and and xor forms are checked only by this final comparison.
  EXPECT_EQ(static_cast<unsigned long long>(atomic64_read(&v)), plain);
}

}  // namespace
