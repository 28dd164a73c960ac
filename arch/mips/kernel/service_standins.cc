// target-only
// PLACEHOLDER for kernel services the image needs before their owners land:
// the allocators refuse every request (the slab and vmalloc allocator
// issues replace them).
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {

void *__kmalloc(size_t, gfp_t) { return nullptr; }

void *__kmalloc_track_caller(size_t, gfp_t, unsigned long) { return nullptr; }

void *krealloc(const void *, size_t, gfp_t) { return nullptr; }

void kfree(const void *) {}

char *kstrdup(const char *, gfp_t) { return nullptr; }

char *kstrndup(const char *, size_t, gfp_t) { return nullptr; }

const char *kstrdup_const(const char *, gfp_t) { return nullptr; }

void kfree_const(const void *) {}

kmem_cache *kmem_cache_create(const char *, size_t, size_t, unsigned long, void (*)(void *)) { return nullptr; }

void kmem_cache_destroy(kmem_cache *) {}

void *kmem_cache_alloc(kmem_cache *, gfp_t) { return nullptr; }

void kmem_cache_free(kmem_cache *, void *) {}

void *vmalloc(unsigned long) { return nullptr; }

void *vzalloc(unsigned long) { return nullptr; }

void vfree(const void *) {}

void kvfree(const void *) {}

}  // namespace varnu
