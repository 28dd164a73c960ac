// Resource records: ranges of physical addresses, I/O ports, interrupts and
// DMA channels, with their type and state flags, and the two trees that
// account for memory-mapped I/O and RAM (`iomem_resource`) and for I/O
// ports (`ioport_resource`).
//
// Every child lies within its parent; siblings are sorted by start and do
// not overlap.  Platform start-up inserts RAM and the kernel image, the
// platform bus each device's registers, and drivers claim the ranges they
// use as busy regions, so that two drivers never claim overlapping
// hardware.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct device;

// Addresses are 32-bit in this system.
using resource_size_t = u32;

struct resource {
  u32 start;
  u32 end;  // inclusive
  const char *name;
  u32 flags;
  u32 desc;
  resource *parent, *sibling, *child;
};

constexpr u32 IORESOURCE_TYPE_BITS = 0x00001f00;
constexpr u32 IORESOURCE_IO = 0x00000100;
constexpr u32 IORESOURCE_MEM = 0x00000200;
constexpr u32 IORESOURCE_IRQ = 0x00000400;
constexpr u32 IORESOURCE_DMA = 0x00000800;
constexpr u32 IORESOURCE_BUS = 0x00001000;
constexpr u32 IORESOURCE_PREFETCH = 0x00002000;
constexpr u32 IORESOURCE_SIZEALIGN = 0x00040000;   // align to the size
constexpr u32 IORESOURCE_STARTALIGN = 0x00080000;  // align to the start
constexpr u32 IORESOURCE_MEM_64 = 0x00100000;
constexpr u32 IORESOURCE_WINDOW = 0x00200000;
constexpr u32 IORESOURCE_MUXED = 0x00400000;       // waiters share it in turn
constexpr u32 IORESOURCE_EXT_TYPE_BITS = 0x01000000;
constexpr u32 IORESOURCE_SYSRAM = 0x01000000;      // system RAM (kept with the type)
constexpr u32 IORESOURCE_EXCLUSIVE = 0x08000000;   // not mappable through /dev/mem
constexpr u32 IORESOURCE_DISABLED = 0x10000000;
constexpr u32 IORESOURCE_UNSET = 0x20000000;       // not placed yet
constexpr u32 IORESOURCE_BUSY = 0x80000000;        // claimed by a driver
constexpr u32 IORESOURCE_SYSTEM_RAM = IORESOURCE_MEM | IORESOURCE_SYSRAM;

// Descriptor kinds (`desc`).
constexpr unsigned long IORES_DESC_NONE = 0;

// region_intersects results.
enum { REGION_INTERSECTS = 0, REGION_DISJOINT = 1, REGION_MIXED = 2 };

inline resource_size_t resource_size(const resource *res) { return res->end - res->start + 1; }
inline u32 resource_type(const resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }
inline u32 resource_ext_type(const resource *res) { return res->flags & IORESOURCE_EXT_TYPE_BITS; }
// r1 holds r2: same type, both placed, and r2's range inside r1's.
inline bool resource_contains(const resource *r1, const resource *r2) {
  if (resource_type(r1) != resource_type(r2)) return false;
  if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET)) return false;
  return r1->start <= r2->start && r1->end >= r2->end;
}

// The roots: "PCI IO" 0-0xFFFF and "PCI mem" 0-0xFFFFFFFF.
extern resource ioport_resource;
extern resource iomem_resource;

// Claims a place for `n` directly under root: NULL, or the conflicting
// resource (root itself when n lies outside it or is empty).
resource *request_resource_conflict(resource *root, resource *n);
// 0 or -EBUSY.
int request_resource(resource *root, resource *n);
// Takes the resource out of its tree with its children; 0 or -EINVAL.
int release_resource(resource *old);
// Takes the resource out of its tree, moving its children up into its
// place; 0 or -EINVAL.
int remove_resource(resource *old);
// Inserts `n` as deep as it fits, adopting the resources it covers as its
// children: NULL, or the conflicting resource.
resource *insert_resource_conflict(resource *parent, resource *n);
int insert_resource(resource *parent, resource *n);
// Widens `n` over whatever it conflicts with until it can be inserted.
void insert_resource_expand_to_fit(resource *root, resource *n);
// Moves the resource to [start, start + size - 1]; 0 or -EBUSY when it
// would leave its parent, meet a sibling or cut off a child.
int adjust_resource(resource *res, resource_size_t start, resource_size_t size);

// Picks the start of a candidate within `avail` for a block of `size`.
using resource_alignf = resource_size_t (*)(void *data, const resource *avail, resource_size_t size,
                                            resource_size_t align);
// Finds a gap of `size` under root between min and max, aligned, and places
// `n` there (or moves it there when it is already in the tree); 0 or
// -EBUSY.  Without alignf the candidate's aligned start is taken.
int allocate_resource(resource *root, resource *n, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data);
// The platform's hook for removing forbidden ranges from a candidate gap.
void arch_remove_reservations(resource *avail);
// The child of root that starts exactly at `start`, or NULL.
resource *lookup_resource(resource *root, resource_size_t start);
// The alignment a resource asks for: its size, its start, or 0.
resource_size_t resource_alignment(resource *res);
// Detaches every descendant; each keeps its size, moved to start 0.
void release_child_resources(resource *r);

// Busy regions: a new busy resource named `name` nested inside the deepest
// non-busy resource covering the range, or NULL on conflict or when memory
// is short.  A request that conflicts with a muxed region and is itself
// muxed waits until that region is released.
resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name,
                           int flags);
void __release_region(resource *parent, resource_size_t start, resource_size_t n);

inline resource *request_region(resource_size_t start, resource_size_t n, const char *name) {
  return __request_region(&ioport_resource, start, n, name, 0);
}
inline resource *request_muxed_region(resource_size_t start, resource_size_t n, const char *name) {
  return __request_region(&ioport_resource, start, n, name, IORESOURCE_MUXED);
}
inline resource *request_mem_region(resource_size_t start, resource_size_t n, const char *name) {
  return __request_region(&iomem_resource, start, n, name, 0);
}
inline resource *request_mem_region_exclusive(resource_size_t start, resource_size_t n, const char *name) {
  return __request_region(&iomem_resource, start, n, name, IORESOURCE_EXCLUSIVE);
}
inline void release_region(resource_size_t start, resource_size_t n) {
  __release_region(&ioport_resource, start, n);
}
inline void release_mem_region(resource_size_t start, resource_size_t n) {
  __release_region(&iomem_resource, start, n);
}

// Device-managed forms: released when the device's driver detaches.
int devm_request_resource(device *dev, resource *root, resource *n);
void devm_release_resource(device *dev, resource *n);
resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                const char *name);
void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n);
inline resource *devm_request_region(device *dev, resource_size_t start, resource_size_t n, const char *name) {
  return __devm_request_region(dev, &ioport_resource, start, n, name);
}
inline resource *devm_request_mem_region(device *dev, resource_size_t start, resource_size_t n,
                                         const char *name) {
  return __devm_request_region(dev, &iomem_resource, start, n, name);
}

// Walks over the memory tree: the function sees each matching resource
// clipped to [start, end] (inclusive) and a non-zero result stops the walk.
// Returns the last result, or -1 when nothing matched.
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(u64 start, u64 end, void *arg));
// The same over the first-level busy system RAM.
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64 start, u64 end, void *arg));
// The whole page frames of system RAM within [start_pfn, start_pfn + nr_pages).
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long start_pfn, unsigned long nr_pages, void *arg));
// How [start, start + size - 1] relates to the first-level resources of the
// memory tree that carry `flags` (and `desc`, unless it is none):
// REGION_INTERSECTS, REGION_DISJOINT or REGION_MIXED.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
// 0, or -1 (with a warning) when the range spans more than a non-busy
// resource it overlaps.
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
// 1 when the page holding addr may not be mapped through /dev/mem.
int iomem_is_exclusive(u64 addr);

// Resource lists: an entry with an embedded resource (the pointer points at
// it unless one is given) and `extra_size` bytes for the caller.
struct resource_entry {
  list_link node;
  resource *res;
  resource_size_t offset;
  resource __res;
};
resource_entry *resource_list_create_entry(resource *res, size_t extra_size);
void resource_list_free(list_link *head);

// Boot only: claims every free part of [start, end] under root as a busy
// region named `name`.
void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end, const char *name);

// The /proc/ioports and /proc/iomem walk: the next resource depth-first
// (child, sibling, or the nearest ancestor's sibling), NULL at the end;
// and one line of the file for r under root, with zero addresses for
// readers without the administrator capability.  Returns the line's length
// (as scnprintf does).  Callers hold no lock; these take none.
resource *resource_next(resource *p);
// The sequence of /proc/ioports and /proc/iomem: the entry's data is the
// root whose tree it shows.
struct seq_operations;
extern const seq_operations resource_op;
int resource_show_line(char *buf, size_t size, const resource *root, const resource *r, bool show_addresses);

// The boot options "reserve=" (start,length pairs reserved as busy
// "reserved" regions, at most 4) and "iomem=" ("relaxed" or "strict"
// /dev/mem checks).  Both consume the option (return 1).
int reserve_setup(char *str);
int strict_iomem(char *str);
extern int strict_iomem_checks;

}  // namespace varnu
