// Memory areas: look-up, linking, merging, splitting and the gap tree,
// checked against a model of the mapped pages after seeded random
// sequences, plus the merge rules' case table and the interval trees
// against brute force.
#include <map>
#include <random>
#include <set>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "mm/areas_fixture.h"

namespace {

using namespace varnu;
using namespace mmtest;

using Areas = areas;

TEST_F(Areas, FindVmaAndFindVmaPrev) {
  vm_area_struct *a = map(0x10000, 0x12000);
  vm_area_struct *b = map(0x20000, 0x21000);
  check();
  struct {
    unsigned long addr;
    vm_area_struct *found, *prev;
  } cases[] = {
      {0x0, a, nullptr},      // below everything: the first area
      {0x10000, a, nullptr},  // first byte
      {0x11fff, a, nullptr},  // last byte
      {0x12000, b, a},        // in the hole: the area above it
      {0x20fff, b, a},
      {0x21000, nullptr, b},  // above the last area: none, prev = last
      {0x7ffff000, nullptr, b},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(find_vma(&mm, c.addr), c.found);
    vm_area_struct *prev = reinterpret_cast<vm_area_struct *>(1);
    EXPECT_EQ(find_vma_prev(&mm, c.addr, &prev), c.found);
    EXPECT_EQ(prev, c.prev);
  }
  EXPECT_EQ(find_vma_intersection(&mm, 0x12000, 0x20000), nullptr);
  EXPECT_EQ(find_vma_intersection(&mm, 0x12000, 0x20001), b);
}

TEST_F(Areas, InsertVmStructRefusesOverlapAndSetsAnonymousOffset) {
  map(0x10000, 0x14000);
  vm_area_struct *v = alloc_area(&mm, 0x13000, 0x15000, RW, 77);
  EXPECT_EQ(insert_vm_struct(&mm, v), -ENOMEM);
  EXPECT_EQ(mm.map_count, 1);
  v->start = 0x14000;
  EXPECT_EQ(insert_vm_struct(&mm, v), 0);
  EXPECT_EQ(v->file_pgoff, 0x14u);  // start >> 12 for an area without operations
  check();
  EXPECT_EQ(bounds(), (decltype(bounds()){{0x10000, 0x14000}, {0x14000, 0x15000}}));
}

// One row per merge shape: the areas before (flags 0 = none), the request,
// and the bounds after.
struct merge_case {
  const char *what;
  unsigned long a_end, b_start;  // A = [0x10000, a_end), B = [b_start, 0x30000)
  unsigned long a_flags, b_flags;
  unsigned long start, end, flags;
  std::vector<std::pair<unsigned long, unsigned long>> after;
};

TEST_F(Areas, VmaMergeCaseTable) {
  const unsigned long IO = RW | VM_IO;
  std::vector<merge_case> cases = {
      {"prev only", 0x12000, 0x20000, RW, RW, 0x12000, 0x13000, RW, {{0x10000, 0x13000}, {0x20000, 0x30000}}},
      {"next only", 0x12000, 0x20000, RW, RW, 0x1f000, 0x20000, RW, {{0x10000, 0x12000}, {0x1f000, 0x30000}}},
      {"fills the hole: all three", 0x12000, 0x20000, RW, RW, 0x12000, 0x20000, RW, {{0x10000, 0x30000}}},
      {"other flags: separate", 0x12000, 0x20000, RW, RW, 0x12000, 0x20000, RO,
       {{0x10000, 0x12000}, {0x12000, 0x20000}, {0x20000, 0x30000}}},
      {"special flags: separate", 0x12000, 0x20000, IO, IO, 0x12000, 0x20000, IO,
       {{0x10000, 0x12000}, {0x12000, 0x20000}, {0x20000, 0x30000}}},
      {"prev matches, next does not", 0x12000, 0x20000, RW, RO, 0x12000, 0x20000, RW,
       {{0x10000, 0x20000}, {0x20000, 0x30000}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    map(0x10000, c.a_end, c.a_flags);
    map(c.b_start, 0x30000, c.b_flags);
    map_merge(c.start, c.end, c.flags);
    check();
    EXPECT_EQ(bounds(), c.after);
    clear();
  }
}

TEST_F(Areas, MergedAreaKeepsPageOffsetsContiguous) {
  map(0x20000, 0x30000);  // pgoff 0x20
  vm_area_struct *m = map_merge(0x1e000, 0x20000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->start, 0x1e000u);
  EXPECT_EQ(m->file_pgoff, 0x1eu);
  // A request whose offset does not continue the neighbour's stays apart.
  map_merge(0x30000, 0x31000, RW, nullptr, 0x99);
  EXPECT_EQ(mm.map_count, 2);
  check();
}

TEST_F(Areas, AreasWithACloseOperationNeverMerge) {
  static const vm_operations_struct with_close = {.close = [](vm_area_struct *) {}};
  vm_area_struct *a = map(0x10000, 0x12000);
  a->vm_ops = &with_close;
  map_merge(0x12000, 0x13000);
  EXPECT_EQ(mm.map_count, 2);
  check();
}

TEST_F(Areas, AnonVmaCompatibilityOfMerges) {
  // A neighbour with its own anon_vma and one chain link takes a request
  // without one.
  vm_area_struct *a = map(0x10000, 0x12000);
  ASSERT_EQ(anon_vma_prepare(a), 0);
  EXPECT_EQ(map_merge(0x12000, 0x13000), a);
  EXPECT_EQ(a->end, 0x13000u);

  // A neighbour inherited through fork holds two links: it must not take
  // in a request without an anon_vma.
  vm_area_struct *child = map(0x20000, 0x22000);
  ASSERT_EQ(anon_vma_fork(child, a), 0);
  int links = 0;
  for (anon_vma_chain *l : list_entries(&child->anon_vma_chain, anon_vma_chain, same_area)) links += l->area == child;
  EXPECT_EQ(links, 2);
  vm_area_struct *n = map_merge(0x22000, 0x23000);
  EXPECT_NE(n, child);
  EXPECT_EQ(child->end, 0x22000u);
  // The same request carrying the child's own anon_vma does merge.
  drop(n);
  EXPECT_EQ(map_merge(0x22000, 0x23000, RW, child->anon_vma), child);

  // Two areas with different anon_vmas around a hole: only one side grows.
  vm_area_struct *lo = map(0x40000, 0x41000), *hi = map(0x42000, 0x43000);
  ASSERT_EQ(anon_vma_prepare(lo), 0);
  ASSERT_EQ(anon_vma_prepare(hi), 0);
  ASSERT_NE(lo->anon_vma, hi->anon_vma);
  EXPECT_EQ(map_merge(0x41000, 0x42000, RW, lo->anon_vma), lo);
  EXPECT_EQ(lo->end, 0x42000u);
  EXPECT_EQ(hi->start, 0x42000u);
  check();
}

// The shapes of __vma_adjust: the boundary moving up and down, and the
// three removal modes, reached the way a protection change reaches them.
TEST_F(Areas, VmaAdjustShapes) {
  struct shape {
    const char *what;
    std::vector<std::pair<unsigned long, unsigned long>> setup;  // RW at even index, RO at odd
    unsigned long start, end, flags;
    std::vector<std::pair<unsigned long, unsigned long>> after;
  };
  std::vector<shape> shapes = {
      {"boundary up: next shrinks", {{0x10000, 0x14000}, {0x14000, 0x18000}}, 0x14000, 0x15000, RW,
       {{0x10000, 0x15000}, {0x15000, 0x18000}}},
      {"boundary down: next grows", {{0x10000, 0x14000}, {0x14000, 0x18000}}, 0x13000, 0x14000, RO,
       {{0x10000, 0x13000}, {0x13000, 0x18000}}},
      {"mode 2: prev swallows the area and the next one", {{0x10000, 0x14000}, {0x14000, 0x18000}, {0x18000, 0x1c000}},
       0x14000, 0x18000, RW, {{0x10000, 0x1c000}}},
      {"mode 3: the area goes, next grows down", {{0x08000, 0x0c000}, {0x10000, 0x14000}, {0x14000, 0x18000}},
       0x10000, 0x14000, RW, {{0x08000, 0x0c000}, {0x10000, 0x18000}}},
      {"middle of an area: three areas", {{0x10000, 0x20000}}, 0x14000, 0x15000, RO,
       {{0x10000, 0x14000}, {0x14000, 0x15000}, {0x15000, 0x20000}}},
  };
  for (auto &s : shapes) {
    SCOPED_TRACE(s.what);
    for (size_t i = 0; i < s.setup.size(); i++) map(s.setup[i].first, s.setup[i].second, i % 2 ? RO : RW);
    ASSERT_NE(change(s.start, s.end, s.flags), nullptr);
    check();
    EXPECT_EQ(bounds(), s.after);
    // Page offsets stay those of the addresses (anonymous areas).
    for (vm_area_struct *v = mm.mmap; v; v = v->next) EXPECT_EQ(v->file_pgoff, v->start / P);
    clear();
  }
}

TEST_F(Areas, SplitAtBothEndsAndTheAreaLimit) {
  for (int new_below : {0, 1}) {
    SCOPED_TRACE(new_below);
    vm_area_struct *v = map(0x10000, 0x20000, RW, 0x500);
    ASSERT_EQ(split_vma(&mm, v, 0x13000, new_below), 0);
    check();
    ASSERT_EQ(bounds(), (decltype(bounds()){{0x10000, 0x13000}, {0x13000, 0x20000}}));
    EXPECT_EQ(mm.mmap->file_pgoff, 0x500u);
    EXPECT_EQ(mm.mmap->next->file_pgoff, 0x503u);
    // The record passed in is the part that was not new.
    EXPECT_EQ(v->start, new_below ? 0x13000u : 0x10000u);
    clear();
  }
  vm_area_struct *v = map(0x10000, 0x20000);
  mm.map_count = sysctl_max_map_count;
  EXPECT_EQ(split_vma(&mm, v, 0x13000, 0), -ENOMEM);
  mm.map_count = 1;
  check();
  // A split that cannot allocate changes nothing.
  host::fail_allocations(0);
  EXPECT_EQ(split_vma(&mm, v, 0x13000, 0), -ENOMEM);
  check();
}

TEST_F(Areas, LookupCacheIsDroppedWhenAreasGo) {
  vm_area_struct *a = map(0x10000, 0x11000);
  map(0x20000, 0x21000);
  EXPECT_EQ(find_vma(&mm, 0x10000), a);  // now cached
  drop(a);
  EXPECT_EQ(find_vma(&mm, 0x10000)->start, 0x20000u);
  // The sequence wraps: every cached area of this space is forgotten.
  vm_area_struct *b = map(0x30000, 0x31000);
  EXPECT_EQ(find_vma(&mm, 0x30000), b);
  mm.area_cache_seq = 0xffffffff;
  current->vmacache_seqnum = 0xffffffff;
  drop(b);
  EXPECT_EQ(mm.area_cache_seq, 0u);
  EXPECT_EQ(find_vma(&mm, 0x30000), nullptr);
  check();
}

// Seeded random sequences of map, merge, protection change, split and
// removal; after every step the areas must cover exactly the model's pages
// with the model's flags, and the tree must agree with the list.
TEST_F(Areas, RandomSequencesKeepListTreeAndGapsExact) {
  constexpr unsigned long PAGES = 256, BASE = 0x100000;
  for (u32 seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::map<unsigned long, unsigned long> model;  // page -> flags
    auto rnd = [&](unsigned long n) { return static_cast<unsigned long>(rng() % n); };
    for (int step = 0; step < 400; step++) {
      int op = static_cast<int>(rnd(10));
      if (op < 4) {  // map a free range, merging where possible
        unsigned long s = rnd(PAGES), len = 1 + rnd(8);
        if (s + len > PAGES) continue;
        unsigned long flags = rnd(2) ? RW : RO;
        if (map_merge(BASE + s * P, BASE + (s + len) * P, flags))
          for (unsigned long p = s; p < s + len; p++) model[p] = flags;
      } else if (op < 7 && mm.map_count) {  // change a range inside one area
        unsigned long s = rnd(PAGES);
        vm_area_struct *v = find_vma(&mm, BASE + s * P);
        if (!v || v->start > BASE + s * P) continue;
        unsigned long last = (v->end - BASE) / P;
        unsigned long e = s + 1 + rnd(last - s);
        unsigned long flags = rnd(2) ? RW : RO;
        if (change(BASE + s * P, BASE + e * P, flags))
          for (unsigned long p = s; p < e; p++) model[p] = flags;
      } else if (op < 8 && mm.map_count) {  // split
        unsigned long s = rnd(PAGES);
        vm_area_struct *v = find_vma(&mm, BASE + s * P);
        if (!v || v->start >= BASE + s * P) continue;
        ASSERT_EQ(split_vma(&mm, v, BASE + s * P, static_cast<int>(rnd(2))), 0);
      } else if (op < 9 && mm.map_count) {  // an anonymous page appears
        vm_area_struct *v = find_vma(&mm, BASE + rnd(PAGES) * P);
        if (v) ASSERT_EQ(anon_vma_prepare(v), 0);
      } else if (mm.map_count) {  // unmap a whole area
        vm_area_struct *v = find_vma(&mm, BASE + rnd(PAGES) * P);
        if (!v) continue;
        for (unsigned long a = v->start; a < v->end; a += P) model.erase((a - BASE) / P);
        drop(v);
      }
      check();
      if (HasFatalFailure()) return;
      std::map<unsigned long, unsigned long> seen;
      for (vm_area_struct *v = mm.mmap; v; v = v->next) {
        for (unsigned long a = v->start; a < v->end; a += P) seen[(a - BASE) / P] = v->vm_flags;
        EXPECT_EQ(v->file_pgoff, v->start / P);
      }
      ASSERT_EQ(seen, model) << "step " << step;
    }
    clear();
  }
}

// --- Interval trees against brute force ------------------------------------------

TEST(IntervalTree, QueriesMatchBruteForce) {
  for (u32 seed : {7u, 8u, 9u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<vm_area_struct> nodes(300);
    std::set<vm_area_struct *> in;
    rbtree_root root = RB_ROOT_INIT;
    for (auto &n : nodes) {
      n = vm_area_struct{};
      n.file_pgoff = rng() % 1000;
      n.start = 0;
      n.end = (1 + rng() % 40) * P;
    }
    for (int step = 0; step < 1500; step++) {
      vm_area_struct *n = &nodes[rng() % nodes.size()];
      if (in.count(n)) {
        vma_interval_tree_remove(n, &root);
        in.erase(n);
      } else if (rng() % 4 == 0 && !in.empty()) {
        // Next to an existing area with the same interval, as fork does.
        vm_area_struct *prev = *in.begin();
        n->file_pgoff = prev->file_pgoff;
        n->end = prev->end;
        vma_interval_tree_insert_after(n, prev, &root);
        in.insert(n);
      } else {
        vma_interval_tree_insert(n, &root);
        in.insert(n);
      }
      unsigned long first = rng() % 1100, last = first + rng() % 50;
      std::multiset<vm_area_struct *> want, got;
      for (vm_area_struct *v : in)
        if (v->file_pgoff <= last && first <= v->file_pgoff + vma_pages(v) - 1) want.insert(v);
      unsigned long prev_start = 0;
      for (vm_area_struct *v = vma_interval_tree_iter_first(&root, first, last); v;
           v = vma_interval_tree_iter_next(v, first, last)) {
        EXPECT_GE(v->file_pgoff, prev_start);  // in order of first page
        prev_start = v->file_pgoff;
        got.insert(v);
      }
      ASSERT_EQ(got, want) << "step " << step << " [" << first << ", " << last << "]";
    }
  }
}

TEST(IntervalTree, AnonTreeQueriesMatchBruteForce) {
  std::mt19937 rng(11);
  std::vector<vm_area_struct> areas(100);
  std::vector<anon_vma_chain> links(100);
  std::set<anon_vma_chain *> in;
  rbtree_root root = RB_ROOT_INIT;
  for (size_t i = 0; i < areas.size(); i++) {
    areas[i] = vm_area_struct{};
    areas[i].file_pgoff = rng() % 500;
    areas[i].end = (1 + rng() % 20) * P;
    links[i] = anon_vma_chain{};
    links[i].area = &areas[i];
  }
  for (int step = 0; step < 800; step++) {
    anon_vma_chain *l = &links[rng() % links.size()];
    if (in.count(l)) {
      anon_vma_interval_tree_remove(l, &root);
      in.erase(l);
    } else {
      anon_vma_interval_tree_insert(l, &root);
      in.insert(l);
    }
    unsigned long pg = rng() % 520;
    std::set<anon_vma_chain *> want, got;
    for (anon_vma_chain *c : in)
      if (c->area->file_pgoff <= pg && pg <= c->area->file_pgoff + vma_pages(c->area) - 1) want.insert(c);
    for (anon_vma_chain *c = anon_vma_interval_tree_iter_first(&root, pg, pg); c;
         c = anon_vma_interval_tree_iter_next(c, pg, pg))
      got.insert(c);
    ASSERT_EQ(got, want) << "step " << step;
  }
}

}  // namespace
