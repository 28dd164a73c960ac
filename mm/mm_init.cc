// Boot-time hash tables sized from the amount of memory, and the start-up
// values of the memory services that depend on the memory size.
#include <mips/page.h>
#include <varnu/panic.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/kernel.h>
#include <varnu/mm.h>
#include <varnu/printk.h>

#include "internal.h"
#include "mm_placeholders.h"

namespace varnu {

// log2 of the pages read around a swap-in.
int page_cluster;
// Batch of the per-CPU committed-memory counter.
int vm_committed_as_batch = 32;

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit) {
  unsigned long long max = high_limit;
  void *table = nullptr;

  // No size given: one bucket per 2^scale bytes of low memory.
  if (!numentries) {
    numentries = round_up(nr_kernel_pages, (1UL << 20) / PAGE_SIZE);
    if (scale > static_cast<int>(PAGE_SHIFT))
      numentries >>= (scale - PAGE_SHIFT);
    else
      numentries <<= (PAGE_SHIFT - scale);

    if (unlikely(flags & HASH_SMALL)) {
      // Small tables come from boot memory only.
      WARN_ON(!(flags & HASH_EARLY));
      if (!(numentries >> *_hash_shift)) numentries = 1UL << *_hash_shift;
    } else if (unlikely(numentries * bucketsize < PAGE_SIZE)) {
      numentries = PAGE_SIZE / bucketsize;
    }
  }
  numentries = mm_roundup_pow_of_two(numentries);

  // At most a sixteenth of memory.
  if (max == 0) max = (static_cast<unsigned long long>(nr_all_pages) << PAGE_SHIFT) / 16 / bucketsize;
  max = min(max, 0x80000000ULL);
  if (numentries < low_limit) numentries = low_limit;
  if (numentries > max) numentries = static_cast<unsigned long>(max);

  unsigned long log2qty = static_cast<unsigned long>(mm_ilog2(numentries));
  unsigned long size;
  // Halve the table until it fits, down to one page.
  do {
    size = bucketsize << log2qty;
    if (flags & HASH_EARLY) {
      table = __alloc_bootmem_nopanic(size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT);
    } else if (mm_get_order(size) < MAX_ORDER) {
      table = alloc_pages_exact(size, GFP_ATOMIC);
    }
  } while (!table && size > PAGE_SIZE && --log2qty);

  if (!table) panic("Failed to allocate %s hash table\n", tablename);

  pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, static_cast<long>(1UL << log2qty),
          mm_ilog2(size) - static_cast<int>(PAGE_SHIFT), size);

  if (_hash_shift) *_hash_shift = static_cast<unsigned int>(log2qty);
  if (_hash_mask) *_hash_mask = static_cast<unsigned int>((1UL << log2qty) - 1);
  return table;
}

void swap_setup() {
  // PLACEHOLDER: the tree locks of the 32 swap address spaces are set up
  // here once the swap-cache issue lands.
  // Smaller readahead around swap-ins below 16 MiB of memory.
  page_cluster = totalram_pages < (16UL << (20 - PAGE_SHIFT)) ? 2 : 3;
}

int mm_compute_batch_init() {
  // Both hardware threads are present.
  unsigned long nr = nr_cpu_ids;
  int batch = max(static_cast<int>(nr * 2), 32);
  unsigned long memsized_batch = min(totalram_pages / nr / 256, 0x7fffffffUL);
  vm_committed_as_batch = max(static_cast<int>(memsized_batch), batch);
  return 0;
}

}  // namespace varnu
