// Virtually contiguous kernel memory.
#pragma once

#include <varnu/types.h>

namespace varnu {

// A virtually contiguous area of at least `size` bytes, or NULL; may sleep.
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
// Frees memory from either kmalloc or vmalloc, by its address.
void kvfree(const void *addr);

}  // namespace varnu
