// Word-sized compare-and-exchange and exchange.  Both are full barriers.
// With load-linked / store-conditional (every processor this system runs
// on, once the probe has filled `cpu_data`) they are an LL/SC loop;
// otherwise a plain read-modify-write with interrupts disabled, which is
// atomic on one processor only (used before the probe, on the boot
// processor alone).
#pragma once

#include <mips/barrier.h>
#include <mips/cpu-features.h>
#include <mips/irqflags.h>

namespace varnu {

template <typename T>
__always_inline T cmpxchg(T *p, T old, T nv) {
  static_assert(sizeof(T) == 4, "cmpxchg works on 32-bit words");
  unsigned long prev, tmp;
  smp_mb();
  if (likely(cpu_has_llsc())) {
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
  } else {
    unsigned long flags = arch_local_irq_save();
    prev = (unsigned long)*(volatile T *)p;
    if (prev == (unsigned long)old) *(volatile T *)p = nv;
    arch_local_irq_restore(flags);
  }
  smp_mb();
  return (T)prev;
}

template <typename T>
__always_inline T xchg(T *p, T nv) {
  static_assert(sizeof(T) == 4, "xchg works on 32-bit words");
  unsigned long prev, tmp;
  smp_mb();
  if (likely(cpu_has_llsc())) {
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
  } else {
    unsigned long flags = arch_local_irq_save();
    prev = (unsigned long)*(volatile T *)p;
    *(volatile T *)p = nv;
    arch_local_irq_restore(flags);
  }
  smp_mb();
  return (T)prev;
}

}  // namespace varnu
