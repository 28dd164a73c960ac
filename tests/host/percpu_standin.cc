// Host port: the per-CPU areas of the two simulated CPUs.
// PLACEHOLDER for the per-CPU allocator's start-up over the host machine
// (setup_per_cpu_areas): the port sets the two CPUs' areas up itself; the
// allocation entry points over them are in percpu_api_standin.cc.  Each CPU's unit holds a copy of the image's per-CPU section
// followed by a dynamic area carved first-fit.
#include <cstdint>
#include <cstring>
#include <map>

#include "host/arena.h"
#include "host/machine.h"
#include "host/standins.h"

#include <mips/sections.h>
#include <varnu/percpu.h>

extern char __start_varnu_percpu[] __attribute__((weak));
extern char __stop_varnu_percpu[] __attribute__((weak));

namespace varnu {

unsigned long __per_cpu_offset[NR_CPUS];

}  // namespace varnu

namespace varnu::host {

unsigned long percpu_live;
bool alloc_should_fail(gfp_t gfp);

constexpr unsigned long dynamic_size = 64 * 1024;
unsigned long static_size;      // the copied section, rounded to 16
unsigned long unit_size;
char *units[NR_CPUS];
uintptr_t canonical;            // the per-CPU pointer of unit offset 0
std::map<unsigned long, unsigned long> free_areas;  // offset -> size
std::map<unsigned long, unsigned long> used_areas;

namespace {
char *section_start, *section_end;  // a test's own static section
}  // namespace

void set_percpu_section(void *start, size_t size) {
  section_start = static_cast<char *>(start);
  section_end = section_start + size;
}

void percpu_section_reset() { section_start = section_end = nullptr; }

void percpu_init() {
  if (units[0]) return;
  arena_init();
  unsigned long section = __start_varnu_percpu ? __stop_varnu_percpu - __start_varnu_percpu : 0;
  static_size = (section + 15) & ~15ul;
  unit_size = (static_size + dynamic_size + 4095) & ~4095ul;
  unsigned order = 0;
  while ((4096ul << order) < unit_size * NR_CPUS) order++;
  char *block = static_cast<char *>(arena_alloc_frames(order));
  if (!block) fatal("no arena memory for the per-CPU areas");
  memset(block, 0, 4096ul << order);
  canonical = __start_varnu_percpu ? reinterpret_cast<uintptr_t>(__start_varnu_percpu)
                                   : reinterpret_cast<uintptr_t>(block);
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    units[cpu] = block + cpu * unit_size;
    if (section) memcpy(units[cpu], __start_varnu_percpu, section);
    __per_cpu_offset[cpu] = reinterpret_cast<uintptr_t>(units[cpu]) - canonical;
  }
  free_areas[static_size] = unit_size - static_size;
}

}  // namespace varnu::host


namespace varnu {

char *percpu_section_start() {
  if (host::section_start) return host::section_start;
  return __start_varnu_percpu ? __start_varnu_percpu : reinterpret_cast<char *>(host::canonical);
}

char *percpu_section_end() {
  if (host::section_start) return host::section_end;
  return __start_varnu_percpu ? __stop_varnu_percpu : reinterpret_cast<char *>(host::canonical);
}

}  // namespace varnu
