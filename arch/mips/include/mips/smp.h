// The CPU number: the two hardware threads are CPUs 0 and 1, and the
// number of the one that runs the caller is the `cpu` field of the current
// thread's record.
#pragma once

#include <mips/thread_info.h>
#include <varnu/cpumask.h>

namespace varnu {

__always_inline unsigned raw_smp_processor_id() { return current_thread_info()->cpu; }

// Interrupts `cpu` with the reschedule message (the platform's
// single-CPU message operation with action 1).
void smp_send_reschedule(int cpu);

}  // namespace varnu
