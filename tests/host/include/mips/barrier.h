// Host port: memory barriers on the host's atomics.  The SMP full barrier
// and the release store are also switch points of the simulated machine:
// there the other simulated CPU may run (a lock release is one of them).
#pragma once

#include <varnu/compiler.h>

namespace varnu {

// The kinds of places where the simulated machine (tests/host/machine.cc)
// may let the other simulated CPU run.
enum : int {
  HOST_SP_RELAX,       // a busy-wait loop: the other CPU runs if it can
  HOST_SP_IRQ_ENABLE,  // interrupts enabled: pending ones are taken here
  HOST_SP_BARRIER,     // a full barrier or a release store
  HOST_SP_ATOMIC,      // an atomic read-modify-write is about to run
  HOST_SP_SCHEDULE,    // a context switch has just happened
  HOST_SP_YIELD,       // the test asks for the other CPU
};
void __host_switch_point(int kind);
// True while a second simulated CPU can run; barriers and atomics are
// switch points only then.
extern bool __host_smp;

__always_inline void __host_memory_point(int kind) {
  if (__host_smp) __host_switch_point(kind);
}

}  // namespace varnu

#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb() mb()
#define wmb() mb()
#define smp_mb() (mb(), ::varnu::__host_memory_point(::varnu::HOST_SP_BARRIER))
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
  __atomic_store_n(p, static_cast<T>(v), __ATOMIC_RELEASE);
  __host_memory_point(HOST_SP_BARRIER);
}

}  // namespace varnu
