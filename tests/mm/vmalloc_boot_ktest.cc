// The allocator steps of the boot that come after kmalloc: the slab's late
// set-up has given every cache its final per-CPU arrays, and the vmalloc
// window's range allocator is up (ranges are handed out and freed; mapping
// pages into them waits for the image's kernel page tables).
#include "host/ktest.h"

#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "../../mm/slab.h"

namespace varnu {
namespace {

KTEST(MemBootLate, SlabIsFullyUp) { KTEST_EXPECT_EQ(slab_state, static_cast<u32>(FULL)); }

KTEST(MemBootLate, VmallocRangesComeAndGo) {
  // I/O ranges: aligned to their size up to 512 KiB, with a guard page.
  vmalloc_area *a = get_vm_area(5000, VM_IOREMAP), *b = get_vm_area(1 << 20, VM_IOREMAP);
  KTEST_EXPECT_TRUE(a && b);
  if (!a || !b) return;
  unsigned long pa = reinterpret_cast<unsigned long>(a->addr), pb = reinterpret_cast<unsigned long>(b->addr);
  KTEST_EXPECT_TRUE(is_vmalloc_addr(a->addr) && is_vmalloc_addr(b->addr));
  KTEST_EXPECT_EQ(pa & 8191, 0ul);
  KTEST_EXPECT_EQ(pb & (512 * 1024 - 1), 0ul);
  KTEST_EXPECT_EQ(a->size, 8192ul + 4096);
  KTEST_EXPECT_TRUE(find_vm_area(a->addr) == a);
  free_vm_area(a);
  free_vm_area(b);
  KTEST_EXPECT_TRUE(find_vm_area(reinterpret_cast<void *>(pa)) == nullptr);
}

}  // namespace
}  // namespace varnu
