// Task work: callbacks queued on a task that it runs itself, before it
// returns to user space or while it exits.  The queue is a lock-free stack
// on the task; once the task has passed its final run during exit a
// sentinel closes it, so nothing queued later can be lost silently.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;

// One queued callback, embedded in its user's structure; the function gets
// the record itself.
struct task_work {
  task_work *next;
  void (*func)(task_work *work);
};

inline void init_task_work(task_work *work, void (*func)(task_work *)) { work->func = func; }

// Queues `work` on `task`: 0, or -ESRCH when the task has finished exiting
// (the caller must then do the work itself).  With `notify` the task's
// notify-resume flag is set and, if it was clear, the task is kicked.
int task_work_add(task_struct *task, task_work *work, bool notify);
// Removes and returns the most recently queued record whose function is
// `func`, or NULL.
task_work *task_work_cancel(task_struct *task, void (*func)(task_work *));
// Runs the current task's queued work until none is left; an exiting task
// (PF_EXITING) closes its queue on the way out.
void task_work_run();

}  // namespace varnu
