// target-only
// Kernel page tables: the entries behind the vmalloc area (and ioremap and
// the other kernel page-table mappings), allocated in the kernel's own
// page directory `swapper_pg_dir`.  Other page directories pick entries up
// on their first fault there (the vmalloc case of the page-fault handler).
#include <mips/cacheflush.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/spinlock.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

DEFINE_SPINLOCK(kernel_pte_lock);

bool pgd_none(pgd_t p) { return pgd_val(p) == reinterpret_cast<unsigned long>(invalid_pte_table); }

}  // namespace

// Installs a zeroed page-table page in the kernel directory entry when it
// still points at the invalid page table; 0 or -ENOMEM.
int __pte_alloc_kernel(pgd_t *pgd, unsigned long) {
  const unsigned long table = get_zeroed_page(GFP_KERNEL);
  if (!table) return -ENOMEM;
  unsigned long flags;
  spin_lock_irqsave(&kernel_pte_lock, flags);
  const bool used = pgd_none(*pgd);
  if (used) *pgd = __pgd(table);
  spin_unlock_irqrestore(&kernel_pte_lock, flags);
  if (!used) free_page(table);  // another caller installed one first
  return 0;
}

pte_t *vmap_pte_lookup(unsigned long addr) {
  const pgd_t entry = swapper_pg_dir[addr >> PGDIR_SHIFT];
  if (pgd_none(entry)) return nullptr;
  return reinterpret_cast<pte_t *>(pgd_val(entry)) + ((addr >> 12) & (PTRS_PER_PTE - 1));
}

pte_t *vmap_pte_alloc_kernel(unsigned long addr) {
  pgd_t *pgd = swapper_pg_dir + (addr >> PGDIR_SHIFT);
  if (pgd_none(*pgd) && __pte_alloc_kernel(pgd, addr)) return nullptr;
  return vmap_pte_lookup(addr);
}

void flush_cache_vmap(unsigned long start, unsigned long end) {
  if (__flush_cache_vmap) __flush_cache_vmap(start, end);
}
void flush_cache_vunmap(unsigned long start, unsigned long end) {
  if (__flush_cache_vunmap) __flush_cache_vunmap(start, end);
}

}  // namespace varnu
