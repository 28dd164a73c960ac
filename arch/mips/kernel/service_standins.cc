// target-only
// PLACEHOLDER for kernel services the image needs before their owners land:
// printk drops its message (the kernel log issue replaces it) and the
// allocators refuse every request (the page, slab, vmalloc and per-CPU
// allocator issues replace them).
#include <varnu/gfp.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {

int vprintk(const char *, va_list) { return 0; }

int printk(const char *, ...) { return 0; }

void *__kmalloc(size_t, gfp_t) { return nullptr; }

void *__kmalloc_track_caller(size_t, gfp_t, unsigned long) { return nullptr; }

void *krealloc(const void *, size_t, gfp_t) { return nullptr; }

void kfree(const void *) {}

char *kstrdup(const char *, gfp_t) { return nullptr; }

char *kstrndup(const char *, size_t, gfp_t) { return nullptr; }

const char *kstrdup_const(const char *, gfp_t) { return nullptr; }

void kfree_const(const void *) {}

void *kmemdup(const void *, size_t, gfp_t) { return nullptr; }

kmem_cache *kmem_cache_create(const char *, size_t, size_t, unsigned long, void (*)(void *)) { return nullptr; }

void kmem_cache_destroy(kmem_cache *) {}

void *kmem_cache_alloc(kmem_cache *, gfp_t) { return nullptr; }

void kmem_cache_free(kmem_cache *, void *) {}

unsigned long __get_free_pages(gfp_t, unsigned int) { return 0; }

unsigned long get_zeroed_page(gfp_t) { return 0; }

void free_pages(unsigned long, unsigned int) {}

void *vmalloc(unsigned long) { return nullptr; }

void *vzalloc(unsigned long) { return nullptr; }

void vfree(const void *) {}

void kvfree(const void *) {}


}  // namespace varnu
