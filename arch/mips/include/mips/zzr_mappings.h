// The board's kernel mappings: the wired upper-memory entry, ioremap's
// fixed windows and page-table mappings, the colour windows of
// kmap_coherent and the uncached window for coherent DMA buffers.
//
// Kernel virtual layout:
//   0x80000000-0xBFFFFFFF  fixed linear window onto physical 0-0x3FFFFFFF
//                          (chip registers at 0x90000000-0x9FFFFFFF)
//   0xC0000000-0xCFFFFFFF  wired TLB entry onto physical 0x40000000-0x4FFFFFFF
//   0xE0000000-0xFF1ED000  vmalloc area (ioremap and other page-table mappings)
//   0xFF1F0000-0xFF1FFFFF  kmap_coherent colour windows (process, interrupt)
//   0xFF400000-0xFF7FFFFF  uncached window for coherent DMA buffers
#pragma once

#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct page;
struct file;
struct vm_area_struct;

// EntryLo0, EntryLo1, EntryHi, PageMask of the upper-memory wired entry.
extern const u32 uppermem_mappings[4];

// Clears the whole TLB and installs the upper-memory entry at index 0
// (Wired 1); early hand-off, second processor start, resume.
void plat_wired_tlb_setup();
// Per-processor TLB set-up from the trap set-up.
void zzr_tlb_init();

// Cache attributes in PTE position.
constexpr unsigned long _CACHE_UNCACHED = 2UL << 9;
constexpr unsigned long _CACHE_CACHABLE_NONCOHERENT = 3UL << 9;

// A fixed-window address for [phys, phys + size) with the attribute, or 0.
unsigned long plat_ioremap(phys_addr_t phys, unsigned long size, unsigned long flags);
// True for fixed-window addresses (nothing to undo).
bool plat_iounmap(const volatile void *addr);
void *__ioremap(phys_addr_t phys, phys_addr_t size, unsigned long flags);
void __iounmap(const volatile void *addr);
// The fixed window when it covers the range, else a page-table mapping
// (uncached, or cacheable non-coherent); and its undo.
void *ioremap_prot(phys_addr_t phys, unsigned long size, unsigned long flags);
inline void *ioremap(phys_addr_t phys, unsigned long size) { return ioremap_prot(phys, size, _CACHE_UNCACHED); }
inline void *ioremap_cachable(phys_addr_t phys, unsigned long size) {
  return ioremap_prot(phys, size, _CACHE_CACHABLE_NONCOHERENT);
}
void iounmap(const volatile void *addr);

// A kernel address of the page with the colour of user address vaddr
// (page faults disabled until kunmap_coherent); strictly last in, first
// out on one processor, one per context.
void *kmap_coherent(page *page, unsigned long vaddr);
void kunmap_coherent();
void copy_user_highpage(page *to, page *from, unsigned long vaddr, vm_area_struct *vma);
void copy_to_user_page(vm_area_struct *vma, page *page, unsigned long vaddr, void *dst, const void *src,
                       unsigned long len);
void copy_from_user_page(vm_area_struct *vma, page *page, unsigned long vaddr, void *dst, const void *src,
                         unsigned long len);

// The coherent DMA window.
int consistent_init();
int zzr_map_coherent(u32 dma_handle, void *cac_va, size_t size, void **uncac_va, gfp_t gfp);
void *zzr_unmap_coherent(void *vaddr);

// The memory device maps [addr...] uncached: the file was opened with
// synchronous-write flags (0x4010 of its file flags), or the address is in
// register space or at 0xA0000000 and above.
bool __uncached_access(file *filp, unsigned long addr, unsigned int file_flags);
int page_is_ram(unsigned long pfn);

}  // namespace varnu
