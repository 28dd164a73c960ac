// Per-CPU areas: per-CPU variables are linked into their own section; each
// CPU's copy lies at the variable's address plus that CPU's offset.
#pragma once

#include <mips/smp.h>

#define PER_CPU_BASE_SECTION ".data..percpu"

namespace varnu {

// Set by the per-CPU allocator's start-up (setup_per_cpu_areas); until
// then every offset is 0 and the boot CPU uses the section itself.
extern unsigned long __per_cpu_offset[NR_CPUS];

__always_inline unsigned long per_cpu_offset(unsigned cpu) { return __per_cpu_offset[cpu]; }

}  // namespace varnu

#define __my_cpu_offset (::varnu::per_cpu_offset(::varnu::raw_smp_processor_id()))
