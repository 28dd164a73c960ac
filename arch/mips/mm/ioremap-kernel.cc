// target-only
// ioremap through kernel page tables: a range of the vmalloc area mapped
// onto the physical pages with the caller's cache attribute.  Normal RAM
// is never remapped (only reserved frames may be).
#include <mips/cacheflush.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>
#include <mips/zzr_mappings.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

bool pte_none(pte_t p) { return (pte_val(p) & ~PTE_GLOBAL) == 0; }

// Both halves of a TLB pair must agree on the global bit.
void set_kernel_pte(pte_t *p, unsigned long v) {
  p->pte = v;
  pte_t *buddy = reinterpret_cast<pte_t *>(reinterpret_cast<unsigned long>(p) ^ sizeof(pte_t));
  if ((v & PTE_GLOBAL) && pte_none(*buddy)) __atomic_fetch_or(&buddy->pte, PTE_GLOBAL, __ATOMIC_RELAXED);
}

}  // namespace

void *__ioremap(phys_addr_t phys, phys_addr_t size, unsigned long flags) {
  const unsigned long last = static_cast<unsigned long>(phys) + size - 1;
  if (!size || last < phys) return nullptr;
  if (phys < (max_low_pfn << PAGE_SHIFT)) {
    // Frames without a page descriptor (register space, holes) are no RAM.
    for (unsigned long pfn = phys >> PAGE_SHIFT; pfn <= (last >> PAGE_SHIFT); pfn++)
      if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn))) return nullptr;
  }
  const unsigned long offset = phys & ~PAGE_MASK;
  const unsigned long base = phys & PAGE_MASK;
  const unsigned long length = PAGE_ALIGN(last + 1) - base;
  vmalloc_area *area = get_vm_area(length, VM_IOREMAP);
  if (!area) return nullptr;
  const unsigned long start = reinterpret_cast<unsigned long>(area->addr);
  area->phys_addr = base;
  flush_cache_all();
  for (unsigned long a = start, p = base; a < start + length; a += PAGE_SIZE, p += PAGE_SIZE) {
    pte_t *pte = vmap_pte_alloc_kernel(a);
    if (!pte) {
      flush_tlb_all();
      vunmap(area->addr);
      return nullptr;
    }
    if (!pte_none(*pte)) {
      printk(KERN_ERR "remap_area_pte: page already exists\n");
      BUG();
    }
    set_kernel_pte(pte, p | flags | 0x1cf);
  }
  flush_tlb_all();
  return reinterpret_cast<void *>(start + offset);
}

void __iounmap(const volatile void *addr) {
  const unsigned long a = reinterpret_cast<unsigned long>(addr);
  if (a >= 0x80000000UL && a <= 0x9fffffffUL) return;
  vmalloc_area *area = remove_vm_area(reinterpret_cast<const void *>(reinterpret_cast<unsigned long>(addr) & PAGE_MASK));
  if (!area) {
    printk(KERN_ERR "iounmap: bad address %p\n", const_cast<const void *>(addr));
    return;
  }
  kfree(area);
}

void *ioremap_prot(phys_addr_t phys, unsigned long size, unsigned long flags) {
  if (const unsigned long fixed = plat_ioremap(phys, size, flags)) return reinterpret_cast<void *>(fixed);
  return __ioremap(phys, size, flags);
}

void iounmap(const volatile void *addr) {
  if (!plat_iounmap(addr)) __iounmap(addr);
}

}  // namespace varnu
