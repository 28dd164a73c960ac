// Page helpers every memory user needs: references, kernel addresses of
// pages, compound pages and the managed-page totals.
#pragma once

#include <mips/page.h>
#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/mmzone.h>

namespace varnu {

// --- References ----------------------------------------------------------------

__always_inline int page_ref_count(const page *p) { return atomic_read(&p->_refcount); }
__always_inline void set_page_count(page *p, int v) { atomic_set(&p->_refcount, v); }
__always_inline void init_page_count(page *p) { set_page_count(p, 1); }
__always_inline void set_page_refcounted(page *p) { set_page_count(p, 1); }
__always_inline void page_ref_inc(page *p) { atomic_inc(&p->_refcount); }
__always_inline void page_ref_add(page *p, int n) { atomic_add(n, &p->_refcount); }
__always_inline void page_ref_sub(page *p, int n) { atomic_sub(n, &p->_refcount); }
__always_inline bool page_ref_sub_and_test(page *p, int n) { return atomic_sub_and_test(n, &p->_refcount); }
__always_inline bool put_page_testzero(page *p) { return atomic_dec_and_test(&p->_refcount); }
__always_inline int page_count(page *p) { return page_ref_count(compound_head(p)); }
__always_inline void get_page(page *p) { page_ref_inc(compound_head(p)); }

__always_inline int page_mapcount_raw(const page *p) { return atomic_read(&p->_mapcount); }
__always_inline void page_mapcount_reset(page *p) { atomic_set(&p->_mapcount, -1); }
__always_inline bool page_mapped_raw(const page *p) { return atomic_read(&p->_mapcount) >= 0; }


// --- Addresses -----------------------------------------------------------------------

// Every page of this machine has a permanent kernel address.
__always_inline void *page_address(const page *p) { return __va(static_cast<phys_addr_t>(page_to_pfn(p)) << PAGE_SHIFT); }
__always_inline void *lowmem_page_address(const page *p) { return page_address(p); }
__always_inline unsigned long virt_to_pfn(const void *addr) { return __pa(addr) >> PAGE_SHIFT; }
__always_inline page *virt_to_page(const void *addr) { return pfn_to_page(virt_to_pfn(addr)); }
__always_inline page *virt_to_head_page(const void *addr) { return compound_head(virt_to_page(addr)); }
// Whether a kernel address is directly mapped memory with a page descriptor.
bool __virt_addr_valid(const volatile void *kaddr);
__always_inline bool virt_addr_valid(const volatile void *addr) { return __virt_addr_valid(addr); }

#define PAGE_ALIGN(addr) ALIGN(addr, PAGE_SIZE)

constexpr unsigned long PFN_UP(unsigned long x) { return (x + PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr unsigned long PFN_DOWN(unsigned long x) { return x >> PAGE_SHIFT; }
constexpr phys_addr_t PFN_PHYS(unsigned long pfn) { return static_cast<phys_addr_t>(pfn) << PAGE_SHIFT; }

// --- Compound pages ------------------------------------------------------------------

void prep_compound_page(page *p, unsigned int order);
void free_compound_page(page *p);

// --- Managed pages -------------------------------------------------------------------

void adjust_managed_page_count(page *p, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
__always_inline void free_reserved_page(page *p) {
  ClearPageReserved(p);
  init_page_count(p);
  __free_pages(p, 0);
  adjust_managed_page_count(p, 1);
}

// Allocation-failure and stall warnings (rate limited; not with
// __GFP_NOWARN), with a memory report.
void warn_alloc(gfp_t gfp_mask, const char *fmt, ...) __printf(2, 3);

// Takes a free buddy block out of its free list for an outside user;
// 2^order, or 0 when that would take the zone below its low watermark.
int __isolate_free_page(page *p, unsigned int order);
bool is_free_buddy_page(page *p);
// Marks the zone's free pages in hibernation's free-page set.
void mark_free_pages(zone *z);

unsigned long nr_free_buffer_pages();
unsigned long nr_free_pagecache_pages();

long si_mem_available();
void show_free_areas(unsigned int filter);

// --- Boot-time set-up ----------------------------------------------------------

// The kernel image's section sizes in bytes, from the processor port's
// linker symbols.
struct kernel_image_sizes {
  unsigned long code, rwdata, rodata, init, bss;
};
void get_kernel_image_sizes(kernel_image_sizes *sizes);

// Zone bounds by the highest frame of each zone index (Normal; Movable is
// placed by "kernelcore"/"movablecore"), printouts and node 0 set-up.
void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                         unsigned long *zholes_size);
void free_area_init(unsigned long *zones_size);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone_idx, unsigned long start_pfn, int context);
int init_currently_empty_zone(zone *z, unsigned long zone_start_pfn, unsigned long size);
void build_all_zonelists(pglist_data *pgdat, zone *z);
int page_alloc_init();
void setup_per_cpu_pageset();
int init_per_zone_wmark_min();
// vm.min_free_kbytes.
struct ctl_table;
int min_free_kbytes_sysctl_handler(ctl_table *table, int write, void *buffer, size_t *length,
                                   loff_t *ppos);
void page_alloc_init_late();
void mem_init_print_info(const char *str);
void zone_pcp_reset(zone *z);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long node_map_pfn_alignment();
bool has_unmovable_pages(zone *z, page *p, int count, bool skip_hwpoisoned_pages);
bool is_pageblock_removable_nolock(page *p);
// Early boot options "kernelcore" and "movablecore".
int cmdline_parse_kernelcore(char *p);
int cmdline_parse_movablecore(char *p);

// Start-up values sized from memory.
extern int page_cluster;
extern int vm_committed_as_batch;
// Pages committed to private writable mappings, stacks and heaps, changed
// in steps of vm_committed_as_batch; mmap_init (boot, from
// proc_caches_init) sets it up.  Host tests: mmap_reset_for_test undoes it.
struct percpu_counter;
extern percpu_counter vm_committed_as;
void mmap_init();
void mmap_reset_for_test();
void swap_setup();
int mm_compute_batch_init();

}  // namespace varnu
