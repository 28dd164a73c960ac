// Keeping pages in memory: the lock flags of memory areas (mlock, mlock2,
// munlock, mlockall, munlockall), the locked-in-memory mark of the pages
// they map (which keeps them on the unevictable LRU list), the batched
// unlocking of a range, and the locked shared-memory count of a user.
#include <mips/barrier.h>
#include <mips/pte_ops.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/pagevec.h>
#include <varnu/resource.h>
#include <varnu/rmap.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

#include "lru_isolate_placeholders.h"

namespace varnu {

namespace {

constexpr int MLOCK_ONFAULT = 1;
constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2, MCL_ONFAULT = 4;
constexpr unsigned long RLIM_INF = 0x7fffffffUL;

DEFINE_SPINLOCK(shmlock_user_lock);

unsigned long memlock_limit() { return task_rlimit(current, RLIMIT_MEMLOCK); }

// Takes a page whose mark was just cleared off its LRU list (the LRU lock
// is held), optionally with a reference.
bool __munlock_isolate_lru_page(page *pg, bool getpage) {
  if (!PageLRU(pg)) return false;
  lruvec *lv = mem_cgroup_page_lruvec(pg, page_pgdat(pg));
  if (getpage) get_page(pg);
  ClearPageLRU(pg);
  del_page_from_lru_list(pg, lv, page_lru(pg));
  return true;
}

// A page whose mark was cleared but that stays where it is.
void __munlock_isolation_failed(page *pg) {
  if (PageUnevictable(pg))
    __count_vm_event(UNEVICTABLE_PGSTRANDED);
  else
    __count_vm_event(UNEVICTABLE_PGMUNLOCKED);
}

// An isolated page: unless another locked area still maps it (the reverse
// map marks it again then), it was munlocked.  Back on its list.
void __munlock_isolated_page(page *pg) {
  int ret = SWAP_AGAIN;
  if (page_mapcount_raw(pg) + 1 > 1) ret = try_to_munlock(pg);
  if (ret != SWAP_MLOCK) count_vm_event(UNEVICTABLE_PGMUNLOCKED);
  putback_lru_page(pg);
}

// Phase 2's fast path: a page mapped at most once and now evictable needs
// no reverse-map walk and joins the batch that goes back in one step.
bool __putback_lru_fast_prepare(page *pg, pagevec *pvec, int *pgrescued) {
  if (page_mapcount_raw(pg) + 1 <= 1 && page_evictable(pg)) {
    pagevec_add(pvec, pg);
    if (TestClearPageUnevictable(pg)) (*pgrescued)++;
    unlock_page(pg);
    return true;
  }
  return false;
}

void __putback_lru_fast(pagevec *pvec, int pgrescued) {
  count_vm_events(UNEVICTABLE_PGMUNLOCKED, pagevec_count(pvec));
  __pagevec_lru_add(pvec);
  count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
}

// Munlocks a batch of pages of one zone, each with a reference held.
void __munlock_pagevec(pagevec *pvec, zone *z) {
  const unsigned nr = pagevec_count(pvec);
  long delta_munlocked = -static_cast<long>(nr);
  pagevec pvec_putback;
  pagevec_init(&pvec_putback, 0);
  int pgrescued = 0;

  // Phase 1: clear the marks and take the pages off their lists.
  pglist_data *pgdat = z->zone_pgdat;
  spin_lock_irq(&pgdat->lru_lock);
  for (unsigned i = 0; i < nr; i++) {
    page *pg = pvec->pages[i];
    if (TestClearPageMlocked(pg)) {
      // The reference from the look-up serves as the isolation's.
      if (__munlock_isolate_lru_page(pg, false)) continue;
      __munlock_isolation_failed(pg);
    } else {
      delta_munlocked++;
    }
    pagevec_add(&pvec_putback, pvec->pages[i]);
    pvec->pages[i] = nullptr;
  }
  __mod_zone_page_state(z, NR_MLOCK, delta_munlocked);
  spin_unlock_irq(&pgdat->lru_lock);
  pagevec_release(&pvec_putback);

  // Phase 2: pages that need no walk go back together, the others one by one.
  for (unsigned i = 0; i < nr; i++) {
    page *pg = pvec->pages[i];
    if (!pg) continue;
    lock_page(pg);
    if (!__putback_lru_fast_prepare(pg, &pvec_putback, &pgrescued)) {
      get_page(pg);  // putback_lru_page drops this one
      __munlock_isolated_page(pg);
      unlock_page(pg);
      put_page(pg);  // the look-up's
    }
  }
  // Phase 3.
  if (pagevec_count(&pvec_putback)) __putback_lru_fast(&pvec_putback, pgrescued);
}

// Fills the batch with the pages of the entries after start (whose page is
// already in it), up to end, the end of its page table or the first entry
// without a normal page of the same zone.  Returns where to go on.
unsigned long __munlock_pagevec_fill(pagevec *pvec, vm_area_struct *vma, zone *z, unsigned long start,
                                     unsigned long end) {
  mm_struct *mm = vma->owner_mm;
  const unsigned long slot = (start + PGDIR_SIZE) & ~static_cast<unsigned long>(PGDIR_SIZE - 1);
  if (slot - 1 < end - 1) end = slot;
  pgd_t *pmd = pgd_offset(mm->pgd, start);
  spin_lock(&mm->page_table_lock);
  pte_t *pte = pte_offset_map(pmd, start);
  start += PAGE_SIZE;
  while (start < end) {
    page *pg = nullptr;
    pte++;
    if (pte_present(*pte)) pg = vm_normal_page(vma, start, *pte);
    if (!pg || page_zone(pg) != z) break;
    get_page(pg);
    start += PAGE_SIZE;
    if (pagevec_add(pvec, pg) == 0) break;
  }
  spin_unlock(&mm->page_table_lock);
  return start;
}

// The bytes of [start, start + len) that lie in locked areas, in pages.
unsigned long count_mm_mlocked_page_nr(mm_struct *mm, unsigned long start, size_t len) {
  unsigned long count = 0;
  vm_area_struct *vma = find_vma(mm, start);
  if (!vma) vma = mm->mmap;
  for (; vma; vma = vma->next) {
    if (start >= vma->end) continue;
    if (start + len <= vma->start) break;
    if (vma->vm_flags & VM_LOCKED) {
      if (start > vma->start) count -= start - vma->start;
      if (start + len < vma->end) {
        count += start + len - vma->start;
        break;
      }
      count += vma->end - vma->start;
    }
  }
  return count >> PAGE_SHIFT;
}

long do_mlock(unsigned long start, size_t len, unsigned long flags) {
  if (!can_do_mlock()) return -EPERM;
  lru_add_drain_all();
  len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
  start &= PAGE_MASK;
  const unsigned long lock_limit = memlock_limit() >> PAGE_SHIFT;
  unsigned long locked = len >> PAGE_SHIFT;

  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  locked += mm->locked_vm;
  // What is locked already is not counted twice.
  if (locked > lock_limit && !capable(CAP_IPC_LOCK)) locked -= count_mm_mlocked_page_nr(mm, start, len);
  long error = -ENOMEM;
  if (locked <= lock_limit || capable(CAP_IPC_LOCK)) error = apply_vma_lock_flags(start, len, flags);
  up_write(&mm->mmap_sem);
  if (error) return error;

  error = __mm_populate(start, len, 0);
  // The errors the locking calls promise: nothing mapped there, or no
  // memory to lock it with right now.
  if (error == -EFAULT) return -ENOMEM;
  if (error == -ENOMEM) return -EAGAIN;
  return error;
}

}  // namespace

bool can_do_mlock() {
  if (memlock_limit() != 0) return true;
  return capable(CAP_IPC_LOCK);
}

void mlock_vma_page(page *pg) {
  BUG_ON(!PageLocked(pg));
  if (!test_and_set_bit(PG_mlocked, &pg->flags)) {
    mod_zone_page_state(page_zone(pg), NR_MLOCK, 1);
    count_vm_event(UNEVICTABLE_PGMLOCKED);
    if (!isolate_lru_page(pg)) putback_lru_page(pg);
  }
}

unsigned int munlock_vma_page(page *pg) {
  BUG_ON(!PageLocked(pg));
  pglist_data *pgdat = page_pgdat(pg);
  spin_lock_irq(&pgdat->lru_lock);
  if (!TestClearPageMlocked(pg)) {
    spin_unlock_irq(&pgdat->lru_lock);
    return 0;
  }
  __mod_zone_page_state(page_zone(pg), NR_MLOCK, -1);
  if (__munlock_isolate_lru_page(pg, true)) {
    spin_unlock_irq(&pgdat->lru_lock);
    __munlock_isolated_page(pg);
    return 0;
  }
  __munlock_isolation_failed(pg);
  spin_unlock_irq(&pgdat->lru_lock);
  return 0;  // no huge pages: no extra small pages
}

void clear_page_mlock(page *pg) {
  if (!TestClearPageMlocked(pg)) return;
  mod_zone_page_state(page_zone(pg), NR_MLOCK, -1);
  count_vm_event(UNEVICTABLE_PGCLEARED);
  if (!isolate_lru_page(pg))
    putback_lru_page(pg);
  else if (PageUnevictable(pg))
    count_vm_event(UNEVICTABLE_PGSTRANDED);
}

void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end) {
  vma->vm_flags &= ~VM_LOCKED_MASK;
  while (start < end) {
    unsigned int page_mask = 0;
    // Get and dump: the zero page and special mappings give no page.
    page *pg = follow_page_mask(vma, start, FOLL_GET | FOLL_DUMP, &page_mask);
    if (pg && !IS_ERR(pg)) {
      pagevec pvec;
      pagevec_init(&pvec, 0);
      pagevec_add(&pvec, pg);
      zone *z = page_zone(pg);
      start = __munlock_pagevec_fill(&pvec, vma, z, start, end);
      __munlock_pagevec(&pvec, z);
    } else {
      start += PAGE_SIZE;
    }
    cond_resched();
  }
}

int mlock_fixup(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                unsigned long newflags) {
  mm_struct *mm = vma->owner_mm;
  int ret = 0;
  const bool lock = newflags & VM_LOCKED;
  const unsigned long old_flags = vma->vm_flags;

  if (newflags != vma->vm_flags && !(vma->vm_flags & VM_SPECIAL)) {
    const unsigned long pgoff = vma->file_pgoff + ((start - vma->start) >> PAGE_SHIFT);
    if (vm_area_struct *merged =
            vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->mapped_file, pgoff)) {
      vma = merged;
    } else {
      if (start != vma->start) ret = split_vma(mm, vma, start, 1);
      if (!ret && end != vma->end) ret = split_vma(mm, vma, end, 0);
    }
    if (!ret) {
      long nr_pages = static_cast<long>((end - start) >> PAGE_SHIFT);
      if (!lock)
        nr_pages = -nr_pages;
      else if (old_flags & VM_LOCKED)
        nr_pages = 0;
      mm->locked_vm += static_cast<unsigned long>(nr_pages);
      // Locking only sets the flags: populating is the caller's business.
      if (lock)
        vma->vm_flags = newflags;
      else
        munlock_vma_pages_range(vma, start, end);
    }
  }
  *prev = vma;
  return ret;
}

int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags) {
  const unsigned long end = start + len;
  if (end < start) return -EINVAL;
  if (end == start) return 0;
  mm_struct *mm = current->mm;
  vm_area_struct *vma = find_vma(mm, start);
  if (!vma || vma->start > start) return -ENOMEM;
  vm_area_struct *prev = vma->prev;
  if (start > vma->start) prev = vma;

  int error;
  for (unsigned long nstart = start;;) {
    const unsigned long newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | flags;
    const unsigned long tmp = vma->end < end ? vma->end : end;
    error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
    if (error) break;
    nstart = tmp;
    if (nstart < prev->end) nstart = prev->end;
    if (nstart >= end) break;
    vma = prev->next;
    if (!vma || vma->start != nstart) {
      error = -ENOMEM;
      break;
    }
  }
  return error;
}

int apply_mlockall_flags(int flags) {
  mm_struct *mm = current->mm;
  mm->def_flags &= ~VM_LOCKED_MASK;
  if (flags & MCL_FUTURE) {
    mm->def_flags |= VM_LOCKED;
    if (flags & MCL_ONFAULT) mm->def_flags |= VM_LOCKONFAULT;
    if (!(flags & MCL_CURRENT)) return 0;
  }
  unsigned long to_add = 0;
  if (flags & MCL_CURRENT) {
    to_add |= VM_LOCKED;
    if (flags & MCL_ONFAULT) to_add |= VM_LOCKONFAULT;
  }
  vm_area_struct *prev = nullptr;
  for (vm_area_struct *vma = mm->mmap; vma; vma = prev->next) {
    const unsigned long newflags = (vma->vm_flags & ~VM_LOCKED_MASK) | to_add;
    // Ignore errors: every area gets its turn.
    mlock_fixup(vma, &prev, vma->start, vma->end, newflags);
    cond_resched();
  }
  return 0;
}

extern "C" long sys_mlock(unsigned long start, size_t len) { return do_mlock(start, len, VM_LOCKED); }

extern "C" long sys_mlock2(unsigned long start, size_t len, int flags) {
  if (flags & ~MLOCK_ONFAULT) return -EINVAL;
  unsigned long vm_flags = VM_LOCKED;
  if (flags & MLOCK_ONFAULT) vm_flags |= VM_LOCKONFAULT;
  return do_mlock(start, len, vm_flags);
}

extern "C" long sys_munlock(unsigned long start, size_t len) {
  len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
  start &= PAGE_MASK;
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  const int ret = apply_vma_lock_flags(start, len, 0);
  up_write(&mm->mmap_sem);
  return ret;
}

extern "C" long sys_mlockall(int flags) {
  if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT))) return -EINVAL;
  if (!can_do_mlock()) return -EPERM;
  if (flags & MCL_CURRENT) lru_add_drain_all();
  const unsigned long lock_limit = memlock_limit() >> PAGE_SHIFT;
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  int ret = -ENOMEM;
  if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
    ret = apply_mlockall_flags(flags);
  up_write(&mm->mmap_sem);
  if (!ret && (flags & MCL_CURRENT)) __mm_populate(0, TASK_SIZE_LIMIT, 1);
  return ret;
}

extern "C" long sys_munlockall() {
  mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  const int ret = apply_mlockall_flags(0);
  up_write(&mm->mmap_sem);
  return ret;
}

int user_shm_lock(size_t size, user_account *user) {
  const unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned long lock_limit = memlock_limit();
  int allowed = lock_limit == RLIM_INF;
  lock_limit >>= PAGE_SHIFT;
  spin_lock(&shmlock_user_lock);
  if (allowed || locked + user->locked_shm <= lock_limit || capable(CAP_IPC_LOCK)) {
    get_uid(user);
    user->locked_shm += locked;
    allowed = 1;
  }
  spin_unlock(&shmlock_user_lock);
  return allowed;
}

void user_shm_unlock(size_t size, user_account *user) {
  spin_lock(&shmlock_user_lock);
  user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  spin_unlock(&shmlock_user_lock);
  free_uid(user);
}

}  // namespace varnu
