// target-only
// PLACEHOLDER for the kernel allocator until the slab allocator issue
// replaces this file: no memory is handed out yet, so every caller takes
// its allocation-failure path.
#include <varnu/slab.h>

namespace varnu {

void *__kmalloc(size_t, gfp_t) { return nullptr; }

void kfree(const void *) {}

char *kstrndup(const char *, size_t, gfp_t) { return nullptr; }

}  // namespace varnu
