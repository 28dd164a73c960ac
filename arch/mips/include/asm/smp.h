// The CPU number: the two hardware threads are CPUs 0 and 1.
#pragma once

#include <asm/thread_info.h>
#include <varnu/cpumask.h>

namespace varnu {

// The CPU the current thread runs on, from its thread record.
__always_inline unsigned raw_smp_processor_id() { return current_thread_info()->cpu; }

}  // namespace varnu
