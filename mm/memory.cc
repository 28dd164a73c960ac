// Page faults of user addresses: the page-table walk with allocation, the
// zero page and fresh anonymous pages, file pages through the area's
// operations (with fault-around), copy-on-write, shared writes, and the
// fault-around tunable.
//
// Every installation rechecks its entry under the page-table lock (the
// address space's page_table_lock) and backs out when another thread was
// first: faults run with mmap_sem held only for reading.
#include <mips/barrier.h>
#include <mips/cacheflush.h>
#include <mips/page.h>
#include <mips/pte_ops.h>
#include <mips/tlbflush.h>
#include <mips/zzr_mappings.h>
#include <varnu/bug.h>
#include <varnu/debugfs.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/libfs.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/read_write.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/swap.h>
#include <varnu/uaccess.h>
#include <varnu/vmstat.h>

#include "fault_placeholders.h"

namespace varnu {

extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;

unsigned long zero_pfn;
int randomize_va_space = 1;
unsigned long fault_around_bytes = 65536;

namespace {

constexpr unsigned int FAULT_STOP = VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY;

bool page_is_anon(const page *pg) { return reinterpret_cast<unsigned long>(pg->mapping) & 1; }

void add_counter(mm_struct *mm, int member, int delta) { atomic_add(delta, &mm->rss_stat[member]); }

// The resident counter a page counts in: anonymous, else shared memory
// when swap-backed, else file.
int mm_counter(const page *pg) {
  if (page_is_anon(pg)) return MM_ANONPAGES;
  return PageSwapBacked(pg) ? MM_SHMEMPAGES : MM_FILEPAGES;
}

__always_inline pte_t mk_pte(page *pg, pgprot_t prot) { return pfn_pte(page_to_pfn(pg), prot); }

// The entry may become writable only when the area is.
pte_t maybe_mkwrite(pte_t entry, const vm_area_struct *vma) {
  return (vma->vm_flags & VM_WRITE) ? pte_mkwrite(entry) : entry;
}

// Stores an entry: cache maintenance for a newly present frame first, the
// global bit of the pair kept consistent, then the TLB entry refreshed.
void store_pte(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry) {
  const pte_t old = *ptep;
  if (pte_present(entry) && (!pte_present(old) || pte_pfn(old) != pte_pfn(entry))) __update_cache(address, entry);
  WRITE_ONCE(ptep->pte, pte_val(entry));
  if (pte_val(entry) & PTE_GLOBAL) {
    pte_t *buddy = ptep_buddy(ptep);
    if (pte_none(*buddy)) buddy->pte |= PTE_GLOBAL;
  }
  __update_tlb(vma, address, entry);
}

void cache_page_hook(vm_area_struct *vma, unsigned long address, unsigned long pfn) {
  if (flush_cache_page) flush_cache_page(vma, address, pfn);
}

// A new user page, cleared; a data-cache flush when the kernel address and
// the user address fall in different cache colours.
page *alloc_zeroed_user_page(unsigned long address) {
  page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
  if (!pg) return nullptr;
  void *kaddr = page_address(pg);
  clear_page(kaddr);
  const unsigned long k = reinterpret_cast<unsigned long>(kaddr);
  if (((k ^ address) & shm_align_mask) && flush_data_cache_page) flush_data_cache_page(k);
  return pg;
}

// The lowest page of a stack area is populated only after the area has
// grown one page below it, unless the area below is a stack ending there.
int check_stack_guard_page(vm_area_struct *vma, unsigned long address) {
  address &= PAGE_MASK;
  if (!(vma->vm_flags & VM_GROWSDOWN) || address != vma->start) return 0;
  vm_area_struct *prev = vma->prev;
  if (prev && prev->end == address) return (prev->vm_flags & VM_GROWSDOWN) ? 0 : -ENOMEM;
  return expand_downwards(vma, address - PAGE_SIZE);
}

void map_and_lock(fault_request *vmf) {
  vmf->ptl = &vmf->area->owner_mm->page_table_lock;
  vmf->pte = pte_offset_map(vmf->pmd, vmf->address);
  spin_lock(vmf->ptl);
}

// Reuse of the page behind a read-only entry: the entry made young, dirty
// and (when the area allows) writable.  Called with ptl held; releases it.
void wp_page_reuse(fault_request *vmf, page *pg) {
  vm_area_struct *vma = vmf->area;
  if (pg) cache_page_hook(vma, vmf->address, pte_pfn(vmf->orig_pte));
  pte_t entry = pte_mkyoung(vmf->orig_pte);
  entry = maybe_mkwrite(pte_mkdirty(entry), vma);
  if (ptep_set_access_flags(vma, vmf->address, vmf->pte, entry, 1)) __update_tlb(vma, vmf->address, *vmf->pte);
  spin_unlock(vmf->ptl);
}

unsigned int do_anonymous_page(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  mm_struct *mm = vma->owner_mm;
  if (vma->vm_flags & VM_SHARED) return VM_FAULT_SIGBUS;
  if (check_stack_guard_page(vma, vmf->address) < 0) return VM_FAULT_SIGSEGV;
  if (pmd_none(*vmf->pmd) && __pte_alloc(mm, vmf->pmd, vmf->address)) return VM_FAULT_OOM;

  if (!(vmf->flags & FAULT_FLAG_WRITE)) {
    const pte_t entry = pfn_pte(my_zero_pfn(vmf->address), vma->page_prot);
    map_and_lock(vmf);
    if (pte_none(*vmf->pte)) store_pte(vma, vmf->address, vmf->pte, entry);
    spin_unlock(vmf->ptl);
    return 0;
  }

  if (anon_vma_prepare(vma)) return VM_FAULT_OOM;
  page *pg = alloc_zeroed_user_page(vmf->address);
  if (!pg) return VM_FAULT_OOM;
  // No memory controller in this system: the charge always succeeds.
  __SetPageUptodate(pg);
  pte_t entry = maybe_mkwrite(pte_mkdirty(mk_pte(pg, vma->page_prot)), vma);
  map_and_lock(vmf);
  if (!pte_none(*vmf->pte)) {
    spin_unlock(vmf->ptl);
    put_page(pg);
    return 0;
  }
  add_counter(mm, MM_ANONPAGES, 1);
  page_add_new_anon_rmap(pg, vma, vmf->address, false);
  lru_cache_add_active_or_unevictable(pg, vma);
  store_pte(vma, vmf->address, vmf->pte, entry);
  spin_unlock(vmf->ptl);
  return 0;
}

// Maps the cached file pages around a read fault; VM_FAULT_NOPAGE when
// the faulting address itself was mapped.
unsigned int do_fault_around(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  const unsigned long address = vmf->address;
  const unsigned long nr_pages = fault_around_bytes >> PAGE_SHIFT;
  const unsigned long mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
  unsigned long start = address & mask;
  if (start < vma->start) start = vma->start;
  const unsigned long off = ((address - start) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
  const unsigned long start_pgoff = vmf->pgoff - off;
  unsigned long end_pgoff = start_pgoff - ((start >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
  const unsigned long last = vma->file_pgoff + vma_pages(vma) - 1;
  if (last < end_pgoff) end_pgoff = last;
  if (start_pgoff + nr_pages - 1 < end_pgoff) end_pgoff = start_pgoff + nr_pages - 1;

  if (pmd_none(*vmf->pmd)) {
    vmf->prealloc_pte = alloc_page(GFP_KERNEL);
    if (!vmf->prealloc_pte) return 0;
    clear_page(page_address(vmf->prealloc_pte));
    mod_zone_page_state(page_zone(vmf->prealloc_pte), NR_PAGETABLE, 1);
    smp_wmb();  // the table is clear before anybody can see it
  }

  vmf->address = start;
  vma->vm_ops->map_pages(vmf, start_pgoff, end_pgoff);
  unsigned int ret = 0;
  if (vmf->pte) {
    // The faulting address's entry, in the table the walk left locked.
    pte_t *p = vmf->pte + ((address >> PAGE_SHIFT) - (vmf->address >> PAGE_SHIFT));
    if (!pte_none(*p)) ret = VM_FAULT_NOPAGE;
    spin_unlock(vmf->ptl);
  }
  vmf->address = address;
  vmf->pte = nullptr;
  return ret;
}

unsigned int do_read_fault(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  if (vma->vm_ops->map_pages && (fault_around_bytes >> PAGE_SHIFT) > 1) {
    const unsigned int ret = do_fault_around(vmf);
    if (ret) return ret;
  }
  unsigned int ret = __do_fault(vmf);
  if (ret & FAULT_STOP) return ret;
  ret |= finish_fault(vmf);
  unlock_page(vmf->page);
  if (ret & FAULT_STOP) put_page(vmf->page);
  return ret;
}

unsigned int do_cow_fault(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  if (anon_vma_prepare(vma)) return VM_FAULT_OOM;
  vmf->cow_page = alloc_page(GFP_HIGHUSER_MOVABLE);
  if (!vmf->cow_page) return VM_FAULT_OOM;
  unsigned int ret = __do_fault(vmf);
  if (ret & FAULT_STOP) {
    put_page(vmf->cow_page);
    return ret;
  }
  if (ret & VM_FAULT_DONE_COW) return ret;
  copy_user_highpage(vmf->cow_page, vmf->page, vmf->address, vma);
  __SetPageUptodate(vmf->cow_page);
  ret |= finish_fault(vmf);
  unlock_page(vmf->page);
  put_page(vmf->page);
  if (ret & FAULT_STOP) put_page(vmf->cow_page);
  return ret;
}

unsigned int do_shared_fault(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  unsigned int ret = __do_fault(vmf);
  if (ret & FAULT_STOP) return ret;
  if (vma->vm_ops->page_mkwrite) {
    unlock_page(vmf->page);
    const unsigned int tmp = do_page_mkwrite(vmf);
    if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
      put_page(vmf->page);
      return tmp;
    }
  }
  ret |= finish_fault(vmf);
  if (ret & FAULT_STOP) {
    unlock_page(vmf->page);
    put_page(vmf->page);
    return ret;
  }
  fault_dirty_shared_page(vma, vmf->page);
  return ret;
}

unsigned int do_fault(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  unsigned int ret;
  if (!vma->vm_ops->fault)
    ret = VM_FAULT_SIGBUS;
  else if (!(vmf->flags & FAULT_FLAG_WRITE))
    ret = do_read_fault(vmf);
  else if (!(vma->vm_flags & VM_SHARED))
    ret = do_cow_fault(vmf);
  else
    ret = do_shared_fault(vmf);
  if (vmf->prealloc_pte) {
    mod_zone_page_state(page_zone(vmf->prealloc_pte), NR_PAGETABLE, -1);
    __free_pages(vmf->prealloc_pte, 0);
    vmf->prealloc_pte = nullptr;
  }
  return ret;
}

unsigned int handle_pte_fault(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  if (!pmd_none(*vmf->pmd)) {
    const pte_t entry = __pte(READ_ONCE(pte_offset_map(vmf->pmd, vmf->address)->pte));
    if (!pte_none(entry)) {
      vmf->orig_pte = entry;
      if (!pte_present(entry)) return do_swap_page(vmf);
      map_and_lock(vmf);
      if (!pte_same(*vmf->pte, entry)) {
        spin_unlock(vmf->ptl);
        return 0;
      }
      pte_t e = entry;
      const bool write = vmf->flags & FAULT_FLAG_WRITE;
      if (write) {
        if (!pte_write(e)) return do_wp_page(vmf);
        e = pte_mkdirty(e);
      }
      e = pte_mkyoung(e);
      if (ptep_set_access_flags(vma, vmf->address, vmf->pte, e, write))
        __update_tlb(vma, vmf->address, *vmf->pte);
      else if (write)
        flush_tlb_page(vma, vmf->address);
      spin_unlock(vmf->ptl);
      return 0;
    }
  }
  vmf->pte = nullptr;
  return vma->vm_ops ? do_fault(vmf) : do_anonymous_page(vmf);
}

}  // namespace

bool is_zero_pfn(unsigned long pfn) { return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT); }

unsigned long my_zero_pfn(unsigned long addr) {
  return virt_to_pfn(reinterpret_cast<const void *>(empty_zero_page + (addr & zero_page_mask)));
}

int init_zero_pfn() {
  zero_pfn = virt_to_pfn(reinterpret_cast<const void *>(empty_zero_page));
  return 0;
}
core_initcall(init_zero_pfn);

int disable_randmaps(char *) {
  randomize_va_space = 0;
  return 1;
}
__setup("norandmaps", disable_randmaps);

int fault_around_bytes_get(void *, u64 *val) {
  *val = fault_around_bytes;
  return 0;
}

// More than 1024 pages is refused; a page or less switches fault-around
// off; anything else is rounded down to a power of two.
int fault_around_bytes_set(void *, u64 val) {
  if (val / PAGE_SIZE > PTRS_PER_PTE) return -EINVAL;
  if (val > PAGE_SIZE) {
    unsigned long v = static_cast<unsigned long>(val);
    while (v & (v - 1)) v &= v - 1;
    fault_around_bytes = v;
  } else {
    fault_around_bytes = PAGE_SIZE;
  }
  return 0;
}

DEFINE_SIMPLE_ATTRIBUTE(fault_around_bytes_fops, fault_around_bytes_get, fault_around_bytes_set, "%llu\n");

// The tunable's debugfs file; boot goes on without it.
int fault_around_debugfs() {
  if (!debugfs_create_file("fault_around_bytes", 0644, nullptr, nullptr, &fault_around_bytes_fops))
    pr_warn("Failed to create fault_around_bytes in debugfs");
  return 0;
}
late_initcall(fault_around_debugfs);

unsigned int __do_fault(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  const unsigned int ret = vma->vm_ops->fault(vma, vmf);
  if (ret & (FAULT_STOP | VM_FAULT_DONE_COW)) return ret;
  if (!(ret & VM_FAULT_LOCKED)) lock_page(vmf->page);
  return ret;
}

unsigned int do_page_mkwrite(fault_request *vmf) {
  page *pg = vmf->page;
  const unsigned int old_flags = vmf->flags;
  vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
  unsigned int ret = vmf->area->vm_ops->page_mkwrite(vmf->area, vmf);
  vmf->flags = old_flags;
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)) return ret;
  if (!(ret & VM_FAULT_LOCKED)) {
    lock_page(pg);
    if (!pg->mapping) {  // truncated meanwhile: let the access fault again
      unlock_page(pg);
      return 0;
    }
    ret |= VM_FAULT_LOCKED;
  }
  return ret;
}

unsigned int alloc_set_pte(fault_request *vmf, mem_cgroup *, page *pg) {
  vm_area_struct *vma = vmf->area;
  mm_struct *mm = vma->owner_mm;
  const bool write = vmf->flags & FAULT_FLAG_WRITE;
  if (!vmf->pte) {
    if (pmd_none(*vmf->pmd)) {
      if (vmf->prealloc_pte) {
        spin_lock(&mm->page_table_lock);
        if (pmd_none(*vmf->pmd)) {
          atomic_inc(&mm->nr_ptes);
          WRITE_ONCE(vmf->pmd->pgd, reinterpret_cast<unsigned long>(page_address(vmf->prealloc_pte)));
          vmf->prealloc_pte = nullptr;
        }
        spin_unlock(&mm->page_table_lock);
      } else if (__pte_alloc(mm, vmf->pmd, vmf->address)) {
        return VM_FAULT_OOM;
      }
    }
    map_and_lock(vmf);
  }
  if (!pte_none(*vmf->pte)) return VM_FAULT_NOPAGE;
  pte_t entry = mk_pte(pg, vma->page_prot);
  if (write) entry = maybe_mkwrite(pte_mkdirty(entry), vma);
  if (write && !(vma->vm_flags & VM_SHARED)) {
    add_counter(mm, MM_ANONPAGES, 1);
    page_add_new_anon_rmap(pg, vma, vmf->address, false);
    lru_cache_add_active_or_unevictable(pg, vma);
  } else {
    add_counter(mm, mm_counter(pg), 1);
    page_add_file_rmap(pg);
  }
  store_pte(vma, vmf->address, vmf->pte, entry);
  return 0;
}

unsigned int finish_fault(fault_request *vmf) {
  page *pg = ((vmf->flags & FAULT_FLAG_WRITE) && !(vmf->area->vm_flags & VM_SHARED)) ? vmf->cow_page : vmf->page;
  const unsigned int ret = alloc_set_pte(vmf, vmf->memcg, pg);
  if (vmf->pte) spin_unlock(vmf->ptl);
  return ret;
}

unsigned int finish_mkwrite_fault(fault_request *vmf) {
  static bool warned;
  if (!(vmf->area->vm_flags & VM_SHARED) && !warned) {
    warned = true;
    __warn("mm/memory", 2289, __builtin_return_address(0));
  }
  map_and_lock(vmf);
  if (!pte_same(*vmf->pte, vmf->orig_pte)) {
    spin_unlock(vmf->ptl);
    return VM_FAULT_NOPAGE;
  }
  wp_page_reuse(vmf, vmf->page);
  return 0;
}

void fault_dirty_shared_page(vm_area_struct *vma, page *pg) {
  const bool dirtied = set_page_dirty(pg);
  address_space *mapping = pg->mapping;
  unlock_page(pg);
  const bool mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
  if ((dirtied || mkwrite) && mapping) balance_dirty_pages_ratelimited(mapping);
  if (!mkwrite && vma->mapped_file) file_update_time(vma->mapped_file);
}

unsigned int wp_page_copy(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  mm_struct *mm = vma->owner_mm;
  page *old_page = vmf->page;
  if (anon_vma_prepare(vma)) {
    if (old_page) put_page(old_page);
    return VM_FAULT_OOM;
  }
  page *new_page;
  if (is_zero_pfn(pte_pfn(vmf->orig_pte))) {
    new_page = alloc_zeroed_user_page(vmf->address);
    if (!new_page) {
      if (old_page) put_page(old_page);
      return VM_FAULT_OOM;
    }
  } else {
    new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
    if (!new_page) {
      if (old_page) put_page(old_page);
      return VM_FAULT_OOM;
    }
    if (old_page) {
      copy_user_highpage(new_page, old_page, vmf->address, vma);
    } else {
      // A raw frame: copy what the user address shows, zeros if that faults.
      void *kaddr = page_address(new_page);
      if (__copy_from_user_inatomic(kaddr, reinterpret_cast<const void __user *>(vmf->address), PAGE_SIZE))
        memset(kaddr, 0, PAGE_SIZE);
      if (flush_data_cache_page) flush_data_cache_page(reinterpret_cast<unsigned long>(kaddr));
    }
  }
  __SetPageUptodate(new_page);

  map_and_lock(vmf);
  bool installed = false;
  if (pte_same(*vmf->pte, vmf->orig_pte)) {
    if (old_page) {
      if (!page_is_anon(old_page)) {
        add_counter(mm, mm_counter(old_page), -1);
        add_counter(mm, MM_ANONPAGES, 1);
      }
    } else {
      add_counter(mm, MM_ANONPAGES, 1);
    }
    cache_page_hook(vma, vmf->address, pte_pfn(vmf->orig_pte));
    pte_t entry = maybe_mkwrite(pte_mkdirty(mk_pte(new_page, vma->page_prot)), vma);
    // The old entry goes from every TLB before the new page is visible.
    ptep_clear_flush(vma, vmf->address, vmf->pte);
    page_add_new_anon_rmap(new_page, vma, vmf->address, false);
    lru_cache_add_active_or_unevictable(new_page, vma);
    store_pte(vma, vmf->address, vmf->pte, entry);
    if (old_page) page_remove_rmap(old_page, false);
    installed = true;
  } else {
    put_page(new_page);
  }
  spin_unlock(vmf->ptl);
  if (old_page) {
    // The copy replaced the old page in a locked area: the old one is no
    // longer locked in memory by it.
    if (installed && (vma->vm_flags & VM_LOCKED)) {
      lock_page(old_page);
      if (PageMlocked(old_page)) munlock_vma_page(old_page);
      unlock_page(old_page);
    }
    put_page(old_page);
  }
  return installed ? static_cast<unsigned int>(VM_FAULT_WRITE) : 0u;
}

unsigned int do_wp_page(fault_request *vmf) {
  vm_area_struct *vma = vmf->area;
  vmf->page = vm_normal_page(vma, vmf->address, vmf->orig_pte);
  page *pg = vmf->page;
  const bool shared_writable = (vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED);
  if (!pg) {
    if (shared_writable) {
      if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
        spin_unlock(vmf->ptl);
        vmf->flags |= FAULT_FLAG_MKWRITE;
        const unsigned int ret = vma->vm_ops->pfn_mkwrite(vma, vmf);
        if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)) return ret;
        return finish_mkwrite_fault(vmf);
      }
      wp_page_reuse(vmf, nullptr);
      return VM_FAULT_WRITE;
    }
    spin_unlock(vmf->ptl);
    return wp_page_copy(vmf);
  }

  if (page_is_anon(pg)) {
    if (!trylock_page(pg)) {
      get_page(pg);
      spin_unlock(vmf->ptl);
      lock_page(pg);
      spin_lock(vmf->ptl);
      if (!pte_same(*vmf->pte, vmf->orig_pte)) {
        unlock_page(pg);
        spin_unlock(vmf->ptl);
        put_page(pg);
        return 0;
      }
      put_page(pg);
    }
    // Used by this mapping only (no swap in this system: the map count
    // alone decides).
    if (page_mapcount_raw(pg) <= 0) {
      if (page_mapcount_raw(pg) == 0) page_move_anon_rmap(pg, vma);
      unlock_page(pg);
      wp_page_reuse(vmf, pg);
      return VM_FAULT_WRITE;
    }
    unlock_page(pg);
  } else if (shared_writable) {
    get_page(pg);
    if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
      spin_unlock(vmf->ptl);
      unsigned int tmp = do_page_mkwrite(vmf);
      if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
        put_page(pg);
        return tmp;
      }
      tmp = finish_mkwrite_fault(vmf);
      if (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)) {
        unlock_page(pg);
        put_page(pg);
        return tmp;
      }
    } else {
      wp_page_reuse(vmf, pg);
      lock_page(pg);
    }
    fault_dirty_shared_page(vma, pg);
    put_page(pg);
    return VM_FAULT_WRITE;
  }
  get_page(pg);
  spin_unlock(vmf->ptl);
  return wp_page_copy(vmf);
}

// PLACEHOLDER (the swap issue): this system has no swap areas yet, so no
// entry can hold a swap entry; one that is neither empty nor present is
// reported and the access ends in a bus error.  The swap issue builds the
// swap-in path (swap cache look-up, readahead, reuse, swap_free).
unsigned int do_swap_page(fault_request *vmf) {
  print_bad_pte(vmf->area, vmf->address, vmf->orig_pte, nullptr);
  return VM_FAULT_SIGBUS;
}

unsigned int handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags) {
  __set_current_state(TASK_RUNNING);
  count_vm_event(PGFAULT);
  // No memory controller in this system: nothing to mark for its
  // out-of-memory handling.
  mm_struct *mm = vma->owner_mm;
  fault_request vmf = {};
  vmf.area = vma;
  vmf.flags = flags;
  vmf.address = address & PAGE_MASK;
  vmf.pgoff = vma->file_pgoff + ((address - vma->start) >> PAGE_SHIFT);
  vmf.gfp_mask = GFP_KERNEL;
  if (vma->mapped_file && vma->mapped_file->f_mapping)
    vmf.gfp_mask = mapping_gfp_mask(vma->mapped_file->f_mapping) | __GFP_FS | __GFP_IO;
  vmf.pmd = pgd_offset(mm->pgd, address);
  // PLACEHOLDER (the out-of-memory killer's reaper): a kernel thread's
  // fault in an address space the reaper has marked unstable becomes
  // VM_FAULT_SIGBUS; nothing sets that mark yet.
  return handle_pte_fault(&vmf);
}

}  // namespace varnu
