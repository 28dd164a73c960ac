// Host port: 32-bit atomic counters on the host's atomics.  Same interface
// as the target's; the value-returning operations are full barriers.  Every
// read-modify-write is a switch point of the simulated machine just before
// it runs.
#pragma once

#include <mips/barrier.h>
#include <mips/cmpxchg.h>

namespace varnu {

struct atomic_t {
  int counter;
};
#define ATOMIC_INIT(i) \
  { (i) }

__always_inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
__always_inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }

#define __ATOMIC_OP(op)                                                     \
  __always_inline void atomic_##op(int i, atomic_t *v) {                    \
    __host_memory_point(HOST_SP_ATOMIC);                                    \
    __atomic_fetch_##op(&v->counter, i, __ATOMIC_RELAXED);                  \
  }                                                                         \
  __always_inline int atomic_fetch_##op(int i, atomic_t *v) {               \
    __host_memory_point(HOST_SP_ATOMIC);                                    \
    return __atomic_fetch_##op(&v->counter, i, __ATOMIC_SEQ_CST);           \
  }
__ATOMIC_OP(add)
__ATOMIC_OP(sub)
__ATOMIC_OP(and)
__ATOMIC_OP(or)
__ATOMIC_OP(xor)
#undef __ATOMIC_OP

__always_inline int atomic_add_return(int i, atomic_t *v) { return atomic_fetch_add(i, v) + i; }
__always_inline int atomic_sub_return(int i, atomic_t *v) { return atomic_fetch_sub(i, v) - i; }
__always_inline int atomic_cmpxchg(atomic_t *v, int old, int nv) { return cmpxchg(&v->counter, old, nv); }
__always_inline int atomic_xchg(atomic_t *v, int nv) { return xchg(&v->counter, nv); }

}  // namespace varnu
