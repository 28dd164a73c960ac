// The memory services after the boot has started them: the buddy
// allocator holds every page boot memory handed over, blocks come and go
// without leaking, and kmalloc serves the sizes of its caches.  BenchPageAlloc
// (make bench) gives guest instructions per order-0 allocation and free
// through the per-CPU list and per order-3 allocation and free, counted by
// the simulator's test device (the instructions the measuring thread
// retired).
#include "host/ktest.h"
#include "ktest/console.h"
#include "ktest/testdev.h"

#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/vmstat.h>

namespace {

using namespace varnu;

KTEST(MemBoot, PagesComeAndGoWithoutLeaking) {
  zone *z = &NODE_DATA(0)->node_zones[ZONE_NORMAL];
  KTEST_EXPECT_GT(z->managed_pages, 0ul);
  KTEST_EXPECT_GT(global_page_state(NR_FREE_PAGES), 0ul);
  KTEST_EXPECT_EQ(totalram_pages, z->managed_pages);
  unsigned long before = global_page_state(NR_FREE_PAGES);
  for (unsigned int order = 0; order <= 10; order++) {
    page *p = alloc_pages(GFP_KERNEL, order);
    KTEST_EXPECT_TRUE(p != nullptr);
    if (!p) continue;
    // The block lies inside the zone and its memory is ours to write.
    KTEST_EXPECT_TRUE(zone_spans_pfn(z, page_to_pfn(p) + (1UL << order) - 1));
    auto *mem = static_cast<volatile unsigned long *>(page_address(p));
    mem[0] = 0x5a5a5a5a;
    mem[(PAGE_SIZE << order) / sizeof(long) - 1] = order;
    KTEST_EXPECT_EQ(mem[0], 0x5a5a5a5aul);
    __free_pages(p, order);
  }
  // Order-0 frees may sit on this processor's list; the count moves by at
  // most a batch.
  long diff = static_cast<long>(global_page_state(NR_FREE_PAGES)) - static_cast<long>(before);
  KTEST_EXPECT_LE(diff < 0 ? -diff : diff, 64l);
}

KTEST(MemBoot, KmallocServesEveryCacheSize) {
  static const size_t sizes[] = {1, 8, 32, 64, 96, 128, 192, 256, 1000, 2048, 4096, 8192, 65536};
  void *blocks[sizeof(sizes) / sizeof(sizes[0])];
  for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
    blocks[i] = kmalloc(sizes[i], GFP_KERNEL);
    KTEST_EXPECT_TRUE(blocks[i] != nullptr);
    if (!blocks[i]) continue;
    KTEST_EXPECT_GE(ksize(blocks[i]), sizes[i]);
    static_cast<volatile char *>(blocks[i])[sizes[i] - 1] = 1;
  }
  // Distinct blocks: no two overlap.
  for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++)
    for (unsigned j = i + 1; j < sizeof(sizes) / sizeof(sizes[0]); j++) {
      auto a = reinterpret_cast<unsigned long>(blocks[i]), b = reinterpret_cast<unsigned long>(blocks[j]);
      if (a && b) KTEST_EXPECT_TRUE(a + sizes[i] <= b || b + sizes[j] <= a);
    }
  for (void *b : blocks) kfree(b);
  auto *z = static_cast<unsigned char *>(kzalloc(300, GFP_KERNEL));
  KTEST_EXPECT_TRUE(z != nullptr);
  if (z) {
    bool zero = true;
    for (int i = 0; i < 300; i++) zero = zero && z[i] == 0;
    KTEST_EXPECT_TRUE(zero);
    kfree(z);
  }
}

void line(const char *name, unsigned rounds, unsigned long insns) {
  char text[160];
  snprintf(text, sizeof(text), "bench: %s: %lu guest instructions per alloc+free (%u rounds)\n", name,
           rounds ? insns / rounds : 0, rounds);
  ktest_console::write(text);
}

unsigned long measure_order(unsigned int order, unsigned rounds) {
  // One round first, so the per-CPU list holds pages before the timing.
  __free_pages(alloc_pages(GFP_KERNEL, order), order);
  const u32 a = ktest_dev::read(ktest_dev::ICOUNT);
  for (unsigned i = 0; i < rounds; i++) {
    page *p = alloc_pages(GFP_KERNEL, order);
    if (p) __free_pages(p, order);
  }
  const u32 b = ktest_dev::read(ktest_dev::ICOUNT);
  return b - a;
}

KTEST_F(BenchPageAlloc, GuestInstructionsPerAllocAndFree, KTEST_EXPLICIT) {
  constexpr unsigned rounds = 1000;
  unsigned long o0 = measure_order(0, rounds);
  unsigned long o3 = measure_order(3, rounds);
  line("order-0 alloc+free (per-CPU list)", rounds, o0);
  line("order-3 alloc+free", rounds, o3);
  KTEST_EXPECT_GT(o0, 0ul);
  KTEST_EXPECT_GT(o3, 0ul);
}

}  // namespace
