// Host port: the per-CPU areas of the two simulated CPUs.
// PLACEHOLDER for the per-CPU allocator (its start-up, setup_per_cpu_areas,
// and __alloc_percpu / free_percpu): the per-CPU allocator issue replaces
// this file.  Each CPU's unit holds a copy of the image's per-CPU section
// followed by a dynamic area carved first-fit.
#include <cstdint>
#include <cstring>
#include <map>

#include "host/arena.h"
#include "host/machine.h"
#include "host/standins.h"

#include <varnu/percpu.h>

extern char __start_varnu_percpu[] __attribute__((weak));
extern char __stop_varnu_percpu[] __attribute__((weak));

namespace varnu {

unsigned long __per_cpu_offset[NR_CPUS];

}  // namespace varnu

namespace varnu::host {

unsigned long percpu_live;
bool alloc_should_fail(gfp_t gfp);

namespace {

constexpr unsigned long dynamic_size = 64 * 1024;
unsigned long static_size;      // the copied section, rounded to 16
unsigned long unit_size;
char *units[NR_CPUS];
uintptr_t canonical;            // the per-CPU pointer of unit offset 0
std::map<unsigned long, unsigned long> free_areas;  // offset -> size
std::map<unsigned long, unsigned long> used_areas;

}  // namespace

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

using namespace varnu::host;

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) {
  percpu_init();
  if (alloc_should_fail(gfp)) return nullptr;
  if (size == 0 || size > dynamic_size) return nullptr;
  if (align < 4) align = 4;
  size = (size + 3) & ~size_t(3);
  for (auto it = free_areas.begin(); it != free_areas.end(); ++it) {
    unsigned long off = (it->first + align - 1) & ~(align - 1);
    unsigned long end = it->first + it->second;
    if (off + size > end) continue;
    unsigned long start = it->first;
    free_areas.erase(it);
    if (off > start) free_areas[start] = off - start;
    if (off + size < end) free_areas[off + size] = end - off - size;
    used_areas[off] = size;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) memset(units[cpu] + off, 0, size);
    percpu_live++;
    return reinterpret_cast<void *>(canonical + off);
  }
  return nullptr;
}

void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }

void free_percpu(void *ptr) {
  if (!ptr) return;
  unsigned long off = reinterpret_cast<uintptr_t>(ptr) - canonical;
  auto it = used_areas.find(off);
  if (it == used_areas.end()) fatal("free_percpu(%p): not a per-CPU allocation", ptr);
  unsigned long size = it->second;
  used_areas.erase(it);
  percpu_live--;
  // Give the area back, merged with free neighbours.
  auto next = free_areas.lower_bound(off);
  if (next != free_areas.end() && next->first == off + size) {
    size += next->second;
    free_areas.erase(next);
  }
  auto prev = free_areas.lower_bound(off);
  if (prev != free_areas.begin()) {
    --prev;
    if (prev->first + prev->second == off) {
      prev->second += size;
      return;
    }
  }
  free_areas[off] = size;
}

}  // namespace varnu
