// Managed device resources: records on a device's list whose release runs,
// newest first, when probing fails, the driver is unbound or the device
// record goes.  Callers see only a record's data area.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/stdarg.h>
#include <varnu/types.h>

namespace varnu {

struct device;

using dr_release_t = void (*)(device *dev, void *res);
using dr_match_t = int (*)(device *dev, void *res, void *match_data);

// A record with a zeroed data area of `size` bytes, on no list; NULL when
// memory is short.  `nid` is a memory-node hint (-1: any).
void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
inline void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp) {
  return devres_alloc_node(release, size, gfp, -1);
}
// Frees a record that is on no list; NULL is ignored.
void devres_free(void *res);
// Appends the record at the tail of the device's list.
void devres_add(device *dev, void *res);
// The newest record with this release that `match` accepts (any without a
// match); devres_find leaves it, devres_remove unlinks it for the caller.
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// The existing matching record (the new one is freed), else the new one
// added.
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
// devres_remove and free; devres_release also runs the release first.
// 0 or -ENOENT.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Calls fn for each matching record, newest first, under the list lock.
void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *, void *, void *), void *data);
// Releases every record; the number released, or -ENODEV when the list
// was never set up.
int devres_release_all(device *dev);

// Groups: everything added between opening and closing, released or
// forgotten in one call.  A NULL id means the innermost open group.
void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);

// Managed memory.
void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
inline void *devm_kzalloc(device *dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
void devm_kfree(device *dev, void *p);
char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp);
__printf(3, 0) char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap);
__printf(3, 4) char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...);
unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(device *dev, unsigned long addr);
void *__devm_alloc_percpu(device *dev, size_t size, size_t align);
void devm_free_percpu(device *dev, void *pdata);
int devm_add_action(device *dev, void (*action)(void *), void *data);
void devm_remove_action(device *dev, void (*action)(void *), void *data);

}  // namespace varnu
