// The context switch: `resume` saves prev's callee-saved registers, stack
// pointer and status in its task record, loads next's, and returns on
// next's stack the task that ran before on this CPU.  Called only by the
// schedule loop, with interrupts disabled.
#pragma once

#include <asm/thread_info.h>

namespace varnu {

task_struct *resume(task_struct *prev, task_struct *next, thread_stack_head *next_head);

}  // namespace varnu
