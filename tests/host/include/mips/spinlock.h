// Host port: the lock-word steps of the ticket spin lock and the
// reader-writer lock (same interface as the target's LL/SC loops).  Each
// read-modify-write is a switch point just before it runs; every waiting
// loop passes a busy-wait switch point, so the other simulated CPU can run
// and release the lock.
#pragma once

#include <mips/barrier.h>
#include <mips/processor.h>
#include <varnu/types.h>

namespace varnu {

__always_inline u32 arch_spin_take_ticket(u32 *word) {
  __host_memory_point(HOST_SP_ATOMIC);
  return __atomic_fetch_add(word, 0x10000u, __ATOMIC_SEQ_CST);
}

__always_inline int arch_spin_trylock_word(u32 *word) {
  __host_memory_point(HOST_SP_ATOMIC);
  u32 old = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    if ((old >> 16) != (old & 0xffff)) return 0;
    if (__atomic_compare_exchange_n(word, &old, old + 0x10000u, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
      return 1;
  }
}

// The countdown of a ticket waiter is one busy-wait step here.
__always_inline void arch_spin_backoff(unsigned long) { cpu_relax(); }

__always_inline void arch_read_lock_word(s32 *word) {
  __host_memory_point(HOST_SP_ATOMIC);
  for (;;) {
    s32 old = __atomic_load_n(word, __ATOMIC_RELAXED);
    if (old < 0) {
      cpu_relax();
      continue;
    }
    if (__atomic_compare_exchange_n(word, &old, old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return;
  }
}

__always_inline int arch_read_trylock_word(s32 *word) {
  __host_memory_point(HOST_SP_ATOMIC);
  s32 old = __atomic_load_n(word, __ATOMIC_RELAXED);
  for (;;) {
    if (old < 0) return 0;
    if (__atomic_compare_exchange_n(word, &old, old + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return 1;
  }
}

__always_inline void arch_read_unlock_word(s32 *word) {
  __host_memory_point(HOST_SP_ATOMIC);
  __atomic_fetch_sub(word, 1, __ATOMIC_SEQ_CST);
}

__always_inline void arch_write_lock_word(s32 *word) {
  __host_memory_point(HOST_SP_ATOMIC);
  for (;;) {
    s32 zero = 0;
    if (__atomic_compare_exchange_n(word, &zero, static_cast<s32>(0x80000000u), false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_RELAXED))
      return;
    cpu_relax();
  }
}

__always_inline int arch_write_trylock_word(s32 *word) {
  __host_memory_point(HOST_SP_ATOMIC);
  s32 zero = 0;
  return __atomic_compare_exchange_n(word, &zero, static_cast<s32>(0x80000000u), false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_RELAXED);
}

}  // namespace varnu
