// Memory barriers.  SYNC orders every earlier load and store before every
// later one; the two hardware threads share memory, so the SMP barriers are
// real barriers too.
#pragma once

#include <varnu/compiler.h>

#define __sync_insn() __asm__ __volatile__("sync" ::: "memory")

#define mb() __sync_insn()
#define rmb() __sync_insn()
#define wmb() __sync_insn()
#define smp_mb() __sync_insn()
#define smp_rmb() __sync_insn()
#define smp_wmb() __sync_insn()
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()

namespace varnu {

template <typename T>
__always_inline T smp_load_acquire(const T *p) {
  T v = READ_ONCE(*p);
  smp_mb();
  return v;
}

template <typename T, typename V>
__always_inline void smp_store_release(T *p, V v) {
  smp_mb();
  WRITE_ONCE(*p, v);
}

}  // namespace varnu
