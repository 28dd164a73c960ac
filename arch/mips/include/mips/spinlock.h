// The lock-word steps of the ticket spin lock and the reader-writer lock,
// each one load-linked / store-conditional loop.  The algorithms around
// them (the back-off, the release) are in <varnu/spinlock.h>.
//
// The two hardware threads of the core share one pipeline and its caches,
// so a successful store-conditional already orders the critical section
// after it; no SYNC is added on acquisition.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Adds 0x10000 to the whole word (a carry out of bit 31 is lost); returns
// the word as it was.
__always_inline u32 arch_spin_take_ticket(u32 *word) {
  u32 old, tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%0, %2\n"
      "	addu	%1, %0, %3\n"
      "	sc	%1, %2\n"
      "	beqz	%1, 1b\n"
      "	 nop\n"
      "	.set	pop\n"
      : "=&r"(old), "=&r"(tmp), "+m"(*word)
      : "r"(0x10000u)
      : "memory");
  return old;
}

// Takes a ticket only when the halves are equal (the lock is free).
__always_inline int arch_spin_trylock_word(u32 *word) {
  u32 old, tmp;
  int ok;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%0, %3\n"
      "	srl	%1, %0, 16\n"
      "	andi	%2, %0, 0xffff\n"
      "	bne	%1, %2, 2f\n"
      "	 li	%2, 0\n"
      "	addu	%1, %0, %4\n"
      "	sc	%1, %3\n"
      "	beqz	%1, 1b\n"
      "	 li	%2, 1\n"
      "2:\n"
      "	.set	pop\n"
      : "=&r"(old), "=&r"(tmp), "=&r"(ok), "+m"(*word)
      : "r"(0x10000u)
      : "memory");
  return ok;
}

// The back-off of a ticket waiter: an empty countdown.
__always_inline void arch_spin_backoff(unsigned long iterations) {
  while (iterations--) barrier();
}

// Reader lock: wait while the word is negative (a writer), then add one.
__always_inline void arch_read_lock_word(s32 *word) {
  s32 tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%0, %1\n"
      "	bltz	%0, 1b\n"
      "	 addu	%0, %0, 1\n"
      "	sc	%0, %1\n"
      "	beqz	%0, 1b\n"
      "	 nop\n"
      "	.set	pop\n"
      : "=&r"(tmp), "+m"(*word)
      :
      : "memory");
}

__always_inline int arch_read_trylock_word(s32 *word) {
  s32 tmp;
  int ok;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%0, %2\n"
      "	bltz	%0, 2f\n"
      "	 li	%1, 0\n"
      "	addu	%0, %0, 1\n"
      "	sc	%0, %2\n"
      "	beqz	%0, 1b\n"
      "	 li	%1, 1\n"
      "2:\n"
      "	.set	pop\n"
      : "=&r"(tmp), "=&r"(ok), "+m"(*word)
      :
      : "memory");
  return ok;
}

__always_inline void arch_read_unlock_word(s32 *word) {
  s32 tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%0, %1\n"
      "	addu	%0, %0, -1\n"
      "	sc	%0, %1\n"
      "	beqz	%0, 1b\n"
      "	 nop\n"
      "	.set	pop\n"
      : "=&r"(tmp), "+m"(*word)
      :
      : "memory");
}

// Writer lock: wait until the word is 0, then set the sign bit alone.
__always_inline void arch_write_lock_word(s32 *word) {
  s32 tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%0, %1\n"
      "	bnez	%0, 1b\n"
      "	 lui	%0, 0x8000\n"
      "	sc	%0, %1\n"
      "	beqz	%0, 1b\n"
      "	 nop\n"
      "	.set	pop\n"
      : "=&r"(tmp), "+m"(*word)
      :
      : "memory");
}

__always_inline int arch_write_trylock_word(s32 *word) {
  s32 tmp;
  int ok;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%0, %2\n"
      "	bnez	%0, 2f\n"
      "	 li	%1, 0\n"
      "	lui	%0, 0x8000\n"
      "	sc	%0, %2\n"
      "	beqz	%0, 1b\n"
      "	 li	%1, 1\n"
      "2:\n"
      "	.set	pop\n"
      : "=&r"(tmp), "=&r"(ok), "+m"(*word)
      :
      : "memory");
  return ok;
}

}  // namespace varnu
