// The device-number map.  A range is entered once in the bucket of every
// major it spans (at most all 255 buckets); buckets are sorted narrowest
// first, so a look-up meets the best candidate first and, when its probe
// returns nothing, retries only strictly narrower ranges.
#include <varnu/kobj_map.h>

#include <varnu/errno.h>
#include <varnu/fs_placeholders.h>
#include <varnu/slab.h>

namespace varnu {

// Each bucket is a singly linked list kept in ascending order of range, ending in the shared
// default record.
struct kobj_map {
  struct probe {
    probe *next;
    dev_t dev;
    unsigned long range;
    module *owner;
    kobj_probe_t *get;
    int (*lock)(dev_t, void *);
    void *data;
  } *probes[KOBJ_MAP_BUCKETS];
  // The caller's mutex; it guards every bucket and is not freed here.
  mutex *lock;
};

namespace {

unsigned spanned_majors(dev_t dev, unsigned long range) {
  unsigned n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  // A range inside one major gives 1; the cap makes a range wider than the table enter each bucket
  // once.
  return n > KOBJ_MAP_BUCKETS ? KOBJ_MAP_BUCKETS : n;
}

}  // namespace

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock) {
  auto *p = static_cast<struct kobj_map *>(kmalloc(sizeof(struct kobj_map), GFP_KERNEL));
  auto *base = static_cast<kobj_map::probe *>(kzalloc(sizeof(kobj_map::probe), GFP_KERNEL));
  if (!p || !base) {
    kfree(p);
    kfree(base);
    return nullptr;
  }
  // Starting at number 1 with the widest range, the default record sorts after every registration
  // and catches what none claims.
  base->dev = 1;
  base->range = ~0UL;
  base->get = base_probe;
  for (auto &b : p->probes) b = base;
  p->lock = lock;
  return p;
}

int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, module *module, kobj_probe_t *probe,
             int (*lock)(dev_t, void *), void *data) {
  unsigned n = spanned_majors(dev, range);
  unsigned index = MAJOR(dev);
  // The array's first element lands in the bucket of MAJOR(dev), which kobj_unmap relies on to
  // free it.
  auto *p = static_cast<kobj_map::probe *>(kmalloc_array(n, sizeof(kobj_map::probe), GFP_KERNEL));
  if (!p) return -ENOMEM;
  for (unsigned i = 0; i < n; i++) p[i] = {nullptr, dev, range, module, probe, lock, data};
  mutex_lock(domain->lock);
  for (unsigned i = 0; i < n; i++, p++) {
    kobj_map::probe **s = &domain->probes[(index + i) % KOBJ_MAP_BUCKETS];
    while (*s && (*s)->range < range) s = &(*s)->next;
    p->next = *s;
    *s = p;
  }
  mutex_unlock(domain->lock);
  return 0;
}

void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range) {
  unsigned n = spanned_majors(dev, range);
  unsigned index = MAJOR(dev);
  kobj_map::probe *found = nullptr;
  mutex_lock(domain->lock);
  for (unsigned i = 0; i < n; i++) {
    for (kobj_map::probe **s = &domain->probes[(index + i) % KOBJ_MAP_BUCKETS]; *s; s = &(*s)->next) {
      kobj_map::probe *p = *s;
      if (p->dev == dev && p->range == range) {
        *s = p->next;
        // Freeing that first element frees the whole array.
        if (!found) found = p;
        break;
      }
    }
  }
  mutex_unlock(domain->lock);
  kfree(found);
}

kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index) {
  unsigned long best = ~0UL;
retry:
  mutex_lock(domain->lock);
  for (kobj_map::probe *p = domain->probes[MAJOR(dev) % KOBJ_MAP_BUCKETS]; p; p = p->next) {
    if (p->dev > dev || p->dev + p->range - 1 < dev) continue;
    // Lists are sorted by width, so nothing after a record as wide as best can be narrower.
    if (p->range - 1 >= best) break;
    if (!try_module_get(p->owner)) continue;
    // Copied under the mutex, because the record may be unmapped once the mutex is dropped.
    module *owner = p->owner;
    void *data = p->data;
    kobj_probe_t *probe = p->get;
    best = p->range - 1;
    *index = static_cast<int>(dev - p->dev);
    // best is already lowered, so after a refused lock only strictly narrower records qualify.
    if (p->lock && p->lock(dev, data) < 0) {
      module_put(owner);
      continue;
    }
    mutex_unlock(domain->lock);
    kobject *kobj = probe(dev, index, data);
    module_put(owner);
    if (kobj) return kobj;
    // A null result rescans from the bucket head, now for narrower ranges only.
    goto retry;
  }
  mutex_unlock(domain->lock);
  return nullptr;
}

void kobj_map_free(struct kobj_map *domain) {
  if (!domain) return;
  // Every registration's record array starts at the record found first,
  // in the bucket of its first major; the default record is shared.
  kobj_map::probe *base = nullptr;
  for (unsigned b = 0; b < KOBJ_MAP_BUCKETS; b++) {
    for (kobj_map::probe *p = domain->probes[b]; p; p = p->next) {
      // The default record is the widest and so ends every bucket.
      if (!p->next) base = p;
    }
  }
  for (unsigned b = 0; b < KOBJ_MAP_BUCKETS; b++) {
    while (domain->probes[b] && domain->probes[b] != base) {
      kobj_map::probe *p = domain->probes[b];
      // Removes that registration from every bucket it spans.
      kobj_unmap(domain, p->dev, p->range);
    }
  }
  kfree(base);
  kfree(domain);
}

}  // namespace varnu
