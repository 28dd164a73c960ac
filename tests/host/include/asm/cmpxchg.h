// Host port: word-sized compare-and-exchange and exchange, full barriers.
#pragma once

#include <asm/barrier.h>

namespace varnu {

// Provides 32-bit compare-and-exchange and exchange as sequentially consistent host atomics, each
// returning the word's prior value.
template <typename T>
__always_inline T cmpxchg(T *p, T old, T nv) {
  static_assert(sizeof(T) == 4, "cmpxchg works on 32-bit words");
  // Strong form: a failed exchange writes the word's current value into old, so the result equals
  // the caller's old only on success.
  __atomic_compare_exchange_n(p, &old, nv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

template <typename T>
__always_inline T xchg(T *p, T nv) {
  static_assert(sizeof(T) == 4, "xchg works on 32-bit words");
  return __atomic_exchange_n(p, nv, __ATOMIC_SEQ_CST);
}

}  // namespace varnu
