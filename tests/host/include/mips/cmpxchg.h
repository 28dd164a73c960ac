// Host port: word-sized compare-and-exchange and exchange, full barriers.
// Each is a switch point of the simulated machine just before it runs, so
// that the other CPU can change the word between a read and the exchange.
#pragma once

#include <mips/barrier.h>

namespace varnu {

template <typename T>
__always_inline T cmpxchg(T *p, T old, T nv) {
  static_assert(sizeof(T) == 4, "cmpxchg works on 32-bit words");
  __host_memory_point(HOST_SP_ATOMIC);
  __atomic_compare_exchange_n(p, &old, nv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

template <typename T>
__always_inline T xchg(T *p, T nv) {
  static_assert(sizeof(T) == 4, "xchg works on 32-bit words");
  __host_memory_point(HOST_SP_ATOMIC);
  return __atomic_exchange_n(p, nv, __ATOMIC_SEQ_CST);
}

}  // namespace varnu
