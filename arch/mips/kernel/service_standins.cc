// target-only
// PLACEHOLDER for kernel services the image needs before their owners land:
// vmalloc refuses every request (the vmalloc issue replaces it).
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {

void *vmalloc(unsigned long) { return nullptr; }

void *vzalloc(unsigned long) { return nullptr; }

void vfree(const void *) {}

// Nothing comes from vmalloc yet: every block kvfree sees is kmalloc's.
void kvfree(const void *addr) { kfree(addr); }

}  // namespace varnu
