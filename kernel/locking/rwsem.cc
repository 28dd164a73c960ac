// Reader-writer semaphores on a spin lock.
// Wait entries live on the sleeper's stack and are always unlinked before
// the sleeper returns; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <mips/irqflags.h>
#include <varnu/errno.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

// The grant routine (waiters_lock held, list non-empty): a writer at the
// head is only woken, when `wakewrite`; otherwise the readers at the front
// are granted, up to the first writer.
void rwsem_do_wake(rwsem *sem, bool wakewrite) {
  rwsem_wait_entry *w = list_first_entry(&sem->waiters_list, rwsem_wait_entry, list);
  if (w->type == rwsem_waiting::for_write) {
    if (wakewrite) wake_up_process(w->task);
    return;
  }
  s32 woken = 0;
  list_link *pos = sem->waiters_list.next;
  while (pos != &sem->waiters_list) {
    w = list_entry(pos, rwsem_wait_entry, list);
    if (w->type == rwsem_waiting::for_write) break;
    list_link *next = pos->next;
    list_del(&w->list);
    task_struct *task = w->task;
    // The reader may return the moment it sees null: it must find itself
    // unlinked and counted, and its entry is not touched again.
    smp_mb();
    WRITE_ONCE(w->task, nullptr);
    wake_up_process(task);
    put_task_struct(task);
    woken++;
    pos = next;
  }
  sem->activity += woken;
}

}  // namespace

void __init_rwsem(rwsem *sem, const char *, void *) {
  sem->activity = 0;
  spin_lock_init(&sem->waiters_lock);
  list_init(&sem->waiters_list);
}

__sched void __down_read(rwsem *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->waiters_lock, flags);
  if (sem->activity >= 0 && list_empty(&sem->waiters_list)) {
    sem->activity++;
    spin_unlock_irqrestore(&sem->waiters_lock, flags);
    return;
  }
  task_struct *tsk = current;
  set_current_state(TASK_UNINTERRUPTIBLE);
  rwsem_wait_entry waiter;
  waiter.task = tsk;
  waiter.type = rwsem_waiting::for_read;
  get_task_struct(tsk);
  list_add_tail(&waiter.list, &sem->waiters_list);
  spin_unlock_irqrestore(&sem->waiters_lock, flags);

  while (smp_load_acquire(&waiter.task)) {
    schedule();
    set_current_state(TASK_UNINTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
}

int __down_read_trylock(rwsem *sem) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->waiters_lock, flags);
  if (sem->activity >= 0 && list_empty(&sem->waiters_list)) {
    sem->activity++;
    ret = 1;
  }
  spin_unlock_irqrestore(&sem->waiters_lock, flags);
  return ret;
}

__sched int __down_write_common(rwsem *sem, long state) {
  unsigned long flags;
  spin_lock_irqsave(&sem->waiters_lock, flags);
  task_struct *tsk = current;
  rwsem_wait_entry waiter;
  waiter.task = tsk;
  waiter.type = rwsem_waiting::for_write;
  list_add_tail(&waiter.list, &sem->waiters_list);

  // The free test comes first: a writer takes a free semaphore at once,
  // whoever is queued ahead of it.
  while (sem->activity != 0) {
    if (signal_pending_state(state, tsk)) {
      list_del(&waiter.list);
      // Readers may have queued only because of this writer: while
      // readers (or nobody) hold the semaphore, grant them now.
      if (!list_empty(&sem->waiters_list) && sem->activity >= 0) rwsem_do_wake(sem, true);
      spin_unlock_irqrestore(&sem->waiters_lock, flags);
      __set_current_state(TASK_RUNNING);
      return -EINTR;
    }
    set_current_state(state);
    spin_unlock_irqrestore(&sem->waiters_lock, flags);
    schedule();
    spin_lock_irqsave(&sem->waiters_lock, flags);
  }
  // Running again here (woken, or never slept).  An uncontended take does
  // not touch the task: the boot thread may not have a task record yet.
  sem->activity = -1;
  list_del(&waiter.list);
  spin_unlock_irqrestore(&sem->waiters_lock, flags);
  return 0;
}

__sched void __down_write(rwsem *sem) { __down_write_common(sem, TASK_UNINTERRUPTIBLE); }

__sched int __down_write_killable(rwsem *sem) { return __down_write_common(sem, TASK_KILLABLE); }

int __down_write_trylock(rwsem *sem) {
  unsigned long flags;
  int ret = 0;
  spin_lock_irqsave(&sem->waiters_lock, flags);
  if (sem->activity == 0) {
    sem->activity = -1;
    ret = 1;
  }
  spin_unlock_irqrestore(&sem->waiters_lock, flags);
  return ret;
}

void __up_read(rwsem *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->waiters_lock, flags);
  if (--sem->activity == 0 && !list_empty(&sem->waiters_list)) {
    // Only a writer can be at the head while readers hold the semaphore;
    // it takes the semaphore itself when it runs.
    wake_up_process(list_first_entry(&sem->waiters_list, rwsem_wait_entry, list)->task);
  }
  spin_unlock_irqrestore(&sem->waiters_lock, flags);
}

void __up_write(rwsem *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->waiters_lock, flags);
  sem->activity = 0;
  if (!list_empty(&sem->waiters_list)) rwsem_do_wake(sem, true);
  spin_unlock_irqrestore(&sem->waiters_lock, flags);
}

void __downgrade_write(rwsem *sem) {
  unsigned long flags;
  spin_lock_irqsave(&sem->waiters_lock, flags);
  sem->activity = 1;
  if (!list_empty(&sem->waiters_list) &&
      list_first_entry(&sem->waiters_list, rwsem_wait_entry, list)->type == rwsem_waiting::for_read)
    rwsem_do_wake(sem, false);
  spin_unlock_irqrestore(&sem->waiters_lock, flags);
}

__sched void down_read(rwsem *sem) { __down_read(sem); }
int down_read_trylock(rwsem *sem) { return __down_read_trylock(sem); }
__sched void down_write(rwsem *sem) { __down_write(sem); }

__sched int down_write_killable(rwsem *sem) {
  if (__down_write_killable(sem)) return -EINTR;
  return 0;
}

int down_write_trylock(rwsem *sem) { return __down_write_trylock(sem); }
void up_read(rwsem *sem) { __up_read(sem); }
void up_write(rwsem *sem) { __up_write(sem); }
void downgrade_write(rwsem *sem) { __downgrade_write(sem); }

int rwsem_is_locked(rwsem *sem) {
  unsigned long flags = arch_local_irq_save();
  if (!spin_trylock(&sem->waiters_lock)) {
    arch_local_irq_restore(flags);
    return 1;
  }
  int ret = sem->activity != 0;
  spin_unlock(&sem->waiters_lock);
  arch_local_irq_restore(flags);
  return ret;
}

}  // namespace varnu
