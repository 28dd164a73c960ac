// Per-CPU data: each CPU has its own copy of a per-CPU variable or area,
// found by adding that CPU's offset to the variable's address.
#pragma once

#include <mips/percpu.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

#define DECLARE_PER_CPU(type, name) extern __section(PER_CPU_BASE_SECTION) __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(PER_CPU_BASE_SECTION) __typeof__(type) name

// The copy of CPU `cpu` of the per-CPU object at `ptr`.
#define per_cpu_ptr(ptr, cpu) \
  (reinterpret_cast<__typeof__(ptr)>(reinterpret_cast<unsigned long>(ptr) + ::varnu::per_cpu_offset(cpu)))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
// The copy of the CPU that runs now.
#define raw_cpu_ptr(ptr) \
  (reinterpret_cast<__typeof__(ptr)>(reinterpret_cast<unsigned long>(ptr) + __my_cpu_offset))
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)

namespace varnu {

// Zeroed per-CPU storage (one copy per possible CPU) or NULL; the result is
// used through per_cpu_ptr.
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void *ptr);

// Boot: the first chunk with the static per-CPU data (start_kernel, on
// boot memory), and its maps moved to the slab allocator once it runs.
void setup_per_cpu_areas();
void percpu_init_late();

}  // namespace varnu

#define alloc_percpu(type) (static_cast<type *>(::varnu::__alloc_percpu(sizeof(type), alignof(type))))
