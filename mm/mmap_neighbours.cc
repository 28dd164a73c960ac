// PLACEHOLDER: weak stand-ins for services the mapping code needs from
// work not built yet (see mmap_neighbours.h for the owner of each and the
// answer given here); and the committed-memory check of new private
// mappings, built here until the memory-utilities work takes it over.
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/fs.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/mm_struct.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/percpu_counter.h>
#include <varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/swap.h>
#include <varnu/sysctl.h>
#include <varnu/vmstat.h>

#include "mmap_neighbours.h"

namespace varnu {

__weak void free_pages_and_swap_cache(page **pages, int nr) {
  lru_add_drain();
  release_pages(pages, nr, false);
}

__weak int free_swap_and_cache(unsigned long) { return 0; }
__weak int swap_duplicate(unsigned long) { return 0; }
__weak int add_swap_count_continuation(unsigned long, gfp_t) { return -ENOMEM; }

__weak bool brk_randomized_at_exec() { return false; }
__weak unsigned long shmem_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                             unsigned long flags) {
  return current->mm->get_unmapped_area(f, addr, len, pgoff, flags);
}
__weak int shmem_zero_setup(vm_area_struct *) { return -ENOMEM; }

// --- Committed memory -------------------------------------------------------------
// PLACEHOLDER (memory utilities): the reserves keep their load-time values
// (their boot-time sizing is not built).

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 131072;
unsigned long sysctl_admin_reserve_kbytes = 8192;

// Pages committed to private writable mappings, stacks and heaps: a
// per-CPU counter, so charging is cheap and the total approximate (by up
// to the batch per CPU), which the policy checks accept.
percpu_counter vm_committed_as;

void __init mmap_init() {
  const int ret = percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL);
  BUG_ON(ret);
}

void mmap_reset_for_test() { percpu_counter_destroy(&vm_committed_as); }

// A new ratio replaces a byte limit and the other way round.
int overcommit_ratio_handler(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  const int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (ret == 0 && write) sysctl_overcommit_kbytes = 0;
  return ret;
}
int overcommit_kbytes_handler(ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  const int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write) sysctl_overcommit_ratio = 0;
  return ret;
}

long vm_memory_committed() { return static_cast<long>(percpu_counter_read_positive(&vm_committed_as)); }

void vm_acct_memory(long pages) { __percpu_counter_add(&vm_committed_as, pages, vm_committed_as_batch); }

void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

namespace {

unsigned long vm_commit_limit() {
  unsigned long allowed;
  if (sysctl_overcommit_kbytes)
    allowed = sysctl_overcommit_kbytes >> 2;
  else
    allowed = totalram_pages * static_cast<unsigned long>(sysctl_overcommit_ratio) / 100;
  return allowed;  // plus the swap pages, once swap areas exist
}

}  // namespace

int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin) {
  vm_acct_memory(pages);
  if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS) return 0;
  if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
    long free = static_cast<long>(global_page_state(NR_FREE_PAGES));
    free += static_cast<long>(global_node_page_state(NR_FILE_PAGES));
    free -= static_cast<long>(global_node_page_state(NR_SHMEM));
    // Free swap pages count too, once swap areas exist.
    free += static_cast<long>(global_page_state(NR_SLAB_RECLAIMABLE));
    if (free > static_cast<long>(totalreserve_pages)) {
      free -= static_cast<long>(totalreserve_pages);
      if (!cap_sys_admin) free -= static_cast<long>(sysctl_admin_reserve_kbytes >> 2);
      if (free > pages) return 0;
    }
  } else {
    long allowed = static_cast<long>(vm_commit_limit());
    if (!cap_sys_admin) allowed -= static_cast<long>(sysctl_admin_reserve_kbytes >> 2);
    if (mm) {
      const unsigned long reserve = sysctl_user_reserve_kbytes >> 2;
      const unsigned long share = mm->total_vm / 32;
      allowed -= static_cast<long>(share < reserve ? share : reserve);
    }
    if (static_cast<s64>(vm_memory_committed()) < static_cast<s64>(allowed)) return 0;
  }
  vm_unacct_memory(pages);
  return -ENOMEM;
}

}  // namespace varnu
