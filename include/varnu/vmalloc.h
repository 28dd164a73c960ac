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

// Brings every address space's view of the kernel's virtual mappings up to
// date; the kernel half is shared by all of them on this processor, so
// there is nothing to do.
inline void vmalloc_sync_all() {}

}  // namespace varnu
