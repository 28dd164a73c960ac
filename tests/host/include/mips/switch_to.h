// Host port: the context switch.  A thread is a fiber; `resume` switches
// the running simulated CPU from prev's fiber to next's and returns, in the
// resumed thread, the task that ran before it on its CPU.  Interrupts must
// be disabled, and next's record must name this CPU.
#pragma once

#include <mips/thread_info.h>

namespace varnu {

task_struct *resume(task_struct *prev, task_struct *next, thread_stack_head *next_head);

}  // namespace varnu

// The schedule loop's switch: the host has no processor steps before it.
#define switch_to(prev, next) ::varnu::resume((prev), (next), ::varnu::task_thread_info(next))
