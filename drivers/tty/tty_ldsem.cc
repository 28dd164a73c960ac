// The line-discipline semaphore: a reader/writer lock whose waits end
// after a timeout, so that a discipline change gives up instead of
// blocking behind a reader for ever.  Uncontended, taking and releasing a
// read lock is one atomic add; the wait lock is taken only on contention.
#include <varnu/sched.h>
#include <varnu/tty_ldisc.h>

namespace varnu {

namespace {

// A waiting task, on its own stack.  A reader learns it was granted the
// lock when its task is cleared.
struct ldsem_waiter {
  list_link list;
  task_struct *task;
};

// Adds `delta` to the count unless it changed from *old; on a change,
// *old is the new value.
bool ldsem_cmpxchg(int *old, int nw, ld_semaphore *sem) {
  int seen = atomic_cmpxchg(&sem->count, *old, nw);
  if (seen == *old) {
    *old = nw;
    return true;
  }
  *old = seen;
  return false;
}

// Grants every waiting reader at once, unless a writer holds or waits.
void __ldsem_wake_readers(ld_semaphore *sem) {
  int adjust = static_cast<int>(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
  int count;
  for (;;) {
    count = atomic_add_return(adjust, &sem->count);
    if (count > 0) break;
    if (atomic_cmpxchg(&sem->count, count, count - adjust) == count) return;
  }
  for (ldsem_waiter *w : list_entries_safe(&sem->read_wait, ldsem_waiter, list)) {
    task_struct *tsk = w->task;
    smp_mb();
    WRITE_ONCE(w->task, nullptr);
    wake_up_process(tsk);
    put_task_struct(tsk);
  }
  list_init(&sem->read_wait);
  sem->wait_readers = 0;
}

// The first writer takes the lock itself when it runs.
void __ldsem_wake_writer(ld_semaphore *sem) {
  ldsem_waiter *w = list_first_entry(&sem->write_wait, ldsem_waiter, list);
  wake_up_process(w->task);
}

// Under the wait lock.
void __ldsem_wake(ld_semaphore *sem) {
  if (!list_empty(&sem->write_wait))
    __ldsem_wake_writer(sem);
  else if (!list_empty(&sem->read_wait))
    __ldsem_wake_readers(sem);
}

void ldsem_wake(ld_semaphore *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->wait_lock, flags);
  __ldsem_wake(sem);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_read_failed(ld_semaphore *sem, int count, long timeout) {
  int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
  ldsem_waiter waiter;

  spin_lock_irq(&sem->wait_lock);
  // Turn the attempt into a wait, unless the lock became free meanwhile.
  for (;;) {
    if (ldsem_cmpxchg(&count, count + adjust, sem)) break;
    if (count > 0) {
      spin_unlock_irq(&sem->wait_lock);
      return 1;
    }
  }
  list_add_tail(&waiter.list, &sem->read_wait);
  sem->wait_readers++;
  waiter.task = current;
  get_task_struct(current);
  // Nobody active: nobody else will wake the queue.
  if ((count & LDSEM_ACTIVE_MASK) == 0) __ldsem_wake(sem);
  spin_unlock_irq(&sem->wait_lock);

  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!READ_ONCE(waiter.task)) break;
    if (!timeout) break;
    timeout = schedule_timeout(timeout);
  }
  __set_current_state(TASK_RUNNING);

  if (!timeout) {
    // Granted after all, or give the wait back as if never tried.
    spin_lock_irq(&sem->wait_lock);
    if (waiter.task) {
      atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
      sem->wait_readers--;
      list_del(&waiter.list);
      spin_unlock_irq(&sem->wait_lock);
      put_task_struct(waiter.task);
      return 0;
    }
    spin_unlock_irq(&sem->wait_lock);
  }
  return 1;
}

// Under the wait lock: takes the lock only if it ends up the one holder.
bool writer_trylock(ld_semaphore *sem) {
  int count = atomic_add_return(LDSEM_ACTIVE_BIAS, &sem->count);
  for (;;) {
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) return true;
    if (ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem)) return false;
  }
}

int down_write_failed(ld_semaphore *sem, int count, long timeout) {
  int adjust = -LDSEM_ACTIVE_BIAS;
  ldsem_waiter waiter;
  bool locked = false;

  spin_lock_irq(&sem->wait_lock);
  for (;;) {
    if (ldsem_cmpxchg(&count, count + adjust, sem)) break;
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
      spin_unlock_irq(&sem->wait_lock);
      return 1;
    }
  }
  list_add_tail(&waiter.list, &sem->write_wait);
  waiter.task = current;
  set_current_state(TASK_UNINTERRUPTIBLE);
  for (;;) {
    if (!timeout) break;
    spin_unlock_irq(&sem->wait_lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&sem->wait_lock);
    set_current_state(TASK_UNINTERRUPTIBLE);
    locked = writer_trylock(sem);
    if (locked) break;
  }
  if (!locked) atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
  list_del(&waiter.list);
  spin_unlock_irq(&sem->wait_lock);
  __set_current_state(TASK_RUNNING);
  return locked;
}

}  // namespace

void __init_ldsem(ld_semaphore *sem, const char *, void *) {
  atomic_set(&sem->count, LDSEM_UNLOCKED);
  sem->wait_readers = 0;
  spin_lock_init(&sem->wait_lock);
  list_init(&sem->read_wait);
  list_init(&sem->write_wait);
}

int ldsem_down_read(ld_semaphore *sem, long timeout) {
  int count = atomic_add_return(LDSEM_READ_BIAS, &sem->count);
  if (count <= 0) return down_read_failed(sem, count, timeout);
  return 1;
}

int ldsem_down_read_trylock(ld_semaphore *sem) {
  int count = atomic_read(&sem->count);
  while (count >= 0)
    if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem)) return 1;
  return 0;
}

int ldsem_down_write(ld_semaphore *sem, long timeout) {
  int count = atomic_add_return(LDSEM_WRITE_BIAS, &sem->count);
  if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS) return down_write_failed(sem, count, timeout);
  return 1;
}

int ldsem_down_write_trylock(ld_semaphore *sem) {
  int count = atomic_read(&sem->count);
  while ((count & LDSEM_ACTIVE_MASK) == 0)
    if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem)) return 1;
  return 0;
}

void ldsem_up_read(ld_semaphore *sem) {
  int count = atomic_add_return(-LDSEM_READ_BIAS, &sem->count);
  if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0) ldsem_wake(sem);
}

void ldsem_up_write(ld_semaphore *sem) {
  int count = atomic_add_return(-LDSEM_WRITE_BIAS, &sem->count);
  if (count < 0) ldsem_wake(sem);
}

}  // namespace varnu
