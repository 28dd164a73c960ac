// The system call another task is executing (for /proc/<pid>/syscall).
#include <varnu/diagnostics.h>
#include <varnu/errno.h>

namespace varnu {

int task_current_syscall(task_struct *target, long *callno, unsigned long args[6],
                         unsigned int maxargs, unsigned long *sp, unsigned long *pc) {
  if (maxargs > 6) return -EINVAL;
  // PLACEHOLDER: tasks, their saved register frames and wait_task_inactive
  // do not exist yet; until they do every task reads as having changed
  // state meanwhile ("try again").
  return -EAGAIN;
}

}  // namespace varnu
