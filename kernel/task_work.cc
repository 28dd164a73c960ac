// Task work: a lock-free stack of callbacks on each task, run by the task
// itself on its way back to user space or out of existence.
#include <mips/cmpxchg.h>
#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/spinlock.h>
#include <varnu/task_work.h>

namespace varnu {

namespace {

// Closes the queue of a task that has passed its final run.
task_work work_exited = {nullptr, nullptr};

}  // namespace

int task_work_add(task_struct *task, task_work *work, bool notify) {
  task_work *head;
  do {
    head = READ_ONCE(task->task_works);
    if (unlikely(head == &work_exited)) return -ESRCH;
    work->next = head;
  } while (cmpxchg(&task->task_works, head, work) != head);

  // A task running in user space on another CPU enters the kernel and sees
  // the flag; one whose flag is already set has been told.
  if (notify && !test_and_set_bit(TIF_NOTIFY_RESUME, &task_thread_info(task)->flags)) kick_process(task);
  return 0;
}

task_work *task_work_cancel(task_struct *task, void (*func)(task_work *)) {
  if (likely(!READ_ONCE(task->task_works))) return nullptr;
  task_work **pprev = &task->task_works;
  task_work *work;
  unsigned long flags;
  // task_work_run waits for this lock after detaching the chain, so an
  // entry is never both unlinked here and run there.
  spin_lock_irqsave(&task->pi_lock, flags);
  while ((work = READ_ONCE(*pprev))) {
    if (work->func != func)
      pprev = &work->next;
    else if (cmpxchg(pprev, work, work->next) == work)
      break;
  }
  spin_unlock_irqrestore(&task->pi_lock, flags);
  return work;
}

void task_work_run() {
  task_struct *task = current;
  for (;;) {
    task_work *work, *head;
    do {
      head = nullptr;
      work = READ_ONCE(task->task_works);
      // Already closed: nothing can be queued any more.
      if (work == &work_exited) return;
      if (!work) {
        if (task->flags & PF_EXITING)
          head = &work_exited;
        else
          break;
      }
    } while (cmpxchg(&task->task_works, work, head) != work);
    if (!work) return;

    // A cancel may still be unlinking an entry of the detached chain.
    spin_unlock_wait(&task->pi_lock);

    do {
      task_work *next = work->next;  // the function may free its record
      work->func(work);
      work = next;
      cond_resched();
    } while (work);
  }
}

}  // namespace varnu
