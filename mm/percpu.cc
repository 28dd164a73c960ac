// The per-CPU allocator: every allocation gives each possible CPU its own
// copy at the same offset of its unit.  Chunks keep an area map per unit
// layout (area starts, bit 0 marking use) and sit on size-class slot lists;
// the first chunk, built at start-up from boot memory, holds the image's
// static per-CPU data, the reserved area and the first dynamic area.
#include <mips/page.h>
#include <mips/sections.h>
#include <mips/smp.h>
#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "mm_placeholders.h"
#include "percpu.h"

namespace varnu {

// Start of the first chunk's unit at offset 0. Chunk offsets are added to a chunk's base_addr, and
// pcpu_addr_to_ptr and pcpu_ptr_to_addr translate between this base and the static per-CPU
// section.
void *pcpu_base_addr;
// Unit pages, unit size and unit count are set once by pcpu_setup_first_chunk. The unit size is
// always a whole number of pages.
int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
// Equals __pcpu_size_to_slot(pcpu_unit_size) + 2. The last slot holds only chunks that are
// entirely free, and slot 0 holds chunks with fewer than sizeof(int) bytes free or contiguous.
int pcpu_nr_slots;
size_t pcpu_chunk_struct_size;
// The CPUs whose units have the lowest and the highest offsets. Cache and TLB flushes span from
// the first to the second, which covers every unit in between.
unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
pcpu_chunk *pcpu_first_chunk;
pcpu_chunk *pcpu_reserved_chunk;
// End offset of the reserved area, which is static size plus reserved size. Addresses in the first
// unit below it belong to the reserved chunk, and addresses at or above it belong to the first
// chunk.
int pcpu_reserved_chunk_limit;
list_link *pcpu_slot;
// Populated pages that no area occupies, counted over every chunk except the reserved one.
// Background work fills this up toward PCPU_EMPTY_POP_PAGES_HIGH so that callers that cannot sleep
// find ready pages.
int pcpu_nr_empty_pop_pages;
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;
bool pcpu_balance_pending;

namespace {

// Guards the area maps, slot lists, populated bitmaps and the page counters. It is taken with
// interrupts off, so nothing that may sleep runs under it.
DEFINE_SPINLOCK(pcpu_lock);
// Serialises chunk allocation, population and map extension.
DEFINE_MUTEX(pcpu_alloc_mutex);
// Chunks whose maps atomic callers found nearly full, linked through map_extend_list until
// pcpu_balance_workfn grows them.
list_link pcpu_map_extend_chunks = LIST_LINK_INIT(pcpu_map_extend_chunks);
// Failed-allocation warnings left to print; at zero they stop.
int warn_limit = 10;

// The start-up tables, in the image instead of boot memory: with two
// possible CPUs they are a few words each.
constexpr int MAX_SLOTS = 32;
// The unit size is bounded by this, so each static chunk record reserves MAX_UNIT_PAGES / 8 bytes
// for its populated bitmap.
constexpr int MAX_UNIT_PAGES = 256;
list_link slot_heads[MAX_SLOTS];
int unit_map[NR_CPUS];
unsigned long unit_offsets[NR_CPUS];
unsigned long group_offsets[NR_CPUS];
size_t group_sizes[NR_CPUS];
// The records of the static and the dynamic first chunk, with their
// populated bitmaps.
constexpr size_t FIRST_CHUNK_BYTES = sizeof(pcpu_chunk) + MAX_UNIT_PAGES / 8;
// Slot 0 holds the static (or reserved) chunk record and slot 1 holds the dynamic first-chunk
// record.
alignas(pcpu_chunk) unsigned char first_chunk_mem[2][FIRST_CHUNK_BYTES];
// The record is zeroed so that every field not set by pcpu_setup_first_chunk starts at zero or
// false.
pcpu_chunk *first_chunk_record(int i) {
  memset(first_chunk_mem[i], 0, FIRST_CHUNK_BYTES);
  return reinterpret_cast<pcpu_chunk *>(first_chunk_mem[i]);
}

__always_inline unsigned long offset_in_page(unsigned long x) { return x & (PAGE_SIZE - 1); }
__always_inline unsigned long offset_in_page(const void *x) { return reinterpret_cast<unsigned long>(x) & (PAGE_SIZE - 1); }
// The first chunk's area maps live in the image until percpu_init_late copies them to slab memory.
// pcpu_mem_free recognises them and does not free them.
int smap[PCPU_FIRST_MAP_ENTRIES], dmap[PCPU_FIRST_MAP_ENTRIES];

// Marks a CPU that has no unit in unit_map; a second mapping of the same CPU is detected by an
// entry not equal to it.
constexpr unsigned int NO_UNIT = ~0u;

__always_inline int round_down_page(int x) { return x & ~static_cast<int>(PAGE_SIZE - 1); }
__always_inline int round_up_page(int x) { return (x + static_cast<int>(PAGE_SIZE) - 1) & ~static_cast<int>(PAGE_SIZE - 1); }
// Page indexes rounded down and up. With 4 KiB pages, pfn_down(4097) is 1 and pfn_up(4097) is 2.
__always_inline int pfn_down(int x) { return x >> PAGE_SHIFT; }
__always_inline int pfn_up(int x) { return (x + static_cast<int>(PAGE_SIZE) - 1) >> PAGE_SHIFT; }

// Slot = fls(size) - 3, but at least 1, so sizes sharing the same top bit share a slot. Size 64
// has fls 7 and goes to slot 4, while size 8 has fls 4 and goes to slot 1, as does size 4 after
// clamping.
int __pcpu_size_to_slot(int size) {
  int highbit = fls(static_cast<unsigned int>(size));
  return highbit - 3 > 1 ? highbit - 3 : 1;
}

int pcpu_size_to_slot(int size) {
  // A fully free chunk goes to the last slot even though its size alone would map to an earlier
  // one.
  if (size == pcpu_unit_size) return pcpu_nr_slots - 1;
  return __pcpu_size_to_slot(size);
}

void pcpu_schedule_balance_work() {
  // PLACEHOLDER for queueing pcpu_balance_work (the workqueue issue): the
  // request is recorded once asynchronous work is allowed.
  if (pcpu_async_enabled) pcpu_balance_pending = true;
}

// Moves a chunk to the slot for its current free size. A chunk that rose in slot goes to the list
// head and one that fell goes to the tail. An oslot of -1 puts a new chunk on a list. The reserved
// chunk never sits on a slot list.
void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot) {
  int nslot = pcpu_chunk_slot(chunk);
  if (chunk != pcpu_reserved_chunk && oslot != nslot) {
    if (oslot < nslot)
      list_move(&chunk->list, &pcpu_slot[nslot]);
    else
      list_move_tail(&chunk->list, &pcpu_slot[nslot]);
  }
}

// Returns zeroed memory: kmalloc up to a page, vzalloc above. It returns null with a warning
// before slab is ready.
void *pcpu_mem_zalloc(size_t size) {
  if (WARN_ON_ONCE(!slab_is_available())) return nullptr;
  if (size <= PAGE_SIZE) return __kmalloc(size, GFP_KERNEL | __GFP_ZERO);
  return vzalloc(size);
}

bool is_static_map(const int *map) { return map == smap || map == dmap; }

void pcpu_mem_free(void *ptr) {
  if (is_static_map(static_cast<int *>(ptr))) return;  // the first chunk's maps live in the image
  kvfree(ptr);
}

// The entries a chunk's map must grow to, or 0 when it has room.
int pcpu_need_to_extend(pcpu_chunk *chunk, bool is_atomic) {
  int margin;
  // An allocation splits one entry into up to three and moves the sentinel two places on, to index
  // map_used + 2. So three spare entries are enough, and atomic callers, which cannot extend, need
  // only that much. A chunk below the low margin is queued once (the list_empty test prevents
  // duplicates) for background extension.
  if (is_atomic) {
    margin = 3;
    if (chunk->map_alloc < chunk->map_used + PCPU_ATOMIC_MAP_MARGIN_LOW) {
      if (list_empty(&chunk->map_extend_list)) {
        list_add_tail(&chunk->map_extend_list, &pcpu_map_extend_chunks);
        pcpu_schedule_balance_work();
      }
    }
  } else {
    margin = PCPU_ATOMIC_MAP_MARGIN_HIGH;
  }
  if (chunk->map_alloc >= chunk->map_used + margin) return 0;
  // The default size doubled until it covers map_used + margin, so the result is the default times
  // a power of two.
  int new_alloc = PCPU_DFL_MAP_ALLOC;
  while (new_alloc < chunk->map_used + margin) new_alloc *= 2;
  return new_alloc;
}

// Allocates outside the spin lock because the allocation may sleep, then installs the new map only
// if it is still bigger. Another caller may have grown the map meanwhile, and then this buffer is
// freed instead. Both frees happen after unlocking.
int pcpu_extend_area_map(pcpu_chunk *chunk, int new_alloc) {
  int *n = static_cast<int *>(pcpu_mem_zalloc(new_alloc * sizeof(int)));
  if (!n) return -ENOMEM;
  int *old = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&pcpu_lock, flags);
  if (new_alloc > chunk->map_alloc) {
    // Copies every allocated entry, which includes the sentinel at map_used.
    memcpy(n, chunk->map, chunk->map_alloc * sizeof(int));
    old = chunk->map;
    chunk->map = n;
    chunk->map_alloc = new_alloc;
    n = nullptr;
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
  pcpu_mem_free(old);
  pcpu_mem_free(n);
  return 0;
}

// The first unpopulated run [*rs, *re) at or after *rs below end.
void pcpu_next_unpop(const pcpu_chunk *chunk, int *rs, int *re, int end) {
  *rs = static_cast<int>(find_next_zero_bit(chunk->populated, end, *rs));
  *re = static_cast<int>(find_next_bit(chunk->populated, end, *rs + 1));
}

// Pages area i of the map occupies alone.
int pcpu_count_occupied_pages(pcpu_chunk *chunk, int i) {
  // Counts the pages covered by area i alone: its start rounded up and its end rounded down. A
  // partial page at either edge is counted too when the free neighbour on that side covers the
  // rest of it. With 4 KiB pages, area [4196, 8242) gives 0 pages, but with a free area starting
  // at 4096 before it and one ending at 12288 after it, it gives 3 - 1 = 2 pages.
  int off = chunk->map[i] & ~1;
  int end = chunk->map[i + 1] & ~1;
  if ((off & (PAGE_SIZE - 1)) && i > 0) {
    int prev = chunk->map[i - 1];
    if (!(prev & 1) && prev <= round_down_page(off)) off = round_down_page(off);
  }
  // i + 1 < map_used means the next entry is a real area, not the sentinel, so map[i + 2] exists
  // as its end.
  if ((end & (PAGE_SIZE - 1)) && i + 1 < chunk->map_used) {
    int next = chunk->map[i + 1];
    int nend = chunk->map[i + 2] & ~1;
    if (!(next & 1) && nend >= round_up_page(end)) end = round_up_page(end);
  }
  int n = pfn_down(end) - pfn_up(off);
  return n > 0 ? n : 0;
}

// The head gap at which size bytes aligned fit into the free area [off,
// off + this_size), only over populated pages when asked; -1 if none.
int pcpu_fit_in_area(pcpu_chunk *chunk, int off, int this_size, int size, int align, bool pop_only) {
  // Aligns the candidate start and checks that it still fits. With pop_only, any unpopulated page
  // under the candidate moves the candidate to the end of that unpopulated run and the check
  // repeats. Example: off 100, align 64, size 32 gives head 28.
  int cand_off = off;
  for (;;) {
    int head = ((cand_off + align - 1) & ~(align - 1)) - off;
    if (this_size < head + size) return -1;
    if (!pop_only) return head;
    int page_start = pfn_down(head + off);
    int page_end = pfn_up(head + off + size);
    int rs = page_start, re;
    pcpu_next_unpop(chunk, &rs, &re, page_end);
    if (rs >= page_end) return head;
    cand_off = re * static_cast<int>(PAGE_SIZE);
  }
}

// First-fit scan from first_free. Areas passed over refine first_free and max_contig, which then
// become the new contig_hint. pop_only is set for atomic callers, who can only use pages that are
// already populated.
int pcpu_alloc_area(pcpu_chunk *chunk, int size, int align, bool pop_only, int *occ_pages) {
  int oslot = pcpu_chunk_slot(chunk);
  int max_contig = 0;
  bool seen_free = false;
  // Entry i is the start of area i with bit 0 set when it is in use, and area i ends at map[i + 1]
  // & ~1. map[map_used] is the sentinel: the unit size with bit 0 set.
  for (int i = chunk->first_free; i < chunk->map_used; i++) {
    int *p = chunk->map + i;
    bool is_last = i + 1 == chunk->map_used;
    int off = *p;
    if (off & 1) continue;
    int this_size = (p[1] & ~1) - off;
    int head = pcpu_fit_in_area(chunk, off, this_size, size, align, pop_only);
    if (head < 0) {
      if (!seen_free) {
        chunk->first_free = i;
        seen_free = true;
      }
      if (this_size > max_contig) max_contig = this_size;
      continue;
    }
    // A small head, or one after a free area, goes to the previous area
    // (lost to the free size when that one is in use).  Area 0 has no
    // previous area: its head stays an area of its own.
    if (head && i > 0 && (head < static_cast<int>(sizeof(int)) || !(p[-1] & 1))) {
      *p = off += head;
      // The head joins the previous area. If that area is in use, the bytes are lost to the free
      // count; if it is free, the grown free area may be the new largest.
      if (p[-1] & 1)
        chunk->free_size -= head;
      else if (*p - p[-1] > max_contig)
        max_contig = *p - p[-1];
      this_size -= head;
      head = 0;
    }
    // A tail smaller than an int cannot stand as an area and is handed out with the allocation.
    // Sizes are even, so a 2-byte tail makes size grow by 2.
    int tail = this_size - head - size;
    if (tail < static_cast<int>(sizeof(int))) {
      tail = 0;
      size = this_size - head;
    }
    if (head || tail) {
      int nr_extra = !!head + !!tail;
      // Shifts the entries after i, sentinel included, by one or two places. The extend margin
      // guarantees room for this.
      memmove(p + nr_extra + 1, p + 1, sizeof(int) * (chunk->map_used - i));
      chunk->map_used += nr_extra;
      // The head stays a free area at index i, and the allocation moves to index i + 1.
      if (head) {
        if (!seen_free) {
          chunk->first_free = i;
          seen_free = true;
        }
        *++p = off += head;
        ++i;
        if (head > max_contig) max_contig = head;
      }
      if (tail) {
        p[1] = off + size;
        if (tail > max_contig) max_contig = tail;
      }
    }
    // No free area was seen before this one, so the next free area can start no earlier than right
    // after the allocation.
    if (!seen_free) chunk->first_free = i + 1;
    // On the last area the whole map has been scanned and max_contig is exact. Otherwise the
    // unscanned areas may be larger, so the old hint is kept as a bound when it is bigger.
    if (is_last)
      chunk->contig_hint = max_contig;
    else
      chunk->contig_hint = chunk->contig_hint > max_contig ? chunk->contig_hint : max_contig;
    chunk->free_size -= size;
    *p |= 1;
    *occ_pages = pcpu_count_occupied_pages(chunk, i);
    pcpu_chunk_relocate(chunk, oslot);
    return off;
  }
  // Nothing fit and every area from first_free was measured, so the hint drops and later callers
  // skip this chunk for sizes above it.
  chunk->contig_hint = max_contig;
  pcpu_chunk_relocate(chunk, oslot);
  return -1;
}

// Binary search for the in-use entry equal to freeme | 1, then the area is cleared and merged with
// free neighbours. Example map {0, 65, 128, 4097} with map_used 3: freeing 64 merges with both
// sides, leaving {0, 4097}, map_used 1 and a merged size of 4096.
void pcpu_free_area(pcpu_chunk *chunk, int freeme, int *occ_pages) {
  int oslot = pcpu_chunk_slot(chunk);
  freeme |= 1;
  int i = 0, j = chunk->map_used, off = 0;
  while (i != j) {
    int k = (i + j) / 2;
    off = chunk->map[k];
    if (off < freeme)
      i = k + 1;
    else if (off > freeme)
      j = k;
    else
      i = j = k;
  }
  // Freeing what was never handed out.
  BUG_ON(off != freeme);
  if (i < chunk->first_free) chunk->first_free = i;
  int *p = chunk->map + i;
  *p = off &= ~1;
  // The free size grows by the area's own size, measured before any merging.
  chunk->free_size += (p[1] & ~1) - off;
  *occ_pages = pcpu_count_occupied_pages(chunk, i);
  int to_free = 0;
  // to_free counts the neighbouring entries to drop. A free previous area moves p back so that the
  // merged area keeps its start.
  if (!(p[1] & 1)) to_free++;
  if (i > 0 && !(p[-1] & 1)) {
    to_free++;
    i--;
    p--;
  }
  if (to_free) {
    chunk->map_used -= to_free;
    memmove(p + 1, p + 1 + to_free, (chunk->map_used - i) * sizeof(int));
  }
  // The merged area may raise the hint. Freeing never lowers it.
  int merged = (chunk->map[i + 1] & ~1) - chunk->map[i];
  if (merged > chunk->contig_hint) chunk->contig_hint = merged;
  pcpu_chunk_relocate(chunk, oslot);
}

// --- Chunks in the vmalloc space ----------------------------------------------------
// One vmalloc area per group at the group offsets; pages are added on
// demand and each page descriptor records its chunk.

void pcpu_set_page_chunk(page *pg, pcpu_chunk *chunk) { pg->index = reinterpret_cast<unsigned long>(chunk); }

// Per-CPU pages in vmalloc chunks carry their chunk pointer in page->index, which
// pcpu_set_page_chunk sets when they are populated.
pcpu_chunk *pcpu_page_chunk_of(void *addr) {
  page *pg = vmalloc_to_page(addr);
  BUG_ON(!pg);  // not a per-CPU address
  return reinterpret_cast<pcpu_chunk *>(pg->index);
}

// The address of page page_idx in cpu's unit of the chunk.
char *pcpu_chunk_addr(pcpu_chunk *chunk, unsigned int cpu, int page_idx) {
  return static_cast<char *>(chunk->base_addr) + pcpu_unit_offsets[cpu] + (static_cast<unsigned long>(page_idx) << PAGE_SHIFT);
}

// A new chunk holds one free area covering the whole unit and has no pages. The area map is {0,
// unit_size | 1}, and the zeroed record leaves the populated bitmap empty. The vm areas are laid
// out per group, and base_addr is set back by the first group's offset so that group offsets apply
// to it directly.
pcpu_chunk *pcpu_create_chunk() {
  pcpu_chunk *chunk = static_cast<pcpu_chunk *>(pcpu_mem_zalloc(pcpu_chunk_struct_size));
  if (!chunk) return nullptr;
  chunk->map = static_cast<int *>(pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(chunk->map[0])));
  if (!chunk->map) {
    pcpu_mem_free(chunk);
    return nullptr;
  }
  chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
  chunk->map[0] = 0;
  chunk->map[1] = pcpu_unit_size | 1;
  chunk->map_used = 1;
  list_init(&chunk->list);
  list_init(&chunk->map_extend_list);
  chunk->free_size = pcpu_unit_size;
  chunk->contig_hint = pcpu_unit_size;
  vmalloc_area **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups,
                                         static_cast<size_t>(pcpu_atom_size));
  if (!vms) {
    pcpu_mem_free(chunk->map);
    pcpu_mem_free(chunk);
    return nullptr;
  }
  chunk->data = vms;
  chunk->base_addr = static_cast<char *>(vms[0]->addr) - pcpu_group_offsets[0];
  return chunk;
}

void pcpu_destroy_chunk(pcpu_chunk *chunk) {
  if (!chunk) return;
  if (chunk->data) pcpu_free_vm_areas(static_cast<vmalloc_area **>(chunk->data), pcpu_nr_groups);
  pcpu_mem_free(chunk->map);
  pcpu_mem_free(chunk);
}

// The shared page-pointer scratch array: units x unit pages entries,
// allocated once (under pcpu_alloc_mutex).
page **pcpu_pages_scratch;

// Created on first use and kept, indexed by unit and page. Callers hold pcpu_alloc_mutex, which
// keeps users from sharing it at the same time.
page **pcpu_get_pages() {
  if (!pcpu_pages_scratch)
    pcpu_pages_scratch = static_cast<page **>(
        pcpu_mem_zalloc(static_cast<size_t>(pcpu_nr_units) * pcpu_unit_pages * sizeof(page *)));
  return pcpu_pages_scratch;
}

page **pcpu_page_slot(page **pages, unsigned int cpu, int page_idx) {
  return &pages[pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx];
}

// Frees every page held in the scratch slots for every possible CPU and clears those slots, so a
// later use starts empty.
void pcpu_free_pages(page **pages, int page_start, int page_end) {
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_possible(cpu)) continue;
    for (int i = page_start; i < page_end; i++) {
      page **slot = pcpu_page_slot(pages, cpu, i);
      if (*slot) __free_page(*slot);
      *slot = nullptr;
    }
  }
}

// Unmaps only CPUs below upto_cpu, so a failed populate undoes exactly the units it had mapped.
void pcpu_unmap_pages(pcpu_chunk *chunk, int page_start, int page_end, unsigned int upto_cpu) {
  for (unsigned int cpu = 0; cpu < upto_cpu; cpu++) {
    if (!cpu_possible(cpu)) continue;
    unsigned long start = reinterpret_cast<unsigned long>(pcpu_chunk_addr(chunk, cpu, page_start));
    unmap_kernel_range_noflush(start, static_cast<unsigned long>(page_end - page_start) << PAGE_SHIFT);
  }
}

void pcpu_flush_tlb_all_units(pcpu_chunk *chunk, int page_start, int page_end) {
  flush_tlb_kernel_range(reinterpret_cast<unsigned long>(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start)),
                         reinterpret_cast<unsigned long>(pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end)));
}

// Pages for all CPUs are allocated before anything is mapped, so an allocation failure only frees
// pages. A mapping failure unmaps the units mapped so far, flushes, and frees everything.
int pcpu_populate_chunk(pcpu_chunk *chunk, int page_start, int page_end) {
  page **pages = pcpu_get_pages();
  if (!pages) return -ENOMEM;
  // Pages for every CPU first.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_possible(cpu)) continue;
    for (int i = page_start; i < page_end; i++) {
      page *pg = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM, 0);
      if (!pg) {
        pcpu_free_pages(pages, page_start, page_end);
        return -ENOMEM;
      }
      *pcpu_page_slot(pages, cpu, i) = pg;
    }
  }
  // Then the mappings, unit by unit.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_possible(cpu)) continue;
    unsigned long start = reinterpret_cast<unsigned long>(pcpu_chunk_addr(chunk, cpu, page_start));
    int err = map_kernel_range_noflush(start, static_cast<unsigned long>(page_end - page_start) << PAGE_SHIFT,
                                       PAGE_KERNEL, pcpu_page_slot(pages, cpu, page_start));
    if (err < 0) {
      pcpu_unmap_pages(chunk, page_start, page_end, cpu);
      pcpu_flush_tlb_all_units(chunk, page_start, page_end);
      pcpu_free_pages(pages, page_start, page_end);
      return -ENOMEM;
    }
    // Records the chunk in each page so that free_percpu can find the chunk from an address.
    for (int i = page_start; i < page_end; i++) pcpu_set_page_chunk(*pcpu_page_slot(pages, cpu, i), chunk);
  }
  flush_cache_vmap(reinterpret_cast<unsigned long>(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start)),
                   reinterpret_cast<unsigned long>(pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end)));
  // The pages belong to the mappings now.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpu_possible(cpu))
      for (int i = page_start; i < page_end; i++) *pcpu_page_slot(pages, cpu, i) = nullptr;
  return 0;
}

// Background work only: gives the pages of [page_start, page_end) back.
void pcpu_depopulate_chunk(pcpu_chunk *chunk, int page_start, int page_end) {
  // The cache is flushed before unmapping, the pages are collected through their mappings, and the
  // pages are freed only after unmapping and the TLB flush. No mapping is left pointing at a freed
  // page.
  flush_cache_vunmap(reinterpret_cast<unsigned long>(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start)),
                     reinterpret_cast<unsigned long>(pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end)));
  page **pages = pcpu_get_pages();
  if (!pages) return;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpu_possible(cpu)) continue;
    for (int i = page_start; i < page_end; i++) {
      page *pg = vmalloc_to_page(pcpu_chunk_addr(chunk, cpu, i));
      WARN_ON(!pg);
      *pcpu_page_slot(pages, cpu, i) = pg;
    }
  }
  pcpu_unmap_pages(chunk, page_start, page_end, nr_cpu_ids);
  pcpu_flush_tlb_all_units(chunk, page_start, page_end);
  pcpu_free_pages(pages, page_start, page_end);
}

// Addresses in the unit at offset 0 of the first chunk's area resolve by range. Any other address
// is taken to the running CPU's copy by adding that CPU's unit offset, and that page's descriptor
// names its chunk.
pcpu_chunk *pcpu_chunk_addr_search(void *addr) {
  char *first_start = static_cast<char *>(pcpu_base_addr);
  char *a = static_cast<char *>(addr);
  if (a >= first_start && a < first_start + pcpu_unit_size) {
    if (pcpu_reserved_chunk && a < first_start + pcpu_reserved_chunk_limit) return pcpu_reserved_chunk;
    return pcpu_first_chunk;
  }
  return pcpu_page_chunk_of(a + pcpu_unit_offsets[raw_smp_processor_id()]);
}

void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp) {
  const char *err = nullptr;
  // Any gfp missing one of GFP_KERNEL's bits counts as atomic. Atomic callers never sleep, never
  // take the mutex, and never extend, populate or create.
  bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
  if (align < 2) align = 2;
  // Size is rounded up to even and alignment is at least 2, so area offsets keep bit 0 free for
  // the in-use mark. Size 5 becomes 6.
  size = (size + 1) & ~size_t(1);
  if (unlikely(!size || size > PCPU_MIN_ALLOC_SIZE_LIMIT || align > PAGE_SIZE || (align & (align - 1)))) {
    warn_slowpath_fmt("mm/percpu", 0, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
    return nullptr;
  }
  if (!is_atomic) mutex_lock(&pcpu_alloc_mutex);
  unsigned long flags;
  spin_lock_irqsave(&pcpu_lock, flags);
  pcpu_chunk *chunk = nullptr;
  int off = -1, occ_pages = 0;

  // Reserved requests use only the reserved chunk. The spin lock is dropped while the map grows,
  // and atomic callers fail instead.
  if (reserved && pcpu_reserved_chunk) {
    chunk = pcpu_reserved_chunk;
    if (static_cast<int>(size) > chunk->contig_hint) {
      err = "alloc from reserved chunk failed";
      goto fail_unlock;
    }
    int new_alloc;
    while ((new_alloc = pcpu_need_to_extend(chunk, is_atomic))) {
      spin_unlock_irqrestore(&pcpu_lock, flags);
      if (is_atomic || pcpu_extend_area_map(chunk, new_alloc) < 0) {
        err = "failed to extend area map of reserved chunk";
        goto fail;
      }
      spin_lock_irqsave(&pcpu_lock, flags);
    }
    off = pcpu_alloc_area(chunk, static_cast<int>(size), static_cast<int>(align), is_atomic, &occ_pages);
    if (off >= 0) goto area_found;
    err = "alloc from reserved chunk failed";
    goto fail_unlock;
  }

restart:
  // Slots below the size's slot have too little free space to try. Growing a map releases the
  // lock, so the scan restarts from the first slot afterwards.
  for (int slot = pcpu_size_to_slot(static_cast<int>(size)); slot < pcpu_nr_slots; slot++) {
    for (pcpu_chunk *c : list_entries(&pcpu_slot[slot], pcpu_chunk, list)) {
      if (static_cast<int>(size) > c->contig_hint) continue;
      int new_alloc = pcpu_need_to_extend(c, is_atomic);
      if (new_alloc) {
        if (is_atomic) continue;
        spin_unlock_irqrestore(&pcpu_lock, flags);
        if (pcpu_extend_area_map(c, new_alloc) < 0) {
          err = "failed to extend area map";
          goto fail;
        }
        spin_lock_irqsave(&pcpu_lock, flags);
        goto restart;
      }
      off = pcpu_alloc_area(c, static_cast<int>(size), static_cast<int>(align), is_atomic, &occ_pages);
      if (off >= 0) {
        chunk = c;
        goto area_found;
      }
    }
  }
  // Nothing fit anywhere. Atomic callers fail here; others add a fresh chunk when no fully free
  // chunk exists and scan again.
  spin_unlock_irqrestore(&pcpu_lock, flags);
  if (is_atomic) goto fail;
  if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
    pcpu_chunk *c = pcpu_create_chunk();
    if (!c) {
      err = "failed to allocate new chunk";
      goto fail;
    }
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_chunk_relocate(c, -1);
  } else {
    spin_lock_irqsave(&pcpu_lock, flags);
  }
  goto restart;

// Non-atomic callers populate each unpopulated run of pages under the area. A failure gives the
// area back. Atomic callers only received populated pages.
area_found:
  spin_unlock_irqrestore(&pcpu_lock, flags);
  if (!is_atomic) {
    int page_start = pfn_down(off), page_end = pfn_up(off + static_cast<int>(size));
    for (int rs = page_start, re;; rs = re) {
      pcpu_next_unpop(chunk, &rs, &re, page_end);
      if (rs >= page_end) break;
      WARN_ON(chunk->immutable);
      if (pcpu_populate_chunk(chunk, rs, re)) {
        spin_lock_irqsave(&pcpu_lock, flags);
        int dummy;
        pcpu_free_area(chunk, off, &dummy);
        err = "failed to populate";
        goto fail_unlock;
      }
      spin_lock_irqsave(&pcpu_lock, flags);
      bitmap_set(chunk->populated, rs, re - rs);
      chunk->nr_populated += re - rs;
      // Newly populated pages count as empty here; the pages this allocation occupies come off
      // just below.
      pcpu_nr_empty_pop_pages += re - rs;
      spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    mutex_unlock(&pcpu_alloc_mutex);
  }
  // Pages of the reserved chunk are not part of the empty-page count.
  if (chunk != pcpu_reserved_chunk) {
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_nr_empty_pop_pages -= occ_pages;
    spin_unlock_irqrestore(&pcpu_lock, flags);
  }
  // Below the low mark, background work is asked to populate more.
  if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW) pcpu_schedule_balance_work();
  // Each unit's copy at this offset is zeroed.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    memset(static_cast<char *>(chunk->base_addr) + pcpu_unit_offsets[cpu] + off, 0, size);
  // Returns the unit-0 address translated into the static section's address space, so adding a
  // CPU's __per_cpu_offset reaches that CPU's copy.
  return pcpu_addr_to_ptr(reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(chunk->base_addr) + off));

fail_unlock:
  // Failures after the spin lock is taken enter here; those that already dropped it enter at fail.
  spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
  if (!is_atomic && warn_limit) {
    printk(KERN_WARNING "percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align,
           is_atomic ? 1 : 0, err);
    dump_stack();
    if (!--warn_limit) printk(KERN_INFO "percpu: limit reached, disable warning\n");
  }
  // After an atomic failure, background work fills the empty-page count up to the high mark
  // regardless of its current value.
  if (is_atomic) {
    pcpu_atomic_alloc_failed = true;
    pcpu_schedule_balance_work();
  } else {
    mutex_unlock(&pcpu_alloc_mutex);
  }
  return nullptr;
}

}  // namespace

char *pcpu_static_start() { return percpu_section_start(); }
size_t pcpu_static_size() { return static_cast<size_t>(percpu_section_end() - percpu_section_start()); }

// Given base B and static start S, a chunk address B + off becomes S + off. pcpu_ptr_to_addr is
// the inverse.
void *pcpu_addr_to_ptr(void *addr) {
  // Integer arithmetic: the two addresses may lie in different regions.
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(pcpu_base_addr) +
                                  reinterpret_cast<uintptr_t>(pcpu_static_start()));
}

void *pcpu_ptr_to_addr(const void *ptr) {
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(ptr) + reinterpret_cast<uintptr_t>(pcpu_base_addr) -
                                  reinterpret_cast<uintptr_t>(pcpu_static_start()));
}

// Chunks with fewer than sizeof(int) bytes free or contiguous go to slot 0, which allocations
// never scan.
int pcpu_chunk_slot(const pcpu_chunk *chunk) {
  if (chunk->free_size < static_cast<int>(sizeof(int)) || chunk->contig_hint < static_cast<int>(sizeof(int)))
    return 0;
  return pcpu_size_to_slot(chunk->free_size);
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, GFP_KERNEL); }

// A null pointer is ignored. Once the chunk is fully free, another chunk also sitting in the free
// slot makes background work release the extras.
void free_percpu(void *ptr) {
  if (!ptr) return;
  void *addr = pcpu_ptr_to_addr(ptr);
  unsigned long flags;
  spin_lock_irqsave(&pcpu_lock, flags);
  pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
  int off = static_cast<int>(static_cast<char *>(addr) - static_cast<char *>(chunk->base_addr));
  int occ_pages;
  pcpu_free_area(chunk, off, &occ_pages);
  if (chunk != pcpu_reserved_chunk) pcpu_nr_empty_pop_pages += occ_pages;
  if (chunk->free_size == pcpu_unit_size) {
    for (pcpu_chunk *pos : list_entries(&pcpu_slot[pcpu_nr_slots - 1], pcpu_chunk, list)) {
      if (pos != chunk) {
        pcpu_schedule_balance_work();
        break;
      }
    }
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
}

// Checks only the static per-CPU section, in the copy of each CPU id below nr_cpu_ids.
bool is_kernel_percpu_address(unsigned long addr) {
  size_t static_size = pcpu_static_size();
  unsigned long start = reinterpret_cast<unsigned long>(pcpu_static_start());
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    unsigned long base = start + per_cpu_offset(cpu);
    if (addr >= base && addr < base + static_size) return true;
  }
  return false;
}

// Addresses inside a unit of the first chunk's area convert with __pa. Any other address is looked
// up through its vmalloc page, and 0 is returned when no page is mapped there.
phys_addr_t per_cpu_ptr_to_phys(void *addr) {
  char *a = static_cast<char *>(addr);
  char *first_low = static_cast<char *>(pcpu_base_addr) + pcpu_unit_offsets[pcpu_low_unit_cpu];
  char *first_high = static_cast<char *>(pcpu_base_addr) + pcpu_unit_offsets[pcpu_high_unit_cpu] + pcpu_unit_size;
  if (a >= first_low && a < first_high) {
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
      char *start = static_cast<char *>(pcpu_base_addr) + pcpu_unit_offsets[cpu];
      if (a >= start && a < start + pcpu_unit_size) return __pa(a);
    }
  }
  // Every other address is in a vmalloc chunk.
  page *pg = vmalloc_to_page(a);
  return pg ? (static_cast<phys_addr_t>(page_to_pfn(pg)) << PAGE_SHIFT) + offset_in_page(a) : 0;
}

// --- Start-up --------------------------------------------------------------------

pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units) {
  // Lays out the header, nr_groups group records and, at int alignment, nr_units CPU slots in one
  // page-rounded boot allocation. Every slot starts as NR_CPUS, meaning a unit with no CPU.
  size_t base_size = sizeof(pcpu_alloc_info) + nr_groups * sizeof(pcpu_group_info);
  base_size = (base_size + alignof(unsigned int) - 1) & ~(alignof(unsigned int) - 1);
  size_t ai_size = base_size + nr_units * sizeof(unsigned int);
  size_t rounded = (ai_size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  void *ptr = __alloc_bootmem_nopanic(rounded, PAGE_SIZE, 0);
  if (!ptr) return nullptr;
  memset(ptr, 0, rounded);
  auto *ai = static_cast<pcpu_alloc_info *>(ptr);
  auto *cpu_map = reinterpret_cast<unsigned int *>(static_cast<char *>(ptr) + base_size);
  ai->groups[0].cpu_map = cpu_map;
  for (int unit = 0; unit < nr_units; unit++) cpu_map[unit] = NR_CPUS;
  ai->nr_groups = nr_groups;
  // The rounded size is kept so that pcpu_free_alloc_info can give back the whole block.
  ai->__ai_size = rounded;
  return ai;
}

void pcpu_free_alloc_info(pcpu_alloc_info *ai) { free_bootmem(__pa(ai), ai->__ai_size); }

void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai) {
  int group_width = 1, cpu_width = 1;
  for (int v = ai->nr_groups; v /= 10;) group_width++;
  for (int v = static_cast<int>(nr_cpu_ids) - 1; v /= 10;) cpu_width++;
  int upa = static_cast<int>(ai->alloc_size / ai->unit_size);
  int width = upa * (cpu_width + 1) + group_width + 3;
  // Allocations per line are rounded down to a power of two. With one-digit widths and one unit
  // per allocation, width is 6, 60 / 6 = 10, and 8 allocations fit on a line.
  int apl = 60 / width > 1 ? 60 / width : 1;
  int p2 = 1;
  while (p2 * 2 <= apl) p2 *= 2;
  apl = p2;
  printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size, ai->dyn_size,
         ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
  int alloc = 0;
  for (int group = 0; group < ai->nr_groups; group++) {
    const pcpu_group_info *gi = &ai->groups[group];
    int alloc_end = 0;
    for (int unit = 0, end = 0; unit < gi->nr_units; unit = end, alloc++) {
      if (!(alloc % apl)) printk(KERN_CONT "\n%spcpu-alloc: ", lvl);
      printk(KERN_CONT "[%0*d] ", group_width, group);
      for (alloc_end += upa, end = unit; end < alloc_end && end < gi->nr_units; end++) {
        if (gi->cpu_map[end] != NR_CPUS) {
          printk(KERN_CONT "%0*u ", cpu_width, gi->cpu_map[end]);
        } else {
          for (int k = 0; k < cpu_width; k++) printk(KERN_CONT "-");
          printk(KERN_CONT " ");
        }
      }
    }
  }
  printk(KERN_CONT "\n");
}

// Checks the layout, builds the unit map and offsets, sets the global geometry and slot lists,
// then builds the first chunk records. Any failed check prints the layout and stops with BUG.
int pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr) {
  size_t static_size = ai->static_size;
  size_t dyn_size = ai->dyn_size;
  size_t size_sum = static_size + ai->reserved_size + dyn_size;
  const char *fail = nullptr;

#define PCPU_SETUP_CHECK(cond, text) \
  do {                                \
    if (unlikely(cond)) {             \
      fail = text;                    \
      goto failed;                    \
    }                                 \
  } while (0)
#define PCPU_SETUP_BUG_ON(cond) PCPU_SETUP_CHECK(cond, #cond)

  PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
  PCPU_SETUP_BUG_ON(!ai->static_size);
  PCPU_SETUP_CHECK(offset_in_page(pcpu_static_start()), "offset_in_page(__per_cpu_start)");
  PCPU_SETUP_BUG_ON(!base_addr);
  PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
  PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
  PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
  PCPU_SETUP_CHECK(ai->unit_size < PCPU_MIN_UNIT_SIZE, "ai->unit_size < PCPU_MIN_UNIT_SIZE");
  PCPU_SETUP_CHECK(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE, "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE");
  PCPU_SETUP_BUG_ON(ai->unit_size / PAGE_SIZE > MAX_UNIT_PAGES);
  {
    // Every entry starts as NO_UNIT, so a CPU listed twice is caught on its second unit.
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) unit_map[cpu] = static_cast<int>(NO_UNIT);
    pcpu_low_unit_cpu = NR_CPUS;
    pcpu_high_unit_cpu = NR_CPUS;
    int unit = 0;
    for (int group = 0; group < ai->nr_groups; group++, unit += 0) {
      const pcpu_group_info *gi = &ai->groups[group];
      group_offsets[group] = gi->base_offset;
      group_sizes[group] = gi->nr_units * ai->unit_size;
      for (int i = 0; i < gi->nr_units; i++) {
        unsigned int cpu = gi->cpu_map[i];
        if (cpu == NR_CPUS) continue;
        PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
        PCPU_SETUP_CHECK(!(cpu < nr_cpu_ids), "!cpu_possible(cpu)");  // every id below nr_cpu_ids
        PCPU_SETUP_CHECK(unit_map[cpu] != static_cast<int>(NO_UNIT), "unit_map[cpu] != UINT_MAX");
        unit_map[cpu] = unit + i;
        unit_offsets[cpu] = gi->base_offset + i * ai->unit_size;
        // Tracks the CPUs holding the lowest and highest unit offsets for flush ranges.
        if (pcpu_low_unit_cpu == NR_CPUS || unit_offsets[cpu] < unit_offsets[pcpu_low_unit_cpu])
          pcpu_low_unit_cpu = cpu;
        if (pcpu_high_unit_cpu == NR_CPUS || unit_offsets[cpu] > unit_offsets[pcpu_high_unit_cpu])
          pcpu_high_unit_cpu = cpu;
      }
      unit += gi->nr_units;
    }
    pcpu_nr_units = unit;
    // Every CPU below nr_cpu_ids must have received a unit.
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
      PCPU_SETUP_CHECK(unit_map[cpu] == static_cast<int>(NO_UNIT), "unit_map[cpu] == UINT_MAX");
  }
#undef PCPU_SETUP_BUG_ON
#undef PCPU_SETUP_CHECK
  pcpu_dump_alloc_info(KERN_DEBUG, ai);

  pcpu_nr_groups = ai->nr_groups;
  pcpu_group_offsets = group_offsets;
  pcpu_group_sizes = group_sizes;
  pcpu_unit_map = unit_map;
  pcpu_unit_offsets = unit_offsets;
  pcpu_unit_pages = static_cast<int>(ai->unit_size >> PAGE_SHIFT);
  pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
  pcpu_atom_size = static_cast<int>(ai->atom_size);
  // The record is followed by a populated bitmap with one bit per unit page.
  pcpu_chunk_struct_size = sizeof(pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);
  // Unit 32768 has fls 16, giving slot 13. That makes 15 slots, with slot 14 holding the fully
  // free chunks.
  pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
  BUG_ON(pcpu_nr_slots > MAX_SLOTS);
  pcpu_slot = slot_heads;
  for (int i = 0; i < pcpu_nr_slots; i++) list_init(&pcpu_slot[i]);

  {
    // The static chunk, and with a reserved area the reserved chunk.
    pcpu_chunk *schunk = first_chunk_record(0);
    list_init(&schunk->list);
    list_init(&schunk->map_extend_list);
    schunk->base_addr = base_addr;
    schunk->map = smap;
    schunk->map_alloc = PCPU_FIRST_MAP_ENTRIES;
    // Immutable chunks stay populated and are never depopulated or destroyed.
    schunk->immutable = true;
    bitmap_fill(schunk->populated, pcpu_unit_pages);
    schunk->nr_populated = pcpu_unit_pages;
    // With a reserved area, this record serves reserved allocations and dynamic space gets its own
    // record. Without one, it serves dynamic allocations, and dyn_size becomes zero so no second
    // record is made.
    if (ai->reserved_size) {
      schunk->free_size = static_cast<int>(ai->reserved_size);
      pcpu_reserved_chunk = schunk;
      pcpu_reserved_chunk_limit = static_cast<int>(static_size + ai->reserved_size);
    } else {
      schunk->free_size = static_cast<int>(dyn_size);
      dyn_size = 0;
      pcpu_reserved_chunk = nullptr;
      pcpu_reserved_chunk_limit = 0;
    }
    schunk->contig_hint = schunk->free_size;
    // Area 0 is the static data, in use, at offset 0. Area 1 is free from static_size, and the
    // sentinel follows it. Static 8192 and reserved 8192 give {1, 8192, 16385} with map_used 2.
    // With nothing free, the sentinel is static_size | 1.
    schunk->map[0] = 1;
    schunk->map[1] = static_cast<int>(static_size);
    schunk->map_used = 1;
    if (schunk->free_size) schunk->map[++schunk->map_used] = 1 | (static_cast<int>(static_size) + schunk->free_size);
    schunk->map[schunk->map_used] |= 1;

    pcpu_chunk *dchunk = nullptr;
    if (dyn_size) {
      dchunk = first_chunk_record(1);
      list_init(&dchunk->list);
      list_init(&dchunk->map_extend_list);
      dchunk->base_addr = base_addr;
      dchunk->map = dmap;
      dchunk->map_alloc = PCPU_FIRST_MAP_ENTRIES;
      dchunk->immutable = true;
      bitmap_fill(dchunk->populated, pcpu_unit_pages);
      dchunk->nr_populated = pcpu_unit_pages;
      dchunk->contig_hint = dchunk->free_size = static_cast<int>(dyn_size);
      // Area 0 covers the static and reserved bytes as one in-use area, and area 1 is the free
      // dynamic space.
      dchunk->map[0] = 1;
      dchunk->map[1] = pcpu_reserved_chunk_limit;
      dchunk->map[2] = (pcpu_reserved_chunk_limit + static_cast<int>(dyn_size)) | 1;
      dchunk->map_used = 2;
    }
    pcpu_first_chunk = dchunk ? dchunk : schunk;
    // Area 1 is the free area of whichever record is the first chunk, and all its pages are
    // already populated, so they are all empty.
    pcpu_nr_empty_pop_pages = pcpu_count_occupied_pages(pcpu_first_chunk, 1);
    // Only the first chunk goes on a slot list. The reserved chunk is reached directly.
    pcpu_chunk_relocate(pcpu_first_chunk, -1);
  }
  pcpu_base_addr = base_addr;
  return 0;

failed:
  printk(KERN_EMERG "percpu: failed to initialize, %s\n", fail);
  printk(KERN_EMERG "percpu: cpu_possible_mask=%u CPUs\n", nr_cpu_ids);
  pcpu_dump_alloc_info(KERN_EMERG, ai);
  BUG();
}

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size, void *, pcpu_fc_alloc_fn_t alloc_fn,
                           pcpu_fc_free_fn_t free_fn) {
  size_t static_size = pcpu_static_size();
  // The sum is rounded up to a page, and dyn_size absorbs the rounding. With 4 KiB pages, static
  // 20000, reserved 8192 and dynamic 20480 sum to 48672, which rounds to 49152, making dynamic
  // 20960.
  if (dyn_size < PERCPU_DYNAMIC_EARLY_SIZE) dyn_size = PERCPU_DYNAMIC_EARLY_SIZE;
  size_t size_sum = (static_size + reserved_size + dyn_size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  dyn_size = size_sum - static_size - reserved_size;
  size_t min_unit_size = size_sum > PCPU_MIN_UNIT_SIZE ? size_sum : PCPU_MIN_UNIT_SIZE;
  size_t alloc_size = (min_unit_size + atom_size - 1) & ~(atom_size - 1);
  // Units per allocation: the largest divisor of the allocation that
  // leaves a page-aligned unit; one group holds every possible CPU, and the
  // count shrinks while it would waste more than a third of the CPUs.
  int upa = static_cast<int>(alloc_size / min_unit_size);
  while (alloc_size % upa || (alloc_size / upa) % PAGE_SIZE) upa--;
  // Tries unit counts from the largest down. It skips those leaving a non-page-aligned unit or
  // wasting more than a third of the CPUs, and stops once the number of allocations would rise.
  // With two CPUs and one unit per allocation: two allocations, none wasted.
  int max_upa = upa, best_upa = 0, last_allocs = 1 << 30;
  for (upa = max_upa; upa; upa--) {
    if (alloc_size % upa || (alloc_size / upa) % PAGE_SIZE) continue;
    int allocs = (static_cast<int>(nr_cpu_ids) + upa - 1) / upa;
    int wasted = allocs * upa - static_cast<int>(nr_cpu_ids);
    if (wasted > static_cast<int>(nr_cpu_ids) / 3) continue;
    if (allocs > last_allocs) break;
    last_allocs = allocs;
    best_upa = upa;
  }
  upa = best_upa;
  // The unit count is rounded up to a multiple of upa. The extra units keep NR_CPUS in cpu_map and
  // are freed below.
  int nr_units = (static_cast<int>(nr_cpu_ids) + upa - 1) / upa * upa;
  pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, nr_units);
  if (!ai) return -ENOMEM;
  ai->static_size = static_size;
  ai->reserved_size = reserved_size;
  ai->dyn_size = dyn_size;
  ai->unit_size = alloc_size / upa;
  ai->atom_size = atom_size;
  ai->alloc_size = alloc_size;
  pcpu_group_info *gi = &ai->groups[0];
  gi->nr_units = nr_units;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) gi->cpu_map[cpu] = cpu;

  size_t group_size = gi->nr_units * ai->unit_size;
  // One allocation holds the whole group; unit i starts i unit sizes into it.
  char *base = static_cast<char *>(alloc_fn(gi->cpu_map[0], group_size, atom_size));
  int rc = -ENOMEM;
  if (!base) goto out_free;
  // Units without a CPU go back whole. The others get the static image, and the part past size_sum
  // is given back.
  for (int i = 0; i < gi->nr_units; i++) {
    char *ptr = base + i * ai->unit_size;
    if (gi->cpu_map[i] == NR_CPUS) {
      free_fn(ptr, ai->unit_size);
      continue;
    }
    memcpy(ptr, pcpu_static_start(), static_size);
    free_fn(ptr + size_sum, ai->unit_size - size_sum);
  }
  gi->base_offset = 0;
  printk(KERN_INFO "percpu: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", size_sum >> PAGE_SHIFT, base,
         ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);
  // pcpu_setup_first_chunk copies what it keeps into its own tables, so the info block is freed on
  // both paths.
  rc = pcpu_setup_first_chunk(ai, base);
out_free:
  pcpu_free_alloc_info(ai);
  return rc;
}

void *pcpu_dfl_fc_alloc(unsigned int, size_t size, size_t align) {
  constexpr unsigned long above_dma = 16UL << 20;  // prefer memory above physical 16 MiB
  return __alloc_bootmem_nopanic(size, align, above_dma);
}

void pcpu_dfl_fc_free(void *ptr, size_t size) {
  // A zero size, as when a unit is exactly size_sum, frees nothing.
  if (size) free_bootmem(__pa(ptr), size);
}

// __per_cpu_offset[cpu] is base minus static start plus the unit offset, so a static per-CPU
// symbol plus it lands in that CPU's copy.
void setup_per_cpu_areas() {
  int rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr,
                                  pcpu_dfl_fc_alloc, pcpu_dfl_fc_free);
  if (rc < 0) panic("Failed to initialize percpu areas.");
  unsigned long delta = reinterpret_cast<unsigned long>(pcpu_base_addr) -
                        reinterpret_cast<unsigned long>(pcpu_static_start());
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) __per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}

// Once slab is up, the first and reserved chunk maps move from the image arrays to slab memory.
// After that, pcpu_extend_area_map can replace and free them like any other map.
void percpu_init_late() {
  pcpu_chunk *target_chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk};
  for (pcpu_chunk *chunk : target_chunks) {
    if (!chunk) continue;
    int *map = static_cast<int *>(pcpu_mem_zalloc(512 * sizeof(int) / 4));
    BUG_ON(!map);
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    memcpy(map, chunk->map, PCPU_FIRST_MAP_ENTRIES * sizeof(int));
    chunk->map = map;
    spin_unlock_irqrestore(&pcpu_lock, flags);
  }
}

// Any given allocator name is only reported as unknown; a null string is rejected with -EINVAL.
int percpu_alloc_setup(char *str) {
  if (!str) return -EINVAL;
  printk(KERN_WARNING "percpu: unknown allocator %s specified\n", str);
  return 0;
}

namespace {

// The first populated run [*rs, *re) at or after *rs below end.
void pcpu_next_pop(const pcpu_chunk *chunk, int *rs, int *re, int end) {
  *rs = static_cast<int>(find_next_bit(chunk->populated, end, *rs));
  *re = static_cast<int>(find_next_zero_bit(chunk->populated, end, *rs + 1));
}

}  // namespace

// Runs under pcpu_alloc_mutex, so it never overlaps a sleeping allocation. It frees surplus empty
// chunks, grows queued maps, then populates pages toward the high mark.
void pcpu_balance_workfn() {
  mutex_lock(&pcpu_alloc_mutex);
  unsigned long flags;

  // 1. Entirely free chunks beyond the first one of the free slot go.
  list_link to_free;
  list_init(&to_free);
  spin_lock_irqsave(&pcpu_lock, flags);
  list_link *free_head = &pcpu_slot[pcpu_nr_slots - 1];
  // The first fully free chunk stays as a spare. The others move to a private list under the lock
  // and are depopulated and destroyed after it is dropped.
  for (pcpu_chunk *chunk : list_entries_safe(free_head, pcpu_chunk, list)) {
    if (chunk == list_first_entry(free_head, pcpu_chunk, list)) continue;
    WARN_ON(chunk->immutable);
    list_del_init(&chunk->map_extend_list);
    list_move(&chunk->list, &to_free);
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
  for (pcpu_chunk *chunk : list_entries_safe(&to_free, pcpu_chunk, list)) {
    for (int rs = 0, re;; rs = re) {
      pcpu_next_pop(chunk, &rs, &re, pcpu_unit_pages);
      if (rs >= pcpu_unit_pages) break;
      pcpu_depopulate_chunk(chunk, rs, re);
      spin_lock_irqsave(&pcpu_lock, flags);
      bitmap_clear(chunk->populated, rs, re - rs);
      chunk->nr_populated -= re - rs;
      // The released pages were empty, so they also leave the empty-page count.
      pcpu_nr_empty_pop_pages -= re - rs;
      spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    list_del(&chunk->list);
    pcpu_destroy_chunk(chunk);
  }

  // 2. Map extensions asked for by callers that could not sleep.
  for (;;) {
    spin_lock_irqsave(&pcpu_lock, flags);
    // Takes one queued chunk at a time under the lock and sizes it with the non-atomic margin. The
    // map grows outside the lock, where allocation may sleep.
    pcpu_chunk *chunk = list_first_entry_or_null(&pcpu_map_extend_chunks, pcpu_chunk, map_extend_list);
    if (chunk) list_del_init(&chunk->map_extend_list);
    int new_alloc = chunk ? pcpu_need_to_extend(chunk, false) : 0;
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (!chunk) break;
    if (new_alloc) pcpu_extend_area_map(chunk, new_alloc);
  }

  // 3.-5. Populated free pages for callers that cannot sleep.
  for (;;) {
    int nr_to_pop;
    // After an atomic failure, the full high amount is populated; otherwise only the shortfall,
    // kept within 0 and PCPU_EMPTY_POP_PAGES_HIGH.
    if (pcpu_atomic_alloc_failed) {
      nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
      pcpu_atomic_alloc_failed = false;
    } else {
      nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages;
      if (nr_to_pop < 0) nr_to_pop = 0;
      if (nr_to_pop > PCPU_EMPTY_POP_PAGES_HIGH) nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
    }
    // Starting from the slot for a page's size, it takes the first chunk on each slot list that
    // has unpopulated pages and fills its unpopulated runs until the target is met.
    for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot < pcpu_nr_slots && nr_to_pop; slot++) {
      pcpu_chunk *chunk = nullptr;
      spin_lock_irqsave(&pcpu_lock, flags);
      for (pcpu_chunk *c : list_entries(&pcpu_slot[slot], pcpu_chunk, list)) {
        if (pcpu_unit_pages - c->nr_populated) {
          chunk = c;
          break;
        }
      }
      spin_unlock_irqrestore(&pcpu_lock, flags);
      if (!chunk) continue;
      for (int rs = 0, re;; rs = re) {
        pcpu_next_unpop(chunk, &rs, &re, pcpu_unit_pages);
        if (rs >= pcpu_unit_pages) break;
        int nr = re - rs < nr_to_pop ? re - rs : nr_to_pop;
        if (pcpu_populate_chunk(chunk, rs, rs + nr)) {
          nr_to_pop = 0;  // a failure ends the filling
        } else {
          nr_to_pop -= nr;
          spin_lock_irqsave(&pcpu_lock, flags);
          bitmap_set(chunk->populated, rs, nr);
          chunk->nr_populated += nr;
          pcpu_nr_empty_pop_pages += nr;
          spin_unlock_irqrestore(&pcpu_lock, flags);
        }
        if (!nr_to_pop) break;
      }
    }
    if (!nr_to_pop) break;
    // Existing chunks ran out of unpopulated pages, so a new chunk is added and the loop tries
    // again. It stops when creation fails.
    pcpu_chunk *chunk = pcpu_create_chunk();
    if (!chunk) break;
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_chunk_relocate(chunk, -1);
    spin_unlock_irqrestore(&pcpu_lock, flags);
  }
  // Clears the flag that pcpu_schedule_balance_work sets.
  pcpu_balance_pending = false;
  mutex_unlock(&pcpu_alloc_mutex);
}

// From the subsystem initcalls on, the background work may be asked for.
int percpu_enable_async() {
  pcpu_async_enabled = true;
  return 0;
}
subsys_initcall(percpu_enable_async);

// Destroys every mutable chunk together with its pages, frees the scratch array and any slab
// copies of the first maps, and resets locks and globals so that setup can run again.
void pcpu_reset_for_test() {
  // Chunks in the vmalloc space go with their pages.
  if (pcpu_slot) {
    for (int slot = 0; slot < pcpu_nr_slots; slot++) {
      for (pcpu_chunk *chunk : list_entries_safe(&pcpu_slot[slot], pcpu_chunk, list)) {
        if (chunk->immutable) continue;
        for (int rs = 0, re;; rs = re) {
          pcpu_next_pop(chunk, &rs, &re, pcpu_unit_pages);
          if (rs >= pcpu_unit_pages) break;
          pcpu_depopulate_chunk(chunk, rs, re);
        }
        list_del(&chunk->list);
        pcpu_destroy_chunk(chunk);
      }
    }
  }
  pcpu_mem_free(pcpu_pages_scratch);
  pcpu_pages_scratch = nullptr;
  pcpu_chunk *chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk};
  for (pcpu_chunk *chunk : chunks)
    if (chunk && !is_static_map(chunk->map)) pcpu_mem_free(chunk->map);
  spin_lock_init(&pcpu_lock);  // a trapped test may have left it held
  mutex_init(&pcpu_alloc_mutex);
  pcpu_base_addr = nullptr;
  pcpu_first_chunk = pcpu_reserved_chunk = nullptr;
  pcpu_reserved_chunk_limit = 0;
  pcpu_slot = nullptr;
  pcpu_nr_empty_pop_pages = 0;
  pcpu_atomic_alloc_failed = false;
  pcpu_async_enabled = false;
  pcpu_balance_pending = false;
  list_init(&pcpu_map_extend_chunks);
  warn_limit = 10;
}

}  // namespace varnu
