// The boot bitmap allocator: inward and outward rounding, exclusive
// reservations, the shared partly used frame, goal retries, the hand-over
// to the buddy allocator in order-5 blocks and single frames, and the
// fall-back to kmalloc once the slab allocator works.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/bootmem.h>
#include <varnu/errno.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;
using namespace varnu::host;

// One node of 64 frames over an arena block; its bitmap sits in a separate
// block, as if in the frames after the kernel image.
class Bootmem : public testing::Test {
 protected:
  static constexpr unsigned kOrder = 6;
  char *ram = nullptr;
  char *bitmap_block = nullptr;
  unsigned long first = 0;  // first frame of the node

  void SetUp() override {
    mmtest::reset_mm_state();
    ram = static_cast<char *>(arena_alloc_frames(kOrder));
    bitmap_block = static_cast<char *>(arena_alloc_frames(0));
    ASSERT_TRUE(ram && bitmap_block);
    first = __pa(ram) >> PAGE_SHIFT;
    EXPECT_EQ(init_bootmem_node(NODE_DATA(0), __pa(bitmap_block) >> PAGE_SHIFT, first, first + 64), 8u);
  }
  void TearDown() override {
    mmtest::reset_mm_state();
    arena_free_frames(ram, kOrder);
    arena_free_frames(bitmap_block, 0);
  }

  unsigned long addr(unsigned long frame_offset) const { return (first + frame_offset) << PAGE_SHIFT; }
  bool reserved(unsigned long i) const {
    return test_bit(i, static_cast<unsigned long *>(bootmem_node_data[0].node_bootmem_map));
  }
  std::vector<int> bits(unsigned long n) const {
    std::vector<int> v;
    for (unsigned long i = 0; i < n; i++) v.push_back(reserved(i));
    return v;
  }
};

TEST_F(Bootmem, FreeRoundsInwardReserveOutward) {
  EXPECT_EQ(bits(4), (std::vector<int>{1, 1, 1, 1}));  // every frame starts reserved
  free_bootmem(addr(0) + 0x1800, 0x2000);
  EXPECT_EQ(bits(4), (std::vector<int>{1, 1, 0, 1}));  // only frame 2
  reserve_bootmem(addr(2), PAGE_SIZE, BOOTMEM_DEFAULT);
  free_bootmem(addr(0), 8 * PAGE_SIZE);
  EXPECT_EQ(reserve_bootmem(addr(0) + 0x1800, 0x2000, BOOTMEM_DEFAULT), 0);
  EXPECT_EQ(bits(5), (std::vector<int>{0, 1, 1, 1, 0}));  // frames 1 to 3
  // Less than a frame frees nothing.
  free_bootmem(addr(1) + 10, 100);
  EXPECT_TRUE(reserved(1));
}

TEST_F(Bootmem, ExclusiveReservationOfAReservedFrameLeavesNoNewBits) {
  free_bootmem(addr(0), 8 * PAGE_SIZE);
  reserve_bootmem(addr(3), PAGE_SIZE, BOOTMEM_DEFAULT);
  // Again without the flag: silently fine.
  EXPECT_EQ(reserve_bootmem(addr(3), PAGE_SIZE, BOOTMEM_DEFAULT), 0);
  EXPECT_EQ(reserve_bootmem_node(NODE_DATA(0), addr(1), 4 * PAGE_SIZE, BOOTMEM_EXCLUSIVE), -EBUSY);
  EXPECT_EQ(bits(6), (std::vector<int>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(reserve_bootmem(addr(1), 4 * PAGE_SIZE, BOOTMEM_EXCLUSIVE), -EBUSY);
  EXPECT_EQ(bits(6), (std::vector<int>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(reserve_bootmem(addr(4), 2 * PAGE_SIZE, BOOTMEM_EXCLUSIVE), 0);
  EXPECT_EQ(bits(6), (std::vector<int>{0, 0, 0, 1, 1, 1}));
}

TEST_F(Bootmem, SmallAllocationsShareTheirFrame) {
  free_bootmem(addr(0), 64 * PAGE_SIZE);
  memset(ram, 0x77, 2 * PAGE_SIZE);
  char *a = static_cast<char *>(__alloc_bootmem(100, 64, 0));
  char *b = static_cast<char *>(__alloc_bootmem(100, 64, 0));
  ASSERT_EQ(a, ram);
  EXPECT_EQ(b, ram + 128);  // the first's end rounded up to 64
  for (int i = 0; i < 100; i++) ASSERT_EQ(b[i], 0);
  EXPECT_EQ(bits(2), (std::vector<int>{1, 0}));
  // A page-aligned request after them takes the next frame.
  char *c = static_cast<char *>(__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0));
  EXPECT_EQ(c, ram + PAGE_SIZE);
  // Freed frames are found again (the hint moves back).
  free_bootmem(__pa(c), PAGE_SIZE);
  EXPECT_EQ(__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0), c);
}

TEST_F(Bootmem, GoalsAlignmentAndLimits) {
  free_bootmem(addr(0), 64 * PAGE_SIZE);
  // Goal inside the node: from there, aligned.
  EXPECT_EQ(__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, addr(10)), ram + 10 * PAGE_SIZE);
  EXPECT_EQ(__alloc_bootmem(PAGE_SIZE, 8 * PAGE_SIZE, addr(10)), ram + 16 * PAGE_SIZE);
  // A goal above all memory: the retry from 0 succeeds, from the hint
  // left by the last allocation.
  EXPECT_EQ(__alloc_bootmem_nopanic(PAGE_SIZE, PAGE_SIZE, addr(200)), ram + 17 * PAGE_SIZE);
  EXPECT_EQ(__alloc_bootmem_node(NODE_DATA(0), PAGE_SIZE, PAGE_SIZE, addr(200)), ram + 18 * PAGE_SIZE);
  // Too big for what is left.
  EXPECT_EQ(__alloc_bootmem_nopanic(63 * PAGE_SIZE, PAGE_SIZE, 0), nullptr);
  EXPECT_EQ(__alloc_bootmem_node_nopanic(NODE_DATA(0), 63 * PAGE_SIZE, PAGE_SIZE, 0), nullptr);
  auto bug = catch_panic([] { __alloc_bootmem(63 * PAGE_SIZE, PAGE_SIZE, 0); });
  EXPECT_TRUE(bug.has_value());
  EXPECT_TRUE(printk_contains("bootmem alloc of 258048 bytes failed!\n"));
  EXPECT_TRUE(printk_contains("Kernel panic - not syncing: Out of memory"));
  // Zero size and a misaligned request are fatal.
  EXPECT_TRUE(catch_bug([] { __alloc_bootmem_nopanic(0, 64, 0); }).has_value());
  EXPECT_TRUE(catch_bug([] { __alloc_bootmem_nopanic(64, 48, 0); }).has_value());
}

TEST_F(Bootmem, AGoalAboveAllMemoryStartsFromTheBottom) {
  free_bootmem(addr(0), 64 * PAGE_SIZE);
  EXPECT_EQ(__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, addr(200)), ram);
}

TEST_F(Bootmem, DoubleFreeAndMarkingOutsideTheNodeAreFatal) {
  free_bootmem(addr(0), PAGE_SIZE);
  EXPECT_TRUE(catch_bug([&] { free_bootmem(addr(0), PAGE_SIZE); }).has_value());
  EXPECT_TRUE(catch_bug([&] { free_bootmem_node(NODE_DATA(0), addr(60), 8 * PAGE_SIZE); }).has_value());
}

TEST_F(Bootmem, DebugLines) {
  char none[] = "";
  bootmem_debug_setup(none);
  free_bootmem(addr(0), 2 * PAGE_SIZE);
  __alloc_bootmem(100, 64, 0);
  EXPECT_TRUE(printk_contains("bootmem::mark_bootmem_node nid=0 start="));
  EXPECT_TRUE(printk_contains("bootmem::__free nid=0 start="));
  EXPECT_TRUE(printk_contains("bootmem::alloc_bootmem_bdata nid=0 size=64 [1 pages] align=40 goal=0 limit=0\n"));
  EXPECT_TRUE(printk_contains("bootmem::__reserve nid=0 start="));
}

TEST_F(Bootmem, AfterTheSlabAllocatorKmallocServes) {
  mm_placeholders.slab_is_available = [] { return true; };
  void *p = __alloc_bootmem(100, 64, 0);
  void *q = __alloc_bootmem(100, 64, 0);
  ASSERT_TRUE(p && q);
  EXPECT_EQ(take_warnings().size(), 1u);  // once per entry point
  void *r = __alloc_bootmem_node(NODE_DATA(0), 100, 64, 0);
  EXPECT_EQ(take_warnings().size(), 1u);
  for (int i = 0; i < 100; i++) ASSERT_EQ(static_cast<char *>(p)[i], 0);
  kfree(p);
  kfree(q);
  kfree(r);
}

TEST_F(Bootmem, BitmapPages) {
  EXPECT_EQ(bootmem_bootmap_pages(1), 1u);
  EXPECT_EQ(bootmem_bootmap_pages(32768), 1u);
  EXPECT_EQ(bootmem_bootmap_pages(32769), 2u);
  EXPECT_EQ(bootmem_bootmap_pages(65536), 2u);
}

// The hand-over, in a booted picture: the node's last 64 frames are free.
// Order-5 blocks and single frames are told apart by a descriptor left in
// a bad state: a whole block is refused with it, a single frame alone.
struct handover_case {
  const char *what;
  int reserved_frame;  // of the 64, or -1
  int bad_frame;       // of the 64, or -1
  unsigned long lost;  // frames of the 64 that do not reach the free lists
};

TEST(BootmemHandover, OrderFiveBlocksAndSingleFrames) {
  const handover_case cases[] = {
      {"all free", -1, -1, 0},
      {"a bad frame spoils its order-5 block", -1, 3, 32},
      {"frame 5 reserved: 0-4 and 6-31 go singly", 5, 3, 1},
      {"the second block stays whole", 5, 40, 32},
  };
  for (const handover_case &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned long group = 0;
    mmtest::boot_options opt;
    opt.before_handover = [&] {
      group = max_low_pfn - 64;
      if (c.reserved_frame >= 0) reserve_bootmem(PFN_PHYS(group + c.reserved_frame), PAGE_SIZE, 0);
      if (c.bad_frame >= 0) pfn_to_page(group + c.bad_frame)->mapping = reinterpret_cast<address_space *>(0x1000);
    };
    mmtest::memory mem(12, {{0, 16u << 20}}, opt);
    zone *z = mem.normal();
    EXPECT_EQ(mem.handed_over(), totalram_pages - mem.totalram_before_handover());
    unsigned long lost = z->managed_pages - mmtest::free_pages_exact_count(z);
    EXPECT_EQ(lost, c.lost);
    if (c.bad_frame >= 0) {
      EXPECT_TRUE(printk_contains("BUG: Bad page state in process swapper/0"));
      EXPECT_EQ(tainted_mask, 1UL << TAINT_BAD_PAGE);
    }
    printk_clear();
  }
}

TEST(BootmemHandover, CountIsFreeFramesPlusBitmapPages) {
  unsigned long free_before = 0;
  mmtest::boot_options opt;
  opt.before_handover = [&] {
    // Free frames of the bitmap: count the clear bits.
    bootmem_data *b = &bootmem_node_data[0];
    for (unsigned long i = 0; i < b->node_low_pfn - b->node_min_pfn; i++)
      if (!test_bit(i, static_cast<unsigned long *>(b->node_bootmem_map))) free_before++;
  };
  mmtest::memory mem(12, {{0, 16u << 20}}, opt);
  EXPECT_EQ(mem.handed_over(), free_before + bootmem_bootmap_pages(mem.end_pfn()));
  EXPECT_EQ(totalram_pages, mem.handed_over());
  EXPECT_EQ(mem.normal()->managed_pages, mem.handed_over());
  EXPECT_EQ(bootmem_node_data[0].node_bootmem_map, nullptr);
  // After the hand-over, boot memory frees go straight to the buddy
  // allocator; a bitmap operation warns and does nothing.
  free_bootmem(mem.base() + PAGE_SIZE * 100, PAGE_SIZE);
  EXPECT_EQ(take_warnings().size(), 1u);
  EXPECT_EQ(__alloc_bootmem_nopanic(PAGE_SIZE, PAGE_SIZE, 0), nullptr);
}

TEST(BootmemHandover, ReserveBootmemRegionMarksDescriptors) {
  mmtest::memory mem(12, {{0, 16u << 20}});
  page *p = alloc_pages(GFP_KERNEL, 1);
  ASSERT_NE(p, nullptr);
  phys_addr_t pa = PFN_PHYS(page_to_pfn(p));
  reserve_bootmem_region(pa + 1, pa + PAGE_SIZE + 1);
  EXPECT_TRUE(PageReserved(p));
  EXPECT_TRUE(PageReserved(p + 1));
  ClearPageReserved(p);
  ClearPageReserved(p + 1);
  __free_pages(p, 1);
}

}  // namespace
