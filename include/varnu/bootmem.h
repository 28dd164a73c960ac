// The boot bitmap allocator: one bit per page frame of a node (set =
// reserved or allocated), serving memory between the moment the RAM layout
// is known and the hand-over to the buddy allocator (free_all_bootmem).
// Boot processor only.  Also the boot-time hash tables.
#pragma once

#include <varnu/list.h>
#include <varnu/mmzone.h>
#include <varnu/types.h>

namespace varnu {

struct bootmem_data {
  unsigned long node_min_pfn;  // frame of bit 0
  unsigned long node_low_pfn;  // one past the last frame covered
  void *node_bootmem_map;      // the bitmap; NULL before start-up and after the hand-over
  unsigned long last_end_off;  // byte offset of the end of the latest allocation
  unsigned long hint_idx;      // where the next search starts
  list_link list;
};
typedef bootmem_data bootmem_data_t;

extern bootmem_data bootmem_node_data[1];
extern list_link bdata_list;
extern int bootmem_debug;
extern unsigned long min_low_pfn;
extern unsigned long max_low_pfn;
extern unsigned long max_pfn;

// Reservation flag: fail when any frame is already reserved.
constexpr int BOOTMEM_DEFAULT = 0;
constexpr int BOOTMEM_EXCLUSIVE = 1 << 0;

// Allocation goal of the boot-time users: 16 MiB.
constexpr unsigned long BOOTMEM_LOW_LIMIT = 0x1000000;
constexpr unsigned long SMP_CACHE_BYTES = 64;

// Early boot option "bootmem_debug".
int bootmem_debug_setup(char *buf);

unsigned long bootmem_bootmap_pages(unsigned long pages);
unsigned long init_bootmem_node(pg_data_t *pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn);
unsigned long init_bootmem(unsigned long start, unsigned long pages);
void free_bootmem(unsigned long physaddr, unsigned long size);
void free_bootmem_node(pg_data_t *pgdat, unsigned long physaddr, unsigned long size);
int reserve_bootmem(unsigned long addr, unsigned long size, int flags);
int reserve_bootmem_node(pg_data_t *pgdat, unsigned long physaddr, unsigned long size, int flags);
void free_bootmem_late(unsigned long physaddr, unsigned long size);
unsigned long free_all_bootmem();
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
void __free_pages_bootmem(page *p, unsigned long pfn, unsigned int order);

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                   unsigned long goal);
void *__alloc_bootmem_node_high(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                unsigned long goal);
void *__alloc_bootmem_low_node(pg_data_t *pgdat, unsigned long size, unsigned long align,
                               unsigned long goal);

// --- Boot-time hash tables ------------------------------------------------------------

constexpr unsigned int HASH_EARLY = 0x00000001;  // from the boot bitmap allocator
constexpr unsigned int HASH_SMALL = 0x00000002;  // may be smaller than a page (with HASH_EARLY)

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

}  // namespace varnu
