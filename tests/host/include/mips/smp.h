// Host port: the CPU number and the reschedule message.  Two simulated
// CPUs, 0 and 1, like the two hardware threads of the processor.
#pragma once

#include <mips/thread_info.h>
#include <varnu/cpumask.h>

namespace varnu {

// The CPU the current thread runs on, from its thread record as on the
// target (the scheduler keeps the record's cpu field; the port checks at
// every context switch that it matches the simulated CPU).
__always_inline unsigned raw_smp_processor_id() { return current_thread_info()->cpu; }

// Interrupts `cpu` with the reschedule message: the software-interrupt bit
// of that CPU in Cause (line 0 for CPU 0, line 1 for CPU 1), as the
// platform's message operation does (tests/host/sched_port.cc).
void smp_send_reschedule(int cpu);

}  // namespace varnu
