// The context switch.  `switch_to` (prev, next) is what the schedule loop
// runs, with interrupts disabled and the run-queue lock held: the processor
// steps first (`mips_prepare_switch`: the outgoing thread gives up the FPU,
// the incoming one's pending FP exceptions become a signal, the LL link is
// cleared, UserLocal is loaded), then `resume`, which saves prev's
// callee-saved registers, stack pointer and Status in its task record,
// loads next's, and returns on next's stack the task that ran before on
// this CPU.
#pragma once

#include <mips/thread_info.h>

namespace varnu {

task_struct *resume(task_struct *prev, task_struct *next, thread_stack_head *next_head) __asm__("resume");
void mips_prepare_switch(task_struct *prev, task_struct *next);

}  // namespace varnu

#define switch_to(prev, next) \
  (::varnu::mips_prepare_switch((prev), (next)), ::varnu::resume((prev), (next), ::varnu::task_thread_info(next)))
