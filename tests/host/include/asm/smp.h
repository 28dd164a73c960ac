// Host port: the CPU number.  Two simulated CPUs, 0 and 1, like the two
// hardware threads of the processor.
#pragma once

#include <asm/thread_info.h>
#include <varnu/cpumask.h>

namespace varnu {

// The CPU the current thread runs on, from its thread record as on the
// target (the scheduler keeps the record's cpu field; the port checks at
// every context switch that it matches the simulated CPU).
__always_inline unsigned raw_smp_processor_id() { return current_thread_info()->cpu; }

}  // namespace varnu
