// target-only
// The per-CPU offsets of the two CPUs: 0 until setup_per_cpu_areas (the
// per-CPU allocator's start-up) sets them.
#include <varnu/percpu.h>

namespace varnu {

unsigned long __per_cpu_offset[NR_CPUS];

}  // namespace varnu
