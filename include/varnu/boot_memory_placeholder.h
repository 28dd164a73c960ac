// PLACEHOLDER for the boot-memory services of the page-allocator issue
// (boot bitmap allocator, memory blocks, sparse sections, node data), which
// the architecture set-up and the reserved media memory call.  Declared here
// with the names and signatures that issue gives them; its headers
// (varnu/bootmem.h, varnu/memblock.h, varnu/mmzone.h) replace this file, its
// code replaces the stand-ins (arch/mips/kernel/boot_memory_standin.cc on the
// target, tests/host/boot_memory_standin.cc on the host), and the tests that
// read the host stand-in's records move to the real allocator's state.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Node 0, the only memory node.
struct pglist_data;
typedef pglist_data pg_data_t;
extern pglist_data contig_page_data;
#define NODE_DATA(nid) (&::varnu::contig_page_data)

// Memory bounds as frame numbers: first usable, first above usable low
// memory, highest seen.
extern unsigned long min_low_pfn;
extern unsigned long max_low_pfn;
extern unsigned long max_pfn;

// The size of one page descriptor (`page`), for the start-up report of the
// descriptors that track unused frames.
constexpr unsigned long PAGE_DESCRIPTOR_SIZE = 36;

constexpr int BOOTMEM_DEFAULT = 0;
// Allocation goal of boot-time users (16 MiB) and their alignment.
constexpr unsigned long BOOTMEM_LOW_LIMIT = 0x1000000;
constexpr unsigned long SMP_CACHE_BYTES = 64;

// Starts the boot-memory allocator of a node over frames [startpfn,
// endpfn) with its bitmap at frame freepfn, every frame reserved; returns
// the bitmap's size in bytes.
unsigned long init_bootmem_node(pg_data_t *pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn);
void free_bootmem(unsigned long physaddr, unsigned long size);
int reserve_bootmem(unsigned long addr, unsigned long size, int flags);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
// Zeroed boot memory at or above goal if possible; panics when exhausted.
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);

// Memory blocks: the memory list and the reserved list.
struct memblock_region {
  phys_addr_t base;
  phys_addr_t size;
  unsigned long flags;
  int nid;
};
struct memblock_type {
  unsigned long cnt;
  unsigned long max;
  phys_addr_t total_size;
  memblock_region *regions;
};
struct memblock {
  bool bottom_up;
  phys_addr_t current_limit;
  memblock_type memory;
  memblock_type reserved;
};
extern struct memblock memblock;
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);

// Sparse memory sections.
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init();

}  // namespace varnu
