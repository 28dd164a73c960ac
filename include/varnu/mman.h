// Creating and destroying memory areas on behalf of user processes and the
// kernel (mmap, munmap, brk, stack growth, special mappings, the teardown of
// a whole address space), and the operations on ranges of user page-table
// entries that are not page faults (teardown batches, freeing, allocating
// and copying page tables).
#pragma once

#include <mips/pgtable.h>
#include <varnu/types.h>

namespace varnu {

struct address_space;
struct file;
struct mm_struct;
struct page;
struct vm_area_struct;
struct vm_operations_struct;
struct fault_request;

// Mapping request flags (the o32 values).
enum : unsigned long {
  MAP_SHARED = 0x0001,
  MAP_PRIVATE = 0x0002,
  MAP_TYPE = 0x000f,
  MAP_FIXED = 0x0010,
  MAP_NORESERVE = 0x0400,
  MAP_ANONYMOUS = 0x0800,
  MAP_GROWSDOWN = 0x1000,
  MAP_DENYWRITE = 0x2000,
  MAP_EXECUTABLE = 0x4000,
  MAP_LOCKED = 0x8000,
  MAP_POPULATE = 0x10000,
  MAP_NONBLOCK = 0x20000,
  MAP_HUGETLB = 0x80000,
};
enum : unsigned long { PROT_NONE = 0, PROT_READ = 1, PROT_WRITE = 2, PROT_EXEC = 4 };

// The user limit: every user address lies below it.
constexpr unsigned long TASK_SIZE_LIMIT = 0x80000000UL;

// A free-range request: flags bit 0 asks for the highest fit.  The answer A
// satisfies low_limit <= A, A + length <= high_limit and
// (A - align_offset) & align_mask == 0.
struct unmapped_area_request {
  unsigned long flags;
  unsigned long length;
  unsigned long low_limit;
  unsigned long high_limit;
  unsigned long align_mask;
  unsigned long align_offset;
};
constexpr unsigned long UNMAPPED_AREA_TOPDOWN = 1;

// Areas backed by kernel pages (the "[vdso]" area): the page array ends with
// an empty entry; the callbacks are optional.
struct special_mapping {
  const char *name;
  page **pages;
  unsigned int (*fault)(const special_mapping *sm, vm_area_struct *area, fault_request *request);
  int (*mremap)(const special_mapping *sm, vm_area_struct *new_area);
};

// Tunables.
extern bool ignore_rlimit_data;   // module parameter "ignore_rlimit_data"

// --- System calls ---------------------------------------------------------
extern "C" long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                               unsigned long fd, unsigned long pgoff);
extern "C" long sys_munmap(unsigned long addr, unsigned long len);
extern "C" long sys_brk(unsigned long brk);
extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                                     unsigned long pgoff, unsigned long flags);

// --- Kernel interfaces that take mmap_sem themselves ------------------------
unsigned long vm_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                            unsigned long pgoff);
unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long offset);
int vm_munmap(unsigned long addr, size_t len);
int vm_brk(unsigned long addr, unsigned long len);

// --- Kernel interfaces for callers holding mmap_sem for writing -------------
unsigned long do_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long *populate);
unsigned long do_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                            unsigned long pgoff, unsigned long *populate);
unsigned long mmap_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff);
int do_munmap(mm_struct *mm, unsigned long start, size_t len);
int do_brk(unsigned long addr, unsigned long request);
unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
// The free-range searches over the gap-augmented area tree of the current
// address space: an address or -ENOMEM.
unsigned long unmapped_area(const unmapped_area_request *req);
unsigned long unmapped_area_topdown(const unmapped_area_request *req);
bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages);
void unmap_region(mm_struct *mm, vm_area_struct *area, vm_area_struct *prev, unsigned long start,
                  unsigned long end);

// Stack growth (mmap_sem held for reading or writing).
int expand_stack(vm_area_struct *area, unsigned long address);
int expand_downwards(vm_area_struct *area, unsigned long address);
vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr);

// Special mappings.
vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long flags, const special_mapping *sm);
int install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len, unsigned long flags,
                            page **pages);
bool vma_is_special_mapping(const vm_area_struct *area, const special_mapping *sm);

// The whole address space at its last user.
void exit_mmap(mm_struct *mm);

// --- Page-table ranges ----------------------------------------------------

// A batch of pages to free after the TLB flush that covers their entries.
struct mmu_gather_batch {
  mmu_gather_batch *next;
  unsigned int nr;
  unsigned int max;
  page *pages[0];  // max entries follow: the local batch's in tlb_gather, an extra batch's in its page
};
constexpr unsigned int MMU_GATHER_BUNDLE = 8;
constexpr unsigned int MAX_GATHER_BATCH = (4096 - sizeof(mmu_gather_batch)) / sizeof(page *);
constexpr unsigned int MAX_GATHER_BATCH_COUNT = 9;
static_assert(MAX_GATHER_BATCH == 1021);

// A teardown batch, on the caller's stack.
struct tlb_gather {
  mm_struct *mm;
  unsigned long start, end;  // range to flush; empty: start TASK_SIZE_LIMIT, end 0
  unsigned int fullmm : 1;
  unsigned int need_flush_all : 1;
  mmu_gather_batch *active;
  mmu_gather_batch local;
  page *__pages[MMU_GATHER_BUNDLE];
  unsigned int batch_count;
  unsigned int page_size;
};

// Optional filter of a teardown.
struct zap_details {
  address_space *check_mapping;  // only pages of this mapping; none: all
  unsigned long first_index;
  unsigned long last_index;
  bool ignore_dirty;
  bool check_swap_entries;
};

void tlb_gather_mmu(tlb_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end);
bool __tlb_remove_page_size(tlb_gather *tlb, page *p, int page_size);
inline bool __tlb_remove_page(tlb_gather *tlb, page *p) { return __tlb_remove_page_size(tlb, p, 4096); }
void tlb_flush_mmu(tlb_gather *tlb);
void tlb_flush_mmu_tlbonly(tlb_gather *tlb);
void tlb_flush_mmu_free(tlb_gather *tlb);
void tlb_finish_mmu(tlb_gather *tlb, unsigned long start, unsigned long end);

void unmap_vmas(tlb_gather *tlb, vm_area_struct *area, unsigned long start, unsigned long end);
void unmap_single_vma(tlb_gather *tlb, vm_area_struct *area, unsigned long start, unsigned long end,
                      zap_details *details);
void unmap_page_range(tlb_gather *tlb, vm_area_struct *area, unsigned long addr, unsigned long end,
                      zap_details *details);
void zap_page_range(vm_area_struct *area, unsigned long start, unsigned long size, zap_details *details);
void zap_page_range_single(vm_area_struct *area, unsigned long start, unsigned long size, zap_details *details);
int zap_vma_ptes(vm_area_struct *area, unsigned long address, unsigned long size);
void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen, int even_cows);

void free_pgtables(tlb_gather *tlb, vm_area_struct *area, unsigned long floor, unsigned long ceiling);
void free_pgd_range(tlb_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
// Installs a page-table page in the top-level word `pmd` (two levels: the
// page-directory entry) when it is still the empty table; 0 or -ENOMEM.
int __pte_alloc(mm_struct *mm, pgd_t *pmd, unsigned long address);
// The locked entry of address (allocating its table), or none; the lock is
// returned in *ptl.
struct spinlock;
pte_t *__get_locked_pte(mm_struct *mm, unsigned long address, spinlock **ptl);

int copy_page_range(mm_struct *dst, mm_struct *src, vm_area_struct *area);

// The page descriptor behind a present entry, or none for raw frames and
// the zero page.
page *vm_normal_page(vm_area_struct *area, unsigned long addr, pte_t entry);

void print_bad_pte(vm_area_struct *area, unsigned long addr, pte_t entry, page *p);
// Prints prefix, the file name, start and length of the area holding ip.
void print_vma_addr(const char *prefix, unsigned long ip);

// Driver mappings.
struct pgprot_t;
using pte_fn_t = int (*)(pte_t *pte, page *table, unsigned long addr, void *data);
int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
int remap_pfn_range(vm_area_struct *area, unsigned long addr, unsigned long pfn, unsigned long size, pgprot_t prot);
int vm_iomap_memory(vm_area_struct *area, phys_addr_t start, unsigned long len);
int vm_insert_page(vm_area_struct *area, unsigned long addr, page *p);
int vm_insert_pfn(vm_area_struct *area, unsigned long addr, unsigned long pfn);
int vm_insert_pfn_prot(vm_area_struct *area, unsigned long addr, unsigned long pfn, pgprot_t prot);
int vm_insert_mixed(vm_area_struct *area, unsigned long addr, unsigned long pfn);
int follow_pte_pmd(mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock **ptlp);
int follow_pfn(vm_area_struct *area, unsigned long address, unsigned long *pfn);

}  // namespace varnu

namespace varnu {
// Applies new flags to [start, end) of one area; 0 or a negative error.
int mprotect_fixup(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start, unsigned long end,
                   unsigned long newflags);
// Moves the page-table entries of len bytes from old_addr in vma to
// new_addr in new_vma; the bytes moved.
unsigned long move_page_tables(vm_area_struct *vma, unsigned long old_addr, vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);
}  // namespace varnu

namespace varnu {
// Protection changes, remapping and msync (mm/mprotect.cc, mm/mremap.cc,
// mm/msync.cc).
extern "C" long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot);
extern "C" long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                           unsigned long new_addr);
extern "C" long sys_msync(unsigned long start, unsigned long len, int flags);
// Rewrites the present entries of [start, end) to newprot; the number
// changed.  dirty_accountable: dirty entries stay writable.
unsigned long change_protection(vm_area_struct *vma, unsigned long start, unsigned long end, pgprot_t newprot,
                                int dirty_accountable, int prot_numa);
unsigned long change_protection_range(vm_area_struct *vma, unsigned long start, unsigned long end,
                                      pgprot_t newprot, int dirty_accountable, int prot_numa);
// The area to resize, or an error pointer; *charged gets the pages charged
// to the commitment (mmap_sem held for writing).
vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                              unsigned long *charged);
// Moves a mapping to new_addr: the new address or a negative error.
unsigned long move_vma(vm_area_struct *vma, unsigned long old_addr, unsigned long old_len, unsigned long new_len,
                       unsigned long new_addr, bool *locked);

// Memory locking (mm/mlock.cc).
extern "C" long sys_mlock(unsigned long start, size_t len);
extern "C" long sys_mlock2(unsigned long start, size_t len, int flags);
extern "C" long sys_munlock(unsigned long start, size_t len);
extern "C" long sys_mlockall(int flags);
extern "C" long sys_munlockall();
bool can_do_mlock();
int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags);
int apply_mlockall_flags(int flags);
int mlock_fixup(vm_area_struct *vma, vm_area_struct **prev, unsigned long start, unsigned long end,
                unsigned long newflags);
// Clears the lock flags of the area, then munlocks the pages of [start, end).
void munlock_vma_pages_range(vm_area_struct *vma, unsigned long start, unsigned long end);
// The page lock is held by the caller.
void mlock_vma_page(page *p);
unsigned int munlock_vma_page(page *p);
void clear_page_mlock(page *p);
struct user_account;
int user_shm_lock(size_t size, user_account *user);
void user_shm_unlock(size_t size, user_account *user);

// Memory advice and residency (mm/madvise.cc, mm/mincore.cc).
extern "C" long sys_madvise(unsigned long start, size_t len, int advice);
extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
}  // namespace varnu
