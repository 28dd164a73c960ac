// target-only
// PLACEHOLDER for the boot-memory services (page-allocator issue; see
// varnu/boot_memory_placeholder.h), weak so the real ones win and that issue
// deletes this file: the bitmap allocator keeps no bitmap (frees and
// reservations are dropped), and boot-memory allocations come from a small
// static pool, zeroed, never freed, panicking when it runs out.
#include <varnu/boot_memory_placeholder.h>
#include <varnu/compiler.h>
#include <varnu/panic.h>
#include <varnu/string.h>

namespace varnu {

struct pglist_data {
  unsigned long placeholder;
};

__weak pglist_data contig_page_data;
__weak unsigned long min_low_pfn;
__weak unsigned long max_low_pfn;
__weak unsigned long max_pfn;
__weak struct memblock memblock;

namespace {
constexpr unsigned long POOL_SIZE = 64 * 1024;
char pool[POOL_SIZE] __aligned(64);
unsigned long pool_used;
}  // namespace

__weak unsigned long init_bootmem_node(pg_data_t *, unsigned long, unsigned long startpfn, unsigned long endpfn) {
  // One bit per frame, in whole words.
  return ((endpfn - startpfn + 31) / 32) * 4;
}

__weak void free_bootmem(unsigned long, unsigned long) {}

__weak int reserve_bootmem(unsigned long, unsigned long, int) { return 0; }

__weak void reserve_bootmem_region(phys_addr_t, phys_addr_t) {}

__weak void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long) {
  if (!align) align = 1;
  unsigned long start = (pool_used + align - 1) & ~(align - 1);
  if (start > POOL_SIZE || size > POOL_SIZE - start)
    panic("Out of memory: boot memory of %lu bytes not available", size);
  pool_used = start + size;
  memset(pool + start, 0, size);
  return pool + start;
}

__weak int memblock_add_node(phys_addr_t, phys_addr_t, int) { return 0; }

__weak void memory_present(int, unsigned long, unsigned long) {}

__weak void sparse_init() {}

}  // namespace varnu
