// PLACEHOLDER definition of the driver model's device-number map
// (include/varnu/kobj_map.h: the driver-model issue replaces it), as far as
// character devices use it.
#include <varnu/kobj_map.h>

#include <varnu/errno.h>
#include <varnu/slab.h>

namespace varnu {

// A single list of probes, narrowest range first. lock is the mutex given to kobj_map_init, which
// char_dev.cc shares with its registry.
struct kobj_map {
  struct probe {
    probe *next;
    dev_t dev;
    unsigned long range;
    kobj_probe_t *get;
    int (*lock)(dev_t, void *);
    void *data;
  } *probes;
  kobj_probe_t *base;
  mutex *lock;
};

// base_probe is called once per failed lookup pass, to give it a chance to register the number.
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock) {
  auto *p = static_cast<struct kobj_map *>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
  if (!p) return nullptr;
  p->base = base_probe;
  p->lock = lock;
  return p;
}

// The module argument is ignored. Each entry is inserted before the first one whose range is not
// narrower, so among ranges of equal width the newest is found first.
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, module *, kobj_probe_t *probe,
             int (*lock)(dev_t, void *), void *data) {
  auto *p = static_cast<kobj_map::probe *>(kmalloc(sizeof(kobj_map::probe), GFP_KERNEL));
  if (!p) return -ENOMEM;
  *p = {nullptr, dev, range, probe, lock, data};
  mutex_lock(domain->lock);
  // Narrower ranges first.
  kobj_map::probe **s = &domain->probes;
  while (*s && (*s)->range < range) s = &(*s)->next;
  p->next = *s;
  *s = p;
  mutex_unlock(domain->lock);
  return 0;
}

// Removes only the first entry with the same start and width.
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range) {
  mutex_lock(domain->lock);
  for (kobj_map::probe **s = &domain->probes; *s; s = &(*s)->next) {
    kobj_map::probe *p = *s;
    if (p->dev == dev && p->range == range) {
      *s = p->next;
      kfree(p);
      break;
    }
  }
  mutex_unlock(domain->lock);
}

// Searches under the lock, narrowest range first. For a match the index is the offset into the
// range: dev 0x105 against an entry starting at 0x100 with range 16 gives index 5. The lock is
// dropped before a found object is returned. A failing lock callback skips the entry.
kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index) {
  for (int pass = 0; pass < 2; pass++) {
    mutex_lock(domain->lock);
    for (kobj_map::probe *p = domain->probes; p; p = p->next) {
      if (dev < p->dev || dev - p->dev >= p->range) continue;
      if (p->lock && p->lock(dev, p->data) < 0) continue;
      *index = static_cast<int>(dev - p->dev);
      kobject *kobj = p->get(dev, index, p->data);
      mutex_unlock(domain->lock);
      if (kobj) return kobj;
      mutex_lock(domain->lock);
    }
    mutex_unlock(domain->lock);
    // Nobody registered the number: the default probe may load a driver.
    if (pass == 0) domain->base(dev, index, nullptr);
  }
  return nullptr;
}

// Frees the probes and the map. Their data pointers are left untouched.
void kobj_map_free(struct kobj_map *domain) {
  if (!domain) return;
  while (domain->probes) {
    kobj_map::probe *p = domain->probes;
    domain->probes = p->next;
    kfree(p);
  }
  kfree(domain);
}

}  // namespace varnu
