// PLACEHOLDER (the memory-areas branch owns all of these: area look-up and
// linking, the reverse map, the generic entry operations): minimal weak stand-ins so that the fault and
// pinning code links and runs before the real ones land.  Areas are kept on
// the sorted list alone; an area's anon_vma is a bare record without chain
// links; the reverse-map calls keep only the page's map count, mapping and
// index.  The real definitions replace these, and this file goes when they
// land.
#include <asm/cacheflush.h>
#include <asm/pte_ops.h>
#include <asm/tlbflush.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/page-flags.h>
#include <varnu/pagewalk.h>
#include <varnu/rmap.h>
#include <varnu/slab.h>

namespace varnu {

__weak vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) {
  for (vm_area_struct *v = mm->mmap; v; v = v->next)
    if (v->end > addr) return v;
  return nullptr;
}

__weak int insert_vm_struct(mm_struct *mm, vm_area_struct *vma) {
  vm_area_struct *prev = nullptr, *next = mm->mmap;
  while (next && next->start < vma->start) {
    prev = next;
    next = next->next;
  }
  if ((prev && prev->end > vma->start) || (next && next->start < vma->end)) return -ENOMEM;
  vma->prev = prev;
  vma->next = next;
  if (prev)
    prev->next = vma;
  else
    mm->mmap = vma;
  if (next)
    next->prev = vma;
  else
    mm->highest_end = vma->end;
  mm->map_count++;
  return 0;
}

__weak void anon_vma_init() {}

__weak int __anon_vma_prepare(vm_area_struct *vma) {
  auto *av = static_cast<struct anon_vma *>(kmalloc(sizeof(struct anon_vma), GFP_KERNEL | __GFP_ZERO));
  if (!av) return -ENOMEM;
  av->root = av;
  av->parent = av;
  atomic_set(&av->refcount, 1);
  av->degree = 1;
  vma->anon_vma = av;
  return 0;
}

__weak void unlink_anon_vmas(vm_area_struct *vma) {
  if (struct anon_vma *av = vma->anon_vma) {
    vma->anon_vma = nullptr;
    if (atomic_dec_and_test(&av->refcount)) kfree(av);
  }
}

__weak void page_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool) {
  __SetPageSwapBacked(pg);
  atomic_set(&pg->_mapcount, 0);
  pg->mapping = reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(vma->anon_vma) | 1);
  pg->index = vma->file_pgoff + ((address - vma->start) >> PAGE_SHIFT);
}

__weak void page_move_anon_rmap(page *pg, vm_area_struct *vma) {
  pg->mapping = reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(vma->anon_vma) | 1);
}

__weak void page_add_file_rmap(page *pg) { atomic_inc(&pg->_mapcount); }

__weak void page_remove_rmap(page *pg, bool) { atomic_dec(&pg->_mapcount); }

__weak int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int) {
  const pte_t old = *ptep;
  if (pte_same(old, entry)) return 0;
  if (pte_present(entry) && (!pte_present(old) || pte_pfn(old) != pte_pfn(entry))) __update_cache(address, entry);
  WRITE_ONCE(ptep->pte, pte_val(entry));
  flush_tlb_page(vma, address);
  return 1;
}

__weak pte_t ptep_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep) {
  const pte_t old = *ptep;
  const unsigned long keep = pte_val(*ptep_buddy(ptep)) & static_cast<unsigned long>(PTE_GLOBAL);
  WRITE_ONCE(ptep->pte, keep);
  flush_tlb_page(vma, address);
  return old;
}

}  // namespace varnu
