// target-only
// PLACEHOLDER for the per-CPU areas of the per-CPU allocator issue
// (setup_per_cpu_areas): until it lands every CPU's offset is 0, so both
// CPUs share the image's one copy of each per-CPU variable.  That is sound
// only while the second CPU runs none of their users (it is not started
// yet); the per-CPU allocator issue deletes this file.
#include <asm/cpu-info.h>
#include <varnu/percpu.h>

namespace varnu {

unsigned long __per_cpu_offset[NR_CPUS];

}  // namespace varnu
