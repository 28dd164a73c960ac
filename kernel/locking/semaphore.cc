// Counting semaphores: the take and release paths and the one sleep routine
// behind the four sleeping variants.
// Wait entries live on the sleeper's stack and are always unlinked before
// the sleeper returns; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/semaphore.h>

namespace varnu {

namespace {

// Sleeps for a unit with `lock` held (interrupts disabled) on entry and on
// return.  A grant is tested before the signal and time-out tests of the
// next pass, so a unit granted at the same moment as a signal or a
// time-out still counts as taken.
__always_inline int down_common(counting_semaphore *sem, long state, long timeout) {
  task_struct *task = current;
  semaphore_wait_entry waiter;
  waiter.task = task;
  waiter.granted = false;
  list_add_tail(&waiter.list, &sem->waiters_list);
  for (;;) {
    if (signal_pending_state(state, task)) {
      list_del(&waiter.list);
      return -EINTR;
    }
    if (timeout <= 0) {
      list_del(&waiter.list);
      return -ETIME;
    }
    set_current_state(state);
    spin_unlock_irq(&sem->lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&sem->lock);
    if (waiter.granted) return 0;
  }
}

__sched int __down(counting_semaphore *sem) { return down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

__sched int __down_interruptible(counting_semaphore *sem) {
  return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

__sched int __down_killable(counting_semaphore *sem) { return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

__sched int __down_timeout(counting_semaphore *sem, long timeout) {
  return down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

// Hands a unit to the first waiter (lock held).
void __up(counting_semaphore *sem) {
  semaphore_wait_entry *w = list_first_entry(&sem->waiters_list, semaphore_wait_entry, list);
  list_del(&w->list);
  task_struct *task = w->task;
  w->granted = true;
  wake_up_process(task);
}

}  // namespace

__sched void down(counting_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (likely(sem->count > 0))
    sem->count--;
  else
    __down(sem);
  spin_unlock_irqrestore(&sem->lock, flags);
}

__sched int down_interruptible(counting_semaphore *sem) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->lock, flags);
  if (likely(sem->count > 0))
    sem->count--;
  else
    ret = __down_interruptible(sem);
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

__sched int down_killable(counting_semaphore *sem) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->lock, flags);
  if (likely(sem->count > 0))
    sem->count--;
  else
    ret = __down_killable(sem);
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

__sched int down_timeout(counting_semaphore *sem, long timeout) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->lock, flags);
  if (likely(sem->count > 0))
    sem->count--;
  else
    ret = __down_timeout(sem, timeout);
  spin_unlock_irqrestore(&sem->lock, flags);
  return ret;
}

int down_trylock(counting_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  int count = static_cast<int>(sem->count - 1u);
  if (likely(count >= 0)) sem->count = static_cast<unsigned int>(count);
  spin_unlock_irqrestore(&sem->lock, flags);
  return count < 0;
}

void up(counting_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->lock, flags);
  if (likely(list_empty(&sem->waiters_list)))
    sem->count++;
  else
    __up(sem);
  spin_unlock_irqrestore(&sem->lock, flags);
}

}  // namespace varnu
