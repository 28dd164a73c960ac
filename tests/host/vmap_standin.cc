// Host port: the kernel page tables behind the vmalloc window.
// PLACEHOLDER for the kernel page-table walk of the MMU port issue
// (pte_offset_kernel, __pte_alloc_kernel on init_mm, pmd_clear_bad,
// flush_tlb_kernel_range and the cache hooks).  Each 4 MiB of the window
// that gets a mapping has a page table of 1024 entries taken from the page
// arena; the vmalloc code writes real entries into it.  The host's own
// mappings play the TLB: the arena is a memory file, and once the kernel
// flushes the cache for a newly mapped range (as it does after mapping) each
// present entry's frame is mapped at its window address too, so kernel
// code and tests use window addresses directly; a TLB flush of a range
// drops the host mappings whose entries are gone.  TLB flushes are also
// recorded for the tests.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <vector>
#include <gtest/gtest.h>

#include "host/arena.h"
#include "host/standins.h"

#include "host/test.h"

#include <mips/pgtable.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/vmalloc.h>

namespace varnu {

// The default cache attribute: cacheable, non-coherent, write-back.
unsigned long _page_cachable_default = 3UL << PTE_CACHE_SHIFT;

}  // namespace varnu

namespace varnu::host {

namespace {

std::map<unsigned long, pte_t *> tables;  // first-level index -> page table
std::vector<std::pair<unsigned long, unsigned long>> flushes;
long table_failures_after = -1;  // -1: never fail
std::map<unsigned long, unsigned long> host_mapped;  // window page -> arena offset

void host_unmap(unsigned long addr) {
  munmap(reinterpret_cast<void *>(addr), 4096);
  host_mapped.erase(addr);
}

// Makes the host's view of one window page follow its entry.
void host_sync(unsigned long addr) {
  pte_t *p = vmap_pte_lookup(addr);
  auto it = host_mapped.find(addr);
  if (!p || !(pte_val(*p) & PTE_PRESENT)) {
    if (it != host_mapped.end()) host_unmap(addr);
    return;
  }
  if (arena_fd() < 0) return;
  unsigned long off = static_cast<unsigned long>(
      static_cast<char *>(__va((pte_val(*p) >> PTE_PFN_SHIFT) << 12)) - arena_base());
  if (it != host_mapped.end() && it->second == off) return;
  int flags = MAP_SHARED | (it != host_mapped.end() ? MAP_FIXED : MAP_FIXED_NOREPLACE);
  void *m = mmap(reinterpret_cast<void *>(addr), 4096, PROT_READ | PROT_WRITE, flags, arena_fd(),
                 static_cast<off_t>(off));
  if (m != reinterpret_cast<void *>(addr)) {
    ADD_FAILURE() << "host: cannot map window page " << reinterpret_cast<void *>(addr);
    if (m != MAP_FAILED) munmap(m, 4096);
    return;
  }
  host_mapped[addr] = off;
}

}  // namespace

void vmap_tables_reset() {
  while (!host_mapped.empty()) host_unmap(host_mapped.begin()->first);
  for (auto &t : tables) arena_free_frames(t.second, 0);
  tables.clear();
  flushes.clear();
  table_failures_after = -1;
}

unsigned long vmap_tables_in_use() { return tables.size(); }

std::vector<std::pair<unsigned long, unsigned long>> vmap_take_tlb_flushes() {
  auto r = flushes;
  flushes.clear();
  return r;
}

void vmap_fail_table_allocations(long after) { table_failures_after = after; }

void *vmap_host_address(const void *addr) {
  page *p = vmalloc_to_page(addr);
  if (!p) return nullptr;
  return static_cast<char *>(page_address(p)) + (reinterpret_cast<uintptr_t>(addr) & 4095);
}

}  // namespace varnu::host

namespace varnu {

pte_t *vmap_pte_lookup(unsigned long addr) {
  auto it = host::tables.find(addr >> PGDIR_SHIFT);
  if (it == host::tables.end()) return nullptr;
  return &it->second[(addr >> 12) & (PTRS_PER_PTE - 1)];
}

pte_t *vmap_pte_alloc_kernel(unsigned long addr) {
  if (pte_t *p = vmap_pte_lookup(addr)) return p;
  if (host::table_failures_after == 0) return nullptr;
  if (host::table_failures_after > 0) host::table_failures_after--;
  auto *t = static_cast<pte_t *>(host::arena_alloc_frames(0));
  if (!t) return nullptr;
  memset(t, 0, 4096);
  host::tables[addr >> PGDIR_SHIFT] = t;
  return &t[(addr >> 12) & (PTRS_PER_PTE - 1)];
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  host::flushes.emplace_back(start, end);
  std::vector<unsigned long> in_range;
  for (auto it = host::host_mapped.lower_bound(start); it != host::host_mapped.end() && it->first < end; ++it)
    in_range.push_back(it->first);
  for (unsigned long a : in_range) host::host_sync(a);
}

void flush_cache_vmap(unsigned long start, unsigned long end) {
  for (unsigned long a = start & ~4095UL; a < end; a += 4096) host::host_sync(a);
}

void flush_cache_vunmap(unsigned long, unsigned long) {}

}  // namespace varnu
