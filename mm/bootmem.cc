// The boot bitmap allocator: one bit per frame of a node (set = reserved
// or allocated).  Frees round inward, reservations outward; allocations
// search from a goal, share a partly used frame with the previous
// allocation, and come zeroed.  free_all_bootmem hands every free frame to
// the buddy allocator and ends the allocator's life.  Boot processor only.
#include <mips/page.h>
#include <varnu/panic.h>
#include <varnu/bootmem.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/memblock.h>
#include <varnu/mm.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "internal.h"
#include "mm_placeholders.h"

namespace varnu {

// Per-node bitmap records.  With one entry, bdata_nid always yields 0 and every node lookup
// resolves to this record.
bootmem_data bootmem_node_data[1];
// Registered nodes, kept sorted by node_min_pfn by link_bootmem.  The allocation loops use that
// order to stop early at a limit, and mark_bootmem uses it to split a range over adjacent nodes.
list_link bdata_list = LIST_LINK_INIT(bdata_list);
// Set only by bootmem_debug_setup.  It turns on every bdebug trace in this file.
int bootmem_debug;
// Set together with max_low_pfn by init_bootmem: the first frame and the frame count of node 0's
// range.
unsigned long min_low_pfn;
unsigned long max_low_pfn;
unsigned long max_pfn;

#define bdebug(fmt, ...)                                              \
  do {                                                                \
    if (unlikely(bootmem_debug)) pr_info("bootmem::%s " fmt, __func__, ##__VA_ARGS__); \
  } while (0)

// Every allocation entry point falls back to kmalloc (with a one-time
// warning of its own) once the slab allocator works.
#define BOOTMEM_SLAB_FALLBACK(size)                     \
  do {                                                  \
    if (slab_is_available()) {                          \
      WARN_ON_ONCE(true);                               \
      return kzalloc((size), GFP_NOWAIT);               \
    }                                                   \
  } while (0)

namespace {

constexpr unsigned long ARCH_LOW_ADDRESS_LIMIT = 0xffffffffUL;
constexpr unsigned long MAX_DMA32_PFN = 0x100000;

// A node's number is its record's index in bootmem_node_data.
ptrdiff_t bdata_nid(const bootmem_data *bdata) { return bdata - bootmem_node_data; }

// One bit per frame, rounded up to whole longs so the word-wide bit operations stay inside the
// map.  Example: 100 frames need 13 bytes, which rounds to 16 for a 4- or 8-byte long.
unsigned long bootmap_bytes(unsigned long pages) {
  unsigned long bytes = DIV_ROUND_UP(pages, 8);
  return ALIGN(bytes, sizeof(long));
}

// Keeps bdata_list sorted by first frame.
void link_bootmem(bootmem_data *bdata) {
  // Inserts before the first node that starts later; otherwise the new node goes to the tail.
  for (bootmem_data *ent : list_entries(&bdata_list, bootmem_data, list)) {
    if (bdata->node_min_pfn < ent->node_min_pfn) {
      list_add_tail(&bdata->list, &ent->list);
      return;
    }
  }
  list_add_tail(&bdata->list, &bdata_list);
}

// mapstart is the frame that holds the bitmap, and start and end bound the node's frames.  Returns
// the bitmap size in bytes.  The caller must then free the usable frames, because nothing is
// allocatable until it does.
unsigned long init_bootmem_core(bootmem_data *bdata, unsigned long mapstart, unsigned long start,
                                unsigned long end) {
  // May clamp start and end, so the node record and the map size use the clamped range.
  mminit_validate_memmodel_limits(&start, &end);
  bdata->node_bootmem_map = phys_to_virt(PFN_PHYS(mapstart));
  bdata->node_min_pfn = start;
  bdata->node_low_pfn = end;
  link_bootmem(bdata);

  // Every frame starts reserved; the caller frees what is usable.
  unsigned long mapsize = bootmap_bytes(end - start);
  memset(bdata->node_bootmem_map, 0xff, mapsize);
  bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", bdata_nid(bdata), start, mapstart, end, mapsize);
  return mapsize;
}

unsigned long *bootmem_map(bootmem_data *bdata) { return static_cast<unsigned long *>(bdata->node_bootmem_map); }

// sidx and eidx are node-relative bit indices, and eidx is exclusive.
void __free(bootmem_data *bdata, unsigned long sidx, unsigned long eidx) {
  bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), sidx + bdata->node_min_pfn,
         eidx + bdata->node_min_pfn);
  if (WARN_ON(!bdata->node_bootmem_map)) return;
  // Moves the search hint back so the next allocation can find the frames freed here.
  if (bdata->hint_idx > sidx) bdata->hint_idx = sidx;
  for (unsigned long idx = sidx; idx < eidx; idx++)
    if (!test_and_clear_bit(idx, bootmem_map(bdata))) BUG();  // freed twice
}

// Without BOOTMEM_EXCLUSIVE, overlapping an existing reservation is allowed and only traced.  With
// it, the first busy frame undoes the bits this call set in [sidx, idx) and the call returns
// -EBUSY.
int __reserve(bootmem_data *bdata, unsigned long sidx, unsigned long eidx, int flags) {
  bool exclusive = flags & BOOTMEM_EXCLUSIVE;
  bdebug("nid=%td start=%lx end=%lx flags=%x\n", bdata_nid(bdata), sidx + bdata->node_min_pfn,
         eidx + bdata->node_min_pfn, flags);
  // A node whose map is gone reports success without marking anything.
  if (WARN_ON(!bdata->node_bootmem_map)) return 0;
  for (unsigned long idx = sidx; idx < eidx; idx++) {
    if (test_and_set_bit(idx, bootmem_map(bdata))) {
      if (exclusive) {
        __free(bdata, sidx, idx);
        return -EBUSY;
      }
      bdebug("silent double reserve of PFN %lx\n", idx + bdata->node_min_pfn);
    }
  }
  return 0;
}

// Takes absolute frames [start, end), which must lie inside the node or the kernel halts.  A
// nonzero reserve means reserve; zero means free.
int mark_bootmem_node(bootmem_data *bdata, unsigned long start, unsigned long end, int reserve, int flags) {
  bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", bdata_nid(bdata), start, end, reserve, flags);
  BUG_ON(start < bdata->node_min_pfn);
  BUG_ON(end > bdata->node_low_pfn);
  unsigned long sidx = start - bdata->node_min_pfn;
  unsigned long eidx = end - bdata->node_min_pfn;
  if (reserve) return __reserve(bdata, sidx, eidx, flags);
  __free(bdata, sidx, eidx);
  return 0;
}

// Splits [start, end) over consecutive nodes.  After the first node, each next node must begin
// exactly where the previous one ended; a gap, or a range that runs past the last node, halts the
// kernel.
int mark_bootmem(unsigned long start, unsigned long end, int reserve, int flags) {
  unsigned long pos = start;
  for (bootmem_data *bdata : list_entries(&bdata_list, bootmem_data, list)) {
    if (pos < bdata->node_min_pfn || pos >= bdata->node_low_pfn) {
      // A node may be skipped only before marking began.
      BUG_ON(pos != start);
      continue;
    }
    unsigned long max = min(bdata->node_low_pfn, end);
    int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
    if (reserve && err) {
      // A failed reservation frees what earlier nodes in this call marked, frames start..pos.  The
      // failing node already rolled back its own part inside __reserve.
      mark_bootmem(start, pos, 0, 0);
      return err;
    }
    if (max == end) return 0;
    pos = bdata->node_low_pfn;
  }
  BUG();
}

// Example: base 3, idx 2, step 4 gives ALIGN(5, 4) - 3 = 5, which is frame 8.
unsigned long align_idx(bootmem_data *bdata, unsigned long idx, unsigned long step) {
  unsigned long base = bdata->node_min_pfn;
  // Rounding is done on absolute frame numbers.
  return ALIGN(base + idx, step) - base;
}

// The same rounding as align_idx, but in bytes from the node's first physical address.
unsigned long align_off(bootmem_data *bdata, unsigned long off, unsigned long align) {
  unsigned long base = PFN_PHYS(bdata->node_min_pfn);
  return ALIGN(base + off, align) - base;
}

// goal and limit are physical addresses, and size is in bytes.  The result is zeroed, or null when
// this node has no room.
void *alloc_bootmem_bdata(bootmem_data *bdata, unsigned long size, unsigned long align, unsigned long goal,
                          unsigned long limit) {
  bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", bdata_nid(bdata), size,
         PAGE_ALIGN(size) >> PAGE_SHIFT, align, goal, limit);

  BUG_ON(!size);
  BUG_ON(align & (align - 1));
  // Checked on byte values, before goal and limit are turned into frames below.
  BUG_ON(limit && goal + size > limit);

  if (!bdata->node_bootmem_map) return nullptr;

  unsigned long min = bdata->node_min_pfn;
  unsigned long max = bdata->node_low_pfn;
  goal >>= PAGE_SHIFT;
  limit >>= PAGE_SHIFT;
  if (limit && max > limit) max = limit;
  if (max <= min) return nullptr;

  unsigned long step = varnu::max(align >> PAGE_SHIFT, 1UL);
  unsigned long start;
  // A goal is used only when it lies strictly inside the node's usable frames; otherwise the
  // search begins at the node's first frame, aligned.
  if (goal && min < goal && goal < max)
    start = ALIGN(goal, step);
  else
    start = ALIGN(min, step);

  unsigned long sidx = start - bdata->node_min_pfn;
  unsigned long midx = max - bdata->node_min_pfn;
  // Stored as sidx + 1 so that zero can mean "no fallback" even when sidx itself is 0.
  unsigned long fallback = 0;  // the start + 1, when the hint skipped it

  // The hint (the end of the last allocation, or the lowest frame freed since) skips frames known
  // to be in use.  If the search from the hint fails, it restarts once from the original start.
  if (bdata->hint_idx > sidx) {
    fallback = sidx + 1;
    sidx = align_idx(bdata, bdata->hint_idx, step);
  }

  for (;;) {
    // find_next_zero_bit returns midx when no bit is clear, which the bounds check below catches.
    sidx = find_next_zero_bit(bootmem_map(bdata), midx, sidx);
    sidx = align_idx(bdata, sidx, step);
    unsigned long eidx = sidx + PFN_UP(size);
    if (sidx >= midx || eidx > midx) {
      if (!fallback) return nullptr;
      sidx = align_idx(bdata, fallback - 1, step);
      fallback = 0;
      continue;
    }

    bool busy = false;
    for (unsigned long i = sidx; i < eidx; i++) {
      if (test_bit(i, bootmem_map(bdata))) {
        // The search moves past the busy frame to the next aligned index.  Example, step 4 with
        // base 0: a busy frame 6 moves the search to 8, and a busy frame 8 moves it to 12.
        unsigned long next = align_idx(bdata, i, step);
        if (next == i) next += step;
        sidx = next;
        busy = true;
        break;
      }
    }
    if (busy) continue;

    // Share the previous allocation's partly used frame when it lies just
    // before the block found.
    unsigned long start_off;
    // last_end_off is a byte offset from the node start.  Example: an end at 0x1200 with 4 KiB
    // pages leaves frame 1 partly used; if the block found starts at index 2, the new region
    // begins at 0x1200, rounded up to the alignment.
    if ((bdata->last_end_off & (PAGE_SIZE - 1)) && PFN_DOWN(bdata->last_end_off) + 1 == sidx)
      start_off = align_off(bdata, bdata->last_end_off, align);
    else
      start_off = PFN_PHYS(sidx);

    // One when the region starts inside the shared frame.  That frame is already reserved, so it
    // is left out of the exclusive reservation, which would otherwise fail.
    unsigned long merge = PFN_DOWN(start_off) < sidx;
    unsigned long end_off = start_off + size;
    bdata->last_end_off = end_off;
    bdata->hint_idx = PFN_UP(end_off);

    // Every frame in the range was just checked free, so an exclusive failure here cannot be an
    // ordinary collision.
    if (__reserve(bdata, PFN_DOWN(start_off) + merge, PFN_UP(end_off), BOOTMEM_EXCLUSIVE)) BUG();

    void *region = phys_to_virt(PFN_PHYS(bdata->node_min_pfn) + start_off);
    memset(region, 0, size);
    return region;
  }
}

void *alloc_bootmem_core(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit) {
  for (bootmem_data *bdata : list_entries(&bdata_list, bootmem_data, list)) {
    // Skips nodes that end at or below the goal frame.  Because the list is sorted, a node that
    // starts at or above the limit ends the walk.
    if (goal && bdata->node_low_pfn <= PFN_DOWN(goal)) continue;
    if (limit && bdata->node_min_pfn >= PFN_DOWN(limit)) break;
    void *region = alloc_bootmem_bdata(bdata, size, align, goal, limit);
    if (region) return region;
  }
  return nullptr;
}

void *___alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal,
                               unsigned long limit) {
  for (;;) {
    void *ptr = alloc_bootmem_core(size, align, goal, limit);
    if (ptr) return ptr;
    // Retries once with no goal, so any free block below the limit qualifies.
    if (!goal) return nullptr;
    goal = 0;
  }
}

void *___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit) {
  void *mem = ___alloc_bootmem_nopanic(size, align, goal, limit);
  if (mem) return mem;
  printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
  panic("Out of memory");
}

void *___alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                    unsigned long goal, unsigned long limit) {
  for (;;) {
    // Drops the limit when the goal would break it, because alloc_bootmem_bdata halts on goal +
    // size > limit.
    if (limit && goal + size > limit) limit = 0;
    // Order of attempts: the requested node, then every node, then both again with no goal.
    void *ptr = alloc_bootmem_bdata(pgdat->bdata, size, align, goal, limit);
    if (ptr) return ptr;
    ptr = alloc_bootmem_core(size, align, goal, limit);
    if (ptr) return ptr;
    if (!goal) return nullptr;
    goal = 0;
  }
}

void *___alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal,
                            unsigned long limit) {
  void *ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, limit);
  if (ptr) return ptr;
  printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
  panic("Out of memory");
}

// Hands free frames to the buddy allocator, then hands over the bitmap's own pages.  Clearing
// node_bootmem_map makes later calls on this node do nothing.
unsigned long free_all_bootmem_core(bootmem_data *bdata) {
  if (!bdata->node_bootmem_map) return 0;

  unsigned long *map = bootmem_map(bdata);
  unsigned long start = bdata->node_min_pfn;
  unsigned long end = bdata->node_low_pfn;
  unsigned long count = 0;

  bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), start, end);

  while (start < end) {
    unsigned long idx = start - bdata->node_min_pfn;
    // Example on a 32-bit long: index 40 gives shift 8.  vec is then word 1's free bits from bit
    // 8, followed by the low bits of word 2.
    unsigned long shift = idx & (BITS_PER_LONG - 1);
    // Free frames as set bits, bit 0 the current frame.
    unsigned long vec = ~map[idx / BITS_PER_LONG];
    if (shift) {
      vec >>= shift;
      // Word 2 is read only while at least a full long of frames remains in the node.
      if (end - start >= BITS_PER_LONG) vec |= ~map[idx / BITS_PER_LONG + 1] << (BITS_PER_LONG - shift);
    }
    // The alignment is tested on the absolute frame number, so the block handed to the buddy
    // allocator starts on its own size.
    if (IS_ALIGNED(start, BITS_PER_LONG) && vec == ~0UL) {
      // 32 free frames at a 32-frame boundary: one order-5 block.
      __free_pages_bootmem(pfn_to_page(start), start, mm_ilog2(BITS_PER_LONG));
      count += BITS_PER_LONG;
      start += BITS_PER_LONG;
    } else {
      unsigned long cur = start;
      // Walks single frames only up to the next long-aligned frame, after which the fast path can
      // apply again.
      start = ALIGN(start + 1, BITS_PER_LONG);
      while (vec && cur != start) {
        if (vec & 1) {
          __free_pages_bootmem(pfn_to_page(cur), cur, 0);
          count++;
        }
        vec >>= 1;
        ++cur;
      }
    }
  }

  // Then the bitmap itself.
  page *p = virt_to_page(bdata->node_bootmem_map);
  // Uses the same page count as bootmem_bootmap_pages, which is how much space the map was given.
  unsigned long pages = bootmem_bootmap_pages(bdata->node_low_pfn - bdata->node_min_pfn);
  count += pages;
  while (pages--) {
    __free_pages_bootmem(p, page_to_pfn(p), 0);
    p++;
  }
  bdata->node_bootmem_map = nullptr;

  bdebug("nid=%td released=%lx\n", bdata_nid(bdata), count);
  return count;
}

}  // namespace

// The argument is ignored; any use of the option turns tracing on.
int bootmem_debug_setup(char *buf) {
  bootmem_debug = 1;
  return 0;
}

// Example: 100 frames need a 16-byte map, which fits in one page.
unsigned long bootmem_bootmap_pages(unsigned long pages) {
  unsigned long bytes = bootmap_bytes(pages);
  return PAGE_ALIGN(bytes) >> PAGE_SHIFT;
}

unsigned long init_bootmem_node(pg_data_t *pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn) {
  return init_bootmem_core(pgdat->bdata, freepfn, startpfn, endpfn);
}

// Sets up node 0 for frames 0..pages, with the bitmap stored at frame start.
unsigned long init_bootmem(unsigned long start, unsigned long pages) {
  max_low_pfn = pages;
  min_low_pfn = start;
  return init_bootmem_core(NODE_DATA(0)->bdata, start, 0, pages);
}

// Bypasses the bitmap: the frames wholly inside the range go straight to the buddy allocator and
// are added to totalram_pages.  Partly covered frames at either end are kept.
void free_bootmem_late(unsigned long physaddr, unsigned long size) {
  unsigned long cursor = PFN_UP(physaddr);
  unsigned long end = PFN_DOWN(physaddr + size);
  for (; cursor < end; cursor++) {
    __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
    totalram_pages++;
  }
}

unsigned long free_all_bootmem() {
  // Each zone's managed count is reset before the frames are handed over.
  reset_all_zones_managed_pages();
  unsigned long total_pages = 0;
  for (bootmem_data *bdata : list_entries(&bdata_list, bootmem_data, list))
    total_pages += free_all_bootmem_core(bdata);
  totalram_pages += total_pages;
  return total_pages;
}

// Frees round inward.  Example with 4 KiB pages: physaddr 0x1800 and size 0x2000 free only frame
// 2, because the partly covered frames 1 and 3 stay reserved.
void free_bootmem_node(pg_data_t *pgdat, unsigned long physaddr, unsigned long size) {
  unsigned long start = PFN_UP(physaddr);
  unsigned long end = PFN_DOWN(physaddr + size);
  // A range too small to cover a whole frame frees nothing.
  if (start < end) mark_bootmem_node(pgdat->bdata, start, end, 0, 0);
}

void free_bootmem(unsigned long physaddr, unsigned long size) {
  unsigned long start = PFN_UP(physaddr);
  unsigned long end = PFN_DOWN(physaddr + size);
  if (start < end) mark_bootmem(start, end, 0, 0);
}

// Reservations round outward.  With the same 0x1800 and 0x2000, frames 1 through 3 are reserved.
int reserve_bootmem_node(pg_data_t *pgdat, unsigned long physaddr, unsigned long size, int flags) {
  unsigned long start = PFN_DOWN(physaddr);
  unsigned long end = PFN_UP(physaddr + size);
  return mark_bootmem_node(pgdat->bdata, start, end, 1, flags);
}

int reserve_bootmem(unsigned long addr, unsigned long size, int flags) {
  unsigned long start = PFN_DOWN(addr);
  unsigned long end = PFN_UP(addr + size);
  return mark_bootmem(start, end, 1, flags);
}

// The parameter shadows the global max_low_pfn.  Each memory range is clipped to it, and what
// remains is freed on its own node.
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn) {
  unsigned long start_pfn, end_pfn;
  int i, this_nid;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid) {
    start_pfn = min(start_pfn, max_low_pfn);
    end_pfn = min(end_pfn, max_low_pfn);
    if (start_pfn < end_pfn)
      free_bootmem_node(NODE_DATA(this_nid), PFN_PHYS(start_pfn), (end_pfn - start_pfn) << PAGE_SHIFT);
  }
}

// Works on page descriptors, not on the bitmap.  Frames without a valid descriptor are skipped.
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end) {
  unsigned long start_pfn = PFN_DOWN(start);
  unsigned long end_pfn = PFN_UP(end);
  for (; start_pfn < end_pfn; start_pfn++) {
    if (pfn_valid(start_pfn)) {
      page *p = pfn_to_page(start_pfn);
      list_init(&p->lru);
      SetPageReserved(p);
    }
  }
}

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
  BOOTMEM_SLAB_FALLBACK(size);
  return ___alloc_bootmem_nopanic(size, align, goal, 0);
}

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
  BOOTMEM_SLAB_FALLBACK(size);
  return ___alloc_bootmem(size, align, goal, 0);
}

void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
  BOOTMEM_SLAB_FALLBACK(size);
  // The low variants cap the search with ARCH_LOW_ADDRESS_LIMIT, which alloc_bootmem_bdata turns
  // into a top frame.
  return ___alloc_bootmem_nopanic(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal) {
  BOOTMEM_SLAB_FALLBACK(size);
  return ___alloc_bootmem(size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                   unsigned long goal) {
  BOOTMEM_SLAB_FALLBACK(size);
  return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, 0);
}

void *__alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal) {
  BOOTMEM_SLAB_FALLBACK(size);
  return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

void *__alloc_bootmem_node_high(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                unsigned long goal) {
  BOOTMEM_SLAB_FALLBACK(size);
  // For a node that ends above MAX_DMA32_PFN, the first attempt uses this node alone with no goal
  // and no limit.  Only if that fails does the usual goal-based path run.
  if (pgdat_end_pfn(pgdat) > MAX_DMA32_PFN) {
    void *ptr = alloc_bootmem_bdata(pgdat->bdata, size, align, 0, 0);
    if (ptr) return ptr;
  }
  return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

void *__alloc_bootmem_low_node(pg_data_t *pgdat, unsigned long size, unsigned long align,
                               unsigned long goal) {
  BOOTMEM_SLAB_FALLBACK(size);
  return ___alloc_bootmem_node(pgdat, size, align, goal, ARCH_LOW_ADDRESS_LIMIT);
}

}  // namespace varnu
