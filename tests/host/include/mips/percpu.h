// Host port: the per-CPU areas of the two simulated CPUs.  Per-CPU
// variables are linked into their own section; each CPU's copy lies at the
// variable's address plus that CPU's offset.
#pragma once

#include <mips/smp.h>

// On the host the section has a name the linker brackets with
// __start_/__stop_ symbols.
#define PER_CPU_BASE_SECTION "varnu_percpu"

namespace varnu {

extern unsigned long __per_cpu_offset[NR_CPUS];

__always_inline unsigned long per_cpu_offset(unsigned cpu) { return __per_cpu_offset[cpu]; }

}  // namespace varnu

#define __my_cpu_offset (::varnu::per_cpu_offset(::varnu::raw_smp_processor_id()))
