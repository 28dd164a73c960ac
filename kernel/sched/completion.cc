// Completions.  Everything about `done` happens under the wait queue's
// lock with interrupts disabled; every waiter is exclusive and queued at
// the back, so `complete` wakes exactly the waiter that queued first.
#include <varnu/completion.h>

#include "sched.h"

namespace varnu {

// Adds one to done and wakes at most one waiter. If nobody is waiting, the count stays, so the
// next waiter or try_wait_for_completion takes it without sleeping.
void complete(completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  x->done++;
  __wake_up_locked(&x->wait, TASK_NORMAL, 1);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(completion *x) {
  unsigned long flags;
  spin_lock_irqsave(&x->wait.lock, flags);
  x->done += 0x7fffffffu;
  // An exclusive count of 0 wakes every waiter on the queue, not just the first.
  __wake_up_locked(&x->wait, TASK_NORMAL, 0);
  spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Called, and returns, with the queue lock held; it drops the lock only around action. It returns
// 0 on timeout, -ERESTARTSYS on a signal that state allows, and otherwise the remaining timeout,
// at least 1.
static long __sched do_wait_for_common(completion *x, long (*action)(long), long timeout, long state) {
  if (!x->done) {
    DECLARE_WAITQUEUE(wait, current);
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_entry_tail(&x->wait, &wait);
    // done is checked again after each sleep, because the wake-up may have come from a signal or
    // the timer, or another waiter may have taken the count first.
    do {
      if (signal_pending_state(state, current)) {
        timeout = -ERESTARTSYS;
        break;
      }
      // The queue lock orders this against complete().
      __set_current_state(state);
      spin_unlock_irq(&x->wait.lock);
      timeout = action(timeout);
      spin_lock_irq(&x->wait.lock);
    } while (!x->done && timeout);
    __remove_wait_queue(&x->wait, &wait);
    // On timeout or signal no count is consumed, and the entry is already off the queue.
    if (!x->done) return timeout;
  }
  x->done--;
  // Example: complete() lands just as the timeout expires, so action returns 0 but done is 1. The
  // count is taken and 1 is returned, which keeps success distinct from a timeout.
  return timeout ? timeout : 1;
}

static long __sched wait_for_common(completion *x, long timeout, long state) {
  spin_lock_irq(&x->wait.lock);
  timeout = do_wait_for_common(x, schedule_timeout, timeout, state);
  spin_unlock_irq(&x->wait.lock);
  return timeout;
}

static long __sched wait_for_common_io(completion *x, long timeout) {
  spin_lock_irq(&x->wait.lock);
  timeout = do_wait_for_common(x, io_schedule_timeout, timeout, TASK_UNINTERRUPTIBLE);
  spin_unlock_irq(&x->wait.lock);
  return timeout;
}

void __sched wait_for_completion(completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long __sched wait_for_completion_timeout(completion *x, unsigned long timeout) {
  return static_cast<unsigned long>(wait_for_common(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}

int __sched wait_for_completion_interruptible(completion *x) {
  long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
  // Every remaining-time value becomes 0; only an interrupting signal is reported to the caller.
  return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long __sched wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout) {
  return wait_for_common(x, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}

int __sched wait_for_completion_killable(completion *x) {
  long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
  return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long __sched wait_for_completion_killable_timeout(completion *x, unsigned long timeout) {
  return wait_for_common(x, static_cast<long>(timeout), TASK_KILLABLE);
}

void __sched wait_for_completion_io(completion *x) { wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT); }

unsigned long __sched wait_for_completion_io_timeout(completion *x, unsigned long timeout) {
  return static_cast<unsigned long>(wait_for_common_io(x, static_cast<long>(timeout)));
}

bool try_wait_for_completion(completion *x) {
  // The unlocked read only lets the call skip the lock when nothing is done. The locked re-check
  // is needed because another consumer may take the last count in between.
  if (!READ_ONCE(x->done)) return false;
  unsigned long flags;
  bool ret = true;
  spin_lock_irqsave(&x->wait.lock, flags);
  if (!x->done)
    ret = false;
  else
    x->done--;
  spin_unlock_irqrestore(&x->wait.lock, flags);
  return ret;
}

// A complete() still running on another CPU has finished with the
// completion once its lock was released (or is free).
bool completion_done(completion *x) {
  if (!READ_ONCE(x->done)) return false;
  smp_rmb();
  spin_unlock_wait(&x->wait.lock);
  return true;
}

}  // namespace varnu
