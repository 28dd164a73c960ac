// Kernel memory allocation.
// PLACEHOLDER: the few allocator entry points the library uses, until the
// slab allocator issue provides this header in full.
#pragma once

#include <varnu/gfp.h>
#include <varnu/types.h>

namespace varnu {

// Memory of at least `size` bytes, or null; __GFP_ZERO asks for zeroes.
void *__kmalloc(size_t size, gfp_t flags);
// Frees memory from __kmalloc; null is ignored.
void kfree(const void *p);
// A copy of at most `max` characters of `s`, always terminated, or null.
char *kstrndup(const char *s, size_t max, gfp_t flags);

}  // namespace varnu
