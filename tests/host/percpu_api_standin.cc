// Host port: dynamic per-CPU allocation over the areas of percpu_standin.cc.
// PLACEHOLDER for the per-CPU allocator in the host tests: the real one
// (mm/percpu.cc) builds its first chunk from boot memory at start-up, which
// the port does not run for every test; its own tests link it ahead of the
// port (tests/mm/percpu_test.cmake) and this file is then left out.
#include <cstdint>
#include <cstring>
#include <map>

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/percpu.h>

namespace varnu::host {

extern unsigned long percpu_live;
bool alloc_should_fail(gfp_t gfp);
void percpu_init();
extern unsigned long static_size, unit_size;
extern char *units[NR_CPUS];
extern uintptr_t canonical;
extern std::map<unsigned long, unsigned long> free_areas, used_areas;
constexpr unsigned long dynamic_size = 64 * 1024;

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
