// A host fixture for the memory-area code: an address space built in the
// test (no page tables unless asked for), the area and reverse-map caches,
// helpers that create, link and tear down areas, and a full consistency
// check of the list, the tree, every subtree_gap and highest_end.
#pragma once

#include <algorithm>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/errno.h>
#include <varnu/mm_struct.h>
#include <varnu/rmap.h>
#include <varnu/sched.h>
#include <varnu/slab.h>

namespace varnu {
void anon_vma_reset_for_test();
}

namespace mmtest {

using namespace varnu;

constexpr unsigned long P = 0x1000;  // one page
constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

class areas : public testing::Test {
 protected:
  void SetUp() override {
    // A user thread of this address space runs the test.
    saved_task = host::boot_head(0)->task;
    host::boot_head(0)->task = &task;
    task.mm = &mm;
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, 0, nullptr);
    anon_vma_init();
    mm.area_tree = RB_ROOT_INIT;
    init_rwsem(&mm.mmap_sem);
    spin_lock_init(&mm.page_table_lock);
    atomic_set(&mm.mm_users, 1);
    atomic_set(&mm.mm_count, 1);
  }
  void TearDown() override {
    clear();
    kmem_cache_destroy(vm_area_cachep);
    vm_area_cachep = nullptr;
    anon_vma_reset_for_test();
    host::boot_head(0)->task = saved_task;
  }

  // Unlinks and frees every area.
  void clear() {
    while (vm_area_struct *v = mm.mmap) drop(v);
  }
  // Munmap's part for one area: out of list and tree, anonymous links
  // gone, record freed.
  void drop(vm_area_struct *v) {
    __vma_unlink(&mm, v, v->prev);
    mm.map_count--;
    unlink_anon_vmas(v);
    remove_vma(v);
  }

  static vm_area_struct *alloc_area(mm_struct *owner, unsigned long start, unsigned long end, unsigned long flags,
                                    unsigned long pgoff) {
    auto *v = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    v->start = start;
    v->end = end;
    v->owner_mm = owner;
    v->vm_flags = flags;
    v->file_pgoff = pgoff;
    list_init(&v->anon_vma_chain);
    return v;
  }

  // A new area [start, end) linked as mmap does it; none on overlap.
  vm_area_struct *map(unsigned long start, unsigned long end, unsigned long flags = RW, long pgoff = -1) {
    vm_area_struct *prev;
    rbtree_node **link, *parent;
    if (find_vma_links(&mm, start, end, &prev, &link, &parent)) return nullptr;
    vm_area_struct *v = alloc_area(&mm, start, end, flags, pgoff < 0 ? start / P : static_cast<unsigned long>(pgoff));
    vma_link(&mm, v, prev, link, parent);
    return v;
  }

  // The same, offered to vma_merge first.
  vm_area_struct *map_merge(unsigned long start, unsigned long end, unsigned long flags = RW,
                            struct anon_vma *av = nullptr, long pgoff = -1) {
    vm_area_struct *prev;
    rbtree_node **link, *parent;
    if (find_vma_links(&mm, start, end, &prev, &link, &parent)) return nullptr;
    unsigned long off = pgoff < 0 ? start / P : static_cast<unsigned long>(pgoff);
    if (vm_area_struct *v = vma_merge(&mm, prev, start, end, flags, av, nullptr, off)) return v;
    return map(start, end, flags, static_cast<long>(off));
  }

  // Gives [start, end), inside one area, new flags the way a protection
  // change does: merge with a neighbour, else split off the range.
  vm_area_struct *change(unsigned long start, unsigned long end, unsigned long flags) {
    vm_area_struct *vma = find_vma(&mm, start);
    EXPECT_TRUE(vma && vma->start <= start && end <= vma->end);
    if (!vma) return nullptr;
    vm_area_struct *prev = start > vma->start ? vma : vma->prev;
    unsigned long pgoff = vma->file_pgoff + (start - vma->start) / P;
    if (vm_area_struct *m = vma_merge(&mm, prev, start, end, flags, vma->anon_vma, vma->mapped_file, pgoff))
      return m;
    if (start != vma->start && split_vma(&mm, vma, start, 1)) return nullptr;
    if (end != vma->end && split_vma(&mm, vma, end, 0)) return nullptr;
    vma->vm_flags = flags;
    return vma;
  }

  static unsigned long own_gap(vm_area_struct *v) { return v->start - (v->prev ? v->prev->end : 0); }
  static vm_area_struct *of(rbtree_node *n) { return rb_entry(n, vm_area_struct, tree_node); }

  // The largest own gap below n, checking every node's stored value.
  static unsigned long check_gaps(rbtree_node *n, int &bad) {
    if (!n) return 0;
    unsigned long g = std::max({own_gap(of(n)), check_gaps(n->left, bad), check_gaps(n->right, bad)});
    if (of(n)->subtree_gap != g) bad++;
    return g;
  }

  // List and tree agree, areas sorted and apart, every subtree_gap exact,
  // highest_end and map_count right.
  void check() {
    std::vector<vm_area_struct *> list, tree;
    vm_area_struct *prev = nullptr;
    for (vm_area_struct *v = mm.mmap; v; v = v->next) {
      ASSERT_EQ(v->prev, prev);
      ASSERT_LT(v->start, v->end);
      if (prev) ASSERT_LE(prev->end, v->start);
      ASSERT_EQ(v->owner_mm, &mm);
      list.push_back(v);
      prev = v;
    }
    for (rbtree_node *n = rb_first(&mm.area_tree); n; n = rb_next(n)) tree.push_back(of(n));
    ASSERT_EQ(list, tree);
    int bad = 0;
    check_gaps(mm.area_tree.node, bad);
    EXPECT_EQ(bad, 0) << "subtree_gap values wrong";
    EXPECT_EQ(mm.highest_end, prev ? prev->end : 0);
    EXPECT_EQ(mm.map_count, static_cast<int>(list.size()));
  }

  // The areas as (start, end) pairs.
  std::vector<std::pair<unsigned long, unsigned long>> bounds() {
    std::vector<std::pair<unsigned long, unsigned long>> r;
    for (vm_area_struct *v = mm.mmap; v; v = v->next) r.emplace_back(v->start, v->end);
    return r;
  }

  mm_struct mm{};
  task_struct task{};
  task_struct *saved_task = nullptr;
};

}  // namespace mmtest
