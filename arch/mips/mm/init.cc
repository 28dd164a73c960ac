// The start of paging on this board: the zones of boot memory
// (paging_init, from setup_arch) and the hand-over of boot memory to the
// page allocator (mem_init, from start_kernel).
#include <mips/bootinfo.h>
#include <mips/cpu-info.h>
#include <mips/pgtable.h>
#include <varnu/bootmem.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/panic.h>

namespace varnu {

unsigned long max_mapnr;
void *high_memory;
unsigned long empty_zero_page;
unsigned long zero_page_mask;

namespace {

// The zero page(s): eight on processors with virtual coherency exceptions
// (one per cache colour), one here.  They never return to the allocator.
void __init setup_zero_pages() {
  unsigned int order = (cpu_data[0].option_bits & CPU_OPT_VCE) ? 3 : 0;
  empty_zero_page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
  if (!empty_zero_page) panic("Oh boy, that early out of memory?");
  page *p = virt_to_page(reinterpret_cast<void *>(empty_zero_page));
  split_page(p, order);
  for (unsigned int i = 0; i < (1U << order); i++, p++) {
    SetPageReserved(p);
    adjust_managed_page_count(p, -1);
  }
  zero_page_mask = (PAGE_SIZE << order) - PAGE_SIZE;
}

}  // namespace

void __init paging_init() {
  // The fixed windows need no page tables; the colour windows are wired
  // TLB entries and the coherent DMA window gets its page table at its
  // initcall, so the kernel page directory is all there is to set up.
  pagetable_init();
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
  max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
  free_area_init_nodes(max_zone_pfns);
}

void __init mem_init() {
  max_mapnr = max_low_pfn;
  high_memory = __va(PFN_PHYS(max_low_pfn));
  // The memory accessibility registers' set-up does nothing on this
  // processor, which has none.
  free_all_bootmem();
  setup_zero_pages();
  mem_init_print_info(nullptr);
}

}  // namespace varnu
