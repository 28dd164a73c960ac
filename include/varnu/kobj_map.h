// PLACEHOLDER for the driver model's device-number map (its own issue
// replaces the definitions in fs/char_dev_placeholders.cc): ranges of
// device numbers mapped to objects, the narrowest range winning, with a
// probe for numbers nobody registered.
#pragma once

#include <varnu/fs.h>
#include <varnu/kobject.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct kobj_map;

typedef kobject *kobj_probe_t(dev_t dev, int *part, void *data);

struct kobj_map *kobj_map_init(kobj_probe_t *base_probe, mutex *lock);
int kobj_map(struct kobj_map *domain, dev_t dev, unsigned long range, module *owner, kobj_probe_t *probe,
             int (*lock)(dev_t, void *), void *data);
void kobj_unmap(struct kobj_map *domain, dev_t dev, unsigned long range);
kobject *kobj_lookup(struct kobj_map *domain, dev_t dev, int *index);
// Tests: forgets a map and every registration in it.
void kobj_map_free(struct kobj_map *domain);

}  // namespace varnu
