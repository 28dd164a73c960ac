// 32-bit atomic counters with load-linked / store-conditional.  The
// value-returning operations are full barriers; the others are not.
#pragma once

#include <asm/barrier.h>
#include <asm/cmpxchg.h>

namespace varnu {

// The counter is a plain 32-bit int wrapped in a struct, so it can only be reached through these
// helpers; its 4-byte size is what cmpxchg and xchg assert.
struct atomic_t {
  int counter;
};
// Brace initialiser for statically defined counters, for example atomic_t n = ATOMIC_INIT(0).
#define ATOMIC_INIT(i) \
  { (i) }

// A single-word load or store through READ_ONCE/WRITE_ONCE: never torn, but with no barrier and no
// ordering against other memory accesses.
__always_inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
__always_inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }

// Both forms retry the same load-linked/store-conditional loop: ll loads the counter, insn
// computes the new value, and sc stores it, leaving 0 in its register if the word was touched
// meanwhile, so beqz starts over. Under noreorder the nop fills the branch delay slot. The
// early-clobber outputs keep tmp and old out of the register that holds i. atomic_op has no
// barrier or memory clobber; atomic_fetch_op is bracketed by smp_mb and returns the value before
// the operation.
#define __ATOMIC_OP(op, insn)                                             \
  __always_inline void atomic_##op(int i, atomic_t *v) {                  \
    int tmp;                                                              \
    __asm__ __volatile__(                                                 \
        "	.set	push\n"                                                  \
        "	.set	noreorder\n"                                             \
        "1:	ll	%0, %1\n"                                                \
        "	" insn "	%0, %0, %2\n"                                          \
        "	sc	%0, %1\n"                                                  \
        "	beqz	%0, 1b\n"                                                \
        "	 nop\n"                                                        \
        "	.set	pop\n"                                                   \
        : "=&r"(tmp), "+m"(v->counter)                                    \
        : "r"(i));                                                        \
  }                                                                       \
  __always_inline int atomic_fetch_##op(int i, atomic_t *v) {             \
    int old, tmp;                                                         \
    smp_mb();                                                             \
    __asm__ __volatile__(                                                 \
        "	.set	push\n"                                                  \
        "	.set	noreorder\n"                                             \
        "1:	ll	%0, %2\n"                                                \
        "	" insn "	%1, %0, %3\n"                                          \
        "	sc	%1, %2\n"                                                  \
        "	beqz	%1, 1b\n"                                                \
        "	 nop\n"                                                        \
        "	.set	pop\n"                                                   \
        : "=&r"(old), "=&r"(tmp), "+m"(v->counter)                        \
        : "r"(i)                                                          \
        : "memory");                                                      \
    smp_mb();                                                             \
    return old;                                                           \
  }

// addu and subu wrap at 2^32 without an overflow trap.
__ATOMIC_OP(add, "addu")
__ATOMIC_OP(sub, "subu")
__ATOMIC_OP(and, "and")
__ATOMIC_OP(or, "or")
__ATOMIC_OP(xor, "xor")
#undef __ATOMIC_OP

__always_inline int atomic_add_return(int i, atomic_t *v) { return atomic_fetch_add(i, v) + i; }
// The new value is rebuilt from the old one: with the counter at 5, atomic_sub_return(2, v)
// fetches 5 and returns 3.
__always_inline int atomic_sub_return(int i, atomic_t *v) { return atomic_fetch_sub(i, v) - i; }
// Returns the previous value; the swap happened only if that value equals old.
__always_inline int atomic_cmpxchg(atomic_t *v, int old, int nv) { return cmpxchg(&v->counter, old, nv); }
__always_inline int atomic_xchg(atomic_t *v, int nv) { return xchg(&v->counter, nv); }

}  // namespace varnu
