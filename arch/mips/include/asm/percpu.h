// Per-CPU variables: linked into their own part of the data; each CPU's
// copy lies at the variable's address plus that CPU's offset.
#pragma once

#include <asm/thread_info.h>

#define PER_CPU_BASE_SECTION ".data..percpu"

namespace varnu {

// Set up by the per-CPU allocator's start-up (setup_per_cpu_areas).
extern unsigned long __per_cpu_offset[];

__always_inline unsigned long per_cpu_offset(unsigned cpu) { return __per_cpu_offset[cpu]; }

}  // namespace varnu

#define __my_cpu_offset (::varnu::per_cpu_offset(::varnu::current_thread_info()->cpu))
