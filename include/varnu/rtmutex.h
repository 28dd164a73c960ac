// Priority-inheritance mutexes: sleeping locks whose waiters are served in
// priority order and lend their priority to the owner, along the chain of
// owners that are themselves blocked on further such locks.
#pragma once

#include <varnu/compiler.h>
#include <varnu/rbtree.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;

// Bit 0 of `owner`: waiters exist or one is being woken.
constexpr unsigned long RT_WAITERS_FLAG = 1;

struct rt_mutex {
  spinlock waiters_lock;  // interrupts off; guards all but the fast paths on owner
  rbtree_root waiter_tree;
  rbtree_node *first_waiter;  // leftmost of waiter_tree, null when empty
  unsigned long owner;        // the owning task | RT_WAITERS_FLAG; 0 free
};

// One waiting task, on its own stack.
struct rt_mutex_wait_entry {
  rbtree_node tree_entry;     // in the lock's waiter_tree (empty mark: not queued)
  rbtree_node pi_tree_entry;  // in the owner's pi_waiter_tree while the lock's top waiter
  task_struct *task;
  rt_mutex *lock;
  int prio;  // the task's priority when (re)queued: the trees order by it
};

// The largest number of steps of one chain walk (sysctl max_lock_depth).
extern int max_lock_depth;

inline task_struct *rt_mutex_owner(const rt_mutex *lock) {
  return reinterpret_cast<task_struct *>(READ_ONCE(lock->owner) & ~RT_WAITERS_FLAG);
}
inline bool rt_mutex_has_waiters(const rt_mutex *lock) { return !rb_empty_root(&lock->waiter_tree); }
inline bool rt_mutex_is_locked(const rt_mutex *lock) { return rt_mutex_owner(lock) != nullptr; }
inline void rt_mutex_init_waiter(rt_mutex_wait_entry *w) {
  rb_clear_node(&w->tree_entry);
  rb_clear_node(&w->pi_tree_entry);
  w->task = nullptr;
  w->lock = nullptr;
  w->prio = 0;
}
// A new task: no PI waiters, not blocked.
void rt_mutex_init_task(task_struct *p);

void __rt_mutex_init(rt_mutex *lock, const char *name);
void rt_mutex_destroy(rt_mutex *lock);
void rt_mutex_lock(rt_mutex *lock);
// 0 or -EINTR.
int rt_mutex_lock_interruptible(rt_mutex *lock);
// timeout: a sleeper with an absolute expiry, or null.  0, -EINTR, -ETIMEDOUT.
int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleeper *timeout);
// 1 if taken.
int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);

// The futex code's operations.  As rt_mutex_timed_lock, with deadlock
// detection along the whole chain (-EDEADLK) and no fast path.
int rt_mutex_timed_futex_lock(rt_mutex *lock, hrtimer_sleeper *timeout);
// Hands the lock to the top waiter (queued on wqh for waking); whether the
// caller must drop a boost.
bool rt_mutex_futex_unlock(rt_mutex *lock, wake_q_head *wqh);
void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *proxy_owner);
// 1 if task took the lock at once, 0 if the entry was queued, -EDEADLK.
int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_wait_entry *waiter, task_struct *task);
// 0 when the current task owns the lock; -EINTR, -ETIMEDOUT.
int rt_mutex_finish_proxy_lock(rt_mutex *lock, hrtimer_sleeper *to, rt_mutex_wait_entry *waiter);
// The task of the top waiter, or null.
task_struct *rt_mutex_next_owner(rt_mutex *lock);

// The scheduler's queries and the boost adjustments.
int rt_mutex_getprio(task_struct *task);
int rt_mutex_get_effective_prio(task_struct *task, int newprio);
task_struct *rt_mutex_get_top_task(task_struct *task);
void rt_mutex_adjust_prio(task_struct *task);
void rt_mutex_adjust_pi(task_struct *task);

}  // namespace varnu
