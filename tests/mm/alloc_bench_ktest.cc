// make bench on the target: guest instructions per kmalloc+kfree of a few
// size classes (the hot per-CPU array path: the first round fills it) and
// per vmalloc+vfree of 1, 4 and 16 pages (mapping, page allocation, the
// lazy unmap and, averaged in, the purge rounds it triggers), counted by
// the simulator's test device.
#include "host/ktest.h"
#include "ktest/testdev.h"

#include <mips/page.h>
#include <varnu/gfp.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace {

using namespace varnu;

template <typename F>
unsigned long per_round(unsigned rounds, F f) {
  f();  // warm the caches and per-CPU arrays
  const u32 a = ktest_dev::read(ktest_dev::ICOUNT);
  for (unsigned i = 0; i < rounds; i++) f();
  const u32 b = ktest_dev::read(ktest_dev::ICOUNT);
  return (b - a) / rounds;
}

KTEST_F(BenchAlloc, GuestInstructionsPerAllocAndFree, KTEST_EXPLICIT) {
  static const size_t sizes[] = {32, 256, 4096};
  for (size_t n : sizes) {
    bool ok = true;
    const unsigned long insns = per_round(1000, [&] {
      void *p = kmalloc(n, GFP_KERNEL);
      ok = ok && p != nullptr;
      kfree(p);
    });
    KTEST_EXPECT_TRUE(ok);
    printk("bench: kmalloc+kfree %u bytes: %lu guest instructions\n", static_cast<unsigned>(n), insns);
  }
  static const unsigned pages[] = {1, 4, 16};
  for (unsigned np : pages) {
    bool ok = true;
    const unsigned long insns = per_round(200, [&] {
      void *p = vmalloc(np * PAGE_SIZE);
      ok = ok && p != nullptr;
      vfree(p);
    });
    KTEST_EXPECT_TRUE(ok);
    printk("bench: vmalloc+vfree %u pages: %lu guest instructions\n", np, insns);
  }
}

}  // namespace
