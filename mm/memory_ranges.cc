// Operations on ranges of user page-table entries that are not faults:
// teardown in batches with one TLB flush per batch, freeing and allocating
// page-table pages, copying them at fork, and finding the page behind an
// entry.
#include <mips/cacheflush.h>
#include <mips/pgtable.h>
#include <mips/tlbflush.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/exit_placeholders.h>
#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

#include <varnu/dcache.h>
#include <varnu/diagnostics.h>
#include <varnu/preempt.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/jiffies.h>
#include <varnu/panic.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched/mm.h>

#include "mmap_neighbours.h"

namespace varnu {

namespace {

// Marks a whole-address-space gather in tlb_reset_range.
constexpr unsigned long ALL_ONES = ~0UL;
// A fixed page size; the shifts by 12 elsewhere in this file match it.
constexpr unsigned long PAGE_SZ = 4096;

// Entry tests in the processor's format (mips/pgtable-bits.h).  An entry is
// empty when nothing but the global bit is set.
inline bool entry_none(pte_t e) { return (pte_val(e) & ~PTE_GLOBAL) == 0; }
inline bool entry_present(pte_t e) { return pte_val(e) & PTE_PRESENT; }
// make_entry is the inverse: the pfn shifted up by PTE_PFN_SHIFT, OR'd with the protection bits.
inline unsigned long entry_pfn(pte_t e) { return pte_val(e) >> PTE_PFN_SHIFT; }
inline bool entry_dirty(pte_t e) { return pte_val(e) & PTE_MODIFIED; }
inline bool entry_young(pte_t e) { return pte_val(e) & PTE_ACCESSED; }

// A private mapping that may become writable: its pages are copied on
// write.
inline bool cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// The page's mapping word: bit 0 marks an anonymous page (an anon_vma).
inline bool page_is_anon(const page *p) { return reinterpret_cast<unsigned long>(p->mapping) & 1; }
// Clears the two low tag bits of the mapping word to get the pointer.
inline address_space *page_owner_mapping(const page *p) {
  return reinterpret_cast<address_space *>(reinterpret_cast<unsigned long>(p->mapping) & ~3UL);
}

// The top-level word of an address space covering addr.
inline pgd_t *top_word(mm_struct *mm, unsigned long addr) { return mm->pgd + (addr >> PGDIR_SHIFT); }
// An empty top-level word points at the shared invalid_pte_table rather than holding zero.
inline bool top_none(pgd_t w) { return pgd_val(w) == reinterpret_cast<unsigned long>(invalid_pte_table); }
// Table pages are page-aligned, so a word with any low bit set is bad.
inline bool top_bad(pgd_t w) { return pgd_val(w) & (PAGE_SZ - 1); }
inline pte_t *table_of(pgd_t w) { return reinterpret_cast<pte_t *>(pgd_val(w)); }
// The entry index is taken from address bit 12 upward, modulo PTRS_PER_PTE.
inline pte_t *entry_of(pgd_t w, unsigned long addr) { return table_of(w) + ((addr >> 12) & (PTRS_PER_PTE - 1)); }
// Gives the next table boundary or end, whichever comes first. Comparing b-1 with end-1 keeps
// wraparound correct: in the last region b wraps to 0, so b-1 is all ones and end is returned.
inline unsigned long next_table(unsigned long addr, unsigned long end) {
  const unsigned long b = (addr + PGDIR_SIZE) & ~static_cast<unsigned long>(PGDIR_SIZE - 1);
  return b - 1 < end - 1 ? b : end;
}

// The paired entry of an even/odd TLB pair.
inline pte_t *buddy_of(pte_t *p) { return reinterpret_cast<pte_t *>(reinterpret_cast<unsigned long>(p) ^ sizeof(pte_t)); }

// Clears an entry, keeping the global bit when its pair has it.
pte_t clear_entry(pte_t *p) {
  // The buddy's global bit is kept so the pair stays consistent in the TLB.
  const pte_t old = *p;
  *p = __pte((pte_val(*buddy_of(p)) & PTE_GLOBAL) ? PTE_GLOBAL : 0UL);
  return old;
}

// Resets the bad word to empty so later walks skip it.
void report_bad_top(pgd_t *w) {
  printk(KERN_ERR "mm/memory: bad pmd %08lx\n", pgd_val(*w));
  *w = __pgd(reinterpret_cast<unsigned long>(invalid_pte_table));
}

// Which resident counter a page is counted in.
int counter_of(page *p) {
  // The anonymous tag bit takes precedence over the swap-backed flag.
  if (page_is_anon(p)) return MM_ANONPAGES;
  if (PageSwapBacked(p)) return MM_SHMEMPAGES;
  return MM_FILEPAGES;
}

// Counters are gathered in a local array during a walk and added in one step afterwards; zero
// deltas are skipped.
void add_counters(mm_struct *mm, const int *rss) {
  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (rss[i]) atomic_add(rss[i], &mm->rss_stat[i]);
}

// Reuses a batch chained by an earlier flush, or else allocates a page without waiting, up to
// MAX_GATHER_BATCH_COUNT pages. False tells the caller to flush now.
bool tlb_next_batch(tlb_gather *tlb) {
  mmu_gather_batch *batch = tlb->active;
  if (batch->next) {
    tlb->active = batch->next;
    return true;
  }
  if (tlb->batch_count == MAX_GATHER_BATCH_COUNT) return false;
  batch = reinterpret_cast<mmu_gather_batch *>(__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0));
  if (!batch) return false;
  tlb->batch_count++;
  batch->next = nullptr;
  batch->nr = 0;
  batch->max = MAX_GATHER_BATCH;
  tlb->active->next = batch;
  tlb->active = batch;
  return true;
}

void tlb_widen(tlb_gather *tlb, unsigned long addr, unsigned long end) {
  if (addr < tlb->start) tlb->start = addr;
  if (end > tlb->end) tlb->end = end;
}

// fullmm sets both bounds to all ones. Otherwise start sits above end 0, an empty range that
// tlb_flush_mmu_tlbonly treats as nothing to flush.
void tlb_reset_range(tlb_gather *tlb) {
  if (tlb->fullmm) {
    tlb->start = tlb->end = ALL_ONES;
  } else {
    tlb->start = TASK_SIZE_LIMIT;
    tlb->end = 0;
  }
}

// Tears down the entries of one table page in [addr, end); returns where it
// stopped (end, or earlier after a forced flush).
unsigned long zap_pte_range(tlb_gather *tlb, vm_area_struct *vma, pgd_t *pmd, unsigned long addr,
                            unsigned long end, zap_details *details) {
  // The whole walk runs under page_table_lock.
  mm_struct *mm = tlb->mm;
  int rss[NR_MM_COUNTERS] = {};
  bool force_flush = false;
  spin_lock(&mm->page_table_lock);
  pte_t *pte = entry_of(*pmd, addr);
  for (; addr != end; pte++, addr += PAGE_SZ) {
    const pte_t e = *pte;
    if (entry_none(e)) continue;
    if (entry_present(e)) {
      page *p = vm_normal_page(vma, addr, e);
      // With check_mapping, only pages of that mapping are removed. Entries with no page
      // descriptor are still cleared.
      if (unlikely(details) && p && details->check_mapping && details->check_mapping != page_owner_mapping(p)) continue;
      clear_entry(pte);
      // The range is widened before the page checks, so frames without a descriptor are flushed
      // too.
      tlb_widen(tlb, addr, addr + PAGE_SZ);
      if (!p) continue;
      if (!page_is_anon(p)) {
        if (entry_dirty(e)) {
          // Write the dirty state through before the stale TLB entry can
          // be used again.
          force_flush = true;
          set_page_dirty(p);
        }
        // Areas marked VM_SEQ_READ do not mark their pages accessed.
        if (entry_young(e) && likely(!(vma->vm_flags & VM_SEQ_READ))) mark_page_accessed(p);
      }
      rss[counter_of(p)]--;
      page_remove_rmap(p, false);
      // A raw map count below -1 after the removal means more unmaps than maps.
      if (unlikely(page_mapcount_raw(p) < -1)) print_bad_pte(vma, addr, e, p);
      // If the batch is full and no new one can be had, the walk stops after this entry. addr is
      // moved past it so the caller resumes at the next entry.
      if (unlikely(__tlb_remove_page(tlb, p))) {
        force_flush = true;
        addr += PAGE_SZ;
        break;
      }
      continue;
    }
    // A swap entry.  Without a filter swap entries always go.
    if (unlikely(details) && !details->check_swap_entries) continue;
    rss[MM_SWAPENTS]--;
    if (unlikely(!free_swap_and_cache(pte_val(e)))) print_bad_pte(vma, addr, e, nullptr);
    clear_entry(pte);
  }
  // The TLB is flushed while the lock is still held, so no CPU keeps a cleared translation to a
  // page marked dirty. The pages are freed only after the unlock.
  add_counters(mm, rss);
  if (force_flush) tlb_flush_mmu_tlbonly(tlb);
  spin_unlock(&mm->page_table_lock);
  if (force_flush) tlb_flush_mmu_free(tlb);
  return addr;
}

}  // namespace

// --- Teardown batches -------------------------------------------------------

void tlb_gather_mmu(tlb_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end) {
  tlb->mm = mm;
  // start | (end + 1) is zero only for start 0 and end all ones, the whole address space.
  tlb->fullmm = !(start | (end + 1));
  tlb->need_flush_all = 0;
  tlb->local.next = nullptr;
  tlb->local.nr = 0;
  // The first batch is the array embedded in tlb; more are chained on demand.
  tlb->local.max = MMU_GATHER_BUNDLE;
  tlb->active = &tlb->local;
  tlb->batch_count = 0;
  tlb->page_size = 0;
  tlb_reset_range(tlb);
}

bool __tlb_remove_page_size(tlb_gather *tlb, page *p, int) {
  mmu_gather_batch *batch = tlb->active;
  // The page is always stored. The result is true only when the batch is now full and no further
  // batch could be got.
  batch->pages[batch->nr++] = p;
  if (batch->nr == batch->max) {
    if (!tlb_next_batch(tlb)) return true;
    batch = tlb->active;
  }
  return false;
}

void tlb_flush_mmu_tlbonly(tlb_gather *tlb) {
  // Nothing was widened since the last reset.
  if (!tlb->end) return;
  // The whole mm is flushed whatever the gathered range.
  flush_tlb_mm(tlb->mm);
  tlb_reset_range(tlb);
}

void tlb_flush_mmu_free(tlb_gather *tlb) {
  // Batches fill in chain order, so the first empty one ends the walk.
  for (mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
    free_pages_and_swap_cache(batch->pages, static_cast<int>(batch->nr));
    batch->nr = 0;
  }
  // Extra batches stay chained for reuse until tlb_finish_mmu.
  tlb->active = &tlb->local;
}

void tlb_flush_mmu(tlb_gather *tlb) {
  tlb_flush_mmu_tlbonly(tlb);
  tlb_flush_mmu_free(tlb);
}

void tlb_finish_mmu(tlb_gather *tlb, unsigned long, unsigned long) {
  tlb_flush_mmu(tlb);
  mmu_gather_batch *next;
  // After the final flush, the extra batch pages are freed; the embedded batch stays.
  for (mmu_gather_batch *batch = tlb->local.next; batch; batch = next) {
    next = batch->next;
    free_pages(reinterpret_cast<unsigned long>(batch), 0);
  }
  tlb->local.next = nullptr;
}

// --- Teardown ---------------------------------------------------------------

void unmap_page_range(tlb_gather *tlb, vm_area_struct *vma, unsigned long addr, unsigned long end,
                      zap_details *details) {
  BUG_ON(addr >= end);
  // flush_cache_range is tested as a pointer before the call. A full-mm teardown skips it.
  if (!tlb->fullmm && flush_cache_range) flush_cache_range(vma, addr, end);
  pgd_t *pmd = top_word(vma->owner_mm, addr);
  do {
    const unsigned long next = next_table(addr, end);
    if (top_none(*pmd)) {
      addr = next;
    } else if (top_bad(*pmd)) {
      report_bad_top(pmd);
      addr = next;
    } else {
      addr = zap_pte_range(tlb, vma, pmd, addr, next, details);
      if (addr != next) continue;  // a batch was flushed: finish this table page
      _cond_resched();
    }
    // Recomputed because addr has moved into the next table region.
    pmd = top_word(vma->owner_mm, addr);
  } while (addr != end);
}

void unmap_single_vma(tlb_gather *tlb, vm_area_struct *vma, unsigned long start_addr, unsigned long end_addr,
                      zap_details *details) {
  // The range is clipped to the area; a range that does not overlap it does nothing.
  const unsigned long start = start_addr > vma->start ? start_addr : vma->start;
  if (start >= vma->end) return;
  const unsigned long end = end_addr < vma->end ? end_addr : vma->end;
  if (end <= vma->start) return;
  if (start != end) unmap_page_range(tlb, vma, start, end, details);
}

void unmap_vmas(tlb_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end) {
  // Walks the chain from vma while areas start below end.
  for (; vma && vma->start < end; vma = vma->next) unmap_single_vma(tlb, vma, start, end, nullptr);
}

namespace {

// Swap entries are not counted as resident.
unsigned long resident(mm_struct *mm) {
  return atomic_read(&mm->rss_stat[MM_FILEPAGES]) + atomic_read(&mm->rss_stat[MM_ANONPAGES]) +
         atomic_read(&mm->rss_stat[MM_SHMEMPAGES]);
}

// Raised before the teardown, so the peak includes the pages about to go.
void raise_hiwater_rss(mm_struct *mm) {
  const unsigned long rss = resident(mm);
  if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
}

}  // namespace

// A single gather covers every area from vma on, with one final flush.
void zap_page_range(vm_area_struct *vma, unsigned long start, unsigned long size, zap_details *details) {
  mm_struct *mm = vma->owner_mm;
  const unsigned long end = start + size;
  tlb_gather tlb;
  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, start, end);
  raise_hiwater_rss(mm);
  for (; vma && vma->start < end; vma = vma->next) unmap_single_vma(&tlb, vma, start, end, details);
  tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(vm_area_struct *vma, unsigned long start, unsigned long size, zap_details *details) {
  mm_struct *mm = vma->owner_mm;
  const unsigned long end = start + size;
  tlb_gather tlb;
  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, start, end);
  raise_hiwater_rss(mm);
  unmap_single_vma(&tlb, vma, start, end, details);
  tlb_finish_mmu(&tlb, start, end);
}

// Only a VM_PFNMAP area holding the whole range is zapped; otherwise it returns -1.
int zap_vma_ptes(vm_area_struct *vma, unsigned long address, unsigned long size) {
  if (address < vma->start || address + size > vma->end || !(vma->vm_flags & VM_PFNMAP)) return -1;
  zap_page_range_single(vma, address, size, nullptr);
  return 0;
}

void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen, int even_cows) {
  const unsigned long first = static_cast<unsigned long>(static_cast<u64>(holebegin) >> 12);
  // A holelen of 0 gives count 0, so last = first - 1 falls below first and becomes all ones: the
  // whole file from first on.
  unsigned long count = static_cast<unsigned long>((static_cast<u64>(holelen) + 4095) >> 12);
  // An end past page index 0xffffffff is clipped so the range ends at that index.
  if ((static_cast<u64>(holebegin) + static_cast<u64>(holelen) + 4095) >> 12 > 0xffffffffULL)
    count = static_cast<unsigned long>(0x100000000ULL - first);
  unsigned long last = first + count - 1;
  if (last < first) last = ALL_ONES;
  zap_details details = {};
  // With even_cows, check_mapping is null, so private copies in those areas are removed as well.
  details.check_mapping = even_cows ? nullptr : mapping;
  details.first_index = first;
  details.last_index = last;
  down_write(&mapping->i_mmap_rwsem);
  for (vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, first, last); vma;
       vma = vma_interval_tree_iter_next(vma, first, last)) {
    // Computes the area's and the hole's overlap as file page indexes, then converts it back to
    // addresses. For example, start 0x400000, file_pgoff 10 and 5 pages cover indexes 10..14; a
    // hole 12..20 gives address 0x402000, size 0x3000.
    const unsigned long vba = vma->file_pgoff;
    const unsigned long vea = vba + ((vma->end - vma->start) >> 12) - 1;
    const unsigned long zba = first > vba ? first : vba;
    const unsigned long zea = last < vea ? last : vea;
    zap_page_range_single(vma, ((zba - vba) << 12) + vma->start, (zea - zba + 1) << 12, &details);
  }
  up_write(&mapping->i_mmap_rwsem);
}

// --- Page-table pages -------------------------------------------------------

void free_pgd_range(tlb_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling) {
  // Only whole table regions are freed. A region starting below floor is shared with a lower area
  // and is skipped; if stepping past it wraps to 0, nothing is freed.
  addr &= ~(PGDIR_SIZE - 1);
  if (addr < floor) {
    addr += PGDIR_SIZE;
    if (!addr) return;
  }
  // A ceiling of 0 means the top of the address space; a nonzero ceiling that rounds down to 0
  // means nothing can be freed.
  if (ceiling) {
    ceiling &= ~(PGDIR_SIZE - 1);
    if (!ceiling) return;
  }
  // The -1 on both sides makes a ceiling of 0 act as the maximum. An end past the ceiling pulls
  // back one region, which is shared with the area above.
  if (end - 1 > ceiling - 1) end -= PGDIR_SIZE;
  if (addr > end - 1) return;
  mm_struct *mm = tlb->mm;
  do {
    pgd_t *w = top_word(mm, addr);
    if (!top_none(*w)) {
      if (top_bad(*w)) {
        report_bad_top(w);
      } else {
        page *table = virt_to_page(table_of(*w));
        *w = __pgd(reinterpret_cast<unsigned long>(invalid_pte_table));
        // The table page is queued like a data page and freed only after the TLB flush; a full
        // batch forces a flush at once.
        tlb_widen(tlb, addr, addr + PGDIR_SIZE);
        dec_zone_page_state(table, NR_PAGETABLE);
        if (__tlb_remove_page(tlb, table)) tlb_flush_mmu(tlb);
        atomic_dec(&mm->nr_ptes);
      }
    }
    addr += PGDIR_SIZE;
  } while (addr && addr - 1 < end - 1);
}

// Areas whose gap to the next is at most one table region are grouped and unlinked, and their
// tables are freed in one call. The group is bounded by floor and the next area's start, or
// ceiling after the last area.
void free_pgtables(tlb_gather *tlb, vm_area_struct *vma, unsigned long floor, unsigned long ceiling) {
  while (vma) {
    vm_area_struct *next = vma->next;
    const unsigned long addr = vma->start;
    unlink_anon_vmas(vma);
    unlink_file_vma(vma);
    while (next && next->start <= vma->end + PGDIR_SIZE) {
      vma = next;
      next = vma->next;
      unlink_anon_vmas(vma);
      unlink_file_vma(vma);
    }
    free_pgd_range(tlb, addr, vma->end, floor, next ? next->start : ceiling);
    vma = next;
  }
}

// Allocates outside the lock and installs only if the word is still empty; otherwise the page is
// freed. Both cases return 0.
int __pte_alloc(mm_struct *mm, pgd_t *pmd, unsigned long) {
  page *table = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
  if (!table) return -ENOMEM;
  inc_zone_page_state(table, NR_PAGETABLE);
  smp_wmb();  // the cleared table is visible before the word that names it
  spin_lock(&mm->page_table_lock);
  const bool install = top_none(*pmd);
  if (install) {
    atomic_inc(&mm->nr_ptes);
    *pmd = __pgd(reinterpret_cast<unsigned long>(page_address(table)));
  }
  spin_unlock(&mm->page_table_lock);
  if (!install) {
    dec_zone_page_state(table, NR_PAGETABLE);
    __free_pages(table, 0);
  }
  return 0;
}

// On success the entry is returned with page_table_lock held, and the caller must
// spin_unlock(*ptl). On allocation failure it returns null without the lock.
pte_t *__get_locked_pte(mm_struct *mm, unsigned long addr, spinlock **ptl) {
  pgd_t *pmd = top_word(mm, addr);
  if (top_none(*pmd) && __pte_alloc(mm, pmd, addr)) return nullptr;
  *ptl = &mm->page_table_lock;
  spin_lock(*ptl);
  return entry_of(*pmd, addr);
}

// --- Looking entries up -------------------------------------------------------

page *vm_normal_page(vm_area_struct *vma, unsigned long addr, pte_t entry) {
  // Returns null for entries with no counted page descriptor: raw frames, the zero page, and
  // invalid frames, which are reported.
  const unsigned long pfn = entry_pfn(entry);
  if (unlikely(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))) {
    if (vma->vm_flags & VM_MIXEDMAP) return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
    const unsigned long off = (addr - vma->start) >> 12;
    // In a VM_PFNMAP area, an entry at its linear remap position is a raw frame, since
    // remap_pfn_range sets file_pgoff to the first pfn. In a private writable area, anything else
    // is a copied page.
    if (pfn == vma->file_pgoff + off) return nullptr;
    if (!cow_mapping(vma->vm_flags)) return nullptr;
  }
  if (is_zero_pfn(pfn)) return nullptr;
  if (unlikely(!pfn_valid(pfn))) {
    print_bad_pte(vma, addr, entry, nullptr);
    return nullptr;
  }
  return pfn_to_page(pfn);
}

// --- Fork ---------------------------------------------------------------------

namespace {

// Copies one entry; 0, or the swap entry that needs a continuation page.
unsigned long copy_one_pte(mm_struct *dst_mm, mm_struct *src_mm, pte_t *dst, pte_t *src, vm_area_struct *vma,
                           unsigned long addr, int *rss) {
  pte_t e = *src;
  if (unlikely(!entry_present(e))) {
    // When the swap count needs more memory, the entry is returned so copy_page_range can add a
    // continuation and retry.
    if (swap_duplicate(pte_val(e)) == -ENOMEM) return pte_val(e);
    // Checked again under mmlist_lock so the destination mm is added only once.
    if (unlikely(list_empty(&dst_mm->mmlist))) {
      spin_lock(&mmlist_lock);
      if (list_empty(&dst_mm->mmlist)) list_add(&dst_mm->mmlist, &src_mm->mmlist);
      spin_unlock(&mmlist_lock);
    }
    rss[MM_SWAPENTS]++;
    *dst = e;
    return 0;
  }
  if (cow_mapping(vma->vm_flags) && (pte_val(e) & PTE_WRITE)) {
    // Both sides write-protected: the first write of either copies.
    *src = __pte(pte_val(*src) & ~(PTE_WRITE | PTE_DIRTY));
    e = __pte(pte_val(e) & ~(PTE_WRITE | PTE_DIRTY));
  }
  // The child of a shared mapping starts with its entry clean.
  if (vma->vm_flags & VM_SHARED) e = __pte(pte_val(e) & ~(PTE_MODIFIED | PTE_DIRTY));
  e = __pte(pte_val(e) & ~(PTE_ACCESSED | PTE_VALID));  // old: the next access faults to mark it young
  if (page *p = vm_normal_page(vma, addr, e)) {
    get_page(p);
    // Each copied entry adds one reference and one mapping to the page.
    atomic_inc(&p->_mapcount);
    rss[counter_of(p)]++;
  }
  *dst = e;
  return 0;
}

}  // namespace

int copy_page_range(mm_struct *dst_mm, mm_struct *src_mm, vm_area_struct *vma) {
  // Areas without an anon_vma that are not hugetlb, VM_PFNMAP or VM_MIXEDMAP return 0 with no
  // entries copied.
  if (!(vma->vm_flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma) return 0;
  unsigned long addr = vma->start;
  const unsigned long end = vma->end;
  do {
    const unsigned long next = next_table(addr, end);
    pgd_t *src_pmd = top_word(src_mm, addr);
    if (top_none(*src_pmd) || top_bad(*src_pmd)) {
      addr = next;
      continue;
    }
    pgd_t *dst_pmd = top_word(dst_mm, addr);
    for (;;) {
      if (top_none(*dst_pmd) && __pte_alloc(dst_mm, dst_pmd, addr)) return -ENOMEM;
      int rss[NR_MM_COUNTERS] = {};
      unsigned long swap_entry = 0;
      int progress = 0;
      spin_lock(&dst_mm->page_table_lock);
      // When both mms are the same, only one lock is taken.
      if (src_mm != dst_mm) spin_lock(&src_mm->page_table_lock);
      pte_t *dst = entry_of(*dst_pmd, addr);
      pte_t *src = entry_of(*src_pmd, addr);
      for (; addr != next; addr += PAGE_SZ, src++, dst++) {
        // An empty entry counts 1 and a copied one 8. Every 32 units the lock is dropped if a
        // reschedule is due, and the copy resumes at the same address.
        if (progress >= 32) {
          progress = 0;
          if (need_resched()) break;
        }
        if (entry_none(*src)) {
          progress++;
          continue;
        }
        swap_entry = copy_one_pte(dst_mm, src_mm, dst, src, vma, addr, rss);
        // addr is not advanced, so after the continuation the same entry is copied again.
        if (swap_entry) break;
        progress += 8;
      }
      if (src_mm != dst_mm) spin_unlock(&src_mm->page_table_lock);
      add_counters(dst_mm, rss);
      spin_unlock(&dst_mm->page_table_lock);
      if (swap_entry) {
        if (add_swap_count_continuation(swap_entry, GFP_KERNEL) < 0) return -ENOMEM;
        continue;  // resume at the same entry
      }
      // The table region is done; otherwise the loop yields and retries the rest.
      if (addr == next) break;
      _cond_resched();
    }
  } while (addr != end);
  return 0;
}

// --- Driver mappings ---------------------------------------------------------------

namespace {

inline pte_t make_entry(unsigned long pfn, pgprot_t prot) { return __pte((pfn << PTE_PFN_SHIFT) | prot.pgprot); }

// Runs fn on every entry of [addr, end) of mm, allocating table pages;
// the first nonzero result ends the walk.
template <typename Fn>
int walk_alloc(mm_struct *mm, unsigned long addr, unsigned long end, Fn fn) {
  // For init_mm, tables come from __pte_alloc_kernel and page_table_lock is not taken.
  const bool kernel = mm == &init_mm;
  do {
    const unsigned long next = next_table(addr, end);
    pgd_t *pmd = top_word(mm, addr);
    if (top_none(*pmd)) {
      if (kernel ? __pte_alloc_kernel(pmd, addr) : __pte_alloc(mm, pmd, addr)) return -ENOMEM;
    }
    if (!kernel) spin_lock(&mm->page_table_lock);
    pte_t *pte = entry_of(*pmd, addr);
    int err = 0;
    for (; addr != next; addr += PAGE_SZ, pte++)
      if ((err = fn(pte, addr))) break;
    if (!kernel) spin_unlock(&mm->page_table_lock);
    if (err) return err;
  } while (addr != end);
  return 0;
}

int insert_page(vm_area_struct *vma, unsigned long addr, page *p, pgprot_t prot) {
  // Anonymous pages are rejected. An occupied entry gives -EBUSY, leaving the page's counts
  // untouched.
  if (page_is_anon(p)) return -EINVAL;
  // The data cache is flushed before the page gets a user mapping.
  __flush_dcache_page(p);
  spinlock *ptl;
  pte_t *pte = __get_locked_pte(vma->owner_mm, addr, &ptl);
  if (!pte) return -ENOMEM;
  int ret = -EBUSY;
  if (entry_none(*pte)) {
    get_page(p);
    atomic_inc(&vma->owner_mm->rss_stat[counter_of(p)]);
    page_add_file_rmap(p);
    *pte = make_entry(page_to_pfn(p), prot);
    ret = 0;
  }
  spin_unlock(ptl);
  return ret;
}

// No page reference, counter or rmap is kept for a raw frame; the TLB is updated directly.
int insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot) {
  spinlock *ptl;
  pte_t *pte = __get_locked_pte(vma->owner_mm, addr, &ptl);
  if (!pte) return -ENOMEM;
  int ret = -EBUSY;
  if (entry_none(*pte)) {
    *pte = make_entry(pfn, prot);
    __update_tlb(vma, addr, *pte);
    ret = 0;
  }
  spin_unlock(ptl);
  return ret;
}

}  // namespace

// fn gets the entry, its table page, the address and data; the first nonzero result ends the walk.
// An empty or wrapping range warns and gives -EINVAL.
int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data) {
  const unsigned long end = addr + size;
  if (addr >= end) {
    __warn("mm/memory", 1950, __builtin_return_address(0));
    return -EINVAL;
  }
  return walk_alloc(mm, addr, end, [&](pte_t *pte, unsigned long a) {
    return fn(pte, virt_to_page(table_of(*top_word(mm, a))), a, data);
  });
}

int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size, pgprot_t prot) {
  // end is rounded up to whole pages.
  const unsigned long end = addr + ((size + PAGE_SZ - 1) & ~(PAGE_SZ - 1));
  if (cow_mapping(vma->vm_flags)) {
    // Frames in a private mapping are told from copied pages by their
    // offset: the range must be the whole area.
    if (addr != vma->start || end != vma->end) return -EINVAL;
    // Storing the first pfn lets vm_normal_page tell remapped frames from copied pages.
    vma->file_pgoff = pfn;
  }
  vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
  if (flush_cache_range) flush_cache_range(vma, addr, end);
  // Biases pfn so that pfn + (a >> 12) is the frame for each address. For example, addr 0x10000
  // and pfn 0x500 give a bias of 0x4f0, so a = 0x11000 maps to 0x501.
  pfn -= addr >> 12;
  return walk_alloc(vma->owner_mm, addr, end, [&](pte_t *pte, unsigned long a) {
    BUG_ON(!entry_none(*pte));
    *pte = make_entry(pfn + (a >> 12), prot);
    return 0;
  });
}

int vm_iomap_memory(vm_area_struct *vma, phys_addr_t start, unsigned long len) {
  if (start + len < start) return -EINVAL;
  // Widened by start's offset within its page. For example, start 0x1000100 and len 0x100 give len
  // 0x200, pfn 0x1000 and 1 page.
  len += start & (PAGE_SZ - 1);
  const unsigned long pfn = static_cast<unsigned long>(start >> 12);
  const unsigned long pages = (len + PAGE_SZ - 1) >> 12;
  if (pfn + pages < pfn) return -EINVAL;
  // file_pgoff is read as a page offset into the region, and the area must fit in the pages after
  // it.
  if (vma->file_pgoff > pages) return -EINVAL;
  const unsigned long vm_len = vma->end - vma->start;
  if ((vm_len >> 12) > pages - vma->file_pgoff) return -EINVAL;
  return remap_pfn_range(vma, vma->start, pfn + vma->file_pgoff, vm_len, vma->page_prot);
}

int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *p) {
  if (addr < vma->start || addr >= vma->end) return -EFAULT;
  // A page with a zero reference count is rejected.
  if (!page_count(p)) return -EINVAL;
  if (!(vma->vm_flags & VM_MIXEDMAP)) {
    BUG_ON(vma->vm_flags & VM_PFNMAP);
    // The area is turned into a mixed map; a VM_PFNMAP area here is a bug.
    vma->vm_flags |= VM_MIXEDMAP;
  }
  return insert_page(vma, addr, p, vma->page_prot);
}

int vm_insert_pfn_prot(vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t prot) {
  // Requires exactly one of VM_PFNMAP or VM_MIXEDMAP, no private writable VM_PFNMAP area, and, for
  // mixed maps, a pfn without a page descriptor.
  BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
  BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
  BUG_ON((vma->vm_flags & VM_PFNMAP) && cow_mapping(vma->vm_flags));
  BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));
  if (addr < vma->start || addr >= vma->end) return -EFAULT;
  return insert_pfn(vma, addr, pfn, prot);
}

int vm_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
  return vm_insert_pfn_prot(vma, addr, pfn, vma->page_prot);
}

int vm_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn) {
  BUG_ON(!(vma->vm_flags & VM_MIXEDMAP));
  if (addr < vma->start || addr >= vma->end) return -EFAULT;
  // Frames with a descriptor are mapped as counted pages, the rest as raw frames.
  if (pfn_valid(pfn)) return insert_page(vma, addr, pfn_to_page(pfn), vma->page_prot);
  return insert_pfn(vma, addr, pfn, vma->page_prot);
}

// On 0, returns with the lock held, and the caller unlocks *ptlp. On -EINVAL, the lock is not
// held.
int follow_pte_pmd(mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock **ptlp) {
  pgd_t *pmd = top_word(mm, address);
  if (top_none(*pmd) || top_bad(*pmd)) return -EINVAL;
  spin_lock(&mm->page_table_lock);
  pte_t *pte = entry_of(*pmd, address);
  if (!entry_present(*pte)) {
    spin_unlock(&mm->page_table_lock);
    return -EINVAL;
  }
  *ptepp = pte;
  *ptlp = &mm->page_table_lock;
  return 0;
}

int follow_pfn(vm_area_struct *vma, unsigned long address, unsigned long *pfn) {
  if (!(vma->vm_flags & (VM_IO | VM_PFNMAP))) return -EINVAL;
  pte_t *pte;
  spinlock *ptl;
  if (int ret = follow_pte_pmd(vma->owner_mm, address, &pte, &ptl)) return ret;
  *pfn = entry_pfn(*pte);
  spin_unlock(ptl);
  return 0;
}

// --- Diagnostics ----------------------------------------------------------------

void print_bad_pte(vm_area_struct *vma, unsigned long addr, pte_t entry, page *p) {
  static unsigned long resume, nr_shown, nr_unshown;
  // After 60 reports, further ones are dropped until jiffies passes resume, which is set at the
  // first report of each window. The next report printed gives the dropped count.
  if (nr_shown == 60) {
    if (time_before(jiffies, resume)) {
      nr_unshown++;
      return;
    }
    if (nr_unshown) {
      printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
      nr_unshown = 0;
    }
    nr_shown = 0;
  }
  if (nr_shown++ == 0) resume = jiffies + 60000;
  mm_struct *mm = vma->owner_mm;
  printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
         static_cast<unsigned long long>(pte_val(entry)),
         static_cast<unsigned long long>(pgd_val(*top_word(mm, addr))));
  address_space *mapping = vma->mapped_file ? vma->mapped_file->f_mapping : nullptr;
  // The file page index of addr within the mapped file.
  const unsigned long index = vma->file_pgoff + ((addr - vma->start) >> 12);
  printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", reinterpret_cast<void *>(addr),
         vma->vm_flags, static_cast<void *>(vma->anon_vma), static_cast<void *>(mapping), index);
  dump_stack();
  add_taint(TAINT_BAD_PAGE, 0);
}

void print_vma_addr(const char *prefix, unsigned long ip) {
  // Not from atomic context: the lookup takes mmap_sem.
  if (preempt_count()) return;
  mm_struct *mm = current->mm;
  if (!mm) return;
  down_read(&mm->mmap_sem);
  vm_area_struct *vma = find_vma(mm, ip);
  // find_vma may return an area above ip, hence the start check.
  if (vma && vma->start <= ip && vma->mapped_file) {
    dentry *d = file_dentry(vma->mapped_file);
    const char *name = d && d->d_name.name ? reinterpret_cast<const char *>(d->d_name.name) : "?";
    printk("%s%s[%lx+%lx]", prefix, name, vma->start, vma->end - vma->start);
  }
  up_read(&mm->mmap_sem);
}

}  // namespace varnu
