// The generated code on the processor: clear_page and copy_page write
// exactly their page (guard bytes on both sides stay), and the generated
// TLB refill handler fills the TLB from a hand-built page table for a user
// address, while a miss on an unmapped user address goes on to the page
// fault path (the fast path's slow exit, then do_page_fault, which applies
// the access's exception-table fix-up and records the address).
#include "host/ktest.h"

#include <mips/mipsregs.h>
#include <mips/page-gen.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/thread_info.h>
#include <mips/tlbex.h>
#include <mips/uaccess.h>
#include <varnu/errno.h>
#include <varnu/string.h>

#include "arch/mips/mm/user_window.h"

namespace {

using namespace varnu;

constexpr unsigned kPage = 4096;
constexpr u8 kPoison = 0xee;

// Three pages: the one under test in the middle, guards on either side.
alignas(4096) u8 area[3 * kPage];
alignas(4096) u8 source[kPage];

bool all(const u8 *p, u8 c, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    if (p[i] != c) return false;
  return true;
}

KTEST(ArchCodegen, ClearPageWritesExactlyOnePage) {
  build_clear_page();
  varnu::memset(area, kPoison, sizeof(area));
  clear_page(area + kPage);
  KTEST_EXPECT_TRUE(all(area, kPoison, kPage));
  KTEST_EXPECT_TRUE(all(area + kPage, 0, kPage));
  KTEST_EXPECT_TRUE(all(area + 2 * kPage, kPoison, kPage));
}

KTEST(ArchCodegen, CopyPageWritesExactlyOnePage) {
  build_copy_page();
  for (unsigned i = 0; i < kPage; i++) source[i] = static_cast<u8>(i * 37 + (i >> 8) + 1);
  varnu::memset(area, kPoison, sizeof(area));
  copy_page(area + kPage, source);
  KTEST_EXPECT_TRUE(all(area, kPoison, kPage));
  KTEST_EXPECT_EQ(varnu::memcmp(area + kPage, source, kPage), 0);
  KTEST_EXPECT_TRUE(all(area + 2 * kPage, kPoison, kPage));
  // The source is only read.
  bool source_kept = true;
  for (unsigned i = 0; i < kPage; i++)
    if (source[i] != static_cast<u8>(i * 37 + (i >> 8) + 1)) source_kept = false;
  KTEST_EXPECT_TRUE(source_kept);
}

KTEST(ArchCodegen, RefillFromAHandBuiltPageTable) {
  using namespace user_window;
  for (unsigned i = 0; i < kPage; i += 4) *reinterpret_cast<u32 *>(backing + i) = 0xa5000000u | i;
  const unsigned long cpu_slot = read_c0_context() >> 25;
  const unsigned long old_pgd = open();
  KTEST_EXPECT_EQ(pgd_current[cpu_slot], reinterpret_cast<unsigned long>(test_pgd));
  unsigned long lo0 = 0, lo1 = 0;
  KTEST_EXPECT_LT(probe(kUser, &lo0, &lo1), 0);

  // A load through the user address: refill, then the load completes.
  u32 v = 0;
  KTEST_EXPECT_EQ(__get_user(v, reinterpret_cast<const u32 __user *>(kUser + 0x124)), 0);
  KTEST_EXPECT_EQ(v, 0xa5000124u);
  const int idx = probe(kUser, &lo0, &lo1);
  KTEST_EXPECT_GE(idx, 0);
  KTEST_EXPECT_EQ(lo0 >> 6, phys(backing) >> PAGE_SHIFT);  // the PFN
  KTEST_EXPECT_EQ(lo0 & 0x3f, (3UL << 3) | 0x6);             // C=3, D, V; G clear
  KTEST_EXPECT_EQ(lo1, 0ul);                                 // the odd page: nothing
  // A store goes to the same page.
  KTEST_EXPECT_EQ(__put_user(0x12345678u, reinterpret_cast<u32 __user *>(kUser + 0xffc)), 0);
  KTEST_EXPECT_EQ(*reinterpret_cast<volatile u32 *>(backing + 0xffc), 0x12345678u);

  // The odd page of the same pair has no PTE: the fast path gives up and
  // the page fault path applies the fix-up.
  v = 1;
  KTEST_EXPECT_EQ(__get_user(v, reinterpret_cast<const u32 __user *>(kHole + 8)), -EFAULT);
  KTEST_EXPECT_EQ(v, 0u);
  if (current_thread_info()->task) KTEST_EXPECT_EQ(recorded_fault_address(), kHole + 8);
  KTEST_EXPECT_EQ(__put_user(7u, reinterpret_cast<u32 __user *>(kHole + 16)), -EFAULT);
  if (current_thread_info()->task) KTEST_EXPECT_EQ(recorded_fault_address(), kHole + 16);
  // A directory entry with no table: the refill loads empty entries.
  KTEST_EXPECT_EQ(__get_user(v, reinterpret_cast<const u32 __user *>(kFar + 0x40)), -EFAULT);
  if (current_thread_info()->task) KTEST_EXPECT_EQ(recorded_fault_address(), kFar + 0x40);

  close(old_pgd);
  KTEST_EXPECT_EQ(pgd_current[cpu_slot], old_pgd);
}

}  // namespace
