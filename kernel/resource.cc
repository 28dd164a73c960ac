// Resource trees: the memory and I/O-port maps, claims with their conflict
// rules, gap allocation, busy regions, walks over system RAM and the lines
// of /proc/iomem and /proc/ioports.
#include <mips/page.h>
#include <mips/processor.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cmdline.h>
#include <varnu/diagnostics.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/ioport.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/devres.h>
#include <varnu/registry_placeholders.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/uidgid.h>
#include <varnu/string.h>

namespace varnu {

resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, IORES_DESC_NONE, nullptr, nullptr, nullptr};
resource iomem_resource = {0, 0xffffffff, "PCI mem", IORESOURCE_MEM, IORES_DESC_NONE, nullptr, nullptr, nullptr};

int strict_iomem_checks;

namespace {

// PLACEHOLDER: `resource_lock` is a reader-writer spin lock; until the
// scheduler-core issue provides reader-writer spin locks, readers and
// writers share one spin lock (correct, readers only exclude each other
// too).  No path takes it twice.
DEFINE_SPINLOCK(resource_lock);
void read_lock_resources() { spin_lock(&resource_lock); }
void read_unlock_resources() { spin_unlock(&resource_lock); }
void write_lock_resources() { spin_lock(&resource_lock); }
void write_unlock_resources() { spin_unlock(&resource_lock); }

// PLACEHOLDER: `muxed_resource_wait` is a wait queue; until wait queues
// exist a muxed waiter busy-waits (cpu_relax) for the release count to
// move.  The count only changes under the lock, so a release between the
// failed claim and the wait is never missed.
u32 muxed_release_count;

// Records that came from boot memory are never given to an allocator:
// freed ones wait here for the next alloc_resource.
resource *bootmem_resource_free;
DEFINE_SPINLOCK(bootmem_resource_lock);

resource *alloc_resource(gfp_t flags) {
  resource *res = nullptr;
  spin_lock(&bootmem_resource_lock);
  if (bootmem_resource_free != nullptr) {
    res = bootmem_resource_free;
    bootmem_resource_free = res->sibling;
  }
  spin_unlock(&bootmem_resource_lock);

  if (res != nullptr)
    memset(res, 0, sizeof(*res));
  else
    res = static_cast<resource *>(kzalloc(sizeof(resource), flags));
  return res;
}

void free_resource(resource *res) {
  if (res == nullptr) return;
  bool from_slab = registry_placeholders.is_slab_object == nullptr || registry_placeholders.is_slab_object(res);
  if (!from_slab) {
    spin_lock(&bootmem_resource_lock);
    res->sibling = bootmem_resource_free;
    bootmem_resource_free = res;
    spin_unlock(&bootmem_resource_lock);
  } else {
    kfree(res);
  }
}

// Claims a place under root (write lock held): NULL, or the conflict.
resource *__request_resource(resource *root, resource *n) {
  resource_size_t start = n->start;
  resource_size_t end = n->end;

  if (end < start) return root;
  if (start < root->start) return root;
  if (end > root->end) return root;
  resource **p = &root->child;
  for (;;) {
    resource *tmp = *p;
    if (tmp == nullptr || tmp->start > end) {
      n->sibling = tmp;
      *p = n;
      n->parent = root;
      return nullptr;
    }
    p = &tmp->sibling;
    if (tmp->end < start) continue;
    return tmp;
  }
}

// Unlinks old from its parent (write lock held), with its children or
// moving them up into its place.
int __release_resource(resource *old, bool release_child) {
  if (old->parent == nullptr) return -EINVAL;
  resource **p = &old->parent->child;
  for (;;) {
    resource *tmp = *p;
    if (tmp == nullptr) break;
    if (tmp == old) {
      if (release_child || tmp->child == nullptr) {
        *p = tmp->sibling;
      } else {
        resource *chd;
        for (chd = tmp->child;; chd = chd->sibling) {
          chd->parent = tmp->parent;
          if (chd->sibling == nullptr) break;
        }
        *p = tmp->child;
        chd->sibling = tmp->sibling;
      }
      old->parent = nullptr;
      return 0;
    }
    p = &tmp->sibling;
  }
  return -EINVAL;
}

void __release_child_resources(resource *r) {
  resource *p = r->child;
  r->child = nullptr;
  while (p != nullptr) {
    resource *tmp = p;
    p = p->sibling;

    tmp->parent = nullptr;
    tmp->sibling = nullptr;
    __release_child_resources(tmp);

    printk(KERN_DEBUG "release child resource %pR\n", tmp);
    // Keep its size; its place is gone.
    resource_size_t size = resource_size(tmp);
    tmp->start = 0;
    tmp->end = size - 1;
  }
}

// Inserts new under parent, descending into conflicts that contain it and
// adopting the resources it covers (write lock held).
resource *__insert_resource(resource *parent, resource *n) {
  resource *first, *next;

  for (;; parent = first) {
    first = __request_resource(parent, n);
    if (first == nullptr) return first;
    if (first == parent) return first;
    if (WARN_ON(first == n)) return first;  // already in the tree
    if (first->start > n->start || first->end < n->end) break;
    if (first->start == n->start && first->end == n->end) break;
  }

  for (next = first;; next = next->sibling) {
    // Partial overlap: that one is the conflict.
    if (next->start < n->start || next->end > n->end) return next;
    if (next->sibling == nullptr) break;
    if (next->sibling->start > n->end) break;
  }

  n->parent = parent;
  n->sibling = next->sibling;
  n->child = first;

  next->sibling = nullptr;
  for (next = first; next != nullptr; next = next->sibling) next->parent = n;

  if (parent->child == first) {
    parent->child = n;
  } else {
    next = parent->child;
    while (next->sibling != first) next = next->sibling;
    next->sibling = n;
  }
  return nullptr;
}

// --- Gap search ----------------------------------------------------------------

struct resource_constraint {
  resource_size_t min, max, align;
  resource_alignf alignf;
  void *alignf_data;
};

resource_size_t simple_align_resource(void *, const resource *avail, resource_size_t, resource_size_t) {
  return avail->start;
}

void resource_clip(resource *res, resource_size_t min, resource_size_t max) {
  if (res->start < min) res->start = min;
  if (res->end > max) res->end = max;
}

// Finds a place for `size` bytes under root, treating `old` (when given)
// as free; fills new's start and end.  0 or -EBUSY.
int __find_resource(resource *root, resource *old, resource *n, resource_size_t size,
                    const resource_constraint *constraint) {
  resource *self = root->child;
  resource tmp = *n, avail, alloc;
  resource_size_t align = constraint->align != 0 ? constraint->align : 1;

  tmp.start = root->start;
  // Skip past an allocated resource that starts at 0, since the gap
  // search below would otherwise take [root start, child start - 1].
  if (self != nullptr && self->start == root->start) {
    tmp.start = self == old ? old->start : self->end + 1;
    self = self->sibling;
  }
  for (;;) {
    if (self != nullptr)
      tmp.end = self == old ? self->end : self->start - 1;
    else
      tmp.end = root->end;

    if (tmp.end >= tmp.start) {
      resource_clip(&tmp, constraint->min, constraint->max);
      arch_remove_reservations(&tmp);

      avail.start = (tmp.start + align - 1) & ~(align - 1);
      avail.end = tmp.end;
      avail.flags = n->flags & ~IORESOURCE_UNSET;
      if (avail.start >= tmp.start) {  // the rounding did not wrap
        alloc.flags = avail.flags;
        alloc.start = constraint->alignf(constraint->alignf_data, &avail, size, constraint->align);
        alloc.end = alloc.start + size - 1;
        // A block that wraps past the top of the address space never fits.
        if (alloc.end >= alloc.start && resource_contains(&avail, &alloc)) {
          n->start = alloc.start;
          n->end = alloc.end;
          return 0;
        }
      }
    }

    if (self == nullptr || self->end == root->end) break;
    if (self != old) tmp.start = self->end + 1;
    self = self->sibling;
  }
  return -EBUSY;
}

// Moves or resizes `old`, already in the tree, to a place of newsize bytes.
int reallocate_resource(resource *root, resource *old, resource_size_t newsize,
                        const resource_constraint *constraint) {
  int err = 0;
  resource n = *old;

  write_lock_resources();
  err = __find_resource(root, old, &n, newsize, constraint);
  if (err != 0) goto out;

  if (resource_contains(&n, old)) {
    old->start = n.start;
    old->end = n.end;
    goto out;
  }
  if (old->child != nullptr) {
    err = -EBUSY;
    goto out;
  }
  if (resource_contains(old, &n)) {
    old->start = n.start;
    old->end = n.end;
  } else {
    __release_resource(old, true);
    *old = n;
    resource *conflict = __request_resource(root, old);
    BUG_ON(conflict != nullptr);
  }
out:
  write_unlock_resources();
  return err;
}

// --- Walks -------------------------------------------------------------------------

// A range being walked: [start, end], 64-bit so that a walk can step past
// the top of the 32-bit space.
struct walk_range {
  u64 start, end;
};

resource *next_resource(resource *p, bool sibling_only) {
  if (sibling_only) return p->sibling;
  if (p->child != nullptr) return p->child;
  while (p->sibling == nullptr && p->parent != nullptr) p = p->parent;
  return p->sibling;
}

// The first resource of the memory tree (all levels, or the first only)
// carrying all of `flags` and `desc` (unless none) that overlaps r; r is
// clipped to it.  False when there is none.
bool find_next_iomem_res(walk_range *r, unsigned long desc, bool first_level_children_only, unsigned long flags) {
  u64 start = r->start, end = r->end;
  resource *p;

  read_lock_resources();
  for (p = iomem_resource.child; p != nullptr; p = next_resource(p, first_level_children_only)) {
    if ((p->flags & flags) != flags) continue;
    if (desc != IORES_DESC_NONE && desc != p->desc) continue;
    if (p->start > end) {
      p = nullptr;
      break;
    }
    if (p->end >= start && p->start < end) break;
  }
  read_unlock_resources();
  if (p == nullptr) return false;

  if (r->start < p->start) r->start = p->start;
  if (r->end > p->end) r->end = p->end;
  return true;
}

int __walk_iomem_res_desc(walk_range *r, unsigned long desc, unsigned long flags, bool first_level_children_only,
                          void *arg, int (*func)(u64, u64, void *)) {
  u64 orig_end = r->end;
  int ret = -1;

  while (r->start < r->end && find_next_iomem_res(r, desc, first_level_children_only, flags)) {
    ret = func(r->start, r->end, arg);
    if (ret != 0) break;
    r->start = r->end + 1;
    r->end = orig_end;
  }
  return ret;
}

}  // namespace

// --- Claiming and releasing -------------------------------------------------------

resource *request_resource_conflict(resource *root, resource *n) {
  write_lock_resources();
  resource *conflict = __request_resource(root, n);
  write_unlock_resources();
  return conflict;
}

int request_resource(resource *root, resource *n) {
  return request_resource_conflict(root, n) != nullptr ? -EBUSY : 0;
}

int release_resource(resource *old) {
  write_lock_resources();
  int retval = __release_resource(old, true);
  write_unlock_resources();
  return retval;
}

int remove_resource(resource *old) {
  write_lock_resources();
  int retval = __release_resource(old, false);
  write_unlock_resources();
  return retval;
}

void release_child_resources(resource *r) {
  write_lock_resources();
  __release_child_resources(r);
  write_unlock_resources();
}

resource *insert_resource_conflict(resource *parent, resource *n) {
  write_lock_resources();
  resource *conflict = __insert_resource(parent, n);
  write_unlock_resources();
  return conflict;
}

int insert_resource(resource *parent, resource *n) {
  return insert_resource_conflict(parent, n) != nullptr ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(resource *root, resource *n) {
  if (n->parent != nullptr) return;

  write_lock_resources();
  for (;;) {
    resource *conflict = __insert_resource(root, n);
    if (conflict == nullptr) break;
    if (conflict == root) break;
    // Already in the tree: nothing to widen over.
    if (conflict == n) break;

    // Ok, expand resource to cover the conflict, then try again.
    if (conflict->start < n->start) n->start = conflict->start;
    if (conflict->end > n->end) n->end = conflict->end;

    printk("Expanded resource %s due to conflict with %s\n", n->name, conflict->name);
  }
  write_unlock_resources();
}

int adjust_resource(resource *res, resource_size_t start, resource_size_t size) {
  resource_size_t end = start + size - 1;
  int result = -EBUSY;

  write_lock_resources();
  resource *parent = res->parent;
  resource *tmp;
  if (parent != nullptr) {
    if (start < parent->start || end > parent->end) goto out;
    if (res->sibling != nullptr && res->sibling->start <= end) goto out;
    tmp = parent->child;
    if (tmp != res) {
      while (tmp->sibling != res) tmp = tmp->sibling;
      if (start <= tmp->end) goto out;
    }
  }
  for (tmp = res->child; tmp != nullptr; tmp = tmp->sibling) {
    if (tmp->start < start || tmp->end > end) goto out;
  }
  res->start = start;
  res->end = end;
  result = 0;
out:
  write_unlock_resources();
  return result;
}

__weak void arch_remove_reservations(resource *) {}

int allocate_resource(resource *root, resource *n, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data) {
  if (alignf == nullptr) alignf = simple_align_resource;
  resource_constraint constraint = {min, max, align, alignf, alignf_data};

  if (n->parent != nullptr) {
    // Already in a tree: move or resize it.
    return reallocate_resource(root, n, size, &constraint);
  }

  write_lock_resources();
  int err = __find_resource(root, nullptr, n, size, &constraint);
  if (err >= 0 && __request_resource(root, n) != nullptr) err = -EBUSY;
  write_unlock_resources();
  return err;
}

resource *lookup_resource(resource *root, resource_size_t start) {
  resource *res;
  read_lock_resources();
  for (res = root->child; res != nullptr; res = res->sibling) {
    if (res->start == start) break;
  }
  read_unlock_resources();
  return res;
}

resource_size_t resource_alignment(resource *res) {
  switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
      return resource_size(res);
    case IORESOURCE_STARTALIGN:
      return res->start;
    default:
      return 0;
  }
}

// --- Busy regions -------------------------------------------------------------------

resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name,
                           int flags) {
  resource *res = alloc_resource(GFP_KERNEL);
  if (res == nullptr) return nullptr;

  res->name = name;
  res->start = start;
  res->end = start + n - 1;

  write_lock_resources();
  for (;;) {
    res->flags = resource_type(parent) | resource_ext_type(parent);
    res->flags |= IORESOURCE_BUSY | static_cast<u32>(flags);
    res->desc = parent->desc;

    resource *conflict = __request_resource(parent, res);
    if (conflict == nullptr) break;
    if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
      // Nest inside the deepest resource that is not claimed.
      parent = conflict;
      continue;
    }
    if (conflict->flags & static_cast<u32>(flags) & IORESOURCE_MUXED) {
      // Shared in turn: wait until the holder lets go, then try again.
      u32 seen = muxed_release_count;
      write_unlock_resources();
      while (READ_ONCE(muxed_release_count) == seen) cpu_relax();
      write_lock_resources();
      continue;
    }
    // Uh-oh, that didn't work out..
    free_resource(res);
    res = nullptr;
    break;
  }
  write_unlock_resources();
  return res;
}

void __release_region(resource *parent, resource_size_t start, resource_size_t n) {
  resource **p = &parent->child;
  resource_size_t end = start + n - 1;

  write_lock_resources();
  for (;;) {
    resource *res = *p;
    if (res == nullptr) break;
    if (res->start <= start && res->end >= end) {
      if (!(res->flags & IORESOURCE_BUSY)) {
        p = &res->child;
        continue;
      }
      if (res->start != start || res->end != end) break;
      *p = res->sibling;
      if (res->flags & IORESOURCE_MUXED) WRITE_ONCE(muxed_release_count, muxed_release_count + 1);
      write_unlock_resources();
      free_resource(res);
      return;
    }
    p = &res->sibling;
  }
  write_unlock_resources();

  printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
         static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

// --- Device-managed forms -----------------------------------------------------------

namespace {

void devm_resource_release(device *, void *ptr) { release_resource(*static_cast<resource **>(ptr)); }

int devm_resource_match(device *, void *res, void *data) { return *static_cast<resource **>(res) == data; }

struct region_devres {
  resource *parent;
  resource_size_t start;
  resource_size_t n;
};

void devm_region_release(device *, void *res) {
  auto *this_ = static_cast<region_devres *>(res);
  __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(device *, void *res, void *match_data) {
  auto *this_ = static_cast<region_devres *>(res);
  auto *match = static_cast<region_devres *>(match_data);
  return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

}  // namespace

int devm_request_resource(device *dev, resource *root, resource *n) {
  auto **ptr = static_cast<resource **>(devres_alloc(devm_resource_release, sizeof(resource *), GFP_KERNEL));
  if (ptr == nullptr) return -ENOMEM;
  *ptr = n;

  resource *conflict = request_resource_conflict(root, n);
  if (conflict != nullptr) {
    dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", n, conflict->name, conflict);
    devres_free(ptr);
    return -EBUSY;
  }

  devres_add(dev, ptr);
  return 0;
}

void devm_release_resource(device *dev, resource *n) {
  WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, n));
}

resource *__devm_request_region(device *dev, resource *parent, resource_size_t start, resource_size_t n,
                                const char *name) {
  auto *dr = static_cast<region_devres *>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
  if (dr == nullptr) return nullptr;
  dr->parent = parent;
  dr->start = start;
  dr->n = n;

  resource *res = __request_region(parent, start, n, name, 0);
  if (res != nullptr)
    devres_add(dev, dr);
  else
    devres_free(dr);
  return res;
}

void __devm_release_region(device *dev, resource *parent, resource_size_t start, resource_size_t n) {
  region_devres match_data = {parent, start, n};
  __release_region(parent, start, n);
  WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}

// --- Walks and checks ---------------------------------------------------------------

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(u64, u64, void *)) {
  walk_range r = {start, end};
  return __walk_iomem_res_desc(&r, desc, flags, false, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *)) {
  walk_range r = {start, end};
  return __walk_iomem_res_desc(&r, IORES_DESC_NONE, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, true, arg, func);
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *)) {
  walk_range r;
  r.start = static_cast<u64>(start_pfn) << PAGE_SHIFT;
  r.end = ((static_cast<u64>(start_pfn) + nr_pages) << PAGE_SHIFT) - 1;
  u64 orig_end = r.end;
  int ret = -1;

  while (r.start < r.end &&
         find_next_iomem_res(&r, IORES_DESC_NONE, true, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY)) {
    unsigned long pfn = static_cast<unsigned long>((r.start + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long end_pfn = static_cast<unsigned long>((r.end + 1) >> PAGE_SHIFT);
    // A range without a whole page is skipped.
    if (end_pfn > pfn) {
      ret = func(pfn, end_pfn - pfn, arg);
      if (ret != 0) break;
    }
    r.start = r.end + 1;
    r.end = orig_end;
  }
  return ret;
}

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc) {
  u64 end = static_cast<u64>(start) + size - 1;
  int type = 0, other = 0;

  read_lock_resources();
  for (resource *p = iomem_resource.child; p != nullptr; p = p->sibling) {
    bool is_type = (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);

    if (start >= p->start && start <= p->end) is_type ? type++ : other++;
    if (end >= p->start && end <= p->end) is_type ? type++ : other++;
    if (p->start >= start && p->end <= end) is_type ? type++ : other++;
  }
  read_unlock_resources();

  if (other == 0) return type != 0 ? REGION_INTERSECTS : REGION_DISJOINT;
  if (type != 0) return REGION_MIXED;
  return REGION_DISJOINT;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size) {
  u64 last = static_cast<u64>(addr) + size - 1;
  int err = 0;

  read_lock_resources();
  for (resource *p = iomem_resource.child; p != nullptr; p = next_resource(p, false)) {
    // We can probably skip the resources without IORESOURCE_IO flag?
    if (p->start > last) continue;
    if (p->end < addr) continue;
    if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) && (p->end >> PAGE_SHIFT) >= (last >> PAGE_SHIFT))
      continue;
    // A driver's own claim may span its device's pages.
    if (p->flags & IORESOURCE_BUSY) continue;

    printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
           static_cast<unsigned long long>(addr), static_cast<unsigned long long>(last), p->name, p);
    err = -1;
    break;
  }
  read_unlock_resources();
  return err;
}

int iomem_is_exclusive(u64 addr) {
  if (!strict_iomem_checks) return 0;

  addr &= ~static_cast<u64>(PAGE_SIZE - 1);
  u64 last = addr + PAGE_SIZE - 1;
  int err = 0;

  read_lock_resources();
  for (resource *p = iomem_resource.child; p != nullptr; p = next_resource(p, false)) {
    // Resources come in ascending order of start: nothing later reaches
    // back into the page.
    if (p->start > last) break;
    if (p->end < addr) continue;
    if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
      err = 1;
      break;
    }
  }
  read_unlock_resources();
  return err;
}

// --- Resource lists -------------------------------------------------------------------

resource_entry *resource_list_create_entry(resource *res, size_t extra_size) {
  auto *entry = static_cast<resource_entry *>(kzalloc(sizeof(resource_entry) + extra_size, GFP_KERNEL));
  if (entry != nullptr) {
    list_init(&entry->node);
    entry->res = res != nullptr ? res : &entry->__res;
  }
  return entry;
}

void resource_list_free(list_link *head) {
  for (resource_entry *entry : list_entries_safe(head, resource_entry, node)) {
    list_del(&entry->node);
    kfree(entry);
  }
}

// --- Boot-time reservations -----------------------------------------------------------

namespace {

void __reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end, const char *name) {
  resource *parent = root;
  resource *res = alloc_resource(GFP_ATOMIC);
  resource *next_res = nullptr;

  if (res == nullptr) return;

  res->name = name;
  res->start = start;
  res->end = end;
  res->flags = IORESOURCE_BUSY;
  res->desc = IORES_DESC_NONE;

  for (;;) {
    resource *conflict = __request_resource(parent, res);
    if (conflict == nullptr) {
      if (next_res == nullptr) break;
      res = next_res;
      next_res = nullptr;
      continue;
    }

    // The conflict covers the whole remaining piece.
    if (conflict->start <= res->start && conflict->end >= res->end) {
      free_resource(res);
      WARN_ON(next_res != nullptr);
      break;
    }

    // Split around it and try again.
    if (conflict->start > res->start) {
      end = res->end;
      res->end = conflict->start - 1;
      if (conflict->end < end) {
        next_res = alloc_resource(GFP_ATOMIC);
        if (next_res == nullptr) {
          free_resource(res);
          break;
        }
        next_res->name = name;
        next_res->start = conflict->end + 1;
        next_res->end = end;
        next_res->flags = IORESOURCE_BUSY;
        next_res->desc = IORES_DESC_NONE;
      }
    } else {
      res->start = conflict->end + 1;
    }
  }
}

}  // namespace

void reserve_region_with_split(resource *root, resource_size_t start, resource_size_t end, const char *name) {
  bool abort = false;

  write_lock_resources();
  if (root->start > start || root->end < end) {
    pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n", static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(end), root);
    if (start > root->end || end < root->start) {
      abort = true;
    } else {
      if (end > root->end) end = root->end;
      if (start < root->start) start = root->start;
      pr_err("resource: fixing request to [0x%llx-0x%llx]\n", static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(end));
    }
    dump_stack();
  }
  if (!abort) __reserve_region_with_split(root, start, end, name);
  write_unlock_resources();
}

// At most this many "reserve=" pairs are kept.
constexpr int MAXRESERVE = 4;

int reserve_setup(char *str) {
  static int reserved;
  static resource reserve[MAXRESERVE];

  for (;;) {
    int io_start, io_num;
    int x = reserved;

    if (get_option(&str, &io_start) != 2) break;
    if (get_option(&str, &io_num) == 0) break;
    if (x < MAXRESERVE) {
      resource *res = reserve + x;
      res->name = "reserved";
      res->start = static_cast<resource_size_t>(io_start);
      res->end = res->start + static_cast<resource_size_t>(io_num) - 1;
      res->flags = IORESOURCE_BUSY;
      res->desc = IORES_DESC_NONE;
      res->child = nullptr;
      // A pair that conflicts gives its slot to the next one.
      if (request_resource(res->start >= 0x10000 ? &iomem_resource : &ioport_resource, res) == 0) reserved = x + 1;
    }
  }
  return 1;
}

int strict_iomem(char *str) {
  if (strstr(str, "relaxed") != nullptr) strict_iomem_checks = 0;
  if (strstr(str, "strict") != nullptr) strict_iomem_checks = 1;
  return 1;
}

__setup("reserve=", reserve_setup);
__setup("iomem=", strict_iomem);

// --- /proc/ioports and /proc/iomem --------------------------------------------------------

resource *resource_next(resource *p) { return next_resource(p, false); }

// The files walk the tree depth-first under the read lock, held from the
// first record to the last of each read; the root is the entry's data.
namespace {

void *r_start(seq_file *m, loff_t *pos) {
  auto *root = static_cast<resource *>(m->private_);
  read_lock_resources();
  resource *p = root->child;
  for (loff_t l = 0; p != nullptr && l < *pos; l++) p = next_resource(p, false);
  return p;
}

void *r_next(seq_file *, void *v, loff_t *pos) {
  (*pos)++;
  return next_resource(static_cast<resource *>(v), false);
}

void r_stop(seq_file *, void *) { read_unlock_resources(); }

int r_show(seq_file *m, void *v) {
  auto *root = static_cast<const resource *>(m->private_);
  char line[128];
  // Addresses only for readers that opened the file with the capability.
  bool show = file_ns_capable(m->file, &init_user_ns, CAP_SYS_ADMIN);
  int n = resource_show_line(line, sizeof(line), root, static_cast<const resource *>(v), show);
  seq_write(m, line, static_cast<size_t>(n));
  return 0;
}

}  // namespace

const seq_operations resource_op = {r_start, r_stop, r_next, r_show};

int resource_show_line(char *buf, size_t size, const resource *root, const resource *r, bool show_addresses) {
  // At most five levels of indentation.
  constexpr int MAX_IORES_LEVEL = 5;
  int width = root->end < 0x10000 ? 4 : 8;
  int depth = 0;
  for (const resource *p = r; depth < MAX_IORES_LEVEL && p->parent != nullptr && p->parent != root; depth++)
    p = p->parent;

  unsigned long long start = show_addresses ? r->start : 0;
  unsigned long long end = show_addresses ? r->end : 0;
  return scnprintf(buf, size, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
                   r->name != nullptr ? r->name : "<BAD>");
}

}  // namespace varnu
