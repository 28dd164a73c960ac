// The virtual-memory records: the address space (`mm_struct`), its memory
// areas (`vm_area_struct`) with their flags and operations, the page-fault
// request (`fault_request`), and the memory-area functions.  The reverse
// map's records are in varnu/rmap.h.
//
// The page-fault path still reaches the parts of the memory manager that
// are not built through `vm_fault_placeholders` below (PLACEHOLDER).
#pragma once

#include <mips/mmu.h>
#include <mips/pgtable.h>
#include <varnu/atomic.h>
#include <varnu/cpumask.h>
#include <varnu/list.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/rbtree.h>
#include <varnu/types.h>
#include <varnu/vmalloc.h>
#include <varnu/workqueue.h>
#include <mips/page.h>

namespace varnu {

struct file;
struct mm_struct;
struct task_struct;

// Memory-area flags (`vm_flags`).
enum : unsigned long {
  VM_NONE = 0,
  VM_READ = 0x00000001,
  VM_WRITE = 0x00000002,
  VM_EXEC = 0x00000004,
  VM_SHARED = 0x00000008,
  VM_MAYREAD = 0x00000010,
  VM_MAYWRITE = 0x00000020,
  VM_MAYEXEC = 0x00000040,
  VM_MAYSHARE = 0x00000080,
  VM_GROWSDOWN = 0x00000100,
  VM_UFFD_MISSING = 0x00000200,  // printed only: nothing sets it
  VM_PFNMAP = 0x00000400,
  VM_DENYWRITE = 0x00000800,
  VM_UFFD_WP = 0x00001000,  // printed only
  VM_LOCKED = 0x00002000,
  VM_IO = 0x00004000,
  VM_SEQ_READ = 0x00008000,
  VM_RAND_READ = 0x00010000,
  VM_DONTCOPY = 0x00020000,
  VM_DONTEXPAND = 0x00040000,
  VM_LOCKONFAULT = 0x00080000,
  VM_ACCOUNT = 0x00100000,
  VM_NORESERVE = 0x00200000,
  VM_HUGETLB = 0x00400000,  // printed only
  VM_ARCH_1 = 0x01000000,   // printed only
  VM_ARCH_2 = 0x02000000,   // printed only
  VM_DONTDUMP = 0x04000000,
  VM_MIXEDMAP = 0x10000000,
  VM_HUGEPAGE = 0x20000000,    // printed only
  VM_NOHUGEPAGE = 0x40000000,  // printed only
  VM_MERGEABLE = 0x80000000,   // printed only
  // Areas that never merge or grow: raw frames, I/O, fixed size.
  VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP,
  VM_LOCKED_MASK = VM_LOCKED | VM_LOCKONFAULT,
};
static_assert(VM_SPECIAL == 0x10044400 && VM_LOCKED_MASK == 0x00082000);

struct anon_vma;
struct fault_request;
struct mem_cgroup;
struct page;

// One memory area: a page-aligned range [start, end) of an address space
// with one set of flags, one protection and one backing object.  Kept in
// its address space's sorted list and gap-augmented tree (mm/mmap_areas.cc);
// a file area is also in its file's interval tree, an area with anonymous
// pages in the trees of its chain links' anon_vmas (include/varnu/rmap.h).
struct vm_area_struct {
  unsigned long start;  // first address, page aligned
  unsigned long end;    // first address after the area; start < end
  vm_area_struct *next;  // address order, or none
  vm_area_struct *prev;
  rbtree_node tree_node;      // in owner_mm->area_tree, keyed by start
  unsigned long subtree_gap;  // largest free gap at or below this node
  mm_struct *owner_mm;
  pgprot_t page_prot;  // protection of new page-table entries
  unsigned long vm_flags;
  rbtree_node file_node;            // in the mapped file's i_mmap tree
  unsigned long file_subtree_last;  // that tree's augmented value
  list_link anon_vma_chain;         // this area's chain links, newest first
  struct anon_vma *anon_vma;        // own anon_vma, or none until the first anonymous page
  const struct vm_operations_struct *vm_ops;
  unsigned long file_pgoff;  // page offset of start in the file (anonymous: start >> 12 at creation)
  file *mapped_file;         // holds one reference, or none
  void *private_data;
};

inline unsigned long vma_pages(const vm_area_struct *vma) { return (vma->end - vma->start) >> PAGE_SHIFT; }

// The operations of an area.  Fault results are VM_FAULT_ bits.
struct vm_operations_struct {
  // A new area was made as a copy of this one (split, copy, fork).
  void (*open)(vm_area_struct *area);
  // The area is destroyed.  An area whose table has `close` never merges.
  void (*close)(vm_area_struct *area);
  // The area was moved.
  int (*mremap)(vm_area_struct *area);
  // A page is needed: set req->page (or install the entry and answer
  // VM_FAULT_NOPAGE).
  unsigned int (*fault)(vm_area_struct *area, fault_request *req);
  // Never called in this system.
  unsigned int (*pmd_fault)(vm_area_struct *area, unsigned long address, pgd_t *pmd, unsigned int flags);
  // Maps the pages already up to date in [start_pgoff, end_pgoff] around a
  // read fault.
  void (*map_pages)(fault_request *req, unsigned long start_pgoff, unsigned long end_pgoff);
  // A shared page is about to become writable.
  unsigned int (*page_mkwrite)(vm_area_struct *area, fault_request *req);
  // A raw-frame entry is about to become writable.
  unsigned int (*pfn_mkwrite)(vm_area_struct *area, fault_request *req);
  // Access to memory without page descriptors (not called in this system).
  int (*access)(vm_area_struct *area, unsigned long addr, void *buf, int len, int write);
  // A name for the maps listing, or none.
  const char *(*name)(vm_area_struct *area);
};

struct mm_struct {
  pgd_t *pgd;
  atomic_t mm_users;
  atomic_t mm_count;
  mm_context_t context;  // per-processor ASID words (mips/mmu.h)
  cpumask cpu_vm_mask;   // processors where the space has been active
  unsigned long mmap_base;
  unsigned long task_size;
  unsigned long start_brk, brk;
  unsigned long (*get_unmapped_area)(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);

  // The descriptor's lifetime (kernel/mm_lifetime.cc): the fields the
  // counts, duplication, teardown and release need.
  vm_area_struct *mmap;     // first area of the sorted list (the area list)
  rbtree_root area_tree;    // the areas keyed by start, augmented with subtree_gap
  u32 area_cache_seq;       // advanced at every unlink: invalidates the lookup caches
  unsigned long highest_end;  // end of the last area, 0 when there is none
  atomic_t nr_ptes;      // page-table pages
  int map_count;         // number of areas
  spinlock page_table_lock;
  rwsem mmap_sem;    // the map lock
  list_link mmlist;  // on the list of swapped address spaces
  unsigned long hiwater_rss, hiwater_vm;  // high-water marks (pages)
  unsigned long total_vm, locked_vm, pinned_vm, data_vm, exec_vm, stack_vm;
  unsigned long def_flags;
  atomic_t rss_stat[4];  // MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES
  struct binfmt *binfmt;
  unsigned long flags;  // MMF_ bits: dumpable mode, core-dump filter ...
  struct core_state *core_state;  // set while a core dump runs
  spinlock ioctx_lock;
  struct kioctx_table *ioctx_table;
  task_struct *owner;
  struct user_namespace *user_ns;
  file *exe_file;  // the executable, a counted reference
  work_item async_put_work;

  // The layout of the program (prctl PR_SET_MM): code, data, stack,
  // arguments and environment; the heap is start_brk .. brk.  The saved
  // auxiliary vector (44 words) of /proc's "auxv".
  unsigned long start_code, end_code, start_data, end_data;
  unsigned long start_stack, arg_start, arg_end, env_start, env_end;
  unsigned long saved_auxv[44];
};

// Resident-page counters (rss_stat).
enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };
// Address-space flags.
constexpr unsigned long MMF_DUMPABLE_BITS = 2;
constexpr unsigned long MMF_DUMP_FILTER_SHIFT = 2;
constexpr unsigned long MMF_DUMP_FILTER_MASK = 0x7FC;
constexpr unsigned long MMF_INIT_MASK = 0x7FF;  // dumpable mode and filter, inherited
constexpr unsigned int MMF_OOM_SKIP = 21;
// Area flags that the lifetime code reads.
constexpr unsigned long VM_INIT_DEF_MASK = VM_NOHUGEPAGE;

inline cpumask *mm_cpumask(mm_struct *mm) { return &mm->cpu_vm_mask; }

// The kernel's own address space: page directory `swapper_pg_dir`.
extern mm_struct init_mm;

// Fault flags (fault_request::flags).
enum : unsigned int {
  FAULT_FLAG_WRITE = 0x001,          // the access is a write
  FAULT_FLAG_MKWRITE = 0x002,        // a read-only entry is being made writable
  FAULT_FLAG_ALLOW_RETRY = 0x004,    // may drop mmap_sem and answer VM_FAULT_RETRY
  FAULT_FLAG_RETRY_NOWAIT = 0x008,   // with ALLOW_RETRY: do not wait at all
  FAULT_FLAG_KILLABLE = 0x010,       // waits end on fatal signals
  FAULT_FLAG_TRIED = 0x020,          // second attempt after a retry
  FAULT_FLAG_USER = 0x040,           // the fault comes from user mode
  FAULT_FLAG_REMOTE = 0x080,         // the address space is not current's
  FAULT_FLAG_INSTRUCTION = 0x100,    // instruction fetch
};
// Fault result bits.
enum : unsigned int {
  VM_FAULT_OOM = 0x0001,
  VM_FAULT_SIGBUS = 0x0002,
  VM_FAULT_MAJOR = 0x0004,
  VM_FAULT_WRITE = 0x0008,
  VM_FAULT_HWPOISON = 0x0010,
  VM_FAULT_HWPOISON_LARGE = 0x0020,
  VM_FAULT_SIGSEGV = 0x0040,
  VM_FAULT_NOPAGE = 0x0100,
  VM_FAULT_LOCKED = 0x0200,
  VM_FAULT_RETRY = 0x0400,
  VM_FAULT_FALLBACK = 0x0800,
  VM_FAULT_DONE_COW = 0x1000,
  VM_FAULT_ERROR = VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |
                   VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK,
};
static_assert(VM_FAULT_ERROR == 0x0873);

// One page fault: on the stack of handle_mm_fault, and the request the
// area's fault, page_mkwrite, pfn_mkwrite and map_pages operations get.
struct fault_request {
  vm_area_struct *area;   // the faulting area
  unsigned int flags;     // FAULT_FLAG_ bits
  gfp_t gfp_mask;         // allocation flags for the page
  unsigned long pgoff;    // page offset of the address in the area's file
  unsigned long address;  // faulting address, page aligned
  pgd_t *pmd;             // the top-level table word covering the address
  pte_t orig_pte;         // the entry as read before the lock was taken
  struct page *cow_page;  // page allocated for a copy-on-write file fault
  mem_cgroup *memcg;      // the charge of cow_page
  struct page *page;      // page returned by the fault operation
  pte_t *pte;             // the entry, valid while ptl is held
  spinlock *ptl;          // the page-table lock
  struct page *prealloc_pte;  // page-table page allocated ahead by fault-around
};
// The same record under its customary name.
using vm_fault = fault_request;

// --- Memory areas (mm/mmap_areas.cc) ---------------------------------------
// Callers hold mmap_sem: for reading to look up, for writing to change.

struct kmem_cache;
extern kmem_cache *vm_area_cachep;  // "vm_area_struct" (kernel/fork.cc)
// Areas per address space (sysctl "max_map_count"); defined in
// mm/mmap_areas.cc, registered with the sysctl by the mapping code.
constexpr int DEFAULT_MAX_MAP_COUNT = 65530;
extern int sysctl_max_map_count;

// The area with the lowest end above addr (it may start above addr), or none.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
// The same; *pprev is that area's prev, or the last area when none ends
// above addr.
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
// The first area overlapping [start, end), or none.
inline vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end) {
  vm_area_struct *vma = find_vma(mm, start);
  if (vma && end <= vma->start) vma = nullptr;
  return vma;
}
// The per-thread lookup cache (task_struct::vmacache, vmacache_seqnum).
vm_area_struct *vmacache_find(mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, vm_area_struct *vma);
void vmacache_flush_all(mm_struct *mm);
bool vma_is_stack_for_current(vm_area_struct *vma);

// The tree position for a new area [addr, end): the area before it, the
// link to fill and its parent; -ENOMEM when an area overlaps the range.
int find_vma_links(mm_struct *mm, unsigned long addr, unsigned long end, vm_area_struct **pprev,
                   rbtree_node ***rb_link, rbtree_node **rb_parent);
void vma_link(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rbtree_node **rb_link,
              rbtree_node *rb_parent);
void __vma_link_list(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rbtree_node *rb_parent);
void __vma_link_rb(mm_struct *mm, vm_area_struct *vma, rbtree_node **rb_link, rbtree_node *rb_parent);
void __vma_link_file(vm_area_struct *vma);
void __remove_shared_vm_struct(vm_area_struct *vma, file *f, struct address_space *mapping);
void unlink_file_vma(vm_area_struct *vma);
void __vma_rb_erase(vm_area_struct *vma, rbtree_root *root);
// Unlinks an area from the list and tree and advances area_cache_seq
// (munmap's detachment and the merge path).
void __vma_unlink(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev);
void vma_gap_update(vm_area_struct *vma);
int insert_vm_struct(mm_struct *mm, vm_area_struct *vma);
// Calls close, drops the file reference, frees the record; the former next.
vm_area_struct *remove_vma(vm_area_struct *vma);

int __vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                 vm_area_struct *insert, vm_area_struct *expand);
inline int vma_adjust(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                      vm_area_struct *insert) {
  return __vma_adjust(vma, start, end, pgoff, insert, nullptr);
}
vm_area_struct *vma_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                          unsigned long vm_flags, struct anon_vma *anon, file *f, unsigned long pgoff);
int __split_vma(vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below);
// The destination area of a move (mremap), merged or new, or none.
vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool *need_rmap_locks);
struct anon_vma *find_mergeable_anon_vma(vm_area_struct *vma);

pgprot_t vm_get_page_prot(unsigned long vm_flags);
pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags);
bool vma_wants_writenotify(vm_area_struct *vma, pgprot_t vm_page_prot);
void vma_set_page_prot(vm_area_struct *vma);
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages);
int mm_take_all_locks(mm_struct *mm);
// The commitment check: 0 when pages more may be charged, else -ENOMEM;
// cap_sys_admin is cap_vm_enough_memory's answer.  PLACEHOLDERs (the
// overcommit and capability issues) in mm/mmap_areas_placeholders.cc:
// every charge is accepted.
int __vm_enough_memory(mm_struct *mm, long pages, int cap_sys_admin);
// Gives back pages charged by __vm_enough_memory (mm/mmap_neighbours.cc).
void vm_unacct_memory(long pages);
int cap_vm_enough_memory(mm_struct *mm, long pages);
void mm_drop_all_locks(mm_struct *mm);

// The interval trees (mm/interval_tree.cc): a file's areas keyed by
// [file_pgoff, file_pgoff + pages - 1]; callers hold the tree's lock.
void vma_interval_tree_insert(vm_area_struct *node, rbtree_root *root);
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rbtree_root *root);
void vma_interval_tree_remove(vm_area_struct *node, rbtree_root *root);
vm_area_struct *vma_interval_tree_iter_first(rbtree_root *root, unsigned long first, unsigned long last);
vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last);

// A search request for a free range of an address space.
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
struct vm_unmapped_area_info {
  unsigned long flags;
  unsigned long length;
  unsigned long low_limit;
  unsigned long high_limit;
  unsigned long align_mask;
  unsigned long align_offset;
};
// Pinning flags.
constexpr unsigned int FOLL_WRITE = 0x01;

// PLACEHOLDER (subsystem 8 and the tasks issue): the memory manager as the
// page-fault path, the address-space layout and page pinning call it.  Each unset hook gives the answer noted; the
// kernel never sets them, host tests and in-image tests with test mappings
// do.  When the real services land, the fault path calls them directly.
struct vm_fault_placeholder_hooks {
  // The map's reader-writer lock.  Unset: nothing.
  void (*mmap_read_lock)(mm_struct *mm);
  void (*mmap_read_unlock)(mm_struct *mm);
  // The first area ending above addr.  Unset: none.
  vm_area_struct *(*find_vma)(mm_struct *mm, unsigned long addr);
  // Grows a grows-down area down to addr; 0 or an error.  Unset: -ENOMEM.
  int (*expand_stack)(vm_area_struct *vma, unsigned long addr);
  // Resolves the fault (VM_FAULT_ bits).  Unset: VM_FAULT_SIGSEGV.
  unsigned int (*handle_mm_fault)(vm_area_struct *vma, unsigned long addr, unsigned int flags);
  // Out-of-memory handling of a user fault.  Unset: nothing.
  void (*pagefault_out_of_memory)();
  // The task has no handler for the signal.  Unset: yes.
  bool (*unhandled_signal)(task_struct *tsk, int sig);
  // Prints the mapping holding addr after prefix.  Unset: nothing.
  void (*print_vma_addr)(const char *prefix, unsigned long addr);
  // Counts a major or minor fault for the task.  Unset: nothing.
  void (*count_fault)(task_struct *tsk, bool major);
  // The lowest (highest) free gap satisfying the request, or -ENOMEM.
  // Unset: -ENOMEM.
  unsigned long (*unmapped_area)(const vm_unmapped_area_info *info);
  unsigned long (*unmapped_area_topdown)(const vm_unmapped_area_info *info);
  // Pins user pages of the current process, taking the map's lock itself;
  // the number pinned or an error.  Unset: -EFAULT.
  long (*get_user_pages_unlocked)(unsigned long start, unsigned long nr_pages, page **pages, unsigned int gup_flags);
  // Tasks: the current stack limit (Unset: 8 MiB), personality (Unset: 0).
  unsigned long (*stack_rlimit)();
  unsigned int (*personality)();
  // Random numbers (the random core).  Unset: 0.
  unsigned long (*get_random_long)();
};
extern vm_fault_placeholder_hooks vm_fault_placeholders;

}  // namespace varnu
