// Busy-wait locks: the fair ticket `spinlock` and the reader-writer
// `rwlock`.
//
// The kernel is not preemptible, so taking a lock changes no counter; the
// `_irq`/`_irqsave` variants also disable interrupts on this CPU and the
// `_bh` variants disable softirq processing, for locks that an interrupt
// handler or a softirq shares with the code it interrupts.  Taking a lock
// this CPU already holds waits for ever.
//
// spinlock: one word.  The low half (at the lower address) is the ticket
// now served, the high half the next ticket to hand out; the lock is free
// when the halves are equal, and their difference (modulo 2^16) is the
// number of CPUs holding or waiting.  A waiter backs off for 32 countdown
// steps per ticket ahead of it between two reads of the served half, so
// waiters far back in the queue poll less.
//
// rwlock: one signed word: 0 free, 1..0x7fffffff that many readers,
// 0x80000000 one writer.  Readers get in whenever no writer holds it, so a
// stream of readers can keep a writer waiting.
//
// The out-of-line operations lie together in the lock text region
// (`in_lock_functions`) so that a stack walker can tell a frame that spins
// in a lock.
#pragma once

#include <mips/barrier.h>
#include <mips/irqflags.h>
#include <mips/processor.h>
#include <mips/spinlock.h>
#include <varnu/compiler.h>
#include <varnu/preempt.h>
#include <varnu/types.h>

#ifdef VARNU_HOST
#define __lockfunc __attribute__((__noinline__, __section__("varnu_lock_text")))
#else
#define __lockfunc __attribute__((__noinline__, __section__(".spinlock.text")))
#endif

#define _RET_IP_ (reinterpret_cast<unsigned long>(__builtin_return_address(0)))

namespace varnu {

struct spinlock {
  u32 slock;
};
static_assert(sizeof(spinlock) == 4);

struct rwlock {
  s32 lock;
};
static_assert(sizeof(rwlock) == 4);

#define __SPIN_LOCK_UNLOCKED \
  { 0 }
#define __RW_LOCK_UNLOCKED \
  { 0 }
#define DEFINE_SPINLOCK(name) ::varnu::spinlock name = __SPIN_LOCK_UNLOCKED
#define DEFINE_RWLOCK(name) ::varnu::rwlock name = __RW_LOCK_UNLOCKED

__always_inline void spin_lock_init(spinlock *l) { WRITE_ONCE(l->slock, 0u); }
__always_inline void rwlock_init(rwlock *l) { WRITE_ONCE(l->lock, 0); }

__always_inline u16 __spin_serving(u32 word) { return static_cast<u16>(word); }
__always_inline u16 __spin_next(u32 word) { return static_cast<u16>(word >> 16); }
// The served half alone (little-endian: the lower address).
__always_inline u16 *__spin_serving_half(spinlock *l) { return reinterpret_cast<u16 *>(&l->slock); }

__always_inline bool spin_is_locked(spinlock *l) {
  u32 w = READ_ONCE(l->slock);
  return __spin_serving(w) != __spin_next(w);
}

// Softirq enabling after a `_bh` section: gives back `cnt` of the softirq
// count and runs pending softirqs when it drops to zero outside interrupt
// context (the softirq code's).
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);

// --- Out-of-line operations (the lock text region) ---------------------------

void _raw_spin_lock(spinlock *lock);
void _raw_spin_lock_irq(spinlock *lock);
unsigned long _raw_spin_lock_irqsave(spinlock *lock);
void _raw_spin_lock_bh(spinlock *lock);
int _raw_spin_trylock(spinlock *lock);
int _raw_spin_trylock_bh(spinlock *lock);
void _raw_spin_unlock_bh(spinlock *lock);
void _raw_spin_unlock_irqrestore(spinlock *lock, unsigned long flags);
// The waiting loop of a ticket taken while the lock was held; `old` is the
// word the ticket was taken from.
void __raw_spin_lock_wait(spinlock *lock, u32 old);

void _raw_read_lock(rwlock *lock);
void _raw_read_lock_irq(rwlock *lock);
unsigned long _raw_read_lock_irqsave(rwlock *lock);
void _raw_read_lock_bh(rwlock *lock);
int _raw_read_trylock(rwlock *lock);
void _raw_read_unlock_irqrestore(rwlock *lock, unsigned long flags);
void _raw_read_unlock_bh(rwlock *lock);
void _raw_write_lock(rwlock *lock);
void _raw_write_lock_irq(rwlock *lock);
unsigned long _raw_write_lock_irqsave(rwlock *lock);
void _raw_write_lock_bh(rwlock *lock);
int _raw_write_trylock(rwlock *lock);
void _raw_write_unlock_irqrestore(rwlock *lock, unsigned long flags);
void _raw_write_unlock_bh(rwlock *lock);

// 1 when the code address lies in the lock text region.
int in_lock_functions(unsigned long addr);

// --- In place ------------------------------------------------------------------

// The uncontended path: one atomic add and one comparison.
__always_inline void __raw_spin_lock(spinlock *lock) {
  u32 old = arch_spin_take_ticket(&lock->slock);
  if (unlikely(__spin_next(old) != __spin_serving(old))) __raw_spin_lock_wait(lock, old);
}

// Release: the served half alone is written, between two full barriers, so
// tickets handed out meanwhile stay untouched and the store reaches the
// waiting CPU at once.
__always_inline void _raw_spin_unlock(spinlock *lock) {
  u16 *serving = __spin_serving_half(lock);
  u16 s = READ_ONCE(*serving);
  smp_mb();
  WRITE_ONCE(*serving, static_cast<u16>(s + 1));
  smp_mb();
}

__always_inline void _raw_spin_unlock_irq(spinlock *lock) {
  _raw_spin_unlock(lock);
  arch_local_irq_enable();
}

__always_inline void _raw_read_unlock(rwlock *lock) { arch_read_unlock_word(&lock->lock); }
__always_inline void _raw_read_unlock_irq(rwlock *lock) {
  _raw_read_unlock(lock);
  arch_local_irq_enable();
}
__always_inline void _raw_write_unlock(rwlock *lock) {
  barrier();
  WRITE_ONCE(lock->lock, 0);
}
__always_inline void _raw_write_unlock_irq(rwlock *lock) {
  _raw_write_unlock(lock);
  arch_local_irq_enable();
}

// Waits until the lock is free or has been released once since the call:
// whoever held it then has finished with what it guards.
__always_inline void spin_unlock_wait(spinlock *lock) {
  u32 first = READ_ONCE(lock->slock);
  for (;;) {
    u32 w = READ_ONCE(lock->slock);
    if (__spin_serving(w) == __spin_next(w) || __spin_serving(w) != __spin_serving(first)) break;
    cpu_relax();
  }
  smp_mb();
}

}  // namespace varnu

#define spin_lock(l) ::varnu::__raw_spin_lock(l)
#define spin_unlock(l) ::varnu::_raw_spin_unlock(l)
#define spin_trylock(l) ::varnu::_raw_spin_trylock(l)
#define spin_lock_irq(l) ::varnu::_raw_spin_lock_irq(l)
#define spin_unlock_irq(l) ::varnu::_raw_spin_unlock_irq(l)
#define spin_lock_irqsave(l, flags) ((flags) = ::varnu::_raw_spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) ::varnu::_raw_spin_unlock_irqrestore((l), (flags))
#define spin_lock_bh(l) ::varnu::_raw_spin_lock_bh(l)
#define spin_unlock_bh(l) ::varnu::_raw_spin_unlock_bh(l)
#define spin_trylock_bh(l) ::varnu::_raw_spin_trylock_bh(l)

#define read_lock(l) ::varnu::_raw_read_lock(l)
#define read_unlock(l) ::varnu::_raw_read_unlock(l)
#define read_trylock(l) ::varnu::_raw_read_trylock(l)
#define read_lock_irq(l) ::varnu::_raw_read_lock_irq(l)
#define read_unlock_irq(l) ::varnu::_raw_read_unlock_irq(l)
#define read_lock_irqsave(l, flags) ((flags) = ::varnu::_raw_read_lock_irqsave(l))
#define read_unlock_irqrestore(l, flags) ::varnu::_raw_read_unlock_irqrestore((l), (flags))
#define read_lock_bh(l) ::varnu::_raw_read_lock_bh(l)
#define read_unlock_bh(l) ::varnu::_raw_read_unlock_bh(l)
#define write_lock(l) ::varnu::_raw_write_lock(l)
#define write_unlock(l) ::varnu::_raw_write_unlock(l)
#define write_trylock(l) ::varnu::_raw_write_trylock(l)
#define write_lock_irq(l) ::varnu::_raw_write_lock_irq(l)
#define write_unlock_irq(l) ::varnu::_raw_write_unlock_irq(l)
#define write_lock_irqsave(l, flags) ((flags) = ::varnu::_raw_write_lock_irqsave(l))
#define write_unlock_irqrestore(l, flags) ::varnu::_raw_write_unlock_irqrestore((l), (flags))
#define write_lock_bh(l) ::varnu::_raw_write_lock_bh(l)
#define write_unlock_bh(l) ::varnu::_raw_write_unlock_bh(l)
