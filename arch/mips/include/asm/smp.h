// The number of the processor that runs the caller: the `cpu` field of the
// current thread's record.
#pragma once

#include <asm/thread_info.h>

namespace varnu {

__always_inline unsigned raw_smp_processor_id() { return current_thread_info()->cpu; }

}  // namespace varnu
