// The uncached window for coherent DMA buffers: 4 MiB at 0xFF400000, one
// page table, handed out first fit.  A buffer allocated from normal memory
// gets a second, uncached mapping here; its users touch it only through
// that one.
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>
#include <mips/zzr_mappings.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/mm.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

// The window spans 0xff400000 up to but not including 0xff800000, which is 4 MiB, so every page in
// it is indexed from one page table by window_pte.
constexpr unsigned long CONSISTENT_BASE = 0xff400000UL;
constexpr unsigned long CONSISTENT_END = 0xff800000UL;

// One allocated range of the window, kept on consistent_head's list in address order; start is
// inclusive and end exclusive.
struct consistent_region {
  list_link link;
  unsigned long start;
  unsigned long end;
  void *cac_va;  // the buffer's cached kernel address, returned on release
  // Set when the range is handed out and cleared by the unmap before its entries are torn down, so
  // a second unmap of the same address finds nothing.
  int active;
};
static_assert(sizeof(consistent_region) == 24);

}  // namespace

namespace {
// Serves both as the list head and as the bounds of the whole window: its start is where the
// first-fit scan begins, and its end limits the space after the last region.
consistent_region consistent_head = {LIST_LINK_INIT(consistent_head.link), CONSISTENT_BASE, CONSISTENT_END, nullptr,
                                     0};
DEFINE_SPINLOCK(consistent_lock);
pte_t *consistent_pte;

// Maps a window address to its entry in the single table; with 4 KiB pages, 0xff403000 gives entry
// 3.
pte_t *window_pte(unsigned long addr) { return consistent_pte + ((addr - CONSISTENT_BASE) >> PAGE_SHIFT); }
// A TLB entry covers an even/odd pair of pages, so flipping the pte_t-sized bit of the entry's
// address gives its partner.
pte_t *buddy_of(pte_t *p) { return reinterpret_cast<pte_t *>(reinterpret_cast<unsigned long>(p) ^ sizeof(pte_t)); }

}  // namespace

// Makes sure the directory slot covering the window has a real page table, allocating one if it
// still points at invalid_pte_table, and records that table for window_pte.
int consistent_init() {
  pgd_t *pgd = swapper_pg_dir + (CONSISTENT_BASE >> PGDIR_SHIFT);
  if (pgd_val(*pgd) == reinterpret_cast<unsigned long>(invalid_pte_table) && __pte_alloc_kernel(pgd, CONSISTENT_BASE)) {
    printk(KERN_ERR "%s: no pte tables\n", "consistent_init");
    return -ENOMEM;
  }
  consistent_pte = reinterpret_cast<pte_t *>(pgd_val(*pgd));
  return 0;
}
core_initcall(consistent_init);

int zzr_map_coherent(u32, void *cac_va, size_t size, void **uncac_va, gfp_t gfp) {
  // Whole pages: two regions sharing a page would share its entry.
  size = PAGE_ALIGN(size);
  // An allocation failure is reported as -EINVAL, the same code as a window with no room.
  auto *r = static_cast<consistent_region *>(kmalloc(sizeof(consistent_region), gfp));
  if (!r) return -EINVAL;
  unsigned long flags;
  spin_lock_irqsave(&consistent_lock, flags);
  unsigned long addr = consistent_head.start;
  list_link *before = &consistent_head.link;  // insert before this one
  bool found = false;
  for (list_link *l = consistent_head.link.next; l != &consistent_head.link; l = l->next) {
    consistent_region *c = list_entry(l, consistent_region, link);
    // Gap test between the previous end (addr) and this region's start; with addr 0xff401000,
    // c->start 0xff404000 and size 0x2000, the gap of 0x3000 fits and the new region goes before
    // c.
    if (c->start - addr >= size) {
      before = l;
      found = true;
      break;
    }
    addr = c->end;
  }
  // No gap between regions fit, so the space after the last region, up to the window's end, is
  // tried; a zero size is never placed.
  if (!found && size && size <= consistent_head.end - addr) found = true;
  if (!found || !size) {
    spin_unlock_irqrestore(&consistent_lock, flags);
    kfree(r);
    return -EINVAL;
  }
  r->start = addr;
  r->end = addr + size;
  r->active = 1;
  // Linking before the region that follows the gap keeps the list sorted by address.
  list_add_tail(&r->link, before);
  spin_unlock_irqrestore(&consistent_lock, flags);

  r->cac_va = cac_va;
  const unsigned long va = reinterpret_cast<unsigned long>(cac_va);
  for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
    pte_t *p = window_pte(addr + off);
    // The entry must be empty apart from a global bit set on behalf of its partner.
    BUG_ON((pte_val(*p) & ~PTE_GLOBAL) != 0);
    p->pte = (__pa(reinterpret_cast<void *>(va + off)) & PAGE_MASK) | _CACHE_UNCACHED | 0x1cf;
    pte_t *b = buddy_of(p);
    // Both halves of a TLB pair must agree on the global bit, so an empty partner gets it too.
    if (!(pte_val(*b) & ~PTE_GLOBAL)) __atomic_fetch_or(&b->pte, PTE_GLOBAL, __ATOMIC_RELAXED);
  }
  *uncac_va = reinterpret_cast<void *>(addr);
  return 0;
}

void *zzr_unmap_coherent(void *vaddr) {
  const unsigned long addr = reinterpret_cast<unsigned long>(vaddr);
  unsigned long flags;
  spin_lock_irqsave(&consistent_lock, flags);
  consistent_region *r = nullptr;
  for (list_link *l = consistent_head.link.next; l != &consistent_head.link; l = l->next) {
    consistent_region *c = list_entry(l, consistent_region, link);
    if (c->active && c->start == addr) {
      r = c;
      break;
    }
  }
  if (!r) {
    spin_unlock_irqrestore(&consistent_lock, flags);
    printk(KERN_ERR "%s: invalid VA %p\n", "zzr_unmap_coherent", vaddr);
    return nullptr;
  }
  // Only the active flag changes here; the region stays on the list, keeping its range reserved
  // until its entries are cleared and the TLB is flushed.
  r->active = 0;
  spin_unlock_irqrestore(&consistent_lock, flags);

  for (unsigned long a = r->start; a < r->end; a += PAGE_SIZE) {
    pte_t *p = window_pte(a);
    // Keeps the global bit if the partner has it, so the pair still agrees after this half is
    // cleared.
    p->pte = (pte_val(*buddy_of(p)) & PTE_GLOBAL) ? static_cast<unsigned long>(PTE_GLOBAL) : 0UL;
  }
  flush_tlb_kernel_range(r->start, r->end);

  spin_lock_irqsave(&consistent_lock, flags);
  // Only now, after the flush, can the range be found free and handed out again.
  list_del(&r->link);
  spin_unlock_irqrestore(&consistent_lock, flags);
  void *cac = r->cac_va;
  kfree(r);
  return cac;
}

}  // namespace varnu
