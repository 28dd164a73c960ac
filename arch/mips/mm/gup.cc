// target-only
// Pinning user pages of the current process.  The data cache can alias,
// so the lock-free page-table walk is used only by the non-sleeping form;
// get_user_pages_fast goes through the memory manager.
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/thread_info.h>
#include <mips/mmap.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/sched.h>

namespace varnu {

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages) {
  unsigned long n = static_cast<unsigned long>(nr_pages);
  if (n > 0xfffff) n = 0xfffff;
  return static_cast<int>(get_user_pages_unlocked(start & PAGE_MASK, n, pages, write ? FOLL_WRITE : 0));
}

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages) {
  start &= PAGE_MASK;
  const unsigned long len = static_cast<unsigned long>(nr_pages) << PAGE_SHIFT;
  const unsigned long end = start + len;
  const unsigned long limit = current_thread_info()->access_limit;
  if ((start | len | end) & limit) return 0;
  task_struct *t = current;
  mm_struct *mm = t ? t->mm : nullptr;
  if (!mm) return 0;
  int nr = 0;
  unsigned long flags;
  // Interrupts off keep page tables and pages from being freed under the
  // walk: freeing waits for the cross-processor TLB flush.
  local_irq_save(flags);
  for (unsigned long addr = start; addr < end;) {
    const unsigned long table = pgd_val(mm->pgd[addr >> PGDIR_SHIFT]);
    if (table == reinterpret_cast<unsigned long>(invalid_pte_table)) break;
    const unsigned long next = ((addr >> PGDIR_SHIFT) + 1) << PGDIR_SHIFT;
    const unsigned long stop = (next == 0 || next > end) ? end : next;
    bool done = false;
    for (; addr < stop; addr += PAGE_SIZE) {
      const pte_t pte = reinterpret_cast<const pte_t *>(table)[(addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
      if (!(pte_val(pte) & PTE_PRESENT) || (write && !(pte_val(pte) & PTE_WRITE))) {
        done = true;
        break;
      }
      page *pg = compound_head(pfn_to_page(pte_val(pte) >> PTE_PFN_SHIFT));
      page_ref_inc(pg);
      SetPageReferenced(pg);
      pages[nr++] = pg;
    }
    if (done) break;
  }
  local_irq_restore(flags);
  return nr;
}

}  // namespace varnu
