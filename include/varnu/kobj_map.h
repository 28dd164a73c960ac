// The device-number map: ranges of device numbers, each served by a probe
// function that returns the object for a number of the range.  Ranges may
// overlap: the narrowest one containing a number wins, and a default probe
// covering every number from 1 up catches the rest.  The character-device
// layer keeps one map, the block layer another.
#pragma once

#include <varnu/fs.h>
#include <varnu/kobject.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct kobj_map;

typedef kobject *kobj_probe_t(dev_t dev, int *part, void *data);

constexpr unsigned KOBJ_MAP_BUCKETS = 255;

// A new map whose every bucket holds the default probe, or null.
struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock);
// Enters [dev, dev + range): 0 or -ENOMEM.
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, module *owner, kobj_probe_t *probe,
             int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
// The object serving dev (with whatever reference the probe took), or
// null; *index is dev's offset in the range that answered.
kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
// Tests: forgets a map and every registration in it.
void kobj_map_free(struct kobj_map *domain);

}  // namespace varnu
