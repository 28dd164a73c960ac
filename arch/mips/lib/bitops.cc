// Bit operations with interrupts disabled, for a processor without LL/SC.
#include <mips/bitops.h>
#include <mips/irqflags.h>

namespace varnu {

namespace {

// Selects the read-modify-write that bit_rmw applies; every entry point below maps onto one of
// these three.
enum class bit_op { set, clear, change };

// Applies op to bit nr & 31 of address[nr >> 5]; returns the old bit.
int bit_rmw(bit_op op, unsigned long nr, volatile unsigned long *addr) {
  // Bit nr lives in 32-bit word nr >> 5 at position nr & 31: nr = 37 gives word 1 and mask 1 << 5.
  volatile unsigned long *p = addr + (nr >> 5);
  unsigned long mask = 1UL << (nr & 31);
  // Interrupts stay off from the load to the store, so no interrupt handler on this processor can
  // change the word in between and have its change overwritten.
  unsigned long flags = arch_local_irq_save();
  unsigned long old = *p;
  switch (op) {
    case bit_op::set:
      *p = old | mask;
      break;
    case bit_op::clear:
      *p = old & ~mask;
      break;
    case bit_op::change:
      *p = old ^ mask;
      break;
  }
  arch_local_irq_restore(flags);
  // The result comes from the value read before the store, so the test-and forms report the bit as
  // they found it.
  return (old & mask) != 0;
}

}  // namespace

void __mips_set_bit(unsigned long nr, volatile unsigned long *addr) { bit_rmw(bit_op::set, nr, addr); }
void __mips_clear_bit(unsigned long nr, volatile unsigned long *addr) { bit_rmw(bit_op::clear, nr, addr); }
void __mips_change_bit(unsigned long nr, volatile unsigned long *addr) { bit_rmw(bit_op::change, nr, addr); }

int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long *addr) {
  return bit_rmw(bit_op::set, nr, addr);
}
// Takes the same path as __mips_test_and_set_bit: a return of 0 means this call set the bit.
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr) {
  return __mips_test_and_set_bit(nr, addr);
}
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long *addr) {
  return bit_rmw(bit_op::clear, nr, addr);
}
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long *addr) {
  return bit_rmw(bit_op::change, nr, addr);
}

}  // namespace varnu
