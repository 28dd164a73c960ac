// target-only
// PLACEHOLDER for kernel services the image needs before their owners land:
// the allocator refuses every request (the page and slab allocator issues
// replace it).
#include <varnu/slab.h>

namespace varnu {

void *__kmalloc(size_t, gfp_t) { return nullptr; }

void *__kmalloc_track_caller(size_t, gfp_t, unsigned long) { return nullptr; }

void *krealloc(const void *, size_t, gfp_t) { return nullptr; }

void kfree(const void *) {}

char *kstrdup(const char *, gfp_t) { return nullptr; }

const char *kstrdup_const(const char *, gfp_t) { return nullptr; }

void kfree_const(const void *) {}

}  // namespace varnu
