// Kernel virtual mappings: ranges of the vmalloc window, page-backed
// allocations that need not be physically contiguous, mappings of given
// pages, I/O ranges and the per-CPU allocator's chunk ranges.  Freed ranges
// keep their addresses until a lazy purge flushes them from the TLB in one
// go.
#pragma once

#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/llist.h>
#include <varnu/rbtree.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct page;

// The window: [VMALLOC_START, VMALLOC_END).
constexpr unsigned long VMALLOC_START = 0xE0000000UL;
constexpr unsigned long VMALLOC_END = 0xFF1ED000UL;

// vmalloc_area flags.
constexpr unsigned long VM_IOREMAP = 0x1;
constexpr unsigned long VM_ALLOC = 0x2;
constexpr unsigned long VM_MAP = 0x4;
constexpr unsigned long VM_USERMAP = 0x8;
constexpr unsigned long VM_UNINITIALIZED = 0x20;
constexpr unsigned long VM_NO_GUARD = 0x40;

// vmap_area flags: the range has a vmalloc_area record.
constexpr unsigned long VM_VM_AREA = 0x4;

// Page protection of kernel mappings: a PTE value's protection bits.
struct pgprot_t {
  unsigned long pgprot;
};
// The cache attribute (PTE bits 9-11) of ordinary cached mappings, set by
// the cache set-up (mips/cacheflush.h).
extern unsigned long _page_cachable_default;
// Present, write, accessed, modified, global, valid, dirty and the default
// cache attribute; the executable variant is the same on this processor.
inline pgprot_t PAGE_KERNEL_prot() { return pgprot_t{0x1CFUL | _page_cachable_default}; }
#define PAGE_KERNEL (::varnu::PAGE_KERNEL_prot())
#define PAGE_KERNEL_EXEC (::varnu::PAGE_KERNEL_prot())

struct vmalloc_area;

// One busy range of the window.
struct vmap_area {
  unsigned long va_start;
  unsigned long va_end;  // one past the last byte, guard page included
  unsigned long flags;
  rbtree_node rb_node;
  list_link list;
  llist_link purge_list;
  vmalloc_area *vm;
  rcu_callback rcu_head;
};

// One mapping.
struct vmalloc_area {
  vmalloc_area *next;  // boot-time vmlist only
  void *addr;
  unsigned long size;  // guard page included unless VM_NO_GUARD
  unsigned long flags;
  page **pages;
  unsigned int nr_pages;
  phys_addr_t phys_addr;
  const void *caller;
};

// The usable size (without the guard page).
inline unsigned long get_vm_area_size(const vmalloc_area *area) {
  return (area->flags & VM_NO_GUARD) ? area->size : area->size - 4096;
}

inline bool is_vmalloc_addr(const void *x) {
  unsigned long a = reinterpret_cast<unsigned long>(x);
  return a >= VMALLOC_START && a < VMALLOC_END;
}
bool is_vmalloc_or_module_addr(const void *x);

// --- Address space --------------------------------------------------------------
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                           unsigned long vend, int node, gfp_t gfp_mask);
vmalloc_area *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
                                 unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
                                 const void *caller);
vmalloc_area *get_vm_area(unsigned long size, unsigned long flags);
vmalloc_area *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
vmalloc_area *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                            unsigned long end);
vmalloc_area *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                   unsigned long end, const void *caller);
vmap_area *find_vmap_area(unsigned long addr);
vmalloc_area *find_vm_area(const void *addr);
vmalloc_area *remove_vm_area(const void *addr);
void free_vm_area(vmalloc_area *area);

// --- Page-backed allocation -----------------------------------------------------
// A virtually contiguous area of at least `size` bytes, or NULL; may sleep.
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp_mask, pgprot_t prot,
                           unsigned long vm_flags, int node, const void *caller);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
// Frees memory from either kmalloc or vmalloc, by its address.
void kvfree(const void *addr);

// --- Mappings of given pages ----------------------------------------------------
void *vmap(page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
// Fast mappings without a vmalloc_area record: up to 32 pages from per-CPU
// 4 MiB blocks, more as a range of their own.  The TLB is flushed lazily.
void *vm_map_ram(page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);
int map_vm_area(vmalloc_area *area, pgprot_t prot, page **pages);
int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot, page **pages);
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
void vunmap_page_range(unsigned long start, unsigned long end);

// --- Mapping into user space ----------------------------------------------------
// Maps the pages of a VM_USERMAP area (vmalloc_user) into a user area:
// -EINVAL for unaligned addresses, an address without an area, an area
// not made for user space, or a size past the area's usable end;
// otherwise the first vm_insert_page error, or 0.
struct vm_area_struct;
int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size);
// The whole user area, from `pgoff` pages into the kernel area.
int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff);

// --- Other ----------------------------------------------------------------------
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
void set_iounmap_nonlazy();
// Copies between buf and the window (/dev/kmem, /proc/kcore): gaps and
// I/O areas read as zeros and are not written.
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);
struct pte_t;
// An I/O area of size bytes with its kernel page tables allocated; the
// address of each page's entry goes into ptes when it is given.
vmalloc_area *alloc_vm_area(size_t size, pte_t **ptes);
void vm_unmap_aliases();
// Brings every address space's view of the kernel's virtual mappings up to
// date; the kernel half is shared by all of them on this processor, so
// there is nothing to do.
inline void vmalloc_sync_all() {}
vmalloc_area **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
                                 size_t align);
void pcpu_free_vm_areas(vmalloc_area **vms, int nr_vms);

// Purge notifiers, called (with action 0 and a pointer to a count of
// freed pages to raise) when a range search fails.
struct notifier;
int register_vmap_purge_notifier(notifier *nb);
int unregister_vmap_purge_notifier(notifier *nb);

// The text of /proc/vmallocinfo into buf (at most size bytes, NUL
// terminated when size is not 0); returns the full length.
size_t vmallocinfo_text(char *buf, size_t size);

// --- Boot -----------------------------------------------------------------------
void vm_area_add_early(vmalloc_area *vm);
void vm_area_register_early(vmalloc_area *vm, size_t align);
void vmalloc_init();

// --- Kernel page-table entries of the window --------------------------------------
// The kernel page-table walk of the processor port (arch/mips/mm/
// pgtable-kernel.cc: entries in swapper_pg_dir, page tables allocated on
// demand), its TLB flush and cache hooks.  The vmalloc code reads and
// writes the entries itself; the host port serves the tables from its page
// arena instead (tests/host/vmap_standin.cc).
struct pte_t;
// The kernel's entry for addr, allocating its page table; NULL when no
// page table could be had.
pte_t *vmap_pte_alloc_kernel(unsigned long addr);
// The kernel's entry for addr, or NULL when its first level is empty.
pte_t *vmap_pte_lookup(unsigned long addr);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_cache_vmap(unsigned long start, unsigned long end);
void flush_cache_vunmap(unsigned long start, unsigned long end);

}  // namespace varnu
