// target-only
// PLACEHOLDER for the per-CPU allocator (its start-up setup_per_cpu_areas
// and __alloc_percpu / free_percpu): until that issue lands every CPU's
// offset is 0 and dynamic per-CPU allocations fail.
#include <varnu/percpu.h>

namespace varnu {

unsigned long __per_cpu_offset[NR_CPUS];

void *__alloc_percpu(size_t, size_t) { return nullptr; }

void *__alloc_percpu_gfp(size_t, size_t, gfp_t) { return nullptr; }

void free_percpu(void *) {}

}  // namespace varnu
