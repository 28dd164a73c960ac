// Boot memory blocks: the "memory" and "reserved" arrays of physical
// ranges, kept sorted, non-overlapping and merged, and the top-down search
// and allocation over them.  Boot processor only, no locks.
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
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "mm_placeholders.h"

namespace varnu {

// Initial region storage for both arrays. It is used until memblock_double_array moves an array
// elsewhere, and is never freed.
memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

// Each array starts with cnt 1 and an all-zero entry 0. That is the empty state:
// memblock_add_range recognises it by size 0, and memblock_remove_region restores it.
struct memblock memblock = {
    false,
    MEMBLOCK_ALLOC_ANYWHERE,
    {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions},
    {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions},
};

// Nonzero turns on memblock_dbg output; set by early_memblock.
int memblock_debug;
// Set by memblock_allow_resize. Until then an array that is full cannot grow.
int memblock_can_resize;
// Whether each array's current storage came from kmalloc. This decides how memblock_double_array
// frees it at the next doubling.
int memblock_memory_in_slab;
int memblock_reserved_in_slab;
// Set by memblock_mark_mirror. From then on choose_memblock_flags asks for mirrored memory first.
bool system_has_some_mirror;

// All bits set. It serves as "no limit", as the failure value of __find_max_addr, and as the top
// of the last gap in the range iterators.
constexpr phys_addr_t PHYS_ADDR_MAX = ~static_cast<phys_addr_t>(0);

#define memblock_dbg(fmt, ...)                 \
  do {                                         \
    if (memblock_debug) pr_info(fmt, ##__VA_ARGS__); \
  } while (0)

namespace {

const char *memblock_type_name(memblock_type *type) {
  if (type == &memblock.memory) return "memory";
  if (type == &memblock.reserved) return "reserved";
  return "unknown";
}

// A range ends at 0xFFFFFFFF at most.
phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size) {
  // Caps size at PHYS_ADDR_MAX - base so that base + size never wraps. The capped size is both
  // stored back and returned.
  return *size = min(*size, PHYS_ADDR_MAX - base);
}

// The ranges are half-open, so touching ranges such as [0, 0x1000) and [0x1000, 0x2000) do not
// overlap.
bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2) {
  return base1 < base2 + size2 && base2 < base1 + size1;
}

bool memblock_overlaps_region(memblock_type *type, phys_addr_t base, phys_addr_t size) {
  for (unsigned long i = 0; i < type->cnt; i++)
    if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size)) return true;
  return false;
}

// Warns once (with a trace) about the deprecated "no node" value.
int memblock_nid_fixup(int nid) {
  // Maps MAX_NUMNODES to NUMA_NO_NODE; every other value passes through unchanged.
  if (nid == MAX_NUMNODES) {
    static bool warned;
    if (!warned) {
      warned = true;
      pr_warn("Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
      WARN_ON(true);
    }
    nid = NUMA_NO_NODE;
  }
  return nid;
}

void memblock_remove_region(memblock_type *type, unsigned long r) {
  // Subtracts the size and shifts the later entries down one, keeping the array sorted.
  type->total_size -= type->regions[r].size;
  memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
  type->cnt--;
  // An emptied array goes back to the empty state.
  if (type->cnt == 0) {
    WARN_ON(type->total_size != 0);
    type->cnt = 1;
    type->regions[0] = {0, 0, 0, MAX_NUMNODES};
  }
}

// Doubles an array's storage: kmalloc once the slab allocator works, else
// found (and then reserved) by memblock itself, above the range being
// added first.
int memblock_double_array(memblock_type *type, phys_addr_t new_area_start, phys_addr_t new_area_size) {
  // Fails with -1 before memblock_allow_resize. The byte size doubles; memblock-found storage is
  // rounded up to whole pages, while kmalloc gets the exact size.
  if (!memblock_can_resize) return -1;

  phys_addr_t old_size = type->max * sizeof(memblock_region);
  phys_addr_t new_size = old_size << 1;
  phys_addr_t old_alloc_size = PAGE_ALIGN(old_size);
  phys_addr_t new_alloc_size = PAGE_ALIGN(new_size);
  int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;

  memblock_region *new_array;
  phys_addr_t addr;
  bool use_slab = slab_is_available();
  if (use_slab) {
    new_array = static_cast<memblock_region *>(kmalloc(new_size, GFP_KERNEL));
    addr = new_array ? __pa(new_array) : 0;
  } else {
    // Only the reserved array's growth must keep clear of the range being
    // added (that range is about to be reserved).
    if (type != &memblock.reserved) new_area_start = new_area_size = 0;
    // Searches first above the range being added, then below it, both under the current limit.
    addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit, new_alloc_size,
                                  PAGE_SIZE);
    if (!addr && new_area_size)
      addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit), new_alloc_size, PAGE_SIZE);
    new_array = addr ? static_cast<memblock_region *>(__va(addr)) : nullptr;
  }
  if (!addr) {
    pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", memblock_type_name(type),
           static_cast<long>(type->max), static_cast<long>(type->max * 2));
    return -1;
  }

  memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]", memblock_type_name(type),
               static_cast<long>(type->max * 2), static_cast<unsigned long long>(addr),
               static_cast<unsigned long long>(addr + new_size - 1));

  // The old entries are copied, and the new upper half is zeroed.
  memcpy(new_array, type->regions, old_size);
  memset(new_array + type->max, 0, old_size);
  memblock_region *old_array = type->regions;
  type->regions = new_array;
  type->max <<= 1;

  // Old storage is freed according to its origin. The static initial arrays are never freed.
  if (*in_slab)
    kfree(old_array);
  else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
    memblock_free(__pa(old_array), old_alloc_size);

  // Storage found by memblock must not be handed out again.
  if (!use_slab) BUG_ON(memblock_reserve(addr, new_alloc_size));
  *in_slab = use_slab;
  return 0;
}

// Merges every pair of neighbours that touch with equal node and flags.
void memblock_merge_regions(memblock_type *type) {
  // Merges adjacent entries that touch and share node and flags. For example, [0, 0x1000) and
  // [0x1000, 0x3000) become [0, 0x3000). Overlapping neighbours are a BUG. The loop bound is safe
  // because cnt is always at least 1.
  unsigned long i = 0;
  while (i < type->cnt - 1) {
    memblock_region *self = &type->regions[i];
    memblock_region *next = &type->regions[i + 1];
    if (self->base + self->size != next->base || self->nid != next->nid || self->flags != next->flags) {
      BUG_ON(self->base + self->size > next->base);
      i++;
      continue;
    }
    self->size += next->size;
    memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
    type->cnt--;
  }
}

void memblock_insert_region(memblock_type *type, int idx, phys_addr_t base, phys_addr_t size, int nid,
                            unsigned long flags) {
  // The caller must have left room (a full array is a BUG) and must choose idx so the order is
  // kept. No merging happens here.
  BUG_ON(type->cnt >= type->max);
  memblock_region *rgn = &type->regions[idx];
  memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
  rgn->base = base;
  rgn->size = size;
  rgn->flags = flags;
  rgn->nid = nid;
  type->cnt++;
  type->total_size += size;
}

int memblock_remove_range(memblock_type *type, phys_addr_t base, phys_addr_t size) {
  int start_rgn, end_rgn;
  // Isolates the range, then removes its entries from the highest down, so the lower indices stay
  // valid while entries shift.
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (int i = end_rgn - 1; i >= start_rgn; i--) memblock_remove_region(type, i);
  return 0;
}

int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set, unsigned long flag) {
  memblock_type *type = &memblock.memory;
  int start_rgn, end_rgn;
  // Isolates the range in the memory array, sets or clears the flag on each of its entries, then
  // merges neighbours that now match.
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (int i = start_rgn; i < end_rgn; i++) {
    if (set)
      type->regions[i].flags |= flag;
    else
      type->regions[i].flags &= ~flag;
  }
  memblock_merge_regions(type);
  return 0;
}

// Walks the free ranges from the highest downward and takes the top of the
// first one that fits.
phys_addr_t __memblock_find_range_top_down(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                           phys_addr_t align, int nid, unsigned long flags) {
  // Both ends of each free range are clamped into [start, end). The this_end < size test stops the
  // subtraction from wrapping. For example, a free range [0x100000, 0x200000) with size 0x3000 and
  // align 0x1000 gives 0x1FD000. A result of 0 means failure.
  phys_addr_t this_start, this_end;
  u64 i;
  for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
    this_start = clamp(this_start, start, end);
    this_end = clamp(this_end, start, end);
    if (this_end < size) continue;
    phys_addr_t cand = round_down(this_end - size, align);
    if (cand >= this_start) return cand;
  }
  return 0;
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid, unsigned long flags) {
  // Align 0 means SMP_CACHE_BYTES. The block is returned only if both the search and the
  // reservation succeed; otherwise 0.
  if (!align) align = SMP_CACHE_BYTES;
  phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
  if (found && !memblock_reserve(found, size)) return found;
  return 0;
}

phys_addr_t memblock_alloc_base_nid(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr, int nid,
                                    unsigned long flags) {
  return memblock_alloc_range_nid(size, align, 0, max_addr, nid, flags);
}

void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid) {
  // Once slab is up, it warns once and returns zeroed kmalloc memory instead of searching.
  nid = memblock_nid_fixup(nid);

  // After the slab allocator is up, callers should use it.
  if (slab_is_available()) {
    static bool warned;
    if (!warned) {
      warned = true;
      WARN_ON(true);
    }
    return kmalloc(size, GFP_NOWAIT | __GFP_ZERO);
  }

  if (!align) align = SMP_CACHE_BYTES;
  // The search never goes above the current limit.
  if (max_addr > memblock.current_limit) max_addr = memblock.current_limit;

  unsigned long flags = choose_memblock_flags();
  phys_addr_t alloc;
  // Fallback order: the node asked for, then any node, then the same again with min_addr dropped
  // to 0, then all of it again without the mirror flag. The result is null only after every step
  // fails.
  for (;;) {
    alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid, flags);
    if (alloc) break;
    if (nid != NUMA_NO_NODE) {
      alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE, flags);
      if (alloc) break;
    }
    if (min_addr) {
      min_addr = 0;
      continue;
    }
    if (flags & MEMBLOCK_MIRROR) {
      flags &= ~MEMBLOCK_MIRROR;
      pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
      continue;
    }
    return nullptr;
  }
  // The block found is reserved, mapped to its virtual address and zeroed.
  memblock_reserve(alloc, size);
  void *ptr = phys_to_virt(alloc);
  memset(ptr, 0, size);
  return ptr;
}

// The cut address of a memory limit: the limit counted through the memory
// entries in order.
phys_addr_t __find_max_addr(phys_addr_t limit) {
  // Two memory entries [0, 0x1000000) and [0x2000000, 0x3000000) with a limit of 0x1800000 leave
  // 0x800000 after the first entry and give a cut at 0x2800000. A limit larger than all memory
  // returns PHYS_ADDR_MAX.
  phys_addr_t max_addr = PHYS_ADDR_MAX;
  for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
    memblock_region *r = &memblock.memory.regions[i];
    if (limit <= r->size) {
      max_addr = r->base + limit;
      break;
    }
    limit -= r->size;
  }
  return max_addr;
}

void memblock_dump(memblock_type *type, const char *name) {
  pr_info(" %s.cnt  = 0x%lx\n", name, type->cnt);
  for (unsigned long i = 0; i < type->cnt; i++) {
    memblock_region *rgn = &type->regions[i];
    char nid_buf[32] = "";
    // The node is printed unless the entry carries MAX_NUMNODES.
    if (rgn->nid != MAX_NUMNODES) snprintf(nid_buf, sizeof nid_buf, " on node %d", rgn->nid);
    pr_info(" %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", name, static_cast<unsigned>(i),
            static_cast<unsigned long long>(rgn->base),
            static_cast<unsigned long long>(rgn->base + rgn->size - 1),
            static_cast<unsigned long long>(rgn->size), nid_buf, rgn->flags);
  }
}

}  // namespace

int early_memblock(char *p) {
  // "debug" anywhere in the value.
  for (const char *s = p; s && *s; s++) {
    const char *w = "debug";
    const char *t = s;
    while (*w && *t == *w) {
      t++;
      w++;
    }
    if (!*w) {
      memblock_debug = 1;
      break;
    }
  }
  return 0;
}

// Must be called before any array grows past INIT_MEMBLOCK_REGIONS; until then
// memblock_double_array fails.
void memblock_allow_resize() { memblock_can_resize = 1; }

// Adds only the parts of [base, base+size) not already covered; covered parts keep their existing
// node and flags. For example, an existing entry [0x1000, 0x2000) and an add of [0, 0x3000) give
// the new pieces [0, 0x1000) and [0x2000, 0x3000). After the merge this is one entry [0, 0x3000)
// if node and flags match.
int memblock_add_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int nid, unsigned long flags) {
  phys_addr_t obase = base;
  phys_addr_t end = base + memblock_cap_size(base, &size);
  // A size of zero, after capping, changes nothing.
  if (!size) return 0;

  // The first range of an empty array.
  if (type->regions[0].size == 0) {
    WARN_ON(type->cnt != 1 || type->total_size);
    type->regions[0] = {base, size, flags, nid};
    type->total_size = size;
    return 0;
  }

  // Pass one counts the new pieces (and grows the array); pass two inserts
  // them.
  bool insert = false;
  for (;;) {
    int nr_new = 0;
    base = obase;
    unsigned long idx;
    for (idx = 0; idx < type->cnt; idx++) {
      memblock_region *rgn = &type->regions[idx];
      phys_addr_t rbase = rgn->base;
      phys_addr_t rend = rbase + rgn->size;
      if (rbase >= end) break;
      if (rend <= base) continue;
      // The piece below this entry is new.
      if (rbase > base) {
        if (!insert) {
          WARN_ON(nid != rgn->nid);
          WARN_ON(flags != rgn->flags);
        }
        nr_new++;
        // The insert pushes the current entry up one place, so idx steps past it.
        if (insert) memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
      }
      // base moves past this entry; pieces it covers are not added.
      base = min(rend, end);
    }
    // The piece above the last overlapping entry is new too.
    if (base < end) {
      nr_new++;
      if (insert) memblock_insert_region(type, idx, base, end - base, nid, flags);
    }
    // A range that was fully covered leaves the array unchanged.
    if (!nr_new) return 0;
    if (insert) break;
    // The array grows before the insert pass, so that pass cannot run out of room.
    while (type->cnt + nr_new > type->max)
      if (memblock_double_array(type, obase, size) < 0) return -ENOMEM;
    insert = true;
  }
  memblock_merge_regions(type);
  return 0;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid) {
  return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

int memblock_add(phys_addr_t base, phys_addr_t size) {
  phys_addr_t end = base + size - 1;
  memblock_dbg("memblock_add: [%#016llx-%#016llx] flags %#02lx %pF\n", static_cast<unsigned long long>(base),
               static_cast<unsigned long long>(end), 0UL, __builtin_return_address(0));
  // Plain adds and reserves record MAX_NUMNODES as the node, which memblock_dump prints without a
  // node.
  return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

// Splits entries that straddle base or end, so that [base, end) is covered by whole entries
// [start_rgn, end_rgn); both are 0 if nothing lies inside. For example, an entry [0, 0x4000)
// isolated at [0x1000, 0x2000) becomes [0, 0x1000), [0x1000, 0x2000) and [0x2000, 0x4000), with
// start_rgn 1 and end_rgn 2.
int memblock_isolate_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int *start_rgn,
                           int *end_rgn) {
  phys_addr_t end = base + memblock_cap_size(base, &size);
  *start_rgn = *end_rgn = 0;
  if (!size) return 0;

  // Up to two splits.
  while (type->cnt + 2 > type->max)
    if (memblock_double_array(type, base, size) < 0) return -ENOMEM;

  for (int idx = 0; idx < static_cast<int>(type->cnt); idx++) {
    memblock_region *rgn = &type->regions[idx];
    phys_addr_t rbase = rgn->base;
    phys_addr_t rend = rbase + rgn->size;
    if (rbase >= end) break;
    if (rend <= base) continue;
    if (rbase < base) {
      // Split at base; the upper piece is examined next.
      rgn->base = base;
      rgn->size -= base - rbase;
      type->total_size -= base - rbase;
      memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
    } else if (rend > end) {
      // Split at end; the lower piece is examined next.
      rgn->base = end;
      rgn->size -= end - rbase;
      type->total_size -= end - rbase;
      // idx steps back, so the lower piece just inserted is examined next and falls in the else
      // branch.
      memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
    } else {
      // An end_rgn of 0 marks the first entry found inside the range.
      if (!*end_rgn) *start_rgn = idx;
      *end_rgn = idx + 1;
    }
  }
  return 0;
}

int memblock_remove(phys_addr_t base, phys_addr_t size) {
  return memblock_remove_range(&memblock.memory, base, size);
}

int memblock_free(phys_addr_t base, phys_addr_t size) {
  phys_addr_t end = base + size - 1;
  memblock_dbg("   memblock_free: [%#016llx-%#016llx] %pF\n", static_cast<unsigned long long>(base),
               static_cast<unsigned long long>(end), __builtin_return_address(0));
  // Freeing removes the range from the reserved array, so later memblock searches may hand it out
  // again.
  return memblock_remove_range(&memblock.reserved, base, size);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size) {
  phys_addr_t end = base + size - 1;
  memblock_dbg("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n", static_cast<unsigned long long>(base),
               static_cast<unsigned long long>(end), 0UL, __builtin_return_address(0));
  return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

int __memblock_free_early(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, static_cast<unsigned long long>(base),
               static_cast<unsigned long long>(base + size - 1), __builtin_return_address(0));
  return memblock_remove_range(&memblock.reserved, base, size);
}

// Only whole pages inside the range go to the page allocator. Partial pages at either end are
// kept, and the reserved array is left unchanged. For example, with 4 KiB pages, [0x1800, 0x4800)
// frees frames 2 and 3.
void __memblock_free_late(phys_addr_t base, phys_addr_t size) {
  memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", __func__, static_cast<unsigned long long>(base),
               static_cast<unsigned long long>(base + size - 1), __builtin_return_address(0));
  unsigned long cursor = PFN_UP(base);
  unsigned long end = PFN_DOWN(base + size);
  for (; cursor < end; cursor++) {
    __free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
    totalram_pages++;
  }
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, true, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, false, MEMBLOCK_HOTPLUG);
}

// Sets the flag for any caller, so later allocations try mirrored memory first.
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size) {
  system_has_some_mirror = true;
  return memblock_setclr_flag(base, size, true, MEMBLOCK_MIRROR);
}

int memblock_mark_nomap(phys_addr_t base, phys_addr_t size) {
  return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP);
}

// Isolates the range in the given array, sets the node on each of its entries, then merges
// neighbours that now match.
int memblock_set_node(phys_addr_t base, phys_addr_t size, memblock_type *type, int nid) {
  int start_rgn, end_rgn;
  int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
  if (ret) return ret;
  for (int i = start_rgn; i < end_rgn; i++) type->regions[i].nid = nid;
  memblock_merge_regions(type);
  return 0;
}

unsigned long choose_memblock_flags() { return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE; }

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid, unsigned long flags) {
  // ACCESSIBLE means the current limit. Raising end to at least start keeps the clamps in the
  // top-down search valid.
  if (end == MEMBLOCK_ALLOC_ACCESSIBLE) end = memblock.current_limit;
  // Page 0 is never handed out.
  start = max(start, static_cast<phys_addr_t>(PAGE_SIZE));
  end = max(start, end);
  return __memblock_find_range_top_down(start, end, size, align, nid, flags);
}

// If no mirrored block is found, it warns and searches again without the mirror flag.
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align) {
  unsigned long flags = choose_memblock_flags();
  for (;;) {
    phys_addr_t ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
    if (!ret && (flags & MEMBLOCK_MIRROR)) {
      pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
      flags &= ~MEMBLOCK_MIRROR;
      continue;
    }
    return ret;
  }
}

phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                 unsigned long flags) {
  return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, flags);
}

// Tries mirrored memory first when any exists, then retries without the mirror flag.
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid) {
  unsigned long flags = choose_memblock_flags();
  phys_addr_t ret = memblock_alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid, flags);
  if (!ret && (flags & MEMBLOCK_MIRROR))
    ret = memblock_alloc_base_nid(size, align, MEMBLOCK_ALLOC_ACCESSIBLE, nid, flags & ~MEMBLOCK_MIRROR);
  return ret;
}

phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  return memblock_alloc_base_nid(size, align, max_addr, NUMA_NO_NODE, MEMBLOCK_NONE);
}

phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);
  // A zero result is fatal here.
  if (alloc == 0)
    panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(max_addr));
  return alloc;
}

phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align) {
  return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

// Tries the node first, then any node through memblock_alloc_base, which panics on failure.
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid) {
  phys_addr_t res = memblock_alloc_nid(size, align, nid);
  if (res) return res;
  return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid) {
  memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
               static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
               __builtin_return_address(0));
  // Returns null on failure instead of panicking.
  return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid) {
  memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
               static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
               __builtin_return_address(0));
  // Same search as the nopanic form, but failure is fatal.
  void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
  if (ptr) return ptr;
  panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
           static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr));
}

phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_size; }

phys_addr_t memblock_reserved_size() { return memblock.reserved.total_size; }

// Bytes of memory below limit_pfn. With 4 KiB pages, entries of pfns [0, 0x100) and [0x200, 0x300)
// with a limit of 0x280 give 0x180 pages, which is 0x180000 bytes.
phys_addr_t memblock_mem_size(unsigned long limit_pfn) {
  unsigned long pages = 0;
  for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
    memblock_region *r = &memblock.memory.regions[i];
    unsigned long start_pfn = memblock_region_memory_base_pfn(r);
    unsigned long end_pfn = memblock_region_memory_end_pfn(r);
    start_pfn = min(start_pfn, limit_pfn);
    end_pfn = min(end_pfn, limit_pfn);
    if (end_pfn > start_pfn) pages += end_pfn - start_pfn;
  }
  return PFN_PHYS(pages);
}

// The arrays are sorted, so the first memory entry is the lowest. An empty array gives 0.
phys_addr_t memblock_start_of_DRAM() { return memblock.memory.regions[0].base; }

phys_addr_t memblock_end_of_DRAM() {
  unsigned long idx = memblock.memory.cnt - 1;
  return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size;
}

namespace {

// Binary search over the sorted, non-overlapping entries for the one containing addr; -1 if none
// does. The loop always runs at least once, which holds because cnt is always at least 1.
int memblock_search(memblock_type *type, phys_addr_t addr) {
  unsigned int left = 0, right = type->cnt;
  do {
    unsigned int mid = (right + left) / 2;
    if (addr < type->regions[mid].base)
      right = mid;
    else if (addr >= type->regions[mid].base + type->regions[mid].size)
      left = mid + 1;
    else
      return static_cast<int>(mid);
  } while (left < right);
  return -1;
}

}  // namespace

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }

bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) != -1; }

// True if the address is memory and its entry is not marked NOMAP.
bool memblock_is_map_memory(phys_addr_t addr) {
  int i = memblock_search(&memblock.memory, addr);
  if (i == -1) return false;
  return !(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP);
}

// True only if the whole range lies inside the single memory entry that contains base.
int memblock_is_region_memory(phys_addr_t base, phys_addr_t size) {
  int idx = memblock_search(&memblock.memory, base);
  phys_addr_t end = base + memblock_cap_size(base, &size);
  if (idx == -1) return 0;
  return memblock.memory.regions[idx].base <= base &&
         memblock.memory.regions[idx].base + memblock.memory.regions[idx].size >= end;
}

// True if any reserved entry overlaps the range at all.
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size) {
  memblock_cap_size(base, &size);
  return memblock_overlaps_region(&memblock.reserved, base, size);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn) {
  memblock_type *type = &memblock.memory;
  int mid = memblock_search(type, PFN_PHYS(pfn));
  if (mid == -1) return -1;
  *start_pfn = PFN_DOWN(type->regions[mid].base);
  *end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
  return type->regions[mid].nid;
}

// Returns 0 while the static array is in use. Otherwise it gives the array's physical address and
// its page-aligned size, which is how much memblock storage it holds.
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr) {
  if (memblock.memory.regions == memblock_memory_init_regions) return 0;
  *addr = __pa(memblock.memory.regions);
  return PAGE_ALIGN(sizeof(memblock_region) * memblock.memory.max);
}

phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr) {
  if (memblock.reserved.regions == memblock_reserved_init_regions) return 0;
  *addr = __pa(memblock.reserved.regions);
  return PAGE_ALIGN(sizeof(memblock_region) * memblock.reserved.max);
}

// Cuts memory and reservations at the address where the limit runs out. For example, a limit of
// 0x1800000 with the entries above cuts at 0x2800000.
void memblock_enforce_memory_limit(phys_addr_t limit) {
  if (!limit) return;
  phys_addr_t max_addr = __find_max_addr(limit);
  // The limit exceeds all memory.
  if (max_addr == PHYS_ADDR_MAX) return;
  memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
  memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

// Like memblock_enforce_memory_limit, but memory entries marked NOMAP above the cut are kept.
void memblock_mem_limit_remove_map(phys_addr_t limit) {
  if (!limit) return;
  phys_addr_t max_addr = __find_max_addr(limit);
  if (max_addr == PHYS_ADDR_MAX) return;
  memblock_type *type = &memblock.memory;
  int start_rgn, end_rgn;
  // If the isolate fails, nothing is removed from either array.
  if (memblock_isolate_range(type, max_addr, PHYS_ADDR_MAX, &start_rgn, &end_rgn)) return;
  // No-map entries stay.
  for (int i = end_rgn - 1; i >= start_rgn; i--)
    if (!(type->regions[i].flags & MEMBLOCK_NOMAP)) memblock_remove_region(type, i);
  memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

// Rounds each memory entry inward to align. For example, with align 0x100000, [0x80000, 0x280000)
// becomes [0x100000, 0x200000). An entry with no aligned block inside is removed, and i steps back
// so the entry shifted into its place is visited.
void memblock_trim_memory(phys_addr_t align) {
  memblock_type *type = &memblock.memory;
  for (unsigned long i = 0; i < type->cnt; i++) {
    memblock_region *r = &type->regions[i];
    phys_addr_t orig_start = r->base;
    phys_addr_t orig_end = r->base + r->size;
    phys_addr_t start = round_up(orig_start, align);
    phys_addr_t end = round_down(orig_end, align);
    if (start == orig_start && end == orig_end) continue;
    if (start < end) {
      r->base = start;
      r->size = end - start;
    } else {
      memblock_remove_region(type, i);
      i--;
    }
  }
}

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }

phys_addr_t memblock_get_current_limit() { return memblock.current_limit; }

void __memblock_dump_all() {
  pr_info("MEMBLOCK configuration:\n");
  pr_info(" memory size = %#llx reserved size = %#llx\n",
          static_cast<unsigned long long>(memblock.memory.total_size),
          static_cast<unsigned long long>(memblock.reserved.total_size));
  memblock_dump(&memblock.memory, "memory");
  memblock_dump(&memblock.reserved, "reserved");
}

// --- Iterators -----------------------------------------------------------------------

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                          int *out_nid) {
  // Pre-increments *idx, so a walk starts from -1. It skips entries that hold no whole page and
  // entries on other nodes; MAX_NUMNODES matches any node. *idx is set to -1 when the array is
  // exhausted.
  memblock_type *type = &memblock.memory;
  memblock_region *r = nullptr;
  while (++*idx < static_cast<int>(type->cnt)) {
    r = &type->regions[*idx];
    if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size)) continue;
    if (nid == MAX_NUMNODES || nid == r->nid) break;
  }
  if (*idx >= static_cast<int>(type->cnt)) {
    *idx = -1;
    return;
  }
  if (out_start_pfn) *out_start_pfn = PFN_UP(r->base);
  if (out_end_pfn) *out_end_pfn = PFN_DOWN(r->base + r->size);
  if (out_nid) *out_nid = r->nid;
}

namespace {

// Skips an entry on another node, an unmirrored entry when mirror is asked for, and a NOMAP entry
// unless NOMAP is asked for.
bool skip_region(int nid, unsigned long flags, const memblock_region *m) {
  if (nid != NUMA_NO_NODE && nid != m->nid) return true;
  if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR)) return true;
  if (!(flags & MEMBLOCK_NOMAP) && (m->flags & MEMBLOCK_NOMAP)) return true;
  return false;
}

}  // namespace

void __next_mem_range(u64 *idx, int nid, unsigned long flags, memblock_type *type_a, memblock_type *type_b,
                      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid) {
  // The cursor packs the A index in its low 32 bits and the B index in its high 32 bits. ~0 marks
  // the end.
  int idx_a = static_cast<int>(*idx & 0xffffffff);
  int idx_b = static_cast<int>(*idx >> 32);
  nid = memblock_nid_fixup(nid);

  for (; idx_a < static_cast<int>(type_a->cnt); idx_a++) {
    memblock_region *m = &type_a->regions[idx_a];
    phys_addr_t m_start = m->base;
    phys_addr_t m_end = m->base + m->size;
    int m_nid = m->nid;
    if (skip_region(nid, flags, m)) continue;

    if (!type_b) {
      if (out_start) *out_start = m_start;
      if (out_end) *out_end = m_end;
      if (out_nid) *out_nid = m_nid;
      idx_a++;
      *idx = static_cast<u32>(idx_a) | static_cast<u64>(idx_b) << 32;
      return;
    }

    // The gaps of B: gap k runs from the end of entry k-1 (or 0) to the
    // base of entry k (or the top after the last).
    for (; idx_b < static_cast<int>(type_b->cnt) + 1; idx_b++) {
      memblock_region *r = &type_b->regions[idx_b];
      // idx_b runs up to cnt, one more gap than there are entries. At cnt, r points one past the
      // last entry and only r[-1] is read.
      phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
      phys_addr_t r_end = idx_b < static_cast<int>(type_b->cnt) ? r->base : PHYS_ADDR_MAX;
      // The gap starts above this A entry, so the next A entry is tried from the same gap.
      if (r_start >= m_end) break;
      if (m_start < r_end) {
        // With A entry [0, 0x10000) and B entry [0x4000, 0x8000), the pieces are [0, 0x4000),
        // after which the gap index advances, then [0x8000, 0x10000), after which the A index
        // advances.
        if (out_start) *out_start = max(m_start, r_start);
        if (out_end) *out_end = min(m_end, r_end);
        if (out_nid) *out_nid = m_nid;
        // Advance whichever of the two ends first.
        if (m_end <= r_end)
          idx_a++;
        else
          idx_b++;
        *idx = static_cast<u32>(idx_a) | static_cast<u64>(idx_b) << 32;
        return;
      }
    }
  }
  *idx = ~0ULL;
}

void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, memblock_type *type_a,
                          memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid) {
  int idx_a = static_cast<int>(*idx & 0xffffffff);
  int idx_b = static_cast<int>(*idx >> 32);
  nid = memblock_nid_fixup(nid);

  if (*idx == ~0ULL) {
    // A cursor of ~0 starts at the last A entry and at the last gap of B, index cnt.
    idx_a = static_cast<int>(type_a->cnt) - 1;
    idx_b = type_b ? static_cast<int>(type_b->cnt) : -1;
  }

  for (; idx_a >= 0; idx_a--) {
    memblock_region *m = &type_a->regions[idx_a];
    phys_addr_t m_start = m->base;
    phys_addr_t m_end = m->base + m->size;
    int m_nid = m->nid;
    if (skip_region(nid, flags, m)) continue;

    if (!type_b) {
      if (out_start) *out_start = m_start;
      if (out_end) *out_end = m_end;
      if (out_nid) *out_nid = m_nid;
      idx_a--;
      *idx = static_cast<u32>(idx_a) | static_cast<u64>(idx_b) << 32;
      return;
    }

    for (; idx_b >= 0; idx_b--) {
      memblock_region *r = &type_b->regions[idx_b];
      phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
      phys_addr_t r_end = idx_b < static_cast<int>(type_b->cnt) ? r->base : PHYS_ADDR_MAX;
      // The gap lies wholly below this A entry, so the previous A entry is tried.
      if (r_end <= m_start) break;
      if (m_end > r_start) {
        if (out_start) *out_start = max(m_start, r_start);
        if (out_end) *out_end = min(m_end, r_end);
        if (out_nid) *out_nid = m_nid;
        // Whichever of the two begins lower still has pieces below, so the other one is the one
        // that steps down.
        if (m_start >= r_start)
          idx_a--;
        else
          idx_b--;
        *idx = static_cast<u32>(idx_a) | static_cast<u64>(idx_b) << 32;
        return;
      }
    }
  }
  *idx = ~0ULL;
}

void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end) {
  memblock_type *type = &memblock.reserved;
  if (*idx < type->cnt) {
    memblock_region *r = &type->regions[*idx];
    if (out_start) *out_start = r->base;
    // Unlike the other iterators, the end given here is inclusive: base + size - 1.
    if (out_end) *out_end = r->base + r->size - 1;
    *idx += 1;
    return;
  }
  *idx = ~0ULL;
}

}  // namespace varnu
