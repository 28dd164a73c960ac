// Cache maintenance of the primary caches (64-byte lines; geometry from
// Config1): the probe, the hooks that memory management, signals, DMA
// mapping and the code generators call, and the page-protection table.
#pragma once

#include <varnu/mm_struct.h>
#include <varnu/types.h>
#include <varnu/vmalloc.h>

namespace varnu {

struct page;

extern unsigned long icache_size, dcache_size, scache_size;
// Data-cache way size - 1, at least 0xfff: two virtual addresses alias in
// the data cache when they differ in these bits.
extern unsigned long shm_align_mask;
// "cca=": the cache attribute of page mappings (-1: the firmware's K0).
extern int cca;
extern unsigned long _page_cachable_default;
// PTE protection bits for read 1 | write 2 | exec 4 | shared 8.
extern pgprot_t protection_map[16];

// The primary-cache probe of the calling processor (cpu_data, sizes,
// shm_align_mask) and its report lines.
void probe_pcache();
void setup_protection_map();

// Primitives on the calling processor's caches.
void r4k_blast_dcache();
void r4k_blast_icache();
void r4k_blast_dcache_page(unsigned long addr);
void r4k_blast_icache_page(unsigned long addr);
// [start, end) coherent for instruction fetch on this processor; `user`:
// faulting lines of user addresses are skipped.
void r4k_flush_icache_range_local(unsigned long start, unsigned long end, bool user);

// The hooks (installed by the probe).
extern void (*flush_cache_all)();
extern void (*__flush_cache_all)();
extern void (*flush_cache_mm)(mm_struct *mm);
extern void (*flush_cache_range)(vm_area_struct *vma, unsigned long start, unsigned long end);
extern void (*flush_cache_page)(vm_area_struct *vma, unsigned long page, unsigned long pfn);
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*__flush_icache_user_range)(unsigned long start, unsigned long end);
extern void (*__local_flush_icache_user_range)(unsigned long start, unsigned long end);
extern void (*flush_data_cache_page)(unsigned long addr);
extern void (*local_flush_data_cache_page)(void *addr);
extern void (*flush_cache_sigtramp)(unsigned long addr);
extern void (*flush_icache_all)();
extern void (*__flush_cache_vmap)(unsigned long start, unsigned long end);
extern void (*__flush_cache_vunmap)(unsigned long start, unsigned long end);
extern void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);

void cpu_cache_init();

// The aliasing rules of page flushes.
void __flush_dcache_page(page *p);
void __flush_anon_page(page *p, unsigned long vmaddr);
void __update_cache(unsigned long address, pte_t pte);

// The cacheflush system call and its body.
extern "C" long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
int zzr_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
void zzr_inv_prefetch(unsigned long addr, unsigned long size);
struct zzr_cache_info {
  u32 max_writeback;
  u32 max_writethrough;
  u32 prefetch_enabled;
};
void zzr_get_cache_info(zzr_cache_info *info);

}  // namespace varnu
