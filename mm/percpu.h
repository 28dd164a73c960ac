// The per-CPU allocator's records, shared by the allocator (percpu.cc) and
// its tests.
#pragma once

#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

// A chunk: one unit per CPU, all at fixed offsets from the base address.
struct pcpu_chunk {
  list_link list;       // on one slot list
  int free_size;        // free bytes in one unit
  int contig_hint;      // largest free area known to exist
  void *base_addr;      // address of unit 0 minus unit 0's offset
  int map_used;         // areas in use of the map (plus the end marker)
  int map_alloc;        // entries allocated for the map
  int *map;             // area starts, bit 0 set while in use
  list_link map_extend_list;
  void *data;           // vmalloc chunks: their areas
  int first_free;       // no free area below this index
  bool immutable;       // no pages added or removed (the first chunk)
  int nr_populated;     // backed pages of a unit
  unsigned long populated[];  // which pages are backed
};

// The allocation info record of start-up.
struct pcpu_group_info {
  int nr_units;
  unsigned long base_offset;
  unsigned int *cpu_map;  // unit -> CPU, NR_CPUS for none
};

struct pcpu_alloc_info {
  size_t static_size;
  size_t reserved_size;
  size_t dyn_size;
  size_t unit_size;
  size_t atom_size;
  size_t alloc_size;
  size_t __ai_size;  // the block's own size
  int nr_groups;
  pcpu_group_info groups[];
};

constexpr size_t PERCPU_MODULE_RESERVE = 8192;
constexpr size_t PERCPU_DYNAMIC_RESERVE = 20480;
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 12288;
constexpr size_t PCPU_MIN_UNIT_SIZE = 32768;
constexpr size_t PCPU_MIN_ALLOC_SIZE_LIMIT = 32768;  // largest allocation
constexpr int PCPU_DFL_MAP_ALLOC = 16;
constexpr int PCPU_ATOMIC_MAP_MARGIN_LOW = 32;
constexpr int PCPU_ATOMIC_MAP_MARGIN_HIGH = 64;
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;
constexpr int PCPU_FIRST_MAP_ENTRIES = 128;

extern void *pcpu_base_addr;
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_slots;
extern size_t pcpu_chunk_struct_size;
extern unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
extern const int *pcpu_unit_map;
extern const unsigned long *pcpu_unit_offsets;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern pcpu_chunk *pcpu_first_chunk;
extern pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_reserved_chunk_limit;
extern list_link *pcpu_slot;
extern int pcpu_nr_empty_pop_pages;
extern bool pcpu_atomic_alloc_failed;
extern bool pcpu_async_enabled;
extern bool pcpu_balance_pending;  // the background work was asked for
// Subsystem-level initcall: lets allocations ask for the background work.
int percpu_enable_async();

// The image's static per-CPU section.
char *pcpu_static_start();
size_t pcpu_static_size();

void *__alloc_reserved_percpu(size_t size, size_t align);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);

pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(pcpu_alloc_info *ai);
void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai);
int pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr);
using pcpu_fc_alloc_fn_t = void *(*)(unsigned int cpu, size_t size, size_t align);
using pcpu_fc_free_fn_t = void (*)(void *ptr, size_t size);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size, void *cpu_distance_fn,
                           pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn);
void *pcpu_dfl_fc_alloc(unsigned int cpu, size_t size, size_t align);
void pcpu_dfl_fc_free(void *ptr, size_t size);
void setup_per_cpu_areas();
void percpu_init_late();
int percpu_alloc_setup(char *str);
// The background work's body (PLACEHOLDER for its work item: the
// workqueue issue queues it; tests run it).
void pcpu_balance_workfn();

int pcpu_chunk_slot(const pcpu_chunk *chunk);
// The per-CPU pointer of an address of unit 0 and back.
void *pcpu_addr_to_ptr(void *addr);
void *pcpu_ptr_to_addr(const void *ptr);

// Tests: forgets every chunk and the start-up state.
void pcpu_reset_for_test();

}  // namespace varnu
