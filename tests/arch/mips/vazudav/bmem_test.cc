// Reserved media memory on the host port: the "bmem" option's placement
// and refusals, the defaults and the carving of the usable RAM (through the
// boot bitmap allocator's free frames), the extra region of
// the second controller (placed after the kernel's memory when the first
// controller is split), the "bmem.N" resources and the lookups.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "arch/mips/kernel/boot_memory.h"
#include "host/setup_standins.h"
#include "host/standins.h"

#include <mips/bmem.h>
#include <varnu/mm_struct.h>
#include <mips/page.h>
#include <mips/pgtable.h>
#include <mips/vazudav.h>
#include <varnu/errno.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/printk.h>
#include <varnu/setup_placeholders.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;
using mem_range = boottest::range;

constexpr unsigned long MiB = 1ul << 20;

struct want_region {
  u32 addr, size;
  int valid;
  bool operator==(const want_region &) const = default;
};
void PrintTo(const want_region &r, std::ostream *os) {
  *os << std::hex << "{0x" << r.addr << ", 0x" << r.size << ", " << r.valid << "}";
}

class Bmem : public testing::Test {
 protected:
  void SetUp() override { reset(256); }
  void reset(unsigned long dram0_mb) {
    memset(bmem_regions, 0, sizeof(bmem_regions));
    n_bmem_regions = 0;
    bmem_disabled = 0;
    bmem_defaults_set = 0;
    zzr_dram0_size_mb = dram0_mb;
    zzr_dram1_size_mb = 0;
    zzr_dram1_varnu_mb = 0;
    zzr_dram1_start = 0x60000000;
    host::printk_clear();
  }
  void option(const char *value) {
    std::string v(value);
    bmem_setup(v.data());
  }
  std::vector<want_region> regions() const {
    std::vector<want_region> v;
    for (unsigned i = 0; i < n_bmem_regions; i++)
      v.push_back({bmem_regions[i].addr, bmem_regions[i].size, bmem_regions[i].valid});
    return v;
  }
};

TEST_F(Bmem, OptionPlacementAndRefusals) {
  struct {
    unsigned long dram0_mb;
    std::vector<const char *> words;
    std::vector<want_region> want;
    const char *message;
  } cases[] = {
      {256, {"192M@64M"}, {{0x4000000, 0xc000000, 0}}, nullptr},
      {256, {"32M"}, {{0xe000000, 0x2000000, 0}}, nullptr},  // top of lower memory
      {512, {"32M"}, {{0xe000000, 0x2000000, 0}}, nullptr},  // lower memory stops at 256 MiB
      {128, {"32M"}, {{0x6000000, 0x2000000, 0}}, nullptr},
      {256, {"100"}, {}, KERN_WARNING "bmem: ignoring invalid range '100' (is it missing an 'M' suffix?)\n"},
      {256, {"16M@100"}, {}, KERN_WARNING "bmem: ignoring invalid range '16M@100' (is it missing an 'M' suffix?)\n"},
      {256, {"2G"}, {}, KERN_WARNING "bmem: argument '2G' is out of range, ignoring\n"},
      {256, {"16M@3G"}, {}, KERN_WARNING "bmem: argument '16M@3G' is out of range, ignoring\n"},
      {256, {"1G@2G"}, {{0x80000000, 0x40000000, 0}}, nullptr},  // both limits included
      {256, {"256M"}, {}, KERN_WARNING "bmem: '256M' is larger than lower memory (256 MB), ignoring\n"},
      {256, {"0"}, {}, KERN_INFO "bmem: disabling reserved memory\n"},
      {256,
       {"16M@16M", "16M@32M", "16M@48M", "16M@64M", "16M@80M"},
       {{0x1000000, 0x1000000, 0}, {0x2000000, 0x1000000, 0}, {0x3000000, 0x1000000, 0}, {0x4000000, 0x1000000, 0}},
       KERN_WARNING "bmem: too many regions, ignoring extras\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.words.back());
    reset(c.dram0_mb);
    for (const char *w : c.words) option(w);
    EXPECT_EQ(regions(), c.want);
    if (c.message) EXPECT_EQ(host::printk_raw(), c.message);
    else EXPECT_EQ(host::printk_raw(), "");
  }
  // "bmem" without "=" is ignored.
  reset(256);
  EXPECT_EQ(bmem_setup(nullptr), 0);
  EXPECT_EQ(n_bmem_regions, 0u);
}

// The first hand-over applies the defaults; each range is carved.
TEST_F(Bmem, DefaultsAndCarving) {
  struct {
    const char *what;
    unsigned long dram0_mb;
    std::vector<const char *> words;
    std::vector<mem_range> ranges;  // handed over
    std::vector<mem_range> freed;
    std::vector<want_region> want;
  } cases[] = {
      {"512 MiB, no option: 192 MiB at 64 MiB", 512, {},
       {{0x400000, 256 * MiB - 0x400000}, {0x20000000, 256 * MiB}},
       {{0x400000, 64 * MiB - 0x400000}, {0x20000000, 256 * MiB}},
       {{0x4000000, 0xc000000, 1}}},
      {"64 MiB, no option: none", 64, {}, {{0x400000, 60 * MiB}}, {{0x400000, 60 * MiB}}, {}},
      {"128 MiB, no option: 64 MiB at 64 MiB", 128, {}, {{0x400000, 124 * MiB}},
       {{0x400000, 60 * MiB}}, {{0x4000000, 0x4000000, 1}}},
      {"a region in the middle of a range", 256, {"16M@32M"}, {{0x400000, 252 * MiB}},
       {{0x400000, 28 * MiB}, {48 * MiB, 208 * MiB}}, {{0x2000000, 0x1000000, 1}}},
      {"regions found lowest first, in any table order", 256, {"16M@128M", "16M@32M"}, {{0x400000, 252 * MiB}},
       {{0x400000, 28 * MiB}, {48 * MiB, 80 * MiB}, {144 * MiB, 112 * MiB}},
       {{0x8000000, 0x1000000, 1}, {0x2000000, 0x1000000, 1}}},
      {"a region over the image never becomes valid", 256, {"4M@4K", "16M@32M"}, {{0x400000, 252 * MiB}},
       {{0x400000, 28 * MiB}, {48 * MiB, 208 * MiB}}, {{0x1000, 0x400000, 0}, {0x2000000, 0x1000000, 1}}},
      {"a region crossing the end of a range never becomes valid", 512, {"16M@248M"},
       {{0x400000, 252 * MiB}, {0x20000000, 256 * MiB}},
       {{0x400000, 252 * MiB}, {0x20000000, 256 * MiB}}, {{0xf800000, 0x1000000, 0}}},
      {"disabled: the default and given regions go", 256, {"16M@32M", "0"}, {{0x400000, 252 * MiB}},
       {{0x400000, 252 * MiB}}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset(c.dram0_mb);
    // The bitmap allocator over the first 768 MiB, every frame reserved.
    boottest::ram_block bitmap(3);
    boottest::start_bootmem(bitmap, 0x30000);
    for (const char *w : c.words) option(w);
    for (const mem_range &r : c.ranges) zzr_free_bootmem(r.start, r.size);
    EXPECT_EQ(boottest::free_runs(0x30000), c.freed);
    EXPECT_EQ(regions(), c.want);
  }
}

TEST_F(Bmem, CarvingMessages) {
  boottest::ram_block bitmap(2);
  boottest::start_bootmem(bitmap, 0x10000);
  option("192M@64M");
  host::printk_clear();
  zzr_free_bootmem(0x400000, 256 * MiB - 0x400000);
  EXPECT_EQ(host::printk_raw(),
            KERN_DEBUG "bmem: adding 60 MB VARNU region at 4 MB (0x03c00000@0x00400000)\n"
            KERN_INFO "bmem: adding 192 MB RESERVED region at 64 MB (0x0c000000@0x04000000)\n");
}

TEST_F(Bmem, ExtraRegionOfTheSecondController) {
  struct {
    const char *what;
    unsigned long dram1_mb;
    int varnu_mb;
    unsigned long start;
    unsigned existing;
    std::vector<want_region> want;
    const char *message;
  } cases[] = {
      {"second controller", 512, 0, 0x60000000, 1, {{0x60000000, 0x20000000, 1}},
       "bmem: adding extra 512 MB RESERVED region at 1536 MB (0x20000000@0x60000000)\n"},
      {"part used by the kernel", 512, 128, 0x60000000, 1, {{0x68000000, 0x18000000, 1}},
       "bmem: adding extra 384 MB RESERVED region at 1664 MB (0x18000000@0x68000000)\n"},
      // The rest of a 2 GiB first controller follows the kernel's 768 MiB of
      // upper memory at 0x20000000: it starts at 0x50000000.
      {"split first controller", 1024, 0, 0x20000000, 1, {{0x50000000, 0x40000000, 1}},
       "bmem: adding extra 1024 MB RESERVED region at 1280 MB (0x40000000@0x50000000)\n"},
      {"none", 0, 0, 0x60000000, 1, {}, nullptr},
      {"all used by the kernel", 256, 256, 0x60000000, 1, {}, nullptr},
      {"table full", 512, 0, 0x60000000, 4, {}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset(256);
    for (unsigned i = 0; i < c.existing; i++) bmem_regions[n_bmem_regions++] = {0x1000000 * (i + 1), 0x1000000, 1};
    zzr_dram1_size_mb = c.dram1_mb;
    zzr_dram1_varnu_mb = c.varnu_mb;
    zzr_dram1_start = c.start;
    host::printk_clear();
    EXPECT_EQ(zzr_memc1_bmem(), 0);
    std::vector<want_region> all = regions();
    std::vector<want_region> added(all.begin() + c.existing, all.end());
    EXPECT_EQ(added, c.want);
    if (c.message) EXPECT_EQ(host::printk_raw(), std::string(KERN_INFO) + c.message);
    else EXPECT_EQ(host::printk_raw(), "");
  }
}

TEST_F(Bmem, ResourcesAndLookupsCountValidRegionsOnly) {
  bmem_regions[0] = {0x1000000, 0x1000000, 0};  // never set aside
  bmem_regions[1] = {0x4000000, 0xc000000, 1};
  bmem_regions[2] = {0x2000000, 0x800000, 1};
  n_bmem_regions = 3;

  EXPECT_EQ(bmem_region_setup(), 0);
  // The memory tree's first level, in address order.
  std::vector<std::string> got;
  std::vector<resource *> made;
  for (resource *r = iomem_resource.child; r != nullptr; r = r->sibling) {
    EXPECT_EQ(r->parent, &iomem_resource);
    char line[64];
    snprintf(line, sizeof(line), "%s %08x-%08x %x", r->name, r->start, r->end, r->flags);
    got.push_back(line);
    made.push_back(r);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"bmem.1 02000000-027fffff 200", "bmem.0 04000000-0fffffff 200"}));
  iomem_resource.child = nullptr;
  for (resource *r : made) {
    kfree(r->name);
    kfree(r);
  }

  unsigned long addr = 0, size = 0;
  EXPECT_EQ(bmem_region_info(0, &addr, &size), 0);
  EXPECT_EQ(addr, 0x4000000u);
  EXPECT_EQ(size, 0xc000000u);
  EXPECT_EQ(bmem_region_info(1, &addr, &size), 0);
  EXPECT_EQ(addr, 0x2000000u);
  EXPECT_EQ(bmem_region_info(2, &addr, &size), -ENOENT);
  EXPECT_EQ(bmem_region_info(-1, &addr, &size), -ENOENT);

  EXPECT_EQ(bmem_find_region(0x4000000, 0xc000000), 0);
  EXPECT_EQ(bmem_find_region(0x2100000, 0x1000), 1);
  EXPECT_EQ(bmem_find_region(0x27ff000, 0x2000), -ENOENT);   // runs past the end
  EXPECT_EQ(bmem_find_region(0x1000000, 0x1000), -ENOENT);   // invalid region
  EXPECT_EQ(bmem_find_region(0xfffffff0, 0x100), -ENOENT);   // wraps
}

TEST_F(Bmem, ResourceAllocationFailureEndsTheLoop) {
  bmem_regions[0] = {0x4000000, 0x1000000, 1};
  bmem_regions[1] = {0x6000000, 0x1000000, 1};
  n_bmem_regions = 2;
  host::fail_allocations(2, 1);  // the second region's record
  EXPECT_EQ(bmem_region_setup(), 0);
  host::stop_failing_allocations();
  resource *r = iomem_resource.child;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->sibling, nullptr);
  EXPECT_STREQ(r->name, "bmem.0");
  kfree(r->name);
  kfree(r);
  iomem_resource.child = nullptr;
}

// The walk behind the pinning of user mappings of media memory, over a
// 16 MiB arena block with page descriptors (one sparse section).
TEST_F(Bmem, UserPageInARegionIsFoundAndReferenced) {
  boottest::ram_block ram(12);
  const unsigned long B = ram.base(), end_pfn = (B + 16 * MiB) >> PAGE_SHIFT;
  boottest::start_bootmem(ram, end_pfn, true);
  memory_present(0, B >> PAGE_SHIFT, end_pfn);
  sparse_init();
  ASSERT_FALSE(pfn_valid(0x30000));  // section 3: no page descriptors

  bmem_regions[0] = {static_cast<u32>(B + 2 * MiB), static_cast<u32>(MiB), 0};  // never became valid
  bmem_regions[1] = {static_cast<u32>(B + 8 * MiB), static_cast<u32>(4 * MiB), 1};
  bmem_regions[2] = {0x30000000, static_cast<u32>(16 * MiB), 1};  // valid but without descriptors
  n_bmem_regions = 3;

  alignas(4096) static pgd_t pgd[PTRS_PER_PGD];
  alignas(4096) static pte_t ptes[PTRS_PER_PTE];
  pgd_init(reinterpret_cast<unsigned long>(pgd));
  memset(ptes, 0, PAGE_SIZE);
  const unsigned long va = 0x00400000;  // directory entry 1
  pgd[1] = __pgd(reinterpret_cast<unsigned long>(ptes));
  const unsigned long frames[] = {
      B + 8 * MiB + 0x1000,   // 0: inside
      B + 8 * MiB - 0x1000,   // 1: just below the region
      B + 12 * MiB - 0x1000,  // 2: the region's last page
      B + 12 * MiB,           // 3: just above it
      B + 2 * MiB,            // 4: in the region that never became valid
      0x30001000,             // 5: in a valid region, no page descriptor
      B + 8 * MiB + 0x3000,   // 6: a tail page of a compound page
  };
  for (unsigned i = 0; i < std::size(frames); i++) ptes[i] = __pte(frames[i] | PTE_PRESENT | PTE_VALID);
  ptes[7] = __pte(PTE_GLOBAL);  // empty but for the global bit

  struct {
    unsigned slot;
    int result;
  } cases[] = {{0, 0}, {1, -EFAULT}, {2, 0}, {3, -EFAULT}, {4, -EFAULT}, {5, -EFAULT}, {7, -EFAULT}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.slot);
    page *got = nullptr;
    EXPECT_EQ(bmem_pgd_get_page(pgd, va + c.slot * PAGE_SIZE + 0x123, &got), c.result);
    if (c.result == 0) {
      ASSERT_EQ(got, pfn_to_page(frames[c.slot] >> PAGE_SHIFT));
      EXPECT_EQ(page_ref_count(got), 1);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
  EXPECT_EQ(bmem_pgd_get_page(pgd, 0x00800000, nullptr), -EFAULT);  // directory entry without a table
  // The pinning code asks through the address space: its directory.
  mm_struct mm{};
  mm.pgd = pgd;
  EXPECT_EQ(bmem_get_page(&mm, nullptr, va + 0x10, nullptr), 0);
  EXPECT_EQ(bmem_get_page(&mm, nullptr, va + 3 * PAGE_SIZE, nullptr), -EFAULT);

  // Without somewhere to store the page: found, no reference taken.
  page *p0 = pfn_to_page(frames[0] >> PAGE_SHIFT);
  EXPECT_EQ(bmem_pgd_get_page(pgd, va, nullptr), 0);
  EXPECT_EQ(page_ref_count(p0), 1);

  // A tail page: the reference goes to the head.
  page *head = pfn_to_page((B + 8 * MiB + 0x2000) >> PAGE_SHIFT), *tail = head + 1;
  set_compound_head(tail, head);
  page *got = nullptr;
  EXPECT_EQ(bmem_pgd_get_page(pgd, va + 6 * PAGE_SIZE, &got), 0);
  EXPECT_EQ(got, tail);
  EXPECT_EQ(page_ref_count(head), 1);
  EXPECT_EQ(page_ref_count(tail), 0);
}

}  // namespace
