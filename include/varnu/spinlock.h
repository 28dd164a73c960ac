// Busy-wait locks.
//
// PLACEHOLDER: a minimal ticket lock with the agreed layout (one 32-bit
// word: the upper 16 bits are the next ticket, the lower 16 bits the
// ticket now served), just what the library needs before the scheduler and
// locking issue exists; that issue replaces this header with the real
// spin locks (lock debugging, bottom-half variants, preemption counts).
#pragma once

#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/processor.h>
#include <varnu/irqflags.h>
#include <varnu/types.h>

namespace varnu {

struct spinlock {
  u32 slock;
};

#define __SPIN_LOCK_UNLOCKED \
  { 0 }

__always_inline void spin_lock_init(spinlock *lock) { WRITE_ONCE(lock->slock, 0u); }

__always_inline bool __spin_is_free(u32 v) { return (v >> 16) == (v & 0xffff); }

// 1 when the lock was taken, 0 when someone holds it (never spins).
__always_inline int _raw_spin_trylock(spinlock *lock) {
  u32 v = READ_ONCE(lock->slock);
  if (!__spin_is_free(v)) return 0;
  return cmpxchg(&lock->slock, v, v + 0x10000u) == v;
}

__always_inline void _raw_spin_lock(spinlock *lock) {
  u32 v;
  do {
    v = READ_ONCE(lock->slock);
  } while (cmpxchg(&lock->slock, v, v + 0x10000u) != v);
  u32 ticket = v >> 16;
  while ((READ_ONCE(lock->slock) & 0xffff) != ticket) cpu_relax();
  smp_mb();
}

// Serves the next ticket: the lower half counts up and wraps within itself.
__always_inline void _raw_spin_unlock(spinlock *lock) {
  u32 v;
  do {
    v = READ_ONCE(lock->slock);
  } while (cmpxchg(&lock->slock, v, (v & 0xffff0000u) | ((v + 1) & 0xffffu)) != v);
}

__always_inline unsigned long _raw_spin_lock_irqsave(spinlock *lock) {
  unsigned long flags;
  local_irq_save(flags);
  _raw_spin_lock(lock);
  return flags;
}

__always_inline void _raw_spin_unlock_irqrestore(spinlock *lock, unsigned long flags) {
  _raw_spin_unlock(lock);
  local_irq_restore(flags);
}

}  // namespace varnu
