// Host port: vmalloc over the allocation stand-in (alloc_standin.cc).
// PLACEHOLDER for the vmalloc code in the host tests that do not boot a
// memory picture: the real one (mm/vmalloc.cc) maps page descriptors'
// pages into the window through kernel page tables, which exist only over
// a booted memory (tests/mm/mm_machine.h) and whose addresses the host
// cannot dereference.  Tests of vmalloc itself link the real one first
// (tests/mm/vmalloc_test.cmake) and this file is then left out of the
// link; every other host test gets directly usable arena memory here, with
// the stand-in's failure injection and leak accounting.
#include "host/standins.h"

#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

namespace varnu::host {

void *standin_vmalloc(unsigned long size, void *caller);
bool standin_is_vmalloc(const void *addr);
void standin_vfree(const void *addr);

}  // namespace varnu::host

namespace varnu {

void *vmalloc(unsigned long size) { return host::standin_vmalloc(size, __builtin_return_address(0)); }

void *vzalloc(unsigned long size) {
  void *p = host::standin_vmalloc(size, __builtin_return_address(0));
  if (p) memset(p, 0, size);
  return p;
}

void vfree(const void *addr) { host::standin_vfree(addr); }

void kvfree(const void *addr) {
  if (!addr) return;
  if (host::standin_is_vmalloc(addr))
    host::standin_vfree(addr);
  else
    kfree(addr);
}

}  // namespace varnu
