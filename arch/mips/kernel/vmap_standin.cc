// target-only
// PLACEHOLDER for the kernel page-table walk behind the vmalloc window
// (the MMU port issue: pte_offset_kernel and __pte_alloc_kernel on init_mm,
// flush_tlb_kernel_range and the cache hooks) and for the cache set-up's
// default attribute.  No page table can be had yet, so every mapping of the
// window fails and vmalloc and vmap return NULL; nothing is ever mapped, so
// there is nothing to flush.
#include <asm/pgtable.h>
#include <varnu/vmalloc.h>

namespace varnu {

// Cacheable, non-coherent, write-back until the cache set-up sets it.
unsigned long _page_cachable_default = 3UL << PTE_CACHE_SHIFT;

pte_t *vmap_pte_alloc_kernel(unsigned long) { return nullptr; }
pte_t *vmap_pte_lookup(unsigned long) { return nullptr; }
void flush_tlb_kernel_range(unsigned long, unsigned long) {}
void flush_cache_vmap(unsigned long, unsigned long) {}
void flush_cache_vunmap(unsigned long, unsigned long) {}

}  // namespace varnu
