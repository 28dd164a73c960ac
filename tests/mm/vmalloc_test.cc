// Kernel virtual mappings over a booted memory picture with the real slab
// allocator: range placement, guard pages, the lazy purge and its
// thresholds, page-backed allocation and its failures, mappings of given
// pages, deferred frees and the /proc/vmallocinfo text.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm_machine.h"

#include <mips/pgtable.h>
#include <mips/pte_ops.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/page_placeholder.h>
#include <varnu/rmap.h>
#include <varnu/errno.h>
#include <varnu/lib_service_placeholders.h>
#include <varnu/notifier.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

#include "../../mm/slab.h"

namespace varnu {
void vmalloc_reset_for_test();
}

namespace {

using namespace varnu;
using namespace varnu::host;

constexpr unsigned long PG = 4096;

struct online_scope {
  unsigned long saved = __cpu_online_mask.bits[0];
  explicit online_scope(unsigned long mask = 3) { __cpu_online_mask.bits[0] = mask; }
  ~online_scope() { __cpu_online_mask.bits[0] = saved; }
};

// Accesses through window addresses: they are real host mappings, but the
// sanitizer's shadow of the window is not usable under qemu-i386.
__attribute__((no_sanitize("address"))) void window_write(void *p, unsigned char v) {
  *static_cast<volatile unsigned char *>(p) = v;
}
__attribute__((no_sanitize("address"))) unsigned char window_read(const void *p) {
  return *static_cast<const volatile unsigned char *>(p);
}

class Vmalloc : public testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    kmem_cache_init();
    kmem_cache_init_late();
    radix_tree_init();
    vmalloc_init();
    vmap_take_tlb_flushes();
    printk_clear();
  }
  void TearDown() override {
    vmalloc_reset_for_test();
    rcu_grace_period();
    vmap_tables_reset();
    mm_placeholders.in_interrupt = nullptr;
    slab_reset_for_test();
    mem.reset();
  }

  static unsigned long ul(const void *p) { return reinterpret_cast<unsigned long>(p); }
  static unsigned long free_now() {
    drain_local_pages(nullptr);
    return mmtest::free_pages_exact_count(&NODE_DATA(0)->node_zones[ZONE_NORMAL]);
  }
  // Frees every lazily freed range now.
  static void purge() { vm_unmap_aliases(); }
  static std::string info() {
    std::vector<char> buf(8192);
    size_t n = vmallocinfo_text(buf.data(), buf.size());
    return std::string(buf.data(), std::min(n, buf.size() - 1));
  }

  std::unique_ptr<mmtest::memory> mem;
};

// --- Placement -------------------------------------------------------------------

struct placement_case {
  const char *what;
  unsigned long size, flags;
  unsigned long start_offset;  // from the window start, after the ones before
  unsigned long area_size;
};

// One sequence in a fresh window: each range follows the guard page of the
// one before, aligned as its flags ask.
constexpr placement_case placement_cases[] = {
    {"one byte: a page and its guard", 1, VM_ALLOC, 0x0, 0x2000},
    {"three pages", 3 * PG, VM_ALLOC, 0x2000, 0x4000},
    {"no guard", PG, VM_ALLOC | VM_NO_GUARD, 0x6000, 0x1000},
    {"ioremap of 5000 bytes: aligned to 8192", 5000, VM_IOREMAP, 0x8000, 0x3000},
    {"ioremap of 1 MiB: aligned to 512 KiB", 1u << 20, VM_IOREMAP, 0x80000, 0x101000},
    // A smaller alignment than the last request searches from the start
    // and finds the hole below the aligned range.
    {"page after an aligned one: the hole below it", PG, VM_ALLOC, 0xB000, 0x2000},
    {"ioremap of 4 MiB: alignment clamped to 512 KiB", 4u << 20, VM_IOREMAP, 0x200000, 0x401000},
};

TEST_F(Vmalloc, PlacementGuardPagesAndAlignment) {
  std::vector<vmalloc_area *> areas;
  for (const auto &c : placement_cases) {
    SCOPED_TRACE(c.what);
    vmalloc_area *a = get_vm_area(c.size, c.flags);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ul(a->addr) - VMALLOC_START, c.start_offset);
    EXPECT_EQ(a->size, c.area_size);
    EXPECT_EQ(find_vm_area(a->addr), a);
    EXPECT_EQ(find_vm_area(static_cast<char *>(a->addr) + a->size - 1), a);  // the guard page too
    areas.push_back(a);
  }
  EXPECT_EQ(get_vm_area(0, VM_ALLOC), nullptr);
  for (vmalloc_area *a : areas) free_vm_area(a);
  EXPECT_EQ(find_vm_area(reinterpret_cast<void *>(VMALLOC_START)), nullptr);
}

TEST_F(Vmalloc, SubWindowAndItsEnd) {
  unsigned long lo = VMALLOC_START + 0x100000, hi = lo + 0x8000;
  vmalloc_area *a = __get_vm_area(0x3000, VM_ALLOC, lo, hi);  // 4 pages with the guard
  vmalloc_area *b = __get_vm_area(0x3000, VM_ALLOC, lo, hi);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ul(a->addr), lo);
  EXPECT_EQ(ul(b->addr), lo + 0x4000);
  // Full: no third one, with the report.
  EXPECT_EQ(__get_vm_area(PG, VM_ALLOC, lo, hi), nullptr);
  EXPECT_TRUE(printk_contains("vmap allocation for size 8192 failed: use vmalloc=<size> to increase size"));
  // The window's last page is usable; one more is not.
  vmalloc_area *top = __get_vm_area(PG, VM_ALLOC | VM_NO_GUARD, VMALLOC_END - PG, VMALLOC_END);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(ul(top->addr), VMALLOC_END - PG);
  free_vm_area(top);
  free_vm_area(a);
  free_vm_area(b);
}

// A hole left below the cached search start is found again by a request
// that is more permissive than the last (smaller than the hole seen).
TEST_F(Vmalloc, CachedSearchStartAndHoles) {
  vmalloc_area *a = get_vm_area(PG, VM_ALLOC);
  vmalloc_area *b = get_vm_area(3 * PG, VM_ALLOC);
  vmalloc_area *c = get_vm_area(PG, VM_ALLOC);
  ASSERT_TRUE(a && b && c);
  free_vm_area(b);
  purge();  // b's 4 pages are a hole now
  vmalloc_area *big = get_vm_area(8 * PG, VM_ALLOC);  // does not fit in the hole
  ASSERT_NE(big, nullptr);
  EXPECT_GT(ul(big->addr), ul(c->addr));
  vmalloc_area *small = get_vm_area(2 * PG, VM_ALLOC);  // fits: found below the cache
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(ul(small->addr), VMALLOC_START + 0x2000);
  for (vmalloc_area *v : {a, c, big, small}) free_vm_area(v);
}

// --- Lazy purge --------------------------------------------------------------------

struct lazy_case {
  unsigned long online;
  unsigned rounds;  // frees of 513-page ranges until the count passes the limit
};
// 8192 pages with one CPU online, 16384 with two: 513 x 16 = 8208 and
// 513 x 32 = 16416 are the first counts above them.
constexpr lazy_case lazy_cases[] = {{1, 16}, {3, 32}};

TEST_F(Vmalloc, LazyPurgeThresholds) {
  for (const auto &c : lazy_cases) {
    SCOPED_TRACE(c.online);
    online_scope cpus(c.online);
    purge();
    vmap_take_tlb_flushes();
    unsigned long first = 0;
    std::vector<unsigned long> seen;
    for (unsigned i = 1; i <= c.rounds; i++) {
      vmalloc_area *a = get_vm_area(512 * PG, VM_ALLOC);
      ASSERT_NE(a, nullptr);
      if (i == 1) first = ul(a->addr);
      // Freed addresses are not handed out again before the purge.
      for (unsigned long s : seen) EXPECT_NE(ul(a->addr), s);
      seen.push_back(ul(a->addr));
      free_vm_area(a);
      auto flushes = vmap_take_tlb_flushes();
      if (i < c.rounds) {
        ASSERT_TRUE(flushes.empty()) << "purged after " << i;
      } else {
        // One flush over the span of every range purged together.
        ASSERT_EQ(flushes.size(), 1u);
        EXPECT_EQ(flushes[0].first, first);
        EXPECT_EQ(flushes[0].second, seen.back() + 513 * PG);
      }
    }
    vmalloc_area *again = get_vm_area(512 * PG, VM_ALLOC);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ul(again->addr), first);
    free_vm_area(again);
  }
}

TEST_F(Vmalloc, FailedSearchPurgesThenRetries) {
  unsigned long lo = VMALLOC_START + 0x400000, hi = lo + 16 * PG;
  vmalloc_area *a = __get_vm_area(11 * PG, VM_ALLOC, lo, hi);
  ASSERT_NE(a, nullptr);
  free_vm_area(a);
  EXPECT_TRUE(vmap_take_tlb_flushes().empty());
  // Fits only once the freed range is purged.
  vmalloc_area *b = __get_vm_area(13 * PG, VM_ALLOC, lo, hi);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ul(b->addr), lo);
  auto flushes = vmap_take_tlb_flushes();
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0], std::make_pair(lo, lo + 12 * PG));
  free_vm_area(b);
}

int notifier_calls;
int count_notifier(notifier *, unsigned long, void *data) {
  notifier_calls++;
  EXPECT_EQ(*static_cast<unsigned long *>(data), 0u);
  return 0;
}

TEST_F(Vmalloc, PurgeNotifiersAndNonLazyMode) {
  notifier nb{count_notifier, nullptr, 0};
  register_vmap_purge_notifier(&nb);
  notifier_calls = 0;
  unsigned long lo = VMALLOC_START + 0x800000;
  EXPECT_EQ(__get_vm_area(8 * PG, VM_ALLOC, lo, lo + 4 * PG), nullptr);
  EXPECT_EQ(notifier_calls, 1);
  EXPECT_EQ(unregister_vmap_purge_notifier(&nb), 0);
  EXPECT_EQ(unregister_vmap_purge_notifier(&nb), -ENOENT);
  printk_clear();

  // set_iounmap_nonlazy: the next lazy free purges at once.
  vmalloc_area *a = get_vm_area(PG, VM_IOREMAP);
  ASSERT_NE(a, nullptr);
  set_iounmap_nonlazy();
  free_vm_area(a);
  EXPECT_EQ(vmap_take_tlb_flushes().size(), 1u);
}

// --- Page-backed allocation ----------------------------------------------------------

TEST_F(Vmalloc, OneBytePageAndGuard) {
  unsigned long before = free_now();
  char *p = static_cast<char *>(vmalloc(1));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ul(p), VMALLOC_START);
  EXPECT_NE(vmalloc_to_page(p), nullptr);
  EXPECT_EQ(vmalloc_to_page(p + PG), nullptr);  // the guard page
  std::string text = info();
  char want[64];
  snprintf(want, sizeof want, "    8192 ");
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find(" pages=1 vmalloc\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("vpages"), std::string::npos);
  vfree(p);
  EXPECT_EQ(info(), "");
  purge();
  EXPECT_EQ(free_now(), before + 0) << "pages or page arrays kept";
}

TEST_F(Vmalloc, ContentsThroughTheMappingAndZeroing) {
  constexpr unsigned long size = 1u << 20;
  unsigned char *p = static_cast<unsigned char *>(vmalloc(size));
  ASSERT_NE(p, nullptr);
  // Written through the window, read through each page's own frame.
  for (unsigned long off = 0; off < size; off += 509) window_write(p + off, static_cast<unsigned char>(off * 7));
  for (unsigned long off = 0; off < size; off += 509)
    ASSERT_EQ(*static_cast<unsigned char *>(vmap_host_address(p + off)), static_cast<unsigned char>(off * 7));
  // Each page is its own frame.
  EXPECT_NE(vmalloc_to_pfn(p), vmalloc_to_pfn(p + PG));
  EXPECT_NE(info().find(" pages=256 vmalloc\n"), std::string::npos);
  vfree(p);
  purge();

  unsigned char *z = static_cast<unsigned char *>(vzalloc(3 * PG));
  ASSERT_NE(z, nullptr);
  for (unsigned long off = 0; off < 3 * PG; off += 61)
    ASSERT_EQ(*static_cast<unsigned char *>(vmap_host_address(z + off)), 0);
  vfree(z);
}

TEST_F(Vmalloc, PageArrayFromVmallocAboveOnePage) {
  // 1280 pages need a 5120-byte page array, itself vmalloc'ed.
  void *p = vmalloc(1280 * PG);
  ASSERT_NE(p, nullptr);
  vmalloc_area *a = find_vm_area(p);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(is_vmalloc_addr(a->pages));
  EXPECT_NE(info().find(" pages=1280 vmalloc vpages\n"), std::string::npos) << info();
  vfree(p);
  EXPECT_EQ(info(), "");
}

TEST_F(Vmalloc, UserAreasAreAlignedAndMarked) {
  void *a = vmalloc(PG);
  void *u = vmalloc_user(PG);
  ASSERT_TRUE(a && u);
  EXPECT_EQ(ul(u) % 0x40000, 0u);
  EXPECT_TRUE(find_vm_area(u)->flags & VM_USERMAP);
  EXPECT_FALSE(find_vm_area(a)->flags & VM_USERMAP);
  EXPECT_NE(info().find(" vmalloc user\n"), std::string::npos);
  vfree(u);
  vfree(a);
}

TEST_F(Vmalloc, TooLargeOrEmptyFailsAtOnce) {
  EXPECT_EQ(vmalloc((totalram_pages + 1) * PG), nullptr);
  char want[80];
  snprintf(want, sizeof want, "vmalloc: allocation failure: %lu bytes", (totalram_pages + 1) * PG);
  EXPECT_TRUE(printk_contains(want));
  EXPECT_EQ(info(), "");
  printk_clear();
  EXPECT_EQ(vmalloc(0), nullptr);
  EXPECT_TRUE(printk_contains("vmalloc: allocation failure: 0 bytes"));
  EXPECT_TRUE(vmap_take_tlb_flushes().empty());
}

TEST_F(Vmalloc, PagesRunningOutFreeEverything) {
  // Records and page arrays come from slab objects already there: only
  // the pages run out.
  vfree(vmalloc(64 * PG));
  purge();
  rcu_grace_period();
  unsigned long before = free_now();
  // Leave 10 pages (and the slab's own reserves) to take.
  std::vector<page *> hog;
  while (free_now() > 10)
    if (page *p = alloc_pages(GFP_ATOMIC | __GFP_NOWARN, 0))
      hog.push_back(p);
    else
      break;
  unsigned long left = free_now();
  EXPECT_EQ(vmalloc(64 * PG), nullptr);
  EXPECT_TRUE(printk_contains("vmalloc: allocation failure, allocated")) << printk_raw().substr(0, 400);
  EXPECT_TRUE(printk_contains("of 266240 bytes"));
  purge();
  rcu_grace_period();
  EXPECT_EQ(info(), "");
  EXPECT_EQ(free_now(), left);
  for (page *p : hog) __free_pages(p, 0);
  EXPECT_EQ(free_now(), before);
}

TEST_F(Vmalloc, PageTableFailureUndoesTheArea) {
  purge();
  unsigned long before = free_now();
  vmap_fail_table_allocations(0);
  EXPECT_EQ(vmalloc(2 * PG), nullptr);
  EXPECT_TRUE(printk_contains("vmalloc: allocation failure, allocated 8192 of 12288 bytes")) << printk_raw();
  vmap_fail_table_allocations(-1);
  purge();
  rcu_grace_period();
  EXPECT_EQ(free_now(), before);
  EXPECT_EQ(info(), "");
}

// --- Freeing --------------------------------------------------------------------------

TEST_F(Vmalloc, BadFreesWarnAndFreeNothing) {
  char *p = static_cast<char *>(vmalloc(3 * PG));
  ASSERT_NE(p, nullptr);
  vfree(p + 12);
  auto w = take_warning_texts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("Trying to vfree() bad address"), std::string::npos) << w[0];
  vfree(reinterpret_cast<void *>(VMALLOC_START + 0x1000000));
  w = take_warning_texts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("Trying to vfree() nonexistent vm area"), std::string::npos) << w[0];
  EXPECT_NE(find_vm_area(p), nullptr);
  // An address inside the area frees all of it.
  vfree(p + 2 * PG);
  EXPECT_EQ(find_vm_area(p), nullptr);
  EXPECT_EQ(info(), "");
  // A second free is caught, not a double free of the pages.
  vfree(p);
  w = take_warning_texts();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("nonexistent vm area"), std::string::npos);
  take_warnings();
  vfree(nullptr);
}

TEST_F(Vmalloc, FreesFromInterruptsWaitForTheWork) {
#if defined(__SANITIZE_ADDRESS__)
  // The deferred list is linked through the freed areas' first words,
  // written by the (instrumented) list code; under qemu-i386 the
  // sanitizer's shadow of the window overlaps the emulator's mappings.
  GTEST_SKIP() << "window memory is not usable by address-checked code on this host";
#endif
  void *a = vmalloc(PG);
  void *b = vmalloc(2 * PG);
  ASSERT_TRUE(a && b);
  mm_placeholders.in_interrupt = [] { return true; };
  vfree(a);
  vfree(b);
  mm_placeholders.in_interrupt = nullptr;
  EXPECT_NE(find_vm_area(a), nullptr);
  EXPECT_NE(find_vm_area(b), nullptr);
  EXPECT_EQ(placeholder_run_queued_work(), 1u);  // one work item for the CPU
  EXPECT_EQ(find_vm_area(a), nullptr);
  EXPECT_EQ(find_vm_area(b), nullptr);
  void *c = vmalloc(PG);
  vfree_atomic(c);
  EXPECT_NE(find_vm_area(c), nullptr);
  EXPECT_EQ(placeholder_run_queued_work(), 1u);
  EXPECT_EQ(find_vm_area(c), nullptr);
}

TEST_F(Vmalloc, KvfreeTakesEither) {
  void *k = kmalloc(100, GFP_KERNEL);
  void *v = vmalloc(100);
  ASSERT_TRUE(k && v);
  kvfree(k);
  kvfree(v);
  EXPECT_EQ(find_vm_area(v), nullptr);
}

// --- Mappings of given pages ------------------------------------------------------------

TEST_F(Vmalloc, VmapKeepsTheCallersPages) {
  page *pages[3];
  for (auto &pg : pages) pg = alloc_page(GFP_KERNEL);
  memset(page_address(pages[1]), 0x5a, PG);
  void *p = vmap(pages, 3, VM_MAP, PAGE_KERNEL);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 3; i++) EXPECT_EQ(vmalloc_to_page(static_cast<char *>(p) + i * PG), pages[i]);
  EXPECT_EQ(window_read(static_cast<char *>(p) + PG + 5), 0x5a);
  EXPECT_NE(info().find(" vmap\n"), std::string::npos);
  // The entries are global kernel entries, and so are their empty buddies.
  pte_t *e = vmap_pte_lookup(ul(p));
  EXPECT_EQ(pte_val(*e) & 0xfff, 0x1CFUL | _page_cachable_default);
  vunmap(p);
  EXPECT_EQ(vmalloc_to_page(p), nullptr);
  // Only the global bit of a pair may stay.
  EXPECT_EQ(pte_val(*e) & ~PTE_GLOBAL, 0u);
  // Still the caller's: they can be written and freed.
  memset(page_address(pages[2]), 1, PG);
  for (auto &pg : pages) __free_page(pg);

  EXPECT_EQ(vmap(pages, static_cast<unsigned>(totalram_pages + 1), VM_MAP, PAGE_KERNEL), nullptr);
}

TEST_F(Vmalloc, MappingOverAnEntryInUseOrANullPageWarns) {
  page *pg = alloc_page(GFP_KERNEL);
  page *pages[2] = {pg, nullptr};
  vmalloc_area *a = get_vm_area(2 * PG, VM_MAP);
  ASSERT_NE(a, nullptr);
  unsigned long addr = ul(a->addr);
  EXPECT_EQ(map_kernel_range_noflush(addr, PG, PAGE_KERNEL, pages), 1);
  EXPECT_EQ(map_kernel_range_noflush(addr, PG, PAGE_KERNEL, pages), -ENOMEM);
  auto w = take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].line, 136);
  EXPECT_EQ(map_kernel_range_noflush(addr + PG, PG, PAGE_KERNEL, pages + 1), -ENOMEM);
  w = take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].line, 138);
  unmap_kernel_range(addr, 2 * PG);
  auto f = vmap_take_tlb_flushes();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], std::make_pair(addr, addr + 2 * PG));
  EXPECT_EQ(vmalloc_to_page(a->addr), nullptr);
  free_vm_area(a);
  __free_page(pg);
}

// --- Per-CPU chunk ranges --------------------------------------------------------------

TEST_F(Vmalloc, PerCpuChunkRangesFromTheTop) {
  const unsigned long offsets[] = {0, 0x100000};
  const size_t sizes[] = {0x8000, 0x8000};
  // The first set sits as high as the aligned window end allows.
  vmalloc_area **a = pcpu_get_vm_areas(offsets, sizes, 2, 0x8000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ul(a[0]->addr), 0xFF0E0000UL);
  EXPECT_EQ(ul(a[1]->addr), 0xFF1E0000UL);
  EXPECT_EQ(a[0]->size, 0x8000u);  // no guard page
  EXPECT_EQ(a[1]->flags, VM_ALLOC);
  // The next set goes just below, its ranges interleaved with the first.
  vmalloc_area **b = pcpu_get_vm_areas(offsets, sizes, 2, 0x8000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ul(b[0]->addr), 0xFF0D8000UL);
  EXPECT_EQ(ul(b[1]->addr), 0xFF1D8000UL);
  // A busy range where the third set's upper range would go moves the
  // whole set below it.
  vmalloc_area *busy = __get_vm_area(0x4000, VM_ALLOC | VM_NO_GUARD, 0xFF1D0000UL, 0xFF1D4000UL);
  ASSERT_NE(busy, nullptr);
  vmalloc_area **c = pcpu_get_vm_areas(offsets, sizes, 2, 0x8000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ul(c[1]->addr), 0xFF1C8000UL);
  EXPECT_EQ(ul(c[0]->addr), 0xFF0C8000UL);
  free_vm_area(busy);
  pcpu_free_vm_areas(a, 2);
  pcpu_free_vm_areas(b, 2);
  pcpu_free_vm_areas(c, 2);
  EXPECT_EQ(info(), "");
}

TEST_F(Vmalloc, PerCpuChunkRangesLargerThanTheWindow) {
  const unsigned long offsets[] = {0, 0x20000000};
  const size_t sizes[] = {0x1000, 0x1000};
  EXPECT_EQ(pcpu_get_vm_areas(offsets, sizes, 2, 0x1000), nullptr);
  auto w = take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].line, 2457);
}

// --- Boot ----------------------------------------------------------------------------------

TEST_F(Vmalloc, EarlyAreasBecomeRanges) {
  vmalloc_reset_for_test();
  static vmalloc_area early1, early2;
  early1 = vmalloc_area{};
  early2 = vmalloc_area{};
  early1.size = 3 * PG;
  early1.flags = VM_ALLOC;
  early2.size = PG;
  early2.flags = VM_IOREMAP;
  vm_area_register_early(&early1, PG);
  vm_area_register_early(&early2, 0x10000);
  EXPECT_EQ(ul(early1.addr), VMALLOC_START);
  EXPECT_EQ(ul(early2.addr), VMALLOC_START + 0x10000);
  vmalloc_init();
  EXPECT_EQ(find_vm_area(early2.addr), &early2);
  void *p = vmalloc(PG);
  EXPECT_EQ(ul(p), VMALLOC_START + 3 * PG);
  vfree(p);
  EXPECT_EQ(remove_vm_area(early1.addr), &early1);
  EXPECT_EQ(remove_vm_area(early2.addr), &early2);
}

// --- Small mappings, copies through the window, I/O areas with page tables -------

struct ram_pages {
  std::vector<page *> v;
  explicit ram_pages(unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      v.push_back(alloc_page(GFP_KERNEL));
      memset(page_address(v.back()), static_cast<int>(i + 1), PG);
    }
  }
  ~ram_pages() {
    for (page *p : v) __free_page(p);
  }
};

TEST_F(Vmalloc, MapRamFromBlocksAndRanges) {
  ram_pages pg(33);
  // Three mappings of three pages take 4-page slots of one 4 MiB block.
  char *m[3];
  for (auto &p : m) {
    p = static_cast<char *>(vm_map_ram(pg.v.data(), 3, 0, PAGE_KERNEL));
    ASSERT_NE(p, nullptr);
  }
  EXPECT_EQ(ul(m[0]) & (0x400000 - 1), 0u);
  EXPECT_EQ(ul(m[1]), ul(m[0]) + 4 * PG);
  EXPECT_EQ(ul(m[2]), ul(m[0]) + 8 * PG);
  EXPECT_EQ(window_read(m[1] + 2 * PG + 7), 3);
  EXPECT_EQ(vmalloc_to_page(m[2] + PG), pg.v[1]);
  // The block is a range without a vmalloc_area: not in /proc/vmallocinfo.
  EXPECT_EQ(find_vm_area(m[0]), nullptr);
  EXPECT_EQ(info(), "");
  // 32 pages still come from a block (the same one: 12 + 32 < 1024), 33 get
  // a range of their own, exactly 33 pages long.
  char *b32 = static_cast<char *>(vm_map_ram(pg.v.data(), 32, 0, PAGE_KERNEL));
  ASSERT_NE(b32, nullptr);
  EXPECT_EQ(ul(b32), ul(m[0]) + 12 * PG);
  char *r33 = static_cast<char *>(vm_map_ram(pg.v.data(), 33, 0, PAGE_KERNEL));
  ASSERT_NE(r33, nullptr);
  vmap_area *va = find_vmap_area(ul(r33));
  ASSERT_NE(va, nullptr);
  EXPECT_EQ(va->va_end - va->va_start, 33 * PG);
  EXPECT_EQ(window_read(r33 + 32 * PG), 33);
  // Unmapping clears the entries at once; the TLB waits for the lazy flush.
  vm_unmap_ram(m[1], 3);
  EXPECT_EQ(vmalloc_to_page(m[1]), nullptr);
  EXPECT_EQ(vmalloc_to_page(m[0]), pg.v[0]);
  EXPECT_TRUE(vmap_take_tlb_flushes().empty());
  // vm_unmap_aliases flushes the dirty span of the block.
  vm_unmap_aliases();
  auto f = vmap_take_tlb_flushes();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], std::make_pair(ul(m[1]), ul(m[1]) + 4 * PG));
  vm_unmap_ram(m[0], 3);
  vm_unmap_ram(m[2], 3);
  vm_unmap_ram(b32, 32);
  vm_unmap_ram(r33, 33);
  // Count 0 warns and maps nothing.
  EXPECT_EQ(vm_map_ram(pg.v.data(), 0, 0, PAGE_KERNEL), nullptr);
  auto w = take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].line, 938);
}

TEST_F(Vmalloc, MapRamBlocksAreFreedWhenUsedUp) {
  ram_pages pg(32);
  // A whole block in 32 mappings of 32 pages: it leaves its queue full,
  // and unmapping every page frees it (its range lazily).
  std::vector<char *> m;
  for (int i = 0; i < 32; i++) {
    m.push_back(static_cast<char *>(vm_map_ram(pg.v.data(), 32, 0, PAGE_KERNEL)));
    ASSERT_NE(m.back(), nullptr);
  }
  unsigned long block = ul(m[0]);
  EXPECT_EQ(ul(m[31]), block + 31 * 32 * PG);
  // The next mapping needs a new block.
  char *next = static_cast<char *>(vm_map_ram(pg.v.data(), 1, 0, PAGE_KERNEL));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(ul(next), block + 0x400000);
  for (char *p : m) vm_unmap_ram(p, 32);
  // The range waits for the purge; after it, it is gone.
  EXPECT_NE(find_vmap_area(block), nullptr);
  purge();
  EXPECT_EQ(find_vmap_area(block), nullptr);
  // A block with only free and dirty pages left is purged as fragmented:
  // the next block lands at the freed range.
  vm_unmap_ram(next, 1);
  purge();
  EXPECT_EQ(find_vmap_area(ul(next)), nullptr);
  char *again = static_cast<char *>(vm_map_ram(pg.v.data(), 1, 0, PAGE_KERNEL));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ul(again), block);
  vm_unmap_ram(again, 1);
}

TEST_F(Vmalloc, ReadAndWriteThroughTheWindow) {
  char *a = static_cast<char *>(vmalloc(2 * PG));
  char *b = static_cast<char *>(vmalloc(PG));
  vmalloc_area *io = get_vm_area(PG, VM_IOREMAP);
  ASSERT_TRUE(a && b && io);
  // a: 2 pages + guard, b right after it, then the I/O area.
  ASSERT_EQ(ul(b), ul(a) + 3 * PG);
  for (unsigned i = 0; i < 2 * PG; i++) window_write(a + i, static_cast<unsigned char>(i % 251 + 1));
  for (unsigned i = 0; i < PG; i++) window_write(b + i, 0x77);
  // From 100 bytes before a to the end of b: a's bytes, zeros for the guard
  // page (a gap between records), b's bytes.
  std::vector<char> buf(3 * PG + 100 + PG + 50, 'x');
  EXPECT_EQ(vread(buf.data(), a - 100, buf.size()), static_cast<long>(buf.size()));
  for (unsigned i = 0; i < 100; i++) ASSERT_EQ(buf[i], 0);
  for (unsigned i = 0; i < 2 * PG; i++) ASSERT_EQ(static_cast<unsigned char>(buf[100 + i]), i % 251 + 1);
  for (unsigned i = 0; i < PG; i++) ASSERT_EQ(buf[100 + 2 * PG + i], 0);
  for (unsigned i = 0; i < PG; i++) ASSERT_EQ(static_cast<unsigned char>(buf[100 + 3 * PG + i]), 0x77);
  // Past the last area: zero-filled (the I/O area reads as zeros too).
  for (size_t i = 100 + 4 * PG; i < buf.size(); i++) ASSERT_EQ(buf[i], 0);
  // Nothing at all to copy: 0.
  EXPECT_EQ(vread(buf.data(), reinterpret_cast<char *>(VMALLOC_END - 2 * PG), PG), 0);

  // Writes land in the areas only: the guard gap is skipped.
  std::vector<char> w(2 * PG + 10, 0x11);
  EXPECT_EQ(vwrite(w.data(), a + PG, w.size()), static_cast<long>(w.size()));
  EXPECT_EQ(window_read(a + PG - 1), (PG - 1) % 251 + 1);
  EXPECT_EQ(window_read(a + PG), 0x11);
  EXPECT_EQ(window_read(b), 0x11);
  EXPECT_EQ(window_read(b + 9), 0x11);
  EXPECT_EQ(window_read(b + 10), 0x77);
  // Only an I/O area in reach: nothing written, 0.
  EXPECT_EQ(vwrite(w.data(), static_cast<char *>(io->addr), 16), 0);
  // A count that wraps is cut at the top of the address space.
  EXPECT_EQ(vread(buf.data(), reinterpret_cast<char *>(0xFFFFF000UL), 0x2000), 0);
  vfree(a);
  vfree(b);
  free_vm_area(io);
}

TEST_F(Vmalloc, IoAreaWithItsPageTables) {
  pte_t *ptes[3] = {};
  vmalloc_area *area = alloc_vm_area(3 * PG, ptes);
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(area->flags & VM_IOREMAP);
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(ptes[i], nullptr);
    EXPECT_EQ(ptes[i], vmap_pte_lookup(ul(area->addr) + i * PG));
  }
  free_vm_area(area);
  // Without an array; and a page-table failure gives the area back.
  area = alloc_vm_area(PG, nullptr);
  ASSERT_NE(area, nullptr);
  free_vm_area(area);
  vmap_tables_reset();
  vmap_fail_table_allocations(0);
  EXPECT_EQ(alloc_vm_area(PG, ptes), nullptr);
  vmap_fail_table_allocations(-1);
  EXPECT_EQ(info(), "");
}

// Mapping a user-mappable area into a user address space: page by page
// through vm_insert_page, only what the area has, and the checks first.
TEST_F(Vmalloc, RemapIntoAUserArea) {
  mm_struct mm;
  std::memset(static_cast<void *>(&mm), 0, sizeof mm);
  mm.area_tree = RB_ROOT_INIT;
  page *dir = alloc_page(GFP_KERNEL);
  mm.pgd = static_cast<pgd_t *>(page_address(dir));
  pgd_init(reinterpret_cast<unsigned long>(mm.pgd));
  spin_lock_init(&mm.page_table_lock);
  constexpr unsigned long U = 0x10000000;
  auto make_area = [&mm](unsigned long pages) {
    auto *v = new vm_area_struct{};
    v->start = U;
    v->end = U + pages * PG;
    v->owner_mm = &mm;
    v->vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;
    list_init(&v->anon_vma_chain);
    return v;
  };
  auto entry = [&mm](unsigned long addr) {
    pgd_t *w = pgd_offset(mm.pgd, addr);
    return pmd_none(*w) ? __pte(0) : *pte_offset_map(w, addr);
  };
  // Undoes the mappings the way unmapping would, so vfree gets the pages.
  auto unmap = [&](vm_area_struct *v) {
    for (unsigned long a = v->start; a < v->end; a += PG) {
      pgd_t *w = pgd_offset(mm.pgd, a);
      if (pmd_none(*w)) continue;
      pte_t *pte = pte_offset_map(w, a);
      if (pte_none(*pte)) continue;
      page *p = pfn_to_page(pte_pfn(*pte));
      *pte = __pte(0);
      page_remove_rmap(p, false);
      put_page(p);
    }
  };

  void *user = vmalloc_user(3 * PG);
  void *plain = vmalloc(2 * PG);
  ASSERT_TRUE(user && plain);
  struct bad_case {
    const char *what;
    unsigned long uaddr;
    void *kaddr;
    unsigned long size;
  } bad[] = {
      {"unaligned user address", U + 8, user, PG},
      {"unaligned kernel address", U, static_cast<char *>(user) + 8, PG},
      {"no area at the kernel address", U, reinterpret_cast<void *>(VMALLOC_END - 64 * PG), PG},
      {"plain vmalloc memory", U, plain, PG},
      {"one page past the usable end (the guard page)", U, user, 4 * PG},
      {"a size that would wrap", U, static_cast<char *>(user) + PG, ~0ul - 2 * PG},
  };
  std::unique_ptr<vm_area_struct> v(make_area(4));
  for (const bad_case &c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(remap_vmalloc_range_partial(v.get(), c.uaddr, c.kaddr, c.size), -EINVAL);
    EXPECT_FALSE(v->vm_flags & VM_DONTEXPAND);
    EXPECT_TRUE(pte_none(entry(U)));
  }
  std::unique_ptr<vm_area_struct> two(make_area(2));
  EXPECT_EQ(remap_vmalloc_range(two.get(), plain, 0), -EINVAL);
  EXPECT_EQ(remap_vmalloc_range(two.get(), user, ~0ul >> 12), -EINVAL);
  // The whole user area from page 1 of the kernel area: pages 1 and 2.
  EXPECT_EQ(remap_vmalloc_range(two.get(), user, 1), 0);
  for (unsigned i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    pte_t e = entry(U + i * PG);
    ASSERT_FALSE(pte_none(e));
    EXPECT_EQ(pte_pfn(e), page_to_pfn(vmalloc_to_page(static_cast<char *>(user) + (i + 1) * PG)));
  }
  EXPECT_EQ(two->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP), VM_DONTEXPAND | VM_DONTDUMP);
  EXPECT_TRUE(two->vm_flags & VM_MIXEDMAP);
  // A page already mapped there: vm_insert_page's error comes back.
  EXPECT_EQ(remap_vmalloc_range_partial(two.get(), U, user, PG), -EBUSY);
  // Past the user area's end: the insert refuses the address.
  EXPECT_EQ(remap_vmalloc_range_partial(two.get(), U + 2 * PG, user, PG), -EFAULT);
  unmap(two.get());
  // A partial mapping of a size that is not a page multiple rounds up.
  EXPECT_EQ(remap_vmalloc_range_partial(v.get(), U + PG, user, PG + 1), 0);
  EXPECT_TRUE(pte_none(entry(U)));
  EXPECT_EQ(pte_pfn(entry(U + 2 * PG)), page_to_pfn(vmalloc_to_page(static_cast<char *>(user) + PG)));
  unmap(v.get());
  vfree(user);
  vfree(plain);
}

}  // namespace
