// Kernel object allocation: the kmalloc size classes and named caches of
// equally sized objects.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

struct kmem_cache;

// kmem_cache_create flags.
constexpr unsigned long SLAB_HWCACHE_ALIGN = 0x2000;       // cache-line aligned objects
constexpr unsigned long SLAB_RECLAIMABLE = 0x20000;        // counted as reclaimable slab
constexpr unsigned long SLAB_PANIC = 0x40000;              // stop the system on failure
constexpr unsigned long SLAB_DESTROY_BY_RCU = 0x80000;     // pages freed after a grace period
constexpr unsigned long SLAB_ACCOUNT = 0x04000000;         // charged to the memory controller

// A block of at least `size` bytes, or NULL; __GFP_ZERO zero-fills it.
void *__kmalloc(size_t size, gfp_t flags);
// __kmalloc on behalf of `caller` (the address reported for the block).
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
// Frees a block of __kmalloc or an object of a cache; NULL is ignored.
void kfree(const void *p);
// A kmalloc'ed copy of a string, or NULL.  The _const form returns a string
// in the image's read-only data itself; kfree_const frees only copies.
char *kstrdup(const char *s, gfp_t gfp);
// A copy of at most max bytes of s, always NUL-terminated, or NULL.
char *kstrndup(const char *s, size_t max, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);
// The block resized (its contents kept up to the smaller size), or NULL with
// the old block untouched; a NULL block is a plain allocation.
void *krealloc(const void *p, size_t new_size, gfp_t flags);

// A named cache; the constructor runs once on every new object, and objects
// go back to the cache in the constructed state.  With SLAB_PANIC a failure
// stops the system instead of returning NULL.
kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *s);
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);
void kmem_cache_free(kmem_cache *s, void *p);

__always_inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
__always_inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
__always_inline void *kmalloc_array(size_t n, size_t size, gfp_t flags) {
  if (size != 0 && n > static_cast<size_t>(-1) / size) return nullptr;
  return __kmalloc(n * size, flags);
}
__always_inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
__always_inline void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }

}  // namespace varnu
