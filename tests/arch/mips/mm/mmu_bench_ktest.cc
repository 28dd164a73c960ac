// make bench: guest instructions per TLB refill (a kernel page-table
// mapping whose entry was dropped, less the same load when the entry is
// there) and per local page flush, counted by the simulator's test device.
#include "host/ktest.h"
#include "ktest/testdev.h"

#include <mips/cpu-info.h>
#include <mips/tlbflush.h>
#include <varnu/mm_struct.h>
#include <varnu/printk.h>
#include <varnu/vmalloc.h>

namespace {

using namespace varnu;

KTEST(BenchMmu, RefillAndPageFlush) {
  volatile u32 *v = static_cast<volatile u32 *>(vmalloc(4096));
  KTEST_EXPECT_TRUE(v != nullptr);
  if (!v) return;
  *v = 1;
  const unsigned long addr = reinterpret_cast<unsigned long>(v);
  static mm_struct mm;
  static vm_area_struct vma;
  vma.owner_mm = &mm;
  mm.context.asid[0] = cpu_data[0].asid_last;
  for (int round = 0; round < 3; round++) {
    local_flush_tlb_one(addr);
    const u32 a = ktest_dev::read(ktest_dev::ICOUNT);
    (void)*v;
    const u32 b = ktest_dev::read(ktest_dev::ICOUNT);
    (void)*v;
    const u32 c = ktest_dev::read(ktest_dev::ICOUNT);
    local_flush_tlb_one(addr);
    const u32 d = ktest_dev::read(ktest_dev::ICOUNT);
    local_flush_tlb_page(&vma, 0x00400000);
    const u32 e = ktest_dev::read(ktest_dev::ICOUNT);
    KTEST_EXPECT_GT(b - a, c - b);
    printk("bench: TLB refill: %u guest instructions (a kernel mapping's load with its entry dropped, less the "
           "same load with the entry present)\n",
           (b - a) - (c - b));
    printk("bench: local page flush: %u guest instructions (local_flush_tlb_one), %u (local_flush_tlb_page)\n",
           d - c, e - d);
  }
  vfree(const_cast<u32 *>(v));
}

}  // namespace
