// Address-space layout: the mmap base for the stack limits and
// personalities, the randomised program break, and the choice of a free
// range (fixed, hinted, searched top-down with a bottom-up fallback,
// colour-aligned for shared and file mappings).
#include <cstring>
#include <vector>
#include <gtest/gtest.h>

#include "host/machine.h"
#include "host/standins.h"

#include "host/test.h"

#include <mips/cacheflush.h>
#include <mips/mmap.h>
#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/mman.h>
#include <varnu/sched.h>

using namespace varnu;

namespace {

struct layout_model {
  unsigned long stack = 0x800000;
  unsigned int personality = 0;
  unsigned long random = 0;
};
layout_model *lm;

class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    model = {};
    lm = &model;
    static task_struct t;
    std::memset(static_cast<void *>(&t), 0, sizeof t);
    task = &t;
    mm = {};
    task->mm = &mm;
    saved = current_thread_info()->task;
    current_thread_info()->task = task;
    auto &h = vm_fault_placeholders;
    h.stack_rlimit = [] { return lm->stack; };
    h.personality = [] { return lm->personality; };
    h.get_random_long = [] { return lm->random; };
    shm_align_mask = 0x1fff;  // 8 KiB data-cache ways
  }
  void TearDown() override {
    vm_fault_placeholders = {};
    current_thread_info()->task = saved;
    shm_align_mask = 0xfff;
    legacy_va_layout = 0;
  }
  layout_model model;
  mm_struct mm;
  task_struct *task, *saved;
};

TEST_F(Layout, MmapBase) {
  struct {
    unsigned long stack;
    unsigned int personality;
    int legacy_sysctl;
    bool randomize;
    unsigned long random;
    unsigned long base;
    bool topdown;
  } const cases[] = {
      {0x800000, 0, 0, false, 0, 0x78000000, true},            // 8 MiB stack: the 128 MiB minimum gap
      {0x800000, 0, 0, true, 0x123, 0x78000000 - 0x123000, true},
      {0x800000, 0, 0, false, 0xfff, 0x78000000, true},        // not randomised: no offset
      {0x10000000, 0, 0, false, 0, 0x70000000, true},          // 256 MiB
      {0x7ffffffe, 0, 0, false, 0, 0x15556000, true},          // clamped to five sixths
      {0x7fffffff, 0, 0, false, 0, 0x2aaab000, false},         // unlimited: legacy bottom-up
      {0x7fffffff, 0, 0, true, 0x10, 0x2aabb000, false},
      {0x800000, 0x200000, 0, false, 0, 0x2aaab000, false},    // compatible-layout personality
      {0x800000, 0, 1, false, 0, 0x2aaab000, false},           // vm.legacy_va_layout
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.base);
    model.stack = c.stack;
    model.personality = c.personality;
    model.random = c.random;
    legacy_va_layout = c.legacy_sysctl;
    task->flags = c.randomize ? 0x400000 : 0;
    arch_pick_mmap_layout(&mm);
    EXPECT_EQ(mm.mmap_base, c.base);
    EXPECT_EQ(mm.get_unmapped_area, c.topdown ? arch_get_unmapped_area_topdown : arch_get_unmapped_area);
  }
  model.random = ~0UL;
  EXPECT_EQ(arch_mmap_rnd(), 0xfff000u);
}

TEST_F(Layout, RandomizedBreak) {
  mm.brk = 0x00412345;
  model.random = 0;
  EXPECT_EQ(arch_randomize_brk(&mm), 0x00413000u);
  model.random = 0x7ff;
  EXPECT_EQ(arch_randomize_brk(&mm), 0x00413000u + 0x7ff000u);
  mm.brk = 0xfffff000;  // wraps: keep the break
  model.random = 0x10;
  EXPECT_EQ(arch_randomize_brk(&mm), 0xfffff000u);
}

TEST_F(Layout, FixedMappings) {
  struct {
    unsigned long addr, len, pgoff, flags, want;
  } const cases[] = {
      {0x10001000, 0x1000, 0, 0x10 | 0x01, static_cast<unsigned long>(-EINVAL)},  // shared, off colour
      {0x10001000, 0x1000, 0, 0x10 | 0x02, 0x10001000},                           // private: accepted
      {0x10001000, 0x1000, 1, 0x10 | 0x01, 0x10001000},                           // colour matches offset
      {0x10002000, 0x1000, 0, 0x10 | 0x01, 0x10002000},
      {0x7ffff000, 0x2000, 0, 0x10, static_cast<unsigned long>(-EINVAL)},          // past the task size
      {0x7ffff000, 0x1000, 0, 0x10, 0x7ffff000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, c.addr, c.len, c.pgoff, c.flags), c.want);
  }
  EXPECT_EQ(arch_get_unmapped_area(nullptr, 0, 0x80001000, 0, 0), static_cast<unsigned long>(-ENOMEM));
}

// Links an area [start, end) into the test's address space.
void add_area(mm_struct *mm, vm_area_struct *a, unsigned long start, unsigned long end) {
  *a = {};
  a->start = start;
  a->end = end;
  a->owner_mm = mm;
  a->vm_flags = VM_READ;
  list_init(&a->anon_vma_chain);
  vm_area_struct *prev;
  rbtree_node **link, *parent;
  ASSERT_EQ(find_vma_links(mm, start, end, &prev, &link, &parent), 0);
  vma_link(mm, a, prev, link, parent);
}

TEST_F(Layout, HintsAndSearches) {
  if (host::catch_bug([&] { find_vma(&mm, 0); })) GTEST_SKIP() << "the memory-area code is not built yet";
  mm.mmap_base = 0x78000000;
  static vm_area_struct low, mid, high;
  add_area(&mm, &mid, 0x20000000, 0x20010000);
  // A free hint is taken (page aligned, or colour aligned when shared).
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0x10000123, 0x1000, 0, 0), 0x10001000u);
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0x10001000, 0x1000, 1, 0x01), 0x10003000u);
  // A hint colliding with an area is ignored: the highest fit below the base.
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0x1ffff000, 0x2000, 0, 0), 0x77ffe000u);
  // A hint above task size - length is ignored too.
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0x7ffff000, 0x2000, 0, 0), 0x77ffe000u);
  // Shared mappings are placed at their offset's colour.
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0, 0x3000, 2, 0x01), 0x77ffc000u);
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0, 0x3000, 2, 0), 0x77ffd000u) << "private: no colour";
  // With no room below the base, the search falls back to bottom-up above it.
  add_area(&mm, &low, 0x1000, 0x20000000);
  add_area(&mm, &high, 0x20010000, 0x7ffff000);
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0, 0x1000, 0, 0), 0x7ffff000u);
  EXPECT_EQ(arch_get_unmapped_area_topdown(nullptr, 0, 0x2000, 0, 0), static_cast<unsigned long>(-ENOMEM));
  // Bottom-up searches above the base only.
  EXPECT_EQ(arch_get_unmapped_area(nullptr, 0, 0x1000, 0, 0), 0x7ffff000u);
  mm.mmap_base = 0x1000;
  EXPECT_EQ(arch_get_unmapped_area(nullptr, 0, 0x1000, 0, 0), 0x7ffff000u) << "the lowest gap is the highest";
}

}  // namespace
