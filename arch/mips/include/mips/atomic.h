// 32-bit atomic counters.  The value-returning operations are full
// barriers; the others are not.  Like cmpxchg, each operation is an LL/SC
// loop when the processor has LL/SC and a read-modify-write with interrupts
// disabled otherwise.
#pragma once

#include <mips/barrier.h>
#include <mips/cmpxchg.h>
#include <mips/cpu-features.h>
#include <mips/irqflags.h>

namespace varnu {

// The counter must stay a 4-byte int, because atomic_cmpxchg and atomic_xchg pass &counter to
// cmpxchg and xchg, which static_assert a 32-bit type.
struct atomic_t {
  int counter;
};
// A brace initialiser, so a static atomic_t can start with a value before any code runs, e.g.
// atomic_t n = ATOMIC_INIT(1).
#define ATOMIC_INIT(i) \
  { (i) }

// A single READ_ONCE load with no barrier, so it is not ordered against other memory accesses; use
// smp_mb or a value-returning operation when ordering matters.
__always_inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
// A plain store with no barrier; on the fallback path it is not excluded by the interrupt-disabled
// read-modify-write of another processor.
__always_inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }

// The fallback computes on unsigned values so that it wraps like the
// addu/subu of the LL/SC loop.
#define __ATOMIC_OP(op, insn, c_op)                                       \
  __always_inline void atomic_##op(int i, atomic_t *v) {                  \
    if (likely(cpu_has_llsc())) {                                         \
      int tmp;                                                            \
      __asm__ __volatile__(                                               \
          "	.set	push\n"                                                \
          "	.set	noreorder\n"                                           \
          "1:	ll	%0, %1\n"                                              \
          "	" insn "	%0, %0, %2\n"                                        \
          "	sc	%0, %1\n"                                                \
          "	beqz	%0, 1b\n"                                              \
          "	 nop\n"                                                      \
          "	.set	pop\n"                                                 \
          : "=&r"(tmp), "+m"(v->counter)                                  \
          : "r"(i));                                                      \
    } else {                                                              \
      unsigned long flags = arch_local_irq_save();                        \
      unsigned int old = (unsigned int)READ_ONCE(v->counter);             \
      WRITE_ONCE(v->counter, (int)(old c_op(unsigned int) i));            \
      arch_local_irq_restore(flags);                                      \
    }                                                                     \
  }                                                                       \
  __always_inline int atomic_fetch_##op(int i, atomic_t *v) {             \
    int old;                                                              \
    smp_mb();                                                             \
    if (likely(cpu_has_llsc())) {                                         \
      int tmp;                                                            \
      __asm__ __volatile__(                                               \
          "	.set	push\n"                                                \
          "	.set	noreorder\n"                                           \
          "1:	ll	%0, %2\n"                                              \
          "	" insn "	%1, %0, %3\n"                                        \
          "	sc	%1, %2\n"                                                \
          "	beqz	%1, 1b\n"                                              \
          "	 nop\n"                                                      \
          "	.set	pop\n"                                                 \
          : "=&r"(old), "=&r"(tmp), "+m"(v->counter)                      \
          : "r"(i)                                                        \
          : "memory");                                                    \
    } else {                                                              \
      unsigned long flags = arch_local_irq_save();                        \
      old = READ_ONCE(v->counter);                                        \
      WRITE_ONCE(v->counter, (int)((unsigned int)old c_op(unsigned int) i)); \
      arch_local_irq_restore(flags);                                      \
    }                                                                     \
    smp_mb();                                                             \
    return old;                                                           \
  }

// Each line defines atomic_<op> and atomic_fetch_<op>; the instruction and the C operator must
// agree so that both paths give the same result. addu and subu wrap instead of trapping on
// overflow, so atomic_fetch_add(1, v) on a counter of 0x7fffffff returns 0x7fffffff and leaves
// 0x80000000.
__ATOMIC_OP(add, "addu", +)
__ATOMIC_OP(sub, "subu", -)
__ATOMIC_OP(and, "and", &)
__ATOMIC_OP(or, "or", |)
__ATOMIC_OP(xor, "xor", ^)
#undef __ATOMIC_OP

__always_inline int atomic_add_return(int i, atomic_t *v) {
  // The new value is derived from the fetched old value and not from a second read, so it reflects
  // this addition alone even if another processor changes the counter at once. Unsigned arithmetic
  // avoids signed overflow: old 5, i 3 gives 8.
  return (int)((unsigned int)atomic_fetch_add(i, v) + (unsigned int)i);
}
__always_inline int atomic_sub_return(int i, atomic_t *v) {
  // The same derivation, wrapping through unsigned: old 2, i 5 gives 0xfffffffd, returned as -3.
  return (int)((unsigned int)atomic_fetch_sub(i, v) - (unsigned int)i);
}
// Returns the value found; the exchange happened only if that equals old. It is a full barrier
// whether or not the store took place.
__always_inline int atomic_cmpxchg(atomic_t *v, int old, int nv) { return cmpxchg(&v->counter, old, nv); }
// Stores nv unconditionally and returns the previous value, with full barriers on both sides.
__always_inline int atomic_xchg(atomic_t *v, int nv) { return xchg(&v->counter, nv); }

}  // namespace varnu
