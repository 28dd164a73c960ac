// Spin locks.
//
// PLACEHOLDER: a minimal ticket lock with the interface of the kernel's
// spin locks, so that the 64-bit atomics and lock references can be built
// and tested now; the scheduler and locking issue replaces this file with
// the real ticket lock (and its debugging and preemption accounting).
//
// The lock word: the ticket now served in the low halfword, the next
// ticket to hand out in the high halfword; the lock is free when they are
// equal.  Release is a full barrier, a 16-bit store of serving + 1, and a
// full barrier.
#pragma once

#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct spinlock {
  u32 slock;
};
static_assert(sizeof(spinlock) == 4);

#define __SPIN_LOCK_UNLOCKED \
  { 0 }
#define DEFINE_SPINLOCK(name) ::varnu::spinlock name = __SPIN_LOCK_UNLOCKED

__always_inline void spin_lock_init(spinlock *l) { WRITE_ONCE(l->slock, 0u); }

__always_inline u16 __spin_serving(u32 word) { return static_cast<u16>(word); }
__always_inline u16 __spin_next(u32 word) { return static_cast<u16>(word >> 16); }

__always_inline bool spin_is_locked(spinlock *l) {
  u32 w = READ_ONCE(l->slock);
  return __spin_serving(w) != __spin_next(w);
}

inline void _raw_spin_lock(spinlock *l) {
  u32 old = READ_ONCE(l->slock);
  for (;;) {
    u32 prev = cmpxchg(&l->slock, old, old + 0x10000u);  // take a ticket
    if (prev == old) break;
    old = prev;
  }
  u16 ticket = __spin_next(old);
  while (READ_ONCE(*reinterpret_cast<u16 *>(&l->slock)) != ticket) cpu_relax();
  smp_mb();
}

inline void _raw_spin_unlock(spinlock *l) {
  u16 *serving = reinterpret_cast<u16 *>(&l->slock);  // the low halfword
  smp_mb();
  WRITE_ONCE(*serving, static_cast<u16>(READ_ONCE(*serving) + 1));
  smp_mb();
}

// 1 when the lock was taken, 0 when someone holds it (never spins).
inline int _raw_spin_trylock(spinlock *l) {
  u32 old = READ_ONCE(l->slock);
  if (__spin_serving(old) != __spin_next(old)) return 0;
  return cmpxchg(&l->slock, old, old + 0x10000u) == old;
}

inline unsigned long _raw_spin_lock_irqsave(spinlock *l) {
  unsigned long flags = arch_local_irq_save();
  _raw_spin_lock(l);
  return flags;
}

inline void _raw_spin_unlock_irqrestore(spinlock *l, unsigned long flags) {
  _raw_spin_unlock(l);
  arch_local_irq_restore(flags);
}

}  // namespace varnu

#define spin_lock(l) ::varnu::_raw_spin_lock(l)
#define spin_unlock(l) ::varnu::_raw_spin_unlock(l)
#define spin_trylock(l) ::varnu::_raw_spin_trylock(l)
#define spin_lock_irqsave(l, flags) ((flags) = ::varnu::_raw_spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) ::varnu::_raw_spin_unlock_irqrestore((l), (flags))
