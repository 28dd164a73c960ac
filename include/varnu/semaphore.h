// Counting semaphores: down takes one unit (sleeping until one is free),
// up gives it back.
//
// PLACEHOLDER: the interface of the counting semaphore, so that the
// console lock can be built before sleeping locks exist; the sleeping-locks
// work replaces this file.  Here a waiter busy-waits instead of sleeping,
// and down_interruptible is never interrupted.
#pragma once

#include <asm/processor.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct counting_semaphore {
  spinlock lock;
  unsigned int count;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
  { __SPIN_LOCK_UNLOCKED, (n) }
#define DEFINE_SEMAPHORE(name) ::varnu::counting_semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

inline void sema_init(counting_semaphore *sem, int val) {
  spin_lock_init(&sem->lock);
  sem->count = static_cast<unsigned int>(val);
}

// 0 when a unit was taken, 1 when none was free (never waits).
inline int down_trylock(counting_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  int busy = sem->count == 0;
  if (!busy) sem->count--;
  spin_unlock_irqrestore(&sem->lock, flags);
  return busy;
}

inline void down(counting_semaphore *sem) {
  while (down_trylock(sem)) cpu_relax();
}

inline int down_interruptible(counting_semaphore *sem) {
  down(sem);
  return 0;
}

inline void up(counting_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  sem->count++;
  spin_unlock_irqrestore(&sem->lock, flags);
}

}  // namespace varnu
