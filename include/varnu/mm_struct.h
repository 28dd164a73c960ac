// The address space of a process (`mm_struct`) and its memory areas
// (`vm_area_struct`), as far as the processor port uses them: the page
// directory, the per-processor ASID words, where the space has been active,
// the mmap base and the get-unmapped-area hook; an area's bounds, owner and
// flags.
//
// PLACEHOLDER: the virtual-memory issue (subsystem 8: memory areas, the
// map's reader-writer lock, find_vma, handle_mm_fault ...) and the memory
// descriptor's lifetime (fork, exit) own these records and grow them; the
// fields here keep their names.  Until then the fault path reaches the
// memory manager through `vm_fault_placeholders` below.
#pragma once

#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <varnu/atomic.h>
#include <varnu/cpumask.h>
#include <varnu/list.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct file;
struct mm_struct;
struct task_struct;

// Memory-area flags.
enum : unsigned long {
  VM_READ = 0x1,
  VM_WRITE = 0x2,
  VM_EXEC = 0x4,
  VM_SHARED = 0x8,
  VM_GROWSDOWN = 0x100,
};

struct vm_area_struct {
  unsigned long vm_start;  // first address
  unsigned long vm_end;    // first address after the area
  vm_area_struct *vm_next;
  mm_struct *vm_mm;
  unsigned long vm_flags;
};

struct mm_struct {
  pgd_t *pgd;
  atomic_t mm_users;
  atomic_t mm_count;
  mm_context_t context;  // per-processor ASID words (asm/mmu.h)
  cpumask cpu_vm_mask;   // processors where the space has been active
  unsigned long mmap_base;
  unsigned long task_size;
  unsigned long start_brk, brk;
  unsigned long (*get_unmapped_area)(file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);

  // The descriptor's lifetime (kernel/mm_lifetime.cc): the fields the
  // counts, duplication, teardown and release need.
  vm_area_struct *mmap;  // first area of the sorted list
  atomic_t nr_ptes;      // page-table pages
  int map_count;         // number of areas
  spinlock page_table_lock;
  rwsem mmap_sem;    // the map lock
  list_link mmlist;  // on the list of swapped address spaces
  unsigned long hiwater_rss, hiwater_vm;  // high-water marks (pages)
  unsigned long total_vm, locked_vm, pinned_vm, data_vm, exec_vm, stack_vm;
  unsigned long def_flags;
  atomic_t rss_stat[4];  // MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES
  struct exec_format *binfmt;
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
constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
constexpr unsigned long VM_INIT_DEF_MASK = VM_NOHUGEPAGE;

inline cpumask *mm_cpumask(mm_struct *mm) { return &mm->cpu_vm_mask; }

// The kernel's own address space: page directory `swapper_pg_dir`.
extern mm_struct init_mm;

// Fault flags for handle_mm_fault and its result bits.
enum : unsigned int {
  FAULT_FLAG_WRITE = 0x01,
  FAULT_FLAG_ALLOW_RETRY = 0x04,
  FAULT_FLAG_KILLABLE = 0x10,
  FAULT_FLAG_TRIED = 0x20,
  FAULT_FLAG_USER = 0x40,
};
enum : unsigned int {
  VM_FAULT_OOM = 0x001,
  VM_FAULT_SIGBUS = 0x002,
  VM_FAULT_MAJOR = 0x004,
  VM_FAULT_SIGSEGV = 0x040,
  VM_FAULT_RETRY = 0x400,
  VM_FAULT_ERROR = 0x873,
};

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

struct page;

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
