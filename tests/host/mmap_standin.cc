// Host port: PLACEHOLDER for the processor's user cache maintenance hooks
// (flush_cache_mm, flush_cache_range: unset, the host has no caches to
// flush) and for the kernel page-table allocation of the MMU port
// (__pte_alloc_kernel: a zeroed arena page installed in a directory entry
// that still points at the empty table), which the page-table range code
// calls.
#include "host/test.h"

#include <mips/cacheflush.h>
#include <mips/pgtable.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>

namespace varnu {

void (*flush_cache_mm)(mm_struct *mm);
void (*flush_cache_range)(vm_area_struct *vma, unsigned long start, unsigned long end);

int __pte_alloc_kernel(pgd_t *pgd, unsigned long) {
  const unsigned long table = get_zeroed_page(GFP_KERNEL);
  if (!table) return -ENOMEM;
  if (pgd_val(*pgd) == reinterpret_cast<unsigned long>(invalid_pte_table))
    *pgd = __pgd(table);
  else
    free_page(table);
  return 0;
}

}  // namespace varnu
