// Priority-inheritance mutexes: the operations the futex code uses.
//
// PLACEHOLDER: the priority-inheritance mutex issue builds the real lock
// (waiter trees, boosting the owner along the chain of blocked owners,
// deadlock detection by the chain walk, the fast paths) and replaces this
// header and kernel/locking/rtmutex_placeholder.cc.  Until then the lock is
// a plain sleeping lock that serves its waiters in priority order, with the
// proxy operations the futex code needs; it boosts nobody and detects only
// the owner blocking on its own lock.
#pragma once

#include <varnu/compiler.h>
#include <varnu/plist.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;

// Bit 0 of `owner`: waiters exist or one is being woken.
constexpr unsigned long RT_WAITERS_FLAG = 1;

struct rt_mutex_wait_entry {
  plist_link node;  // in the lock's waiters, by priority; empty when not queued
  task_struct *task;
  struct rt_mutex *lock;
};

struct rt_mutex {
  spinlock waiters_lock;
  plist_anchor waiters;
  unsigned long owner;  // the owning task | RT_WAITERS_FLAG
};

inline task_struct *rt_mutex_owner(const rt_mutex *lock) {
  return reinterpret_cast<task_struct *>(READ_ONCE(lock->owner) & ~RT_WAITERS_FLAG);
}
inline bool rt_mutex_has_waiters(const rt_mutex *lock) { return !plist_empty(&lock->waiters); }
inline void rt_mutex_init_waiter(rt_mutex_wait_entry *w) {
  plist_link_init(&w->node, 0);
  w->task = nullptr;
  w->lock = nullptr;
}

void __rt_mutex_init(rt_mutex *lock, const char *name);
// Sleeps interruptibly until the lock is taken, a signal (-EINTR), the
// sleeper's expiry (-ETIMEDOUT) or -EDEADLK; starts the sleeper's timer.
int rt_mutex_timed_futex_lock(rt_mutex *lock, hrtimer_sleeper *timeout);
// 1 if taken.
int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);
// Hands the lock to the top waiter (queued on wqh for waking); whether the
// caller must drop a boost.
bool rt_mutex_futex_unlock(rt_mutex *lock, wake_q_head *wqh);
void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *proxy_owner);
// 1 if task took the lock at once, 0 if the entry was queued, -EDEADLK.
int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_wait_entry *waiter, task_struct *task);
int rt_mutex_finish_proxy_lock(rt_mutex *lock, hrtimer_sleeper *to, rt_mutex_wait_entry *waiter);
// The task of the top waiter, or null.
task_struct *rt_mutex_next_owner(rt_mutex *lock);
void rt_mutex_adjust_prio(task_struct *task);

}  // namespace varnu
