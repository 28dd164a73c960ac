// PLACEHOLDER (host port): the processor's cache hooks that the memory-area
// and reverse-map code call (the target's are in arch/mips/mm/c-r4k.cc,
// which needs the caches themselves).  The host has no virtually indexed
// caches to keep coherent: the hooks do nothing.
#include <mips/cacheflush.h>

namespace varnu {

namespace {
void no_flush_cache_page(vm_area_struct *, unsigned long, unsigned long) {}
void no_flush_icache_range(unsigned long, unsigned long) {}
}  // namespace

void (*flush_cache_page)(vm_area_struct *vma, unsigned long page, unsigned long pfn) = no_flush_cache_page;
void __update_cache(unsigned long, pte_t) {}
void (*flush_icache_range)(unsigned long start, unsigned long end) = no_flush_icache_range;

}  // namespace varnu
