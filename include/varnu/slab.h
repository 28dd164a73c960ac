// Kernel object allocation: the kmalloc size classes and named caches of
// equally sized objects.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>

#ifndef __user
#define __user  // marks a user-space address
#endif

namespace varnu {

struct kmem_cache;

// kmem_cache_create flags.  Bits for checks this system does not make are
// accepted and dropped.
constexpr unsigned long SLAB_CHECK_FREES = 0x00000100;
constexpr unsigned long SLAB_GUARD_ZONES = 0x00000400;
constexpr unsigned long SLAB_FILL_PATTERN = 0x00000800;
constexpr unsigned long SLAB_LINE_ALIGN = 0x00002000;      // cache-line aligned objects
constexpr unsigned long SLAB_DMA_PAGES = 0x00004000;       // slab pages from the DMA zone
constexpr unsigned long SLAB_RECORD_OWNER = 0x00010000;
constexpr unsigned long SLAB_RECLAIMABLE = 0x00020000;     // counted as reclaimable slab
constexpr unsigned long SLAB_FAIL_PANIC = 0x00040000;      // stop the system on failure
constexpr unsigned long SLAB_RCU_FREE_PAGES = 0x00080000;  // pages freed after a grace period
constexpr unsigned long SLAB_SPREAD_PAGES = 0x00100000;
constexpr unsigned long SLAB_TRACE_OPS = 0x00200000;
constexpr unsigned long SLAB_NO_LEAK_SCAN = 0x00800000;
constexpr unsigned long SLAB_CGROUP_ACCOUNT = 0x04000000;  // charged to the memory controller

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
// A kmalloc'ed copy of len bytes, or NULL.
void *kmemdup(const void *src, size_t len, gfp_t gfp);
// A kernel copy of user memory (GFP_KERNEL): the block, or ERR_PTR -ENOMEM
// or -EFAULT.  The _nul form adds a terminating zero byte.
void *memdup_user(const void __user *src, size_t len);
void *memdup_user_nul(const void __user *src, size_t len);
// A kernel copy of a user string of at most n bytes with its terminator:
// ERR_PTR -EFAULT for a bad pointer, -EINVAL when no terminator is within n.
char *strndup_user(const char __user *s, long n);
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
// Gives the cache's free slabs back; 1 when slabs in use remain, else 0.
int kmem_cache_shrink(kmem_cache *s);
unsigned int kmem_cache_size(kmem_cache *s);
// count objects into p and count, or 0 with nothing allocated.
int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t count, void **p);
// Frees count objects; with no cache, each object's own.
void kmem_cache_free_bulk(kmem_cache *s, size_t count, void **p);

// The usable size of a block (its cache's object size); 0 for the
// zero-size marker.
size_t ksize(const void *p);
// Clears the whole usable size of a block, then frees it.
void kzfree(const void *p);
// The block itself when it is large enough, else a copy; never frees it.
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
// The size-class cache for a size: NULL above the largest class, the
// zero-size marker for 0.
kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
// 2^order compound pages for a large block, or NULL.
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
// Whether __kmalloc can be used yet.
bool slab_is_available();

// Start-up: the first caches, once the page allocator and the per-CPU
// areas work; the final array sizes once interrupts and scheduling work.
void kmem_cache_init();
void kmem_cache_init_late();

__always_inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
__always_inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
__always_inline void *kmalloc_array(size_t n, size_t size, gfp_t flags) {
  if (size != 0 && n > static_cast<size_t>(-1) / size) return nullptr;
  return __kmalloc(n * size, flags);
}
__always_inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
__always_inline void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }

}  // namespace varnu
