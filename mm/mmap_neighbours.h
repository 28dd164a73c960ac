// PLACEHOLDER: services the mapping calls and the page-table ranges need
// from work not built yet.  Each is defined weakly in mmap_neighbours.cc
// with the conservative answer noted here; the issue that builds the real
// one defines it strongly (and removes the declaration here).
#pragma once

#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct file;
struct mm_struct;
struct page;
struct vm_area_struct;

// Swap cache (its issue): drops the swap-cache copies and the references
// of a batch of pages.  Weak: releases the references.
void free_pages_and_swap_cache(page **pages, int nr);
// Swap slots (its issue).  With no swap areas no swap entry is valid.
// Weak: 0 (not freed: reported as a bad entry), 0 (duplicated), -ENOMEM.
int free_swap_and_cache(unsigned long entry);
int swap_duplicate(unsigned long entry);
int add_swap_count_continuation(unsigned long entry, gfp_t gfp_mask);
// Dirty tracking (page writeback; stood in by
// mm/pagecache_placeholders.cc): marks a page dirty through its mapping.
int set_page_dirty(page *p);
// The zero page (mm/memory.cc).
bool is_zero_pfn(unsigned long pfn);
// Faulting pages in (mm/gup.cc).
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *nonblocking);
// Whether exec randomised the current process's break (the executable
// loader).  Weak: no.
bool brk_randomized_at_exec();
// The free-range search of shared anonymous memory (the shmem issue).
// Weak: the address space's own search.
unsigned long shmem_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags);
// Shared anonymous memory (the shmem issue): makes the area a
// shared-memory file area.  Weak: -ENOMEM.
int shmem_zero_setup(vm_area_struct *vma);
// Committed-memory accounting, policies 0 (heuristic), 1 (always) and 2
// (never overcommit).
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
constexpr int OVERCOMMIT_GUESS = 0, OVERCOMMIT_ALWAYS = 1, OVERCOMMIT_NEVER = 2;
int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin);
void vm_acct_memory(long pages);
void vm_unacct_memory(long pages);
long vm_memory_committed();

}  // namespace varnu
