// Counting semaphores: a count of available units instead of an owner.
// Any task may release a unit, and `up` may run in an interrupt handler.
// Waiters are served strictly in arrival order: a release hands its unit
// straight to the first sleeper, so a later arrival cannot take it.
//
// `down_trylock` returns 0 when it took a unit and 1 when none was free,
// the reverse of the mutex and rwsem try operations.
#pragma once

#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

struct counting_semaphore {
  spinlock lock;  // always taken with interrupts disabled
  unsigned int count;  // units available now; 0 while anybody waits
  list_link waiters_list;  // semaphore_wait_entry, in arrival order
};

// On the sleeper's stack.
struct semaphore_wait_entry {
  list_link list;
  task_struct *task;
  bool granted;  // a release handed a unit to this waiter
};

#define __SEMAPHORE_INITIALIZER(name, n) \
  { __SPIN_LOCK_UNLOCKED, (n), LIST_LINK_INIT((name).waiters_list) }
#define DEFINE_SEMAPHORE(name) ::varnu::counting_semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

inline void sema_init(counting_semaphore *sem, int val) {
  spin_lock_init(&sem->lock);
  sem->count = static_cast<unsigned int>(val);
  list_init(&sem->waiters_list);
}

void down(counting_semaphore *sem);
// 0, or -EINTR on a pending signal.
int down_interruptible(counting_semaphore *sem);
// 0, or -EINTR on a pending SIGKILL.
int down_killable(counting_semaphore *sem);
// 0, or -ETIME when `timeout` jiffies ran out first.
int down_timeout(counting_semaphore *sem, long timeout);
// 0 when a unit was taken, 1 when none was free; never sleeps.
int down_trylock(counting_semaphore *sem);
void up(counting_semaphore *sem);

}  // namespace varnu
