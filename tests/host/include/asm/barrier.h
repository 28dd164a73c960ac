// Host port: memory barriers on the host's atomics.
#pragma once

#include <varnu/compiler.h>

// Maps every barrier, SMP or not, onto one sequentially consistent host fence, so read and write
// barriers are full barriers here too.
#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb() mb()
#define wmb() mb()
#define smp_mb() mb()
#define smp_rmb() mb()
#define smp_wmb() mb()
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()

namespace varnu {

template <typename T>
__always_inline T smp_load_acquire(const T *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

template <typename T, typename V>
__always_inline void smp_store_release(T *p, V v) {
  // The value is converted to T first, so the builtin stores exactly a T.
  __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELEASE);
}

}  // namespace varnu
