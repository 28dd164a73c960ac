// PLACEHOLDER for the priority-inheritance mutex (see <varnu/rtmutex.h>):
// a sleeping lock whose waiters are served in priority order, with the
// proxy operations of the futex code.  No boosting, no chain walk; the
// priority-inheritance mutex issue replaces this file.
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/rtmutex.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

// Every caller checks rt_mutex_has_waiters first; the first entry's priority is the one new takers
// are compared against.
rt_mutex_wait_entry *top_waiter(rt_mutex *lock) {
  return plist_first_entry(&lock->waiters, rt_mutex_wait_entry, node);
}

// Keeps RT_WAITERS_FLAG set in the owner word while entries are queued, so the word tells whether
// waiters exist.
void set_owner(rt_mutex *lock, task_struct *owner) {
  unsigned long v = reinterpret_cast<unsigned long>(owner);
  if (rt_mutex_has_waiters(lock)) v |= RT_WAITERS_FLAG;
  WRITE_ONCE(lock->owner, v);
}

// With waiters_lock held: takes the lock for task if it is free and task is
// the first waiter (with an entry) or ahead of every waiter (without one).
bool try_to_take_rt_mutex(rt_mutex *lock, task_struct *task, rt_mutex_wait_entry *waiter) {
  if (rt_mutex_owner(lock)) return false;
  if (waiter) {
    // A queued task takes the lock only as the first waiter, and leaves the list as it takes it.
    if (!rt_mutex_has_waiters(lock) || top_waiter(lock) != waiter) return false;
    plist_del(&waiter->node, &lock->waiters);
  } else if (rt_mutex_has_waiters(lock) && task->prio >= top_waiter(lock)->node.priority) {
    return false;
  }
  set_owner(lock, task);
  return true;
}

// The only error is -EDEADLK, when the task already owns the lock. The entry is queued at the
// task's priority of the moment, and the flag is set under waiters_lock.
int task_blocks_on_rt_mutex(rt_mutex *lock, rt_mutex_wait_entry *waiter, task_struct *task) {
  if (rt_mutex_owner(lock) == task) return -EDEADLK;
  waiter->task = task;
  waiter->lock = lock;
  plist_link_init(&waiter->node, task->prio);
  plist_add(&waiter->node, &lock->waiters);
  WRITE_ONCE(lock->owner, lock->owner | RT_WAITERS_FLAG);
  return 0;
}

// The entry may already be off the list, taken in try_to_take_rt_mutex, so it is removed only
// while still linked.
void remove_waiter(rt_mutex *lock, rt_mutex_wait_entry *waiter) {
  if (!plist_link_empty(&waiter->node)) plist_del(&waiter->node, &lock->waiters);
}

// Run after each take or give-up, so the flag is cleared once the list is empty.
void fixup_waiters_flag(rt_mutex *lock) {
  if (!rt_mutex_has_waiters(lock)) WRITE_ONCE(lock->owner, lock->owner & ~RT_WAITERS_FLAG);
}

// With waiters_lock held (interrupts off), the entry queued.
int wait_for_lock(rt_mutex *lock, hrtimer_sleeper *timeout, rt_mutex_wait_entry *waiter) {
  // Sleeping is entered with waiters_lock dropped. The state is set again before the next test, so
  // a wake that comes between the test and schedule() is not lost. When both the timeout and a
  // signal hold, -ETIMEDOUT wins.
  for (;;) {
    if (try_to_take_rt_mutex(lock, current, waiter)) return 0;
    if (timeout && !READ_ONCE(timeout->task)) return -ETIMEDOUT;
    if (signal_pending(current)) return -EINTR;
    spin_unlock_irq(&lock->waiters_lock);
    schedule();
    spin_lock_irq(&lock->waiters_lock);
    set_current_state(TASK_INTERRUPTIBLE);
  }
}

}  // namespace

void __rt_mutex_init(rt_mutex *lock, const char *) {
  spin_lock_init(&lock->waiters_lock);
  plist_anchor_init(&lock->waiters);
  lock->owner = 0;
}

int rt_mutex_timed_futex_lock(rt_mutex *lock, hrtimer_sleeper *timeout) {
  rt_mutex_wait_entry waiter;
  rt_mutex_init_waiter(&waiter);
  spin_lock_irq(&lock->waiters_lock);
  if (try_to_take_rt_mutex(lock, current, nullptr)) {
    spin_unlock_irq(&lock->waiters_lock);
    return 0;
  }
  // The sleeping state is set before the entry is queued, so a wake from an unlock that comes
  // right after still counts.
  set_current_state(TASK_INTERRUPTIBLE);
  if (timeout) hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
  int ret = task_blocks_on_rt_mutex(lock, &waiter, current);
  if (!ret) ret = wait_for_lock(lock, timeout, &waiter);
  // Back to running before waiters_lock is dropped, so the entry can be removed while still
  // holding it.
  __set_current_state(TASK_RUNNING);
  if (ret) remove_waiter(lock, &waiter);
  fixup_waiters_flag(lock);
  spin_unlock_irq(&lock->waiters_lock);
  if (timeout) hrtimer_cancel(&timeout->timer);
  return ret;
}

int rt_mutex_trylock(rt_mutex *lock) {
  unsigned long flags;
  spin_lock_irqsave(&lock->waiters_lock, flags);
  int ret = try_to_take_rt_mutex(lock, current, nullptr);
  fixup_waiters_flag(lock);
  spin_unlock_irqrestore(&lock->waiters_lock, flags);
  return ret;
}

// Returns true when the first waiter's task was queued on wqh; the caller wakes it after
// waiters_lock is released, and that waiter takes the lock in try_to_take_rt_mutex.
bool rt_mutex_futex_unlock(rt_mutex *lock, wake_q_head *wqh) {
  unsigned long flags;
  spin_lock_irqsave(&lock->waiters_lock, flags);
  if (!rt_mutex_has_waiters(lock)) {
    WRITE_ONCE(lock->owner, 0ul);
    spin_unlock_irqrestore(&lock->waiters_lock, flags);
    return false;
  }
  // No owner until the woken top waiter takes it.
  WRITE_ONCE(lock->owner, RT_WAITERS_FLAG);
  wake_q_add(wqh, top_waiter(lock)->task);
  spin_unlock_irqrestore(&lock->waiters_lock, flags);
  return true;
}

void rt_mutex_unlock(rt_mutex *lock) {
  DEFINE_WAKE_Q(wake_q);
  bool deboost = rt_mutex_futex_unlock(lock, &wake_q);
  wake_up_q(&wake_q);
  // rt_mutex_adjust_prio has an empty body in this file, so nothing changes here.
  if (deboost) rt_mutex_adjust_prio(current);
}

void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner) {
  __rt_mutex_init(lock, nullptr);
  // A freshly initialised lock has no waiters, so the flag is left clear.
  lock->owner = reinterpret_cast<unsigned long>(proxy_owner);
}

void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *) {
  WRITE_ONCE(lock->owner, rt_mutex_has_waiters(lock) ? RT_WAITERS_FLAG : 0ul);
}

int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_wait_entry *waiter, task_struct *task) {
  spin_lock_irq(&lock->waiters_lock);
  if (try_to_take_rt_mutex(lock, task, nullptr)) {
    spin_unlock_irq(&lock->waiters_lock);
    return 1;
  }
  int ret = task_blocks_on_rt_mutex(lock, waiter, task);
  // An error is kept only while the lock still has an owner; without one the queued entry stays,
  // and the finish step takes the lock later.
  if (ret && !rt_mutex_owner(lock)) ret = 0;
  if (ret) remove_waiter(lock, waiter);
  spin_unlock_irq(&lock->waiters_lock);
  return ret;
}

int rt_mutex_finish_proxy_lock(rt_mutex *lock, hrtimer_sleeper *to, rt_mutex_wait_entry *waiter) {
  spin_lock_irq(&lock->waiters_lock);
  set_current_state(TASK_INTERRUPTIBLE);
  int ret = wait_for_lock(lock, to, waiter);
  __set_current_state(TASK_RUNNING);
  if (ret) remove_waiter(lock, waiter);
  fixup_waiters_flag(lock);
  spin_unlock_irq(&lock->waiters_lock);
  return ret;
}

task_struct *rt_mutex_next_owner(rt_mutex *lock) {
  // Null when no entry is queued.
  return rt_mutex_has_waiters(lock) ? top_waiter(lock)->task : nullptr;
}

void rt_mutex_adjust_prio(task_struct *) {}

}  // namespace varnu
