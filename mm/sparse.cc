// Memory sections: each 256 MiB section that holds RAM gets its own array
// of page descriptors and its pageblock bitmap (the usemap); the section
// table turns frame numbers into descriptors and back.
#include <mips/page.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/mm.h>
#include <varnu/panic.h>
#include <varnu/printk.h>

#include "internal.h"
#include "mm_placeholders.h"

namespace varnu {

// The section table, indexed by section number; `__section_nr` recovers that index from an entry's
// pointer by subtracting the table's base.
struct mem_section mem_section[NR_MEM_SECTIONS];

namespace {

// Until a section gets its descriptor array, its map word holds the node number shifted above
// `SECTION_NID_SHIFT`. `memory_present` stores it together with `SECTION_MARKED_PRESENT`, and
// `sparse_early_nid` reads it back.
unsigned long sparse_encode_early_nid(int nid) { return static_cast<unsigned long>(nid) << SECTION_NID_SHIFT; }

int sparse_early_nid(const struct mem_section *section) {
  return static_cast<int>(section->section_mem_map >> SECTION_NID_SHIFT);
}

bool present_section_nr(unsigned long nr) { return present_section(__nr_to_section(nr)); }

// The map word holds the array's address minus the section's first frame
// (in descriptors), so that adding any frame of the section gives its
// descriptor.
unsigned long sparse_encode_mem_map(page *mem_map, unsigned long pnum) {
  return reinterpret_cast<unsigned long>(mem_map) - section_nr_to_pfn(pnum) * sizeof(page);
}

// Returns `-EINVAL` for a section never marked present. Otherwise it keeps only the bits outside
// `SECTION_MAP_MASK` and stores the encoded array with `SECTION_HAS_MEM_MAP`; `sparse_init`
// ignores the result.
int sparse_init_one_section(struct mem_section *ms, unsigned long pnum, page *mem_map, unsigned long *pageblock_bitmap) {
  if (!present_section(ms)) return -EINVAL;
  ms->section_mem_map &= ~SECTION_MAP_MASK;
  ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
  ms->pageblock_flags = pageblock_bitmap;
  return 1;
}

// The usemaps of one group of present sections with the same node, in one
// block carved in ascending order.
void sparse_early_usemaps_alloc_node(unsigned long **usemap_map, unsigned long pnum_begin,
                                     unsigned long pnum_end, unsigned long usemap_count, int nodeid) {
  // Each present section takes `usemap_size()` (32) bytes, so the cursor advances 32 /
  // `sizeof(unsigned long)` words per section: 8 on 32-bit, 4 on 64-bit. On failure the group's
  // entries stay unset.
  unsigned long size = usemap_size();
  unsigned long *usemap = static_cast<unsigned long *>(
      __alloc_bootmem_node_nopanic(NODE_DATA(nodeid), size * usemap_count, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
  if (!usemap) {
    pr_warn("%s: allocation failed\n", "sparse_early_usemaps_alloc_node");
    return;
  }
  for (unsigned long pnum = pnum_begin; pnum < pnum_end; pnum++) {
    if (!present_section_nr(pnum)) continue;
    usemap_map[pnum] = usemap;
    usemap += size / sizeof(unsigned long);
  }
}

void alloc_usemaps(unsigned long **usemap_map) {
  unsigned long pnum_begin = 0;
  while (pnum_begin < NR_MEM_SECTIONS && !present_section_nr(pnum_begin)) pnum_begin++;
  if (pnum_begin >= NR_MEM_SECTIONS) return;
  int nodeid_begin = sparse_early_nid(__nr_to_section(pnum_begin));
  unsigned long usemap_count = 1;

  // Runs of present sections with the same node share one block. Example: sections 0 and 1 on node
  // 0, section 3 on node 1. Reaching 3 allocates two usemaps on node 0 for [0, 3), skipping absent
  // section 2.
  for (unsigned long pnum = pnum_begin + 1; pnum < NR_MEM_SECTIONS; pnum++) {
    if (!present_section_nr(pnum)) continue;
    int nodeid = sparse_early_nid(__nr_to_section(pnum));
    if (nodeid == nodeid_begin) {
      usemap_count++;
      continue;
    }
    sparse_early_usemaps_alloc_node(usemap_map, pnum_begin, pnum, usemap_count, nodeid_begin);
    nodeid_begin = nodeid;
    pnum_begin = pnum;
    usemap_count = 1;
  }
  // The last group runs to the end of the table.
  sparse_early_usemaps_alloc_node(usemap_map, pnum_begin, NR_MEM_SECTIONS, usemap_count, nodeid_begin);
}

page *sparse_mem_map_populate(unsigned long pnum, int nid) {
  // Room for one full section of descriptors, rounded up to whole pages.
  unsigned long size = PAGE_ALIGN(sizeof(page) * PAGES_PER_SECTION);
  return static_cast<page *>(__alloc_bootmem_node_high(NODE_DATA(nid), size, PAGE_SIZE, BOOTMEM_LOW_LIMIT));
}

page *sparse_early_mem_map_alloc(unsigned long pnum) {
  struct mem_section *ms = __nr_to_section(pnum);
  int nid = sparse_early_nid(ms);
  page *map = sparse_mem_map_populate(pnum, nid);
  if (map) return map;
  pr_err("%s: sparsemem memory map backing failed some memory will not be available\n",
         "sparse_early_mem_map_alloc");
  // Zeroing the map word removes the section's present mark and node number.
  ms->section_mem_map = 0;
  return nullptr;
}

}  // namespace

unsigned long usemap_size() { return 32; }
// The 32-byte usemap must hold exactly `NR_PAGEBLOCK_BITS` bits for every pageblock of a section.
static_assert(PAGES_PER_SECTION / pageblock_nr_pages * NR_PAGEBLOCK_BITS == 32 * 8);

unsigned long __section_nr(struct mem_section *ms) { return static_cast<unsigned long>(ms - mem_section); }

page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum) {
  // Strips the flag bits, then adds the section's first frame back (in descriptors), undoing
  // `sparse_encode_mem_map`.
  coded_mem_map &= SECTION_MAP_MASK;
  return reinterpret_cast<page *>(coded_mem_map + section_nr_to_pfn(pnum) * sizeof(page));
}

void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn) {
  unsigned long max_sparsemem_pfn = MAX_PHYSMEM_PFN;
  // A range starting beyond the limit collapses to empty; one that ends beyond it is cut at the
  // limit.
  if (*start_pfn > max_sparsemem_pfn) {
    WARN_ON_ONCE(true);
    *start_pfn = max_sparsemem_pfn;
    *end_pfn = max_sparsemem_pfn;
  } else if (*end_pfn > max_sparsemem_pfn) {
    WARN_ON_ONCE(true);
    *end_pfn = max_sparsemem_pfn;
  }
}

void memory_present(int nid, unsigned long start, unsigned long end) {
  // Rounding the start down to its section lets the loop step one section at a time. A section
  // whose map word is already set keeps its first node.
  start &= PAGE_SECTION_MASK;
  mminit_validate_memmodel_limits(&start, &end);
  for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
    struct mem_section *ms = __pfn_to_section(pfn);
    if (!ms->section_mem_map) ms->section_mem_map = sparse_encode_early_nid(nid) | SECTION_MARKED_PRESENT;
  }
}

void sparse_memory_present_with_active_regions(int nid) {
  unsigned long start_pfn, end_pfn;
  int i, this_nid;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid) memory_present(this_nid, start_pfn, end_pfn);
}

unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn) {
  unsigned long nr_pages = 0;
  mminit_validate_memmodel_limits(&start_pfn, &end_pfn);
  for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
    // Only sections whose first frame belongs to `nid` count, and each present one counts a full
    // section of descriptors.
    if (nid != early_pfn_to_nid(pfn)) continue;
    if (present_section(__pfn_to_section(pfn))) nr_pages += PAGES_PER_SECTION;
  }
  return nr_pages * sizeof(page);
}

void vmemmap_populate_print_last() {}

void sparse_init() {
  // The pageblock order is fixed at 10 here: nothing to set.
  unsigned long size = sizeof(unsigned long *) * NR_MEM_SECTIONS;
  // A temporary table of usemap pointers, one per section, freed at the end of `sparse_init`.
  auto **usemap_map = static_cast<unsigned long **>(__alloc_bootmem(size, SMP_CACHE_BYTES, BOOTMEM_LOW_LIMIT));
  if (!usemap_map) panic("can not allocate usemap_map\n");
  alloc_usemaps(usemap_map);

  for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
    if (!present_section_nr(pnum)) continue;
    unsigned long *usemap = usemap_map[pnum];
    // Sections lacking a usemap or a descriptor array are left without `SECTION_HAS_MEM_MAP`.
    if (!usemap) continue;
    page *map = sparse_early_mem_map_alloc(pnum);
    if (!map) continue;
    sparse_init_one_section(__nr_to_section(pnum), pnum, map, usemap);
  }

  vmemmap_populate_print_last();
  // Only the pointer table is freed; the usemaps stay reachable through each section's
  // `pageblock_flags`.
  free_bootmem(__pa(usemap_map), size);
}

}  // namespace varnu
