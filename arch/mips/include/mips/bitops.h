// Bit operations for a processor without load-linked / store-conditional:
// a plain read-modify-write of the word address[nr >> 5] with interrupts
// disabled.  That is atomic on one processor only; every processor this
// system runs on has LL/SC, so the atomic operations use these only before
// the processor probe has said so.
#pragma once

namespace varnu {

void __mips_set_bit(unsigned long nr, volatile unsigned long *addr);
void __mips_clear_bit(unsigned long nr, volatile unsigned long *addr);
void __mips_change_bit(unsigned long nr, volatile unsigned long *addr);
// The test forms return 1 if the bit was set before, else 0.
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long *addr);

}  // namespace varnu
