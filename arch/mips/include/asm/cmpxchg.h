// Word-sized compare-and-exchange and exchange with load-linked /
// store-conditional.  Both are full barriers.
#pragma once

#include <asm/barrier.h>

namespace varnu {

// ll loads prev, and bne skips the store when prev differs from old. The move in its delay slot
// runs either way, but its result is only used by sc. sc stores nv and loops if the reservation
// was lost. smp_mb on both sides makes it a full barrier.
template <typename T>
__always_inline T cmpxchg(T *p, T old, T nv) {
  static_assert(sizeof(T) == 4, "cmpxchg works on 32-bit words");
  unsigned long prev, tmp;
  smp_mb();
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%0, %2\n"
      "	bne	%0, %3, 2f\n"
      "	 move	%1, %4\n"
      "	sc	%1, %2\n"
      "	beqz	%1, 1b\n"
      "	 nop\n"
      "2:\n"
      "	.set	pop\n"
      : "=&r"(prev), "=&r"(tmp), "+m"(*p)
      : "r"((unsigned long)old), "r"((unsigned long)nv)
      : "memory");
  smp_mb();
  return (T)prev;
}

// The same loop without the comparison: nv is always stored, and the value it replaced is
// returned.
template <typename T>
__always_inline T xchg(T *p, T nv) {
  static_assert(sizeof(T) == 4, "xchg works on 32-bit words");
  unsigned long prev, tmp;
  smp_mb();
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%0, %2\n"
      "	move	%1, %3\n"
      "	sc	%1, %2\n"
      "	beqz	%1, 1b\n"
      "	 nop\n"
      "	.set	pop\n"
      : "=&r"(prev), "=&r"(tmp), "+m"(*p)
      : "r"((unsigned long)nv)
      : "memory");
  smp_mb();
  return (T)prev;
}

}  // namespace varnu
