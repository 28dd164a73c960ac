// Mutexes: the general sleeping lock with one owner.
//
// The owner is kept in the lock word itself (the task pointer, whose two
// low bits are always 0, with two flag bits), so an uncontended lock and
// unlock are one compare-and-exchange each.  A task that cannot take the
// mutex at once queues in arrival order and sleeps; the releasing task
// wakes the head waiter.  Once the head waiter has slept and woken and
// still found the mutex held, it asks for a hand-off: the next unlock
// passes the mutex straight to it instead of freeing it.
//
// A mutex is taken and released in process context only, never twice by
// one task, and released by its holder; nothing enforces this.
//
// Before the boot thread has a task record the current task is null: an
// uncontended lock then stores 0 and the unlock finds 0, which is right for
// a single thread.  Only contention needs a real task.
#pragma once

#include <mips/cmpxchg.h>
#include <mips/current.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

// Flag bits of `owner`.
constexpr unsigned long MUTEX_HAS_WAITERS = 0x1;  // the unlocker must look at the wait list
constexpr unsigned long MUTEX_HANDOFF = 0x2;      // the head waiter wants the lock passed to it
constexpr unsigned long MUTEX_FLAGS = 0x3;

struct mutex {
  unsigned long owner;  // task | flags; changed only atomically
  spinlock waiters_lock;
  list_link waiters_list;  // mutex_wait_entry, in arrival order
};

// On the waiter's stack while it sleeps.
struct mutex_wait_entry {
  list_link list;
  task_struct *task;
};

#define __MUTEX_INITIALIZER(name) \
  { 0, __SPIN_LOCK_UNLOCKED, LIST_LINK_INIT((name).waiters_list) }
#define DEFINE_MUTEX(name) ::varnu::mutex name = __MUTEX_INITIALIZER(name)

// The name and key are accepted and not used.
void __mutex_init(mutex *lock, const char *name = nullptr, void *key = nullptr);
inline void mutex_init(mutex *lock) { __mutex_init(lock, "mutex", nullptr); }

__always_inline task_struct *__mutex_owner(const mutex *lock) {
  return reinterpret_cast<task_struct *>(READ_ONCE(lock->owner) & ~MUTEX_FLAGS);
}
__always_inline bool mutex_is_locked(const mutex *lock) { return __mutex_owner(lock) != nullptr; }

void mutex_lock(mutex *lock);
// 0, or -EINTR when a signal is pending while the task would sleep.
int mutex_lock_interruptible(mutex *lock);
// 0, or -EINTR when SIGKILL is pending while the task would sleep.
int mutex_lock_killable(mutex *lock);
// 1 when taken, 0 when another task holds it.
int mutex_trylock(mutex *lock);
void mutex_unlock(mutex *lock);

// Decrements the counter; returns 1 with the mutex held when it dropped to
// 0, else 0 without the mutex.
int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock);

// The slow paths the fast paths hand over to.
void __mutex_lock_slowpath(mutex *lock);
int __mutex_lock_interruptible_slowpath(mutex *lock);
int __mutex_lock_killable_slowpath(mutex *lock);
void __mutex_unlock_slowpath(mutex *lock);

}  // namespace varnu
