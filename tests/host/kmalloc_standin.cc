// Host port: the kernel's object allocator entry points over the
// allocation stand-in (alloc_standin.cc).
// PLACEHOLDER for the slab allocator in the host tests that do not boot a
// memory picture: the real allocator (mm/slab.cc, mm/slab_common.cc) needs
// page descriptors for its slabs, which exist only over a booted memory
// (tests/mm/mm_machine.h).  Tests of the allocator itself link the real one
// first (tests/mm/slab_test.cmake) and this file is then left out of the
// link; every other host test gets these, with the stand-in's red zones,
// quarantine, failure injection and leak accounting.
#include "host/standins.h"

#include <varnu/slab.h>

#include "../../mm/mm_placeholders.h"

namespace varnu::host {

struct standin_cache;
void *standin_kmalloc(size_t size, gfp_t flags, unsigned long caller);
void standin_kfree(const void *p);
void *standin_krealloc(const void *p, size_t new_size, gfp_t flags, void *caller);
standin_cache *standin_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                    void (*ctor)(void *));
void standin_cache_destroy(standin_cache *s);
void *standin_cache_alloc(standin_cache *s, gfp_t flags, void *caller);
void standin_cache_free(standin_cache *s, void *p);

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

namespace {
standin_cache *as_standin(kmem_cache *s) { return reinterpret_cast<standin_cache *>(s); }
}  // namespace

void *__kmalloc(size_t size, gfp_t flags) {
  return standin_kmalloc(size, flags, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller) {
  return standin_kmalloc(size, flags, caller);
}

void kfree(const void *p) { standin_kfree(p); }

void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  return standin_krealloc(p, new_size, flags, __builtin_return_address(0));
}

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void *)) {
  return reinterpret_cast<kmem_cache *>(standin_cache_create(name, size, align, flags, ctor));
}

void kmem_cache_destroy(kmem_cache *s) { standin_cache_destroy(as_standin(s)); }

void *kmem_cache_alloc(kmem_cache *s, gfp_t flags) {
  return standin_cache_alloc(as_standin(s), flags, __builtin_return_address(0));
}

void kmem_cache_free(kmem_cache *s, void *p) { standin_cache_free(as_standin(s), p); }

// Whether kmalloc works: the tests of boot-time code say (the hook).
bool slab_is_available() { return mm_placeholders.slab_is_available && mm_placeholders.slab_is_available(); }

}  // namespace varnu
