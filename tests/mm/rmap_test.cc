// The reverse map: anon_vma families through fork chains and failures, the
// map-count bookkeeping with its node counters, and the walks over real
// page tables of an address space built in the test.
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "mm/areas_fixture.h"
#include "mm/mm_machine.h"

#include <varnu/gfp.h>
#include <varnu/mm.h>
#include <varnu/pagewalk.h>
#include <varnu/vmstat.h>

namespace {

using namespace varnu;
using namespace mmtest;

// Counts only the links in v's chain whose area points back to v. After one anon_vma_fork from a
// prepared parent there are two (the parent's anon_vma and the child's new one), as the balance
// test expects.
int chain_length(vm_area_struct *v) {
  int n = 0;
  for (anon_vma_chain *l : list_entries(&v->anon_vma_chain, anon_vma_chain, same_area)) n += l->area == v;
  return n;
}

// copy_of and discard go together: copy_of gives a slab area that is not yet linked to any
// anon_vma, and discard unlinks it and frees it. Areas made by map() are released through drop
// instead, as the fork chain does for its first area.
class Rmap : public areas {
 protected:
  // An unlinked copy of an area, as fork makes it.
  vm_area_struct *copy_of(vm_area_struct *src) {
    auto *v = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    *v = *src;
    // The struct copy also copied the source's list head, which still points into the source's
    // chain. Without this reset, fork or clone would thread the child's links through the parent's
    // list.
    list_init(&v->anon_vma_chain);
    return v;
  }
  void discard(vm_area_struct *v) {
    // Unlinking before the free drops the anon_vma degrees and references the area held. The
    // balance test checks those drops after each discard.
    unlink_anon_vmas(v);
    kmem_cache_free(vm_area_cachep, v);
  }
};

// A process forks and exits, down a chain of descendants: the children
// reuse the anon_vma an exited ancestor left, so the family stops growing.
TEST_F(Rmap, ForkChainReusesAnonVmasOfExitedAncestors) {
  vm_area_struct *first = map(0x10000, 0x12000);
  ASSERT_EQ(anon_vma_prepare(first), 0);
  vm_area_struct *cur = first;
  struct anon_vma *root = first->anon_vma;
  unsigned long objects_at_4 = 0;
  // Each generation forks the current area and then lets the parent go, so every area in the chain
  // descends from the one before it.
  for (int gen = 1; gen <= 12; gen++) {
    SCOPED_TRACE(gen);
    vm_area_struct *child = copy_of(cur);
    ASSERT_EQ(anon_vma_fork(child, cur), 0);
    ASSERT_NE(child->anon_vma, nullptr);
    EXPECT_NE(child->anon_vma, cur->anon_vma);  // never the source's own
    EXPECT_EQ(child->anon_vma->root, root);
    // The parent exits.
    if (cur == first)
      drop(first);
    else
      discard(cur);
    cur = child;
    // Reuse keeps each descendant's chain short, even after twelve generations.
    EXPECT_LE(chain_length(cur), 3);
    if (gen == 4) objects_at_4 = host::alloc_outstanding().objects;
    // From generation 5 on, every fork allocates exactly as much as the parent's exit frees, so
    // the outstanding object count stays where it was at generation 4.
    if (gen > 4) EXPECT_EQ(host::alloc_outstanding().objects, objects_at_4);
  }
  discard(cur);
}

TEST_F(Rmap, CloneForkAndUnlinkBalanceTheCounts) {
  vm_area_struct *p = map(0x10000, 0x12000);
  ASSERT_EQ(anon_vma_prepare(p), 0);
  struct anon_vma *root = p->anon_vma;
  // A freshly prepared anon_vma is its own root and holds one reference.
  EXPECT_EQ(atomic_read(&root->refcount), 1);
  EXPECT_EQ(root->degree, 2u);  // its own parent link and the area
  vm_area_struct *c = copy_of(p);
  ASSERT_EQ(anon_vma_fork(c, p), 0);
  EXPECT_EQ(chain_length(c), 2);
  EXPECT_EQ(atomic_read(&root->refcount), 2);  // the child anon_vma pins the root
  EXPECT_EQ(root->degree, 3u);
  // A split of the child shares both anon_vmas.
  vm_area_struct *half = copy_of(c);
  ASSERT_EQ(anon_vma_clone(half, c), 0);
  EXPECT_EQ(chain_length(half), 2);
  // c and half both link to c's anon_vma, so its degree is two until half is discarded.
  EXPECT_EQ(c->anon_vma->degree, 2u);
  discard(half);
  EXPECT_EQ(c->anon_vma->degree, 1u);
  // Discarding c releases the child anon_vma and, with it, the reference that pinned the root.
  discard(c);
  EXPECT_EQ(atomic_read(&root->refcount), 1);
  EXPECT_EQ(root->degree, 2u);
}

// after is the index of the first failing allocation, and count is how many fail in a row. Failing
// two allocations from index 0 defeats both attempts at the parent link.
TEST_F(Rmap, FailedForkLeavesTheChildWithoutLinks) {
  struct {
    const char *what;
    unsigned long after, count;
  } cases[] = {
      {"the link for the parent's anon_vma (both tries)", 0, 2},
      {"the new anon_vma", 1, 1},
      {"the link to the new anon_vma", 2, 1},
  };
  vm_area_struct *p = map(0x10000, 0x12000);
  ASSERT_EQ(anon_vma_prepare(p), 0);
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vm_area_struct *child = copy_of(p);
    host::fail_allocations(c.after, c.count);
    EXPECT_EQ(anon_vma_fork(child, p), -ENOMEM);
    // Failure injection stops before the checks, so the next case's copy_of still succeeds.
    host::stop_failing_allocations();
    EXPECT_EQ(child->anon_vma, nullptr);
    EXPECT_TRUE(list_empty(&child->anon_vma_chain));
    // The parent's anon_vma is unchanged, so every link made before the failure was undone.
    EXPECT_EQ(atomic_read(&p->anon_vma->refcount), 1);
    EXPECT_EQ(p->anon_vma->degree, 2u);
    // The child has no links to undo, so it is freed directly rather than through discard.
    kmem_cache_free(vm_area_cachep, child);
  }
}

TEST_F(Rmap, NeighboursShareAnAnonVma) {
  vm_area_struct *a = map(0x10000, 0x12000, RW);
  vm_area_struct *b = map(0x12000, 0x14000, RO);  // only the access bits differ
  vm_area_struct *far = map(0x20000, 0x21000, RW);
  ASSERT_EQ(anon_vma_prepare(a), 0);
  ASSERT_EQ(anon_vma_prepare(b), 0);
  ASSERT_EQ(anon_vma_prepare(far), 0);
  // b sits right next to a, so preparing b reuses a's anon_vma. far is not adjacent and gets its
  // own.
  EXPECT_EQ(a->anon_vma, b->anon_vma);
  EXPECT_NE(far->anon_vma, a->anon_vma);
  // The shared anon_vma's degree is its own parent link plus one link each for a and b.
  EXPECT_EQ(a->anon_vma->degree, 3u);
}

class RmapPages : public Rmap {
 protected:
  void SetUp() override {
    // The memory is made before the base fixture's setup and reset after its teardown, so it
    // outlives everything the fixture and the test allocate.
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    Rmap::SetUp();
    // A zeroed page, initialised by pgd_init, becomes the first-level table that entry() walks.
    unsigned long dir = get_zeroed_page(GFP_KERNEL);
    pgd_init(dir);
    mm.pgd = reinterpret_cast<pgd_t *>(dir);
  }
  void TearDown() override {
    for (unsigned long t : tables) free_page(t);
    free_page(reinterpret_cast<unsigned long>(mm.pgd));
    for (page *p : pages) {
      // This clears the anon mapping and the swap-backed flag that page_add_new_anon_rmap set,
      // before each page goes back to the allocator.
      p->mapping = nullptr;
      __ClearPageSwapBacked(p);
      __free_page(p);
    }
    Rmap::TearDown();
    mem.reset();
  }
  // The entry for addr, with a page-table page made on first use.
  pte_t *entry(unsigned long addr) {
    pgd_t *pmd = mm.pgd + (addr >> PGDIR_SHIFT);
    // A first-level slot still holding invalid_pte_table has no table yet. A zeroed page is
    // allocated for it and recorded so TearDown can free it.
    if (pgd_val(*pmd) == reinterpret_cast<unsigned long>(invalid_pte_table)) {
      unsigned long t = get_zeroed_page(GFP_KERNEL);
      tables.push_back(t);
      *pmd = __pgd(t);
    }
    // The middle address bits pick the entry. With the 4 MiB slots and 4 KiB pages the walk test
    // shows, 0x401000 lands in slot 1, entry 1.
    return reinterpret_cast<pte_t *>(pgd_val(*pmd)) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
  }
  page *new_page() {
    page *p = alloc_page(GFP_KERNEL);
    pages.push_back(p);
    return p;
  }
  // Maps p at addr in v, young, as a fault would.
  void install(vm_area_struct *v, page *p, unsigned long addr, unsigned long bits = PTE_ACCESSED | PTE_VALID) {
    *entry(addr) = __pte((page_to_pfn(p) << PTE_PFN_SHIFT) | PTE_PRESENT | bits);
    if (v->anon_vma) {
      // A raw map count below zero means the page is not yet mapped. The first install goes
      // through page_add_new_anon_rmap, which leaves the raw count at 0, and later installs add to
      // it. Areas without an anon_vma get only the entry.
      if (page_mapcount_raw(p) < 0)
        page_add_new_anon_rmap(p, v, addr, false);
      else
        page_add_anon_rmap(p, v, addr, false);
    }
  }

  std::unique_ptr<mmtest::memory> mem;
  std::vector<unsigned long> tables;
  std::vector<page *> pages;
};

TEST_F(RmapPages, MapCountsAndCounters) {
  vm_area_struct *v = map(0x10000, 0x20000);
  ASSERT_EQ(anon_vma_prepare(v), 0);
  page *p = new_page();
  // Only the change from this snapshot is checked, so pages mapped elsewhere do not matter.
  unsigned long anon = node_page_state_snapshot(NODE_DATA(0), NR_ANON_MAPPED);
  page_add_new_anon_rmap(p, v, 0x13000, false);
  EXPECT_TRUE(PageAnon(p));
  EXPECT_TRUE(PageSwapBacked(p));
  EXPECT_EQ(p->index, 0x13u);
  // A raw count of 0 stands for one mapping, and -1 for none.
  EXPECT_EQ(page_mapcount_raw(p), 0);
  EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), NR_ANON_MAPPED), anon + 1);
  page_add_anon_rmap(p, v, 0x13000, false);
  EXPECT_EQ(page_mapcount_raw(p), 1);
  // A second mapping of the same page leaves NR_ANON_MAPPED as it is. Only the first mapping and
  // the last unmapping move it.
  EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), NR_ANON_MAPPED), anon + 1);
  EXPECT_EQ(page_address_in_vma(p, v), 0x13000u);

  // An area of another family, and one the page lies outside of.
  vm_area_struct *w = map(0x30000, 0x31000);
  EXPECT_EQ(page_address_in_vma(p, w), static_cast<unsigned long>(-EFAULT));
  ASSERT_EQ(anon_vma_prepare(w), 0);
  // w cannot see p either before or after it gets an anon_vma of its own.
  EXPECT_EQ(page_address_in_vma(p, w), static_cast<unsigned long>(-EFAULT));

  page_remove_rmap(p, false);
  EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), NR_ANON_MAPPED), anon + 1);
  page_remove_rmap(p, false);
  EXPECT_EQ(page_mapcount_raw(p), -1);
  EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), NR_ANON_MAPPED), anon);
  EXPECT_TRUE(PageAnon(p));  // mapping stays until the page is freed

  page *f = new_page();
  unsigned long file = node_page_state_snapshot(NODE_DATA(0), NR_FILE_MAPPED);
  // File pages follow the same rule: two mappings count once, and the counter returns only when
  // both are gone.
  page_add_file_rmap(f);
  page_add_file_rmap(f);
  EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), NR_FILE_MAPPED), file + 1);
  page_remove_rmap(f, false);
  page_remove_rmap(f, false);
  EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), NR_FILE_MAPPED), file);
  EXPECT_EQ(page_mapcount_raw(f), -1);
}

TEST_F(RmapPages, PageReferencedCountsYoungEntriesOutsideSequentialAreas) {
  struct {
    const char *what;
    unsigned long flags;
    int referenced;
  } cases[] = {
      {"plain area", RW, 1},
      {"sequential-read area: cleared but not counted", RW | VM_SEQ_READ, 0},
  };
  // Each case moves up 4 MiB, so each area gets a directory slot of its own.
  unsigned long base = 0x400000;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vm_area_struct *v = map(base, base + 0x2000, c.flags);
    ASSERT_EQ(anon_vma_prepare(v), 0);
    page *p = new_page();
    install(v, p, base + 0x1000);
    unsigned long flags = 0;
    EXPECT_EQ(page_referenced(p, 1, nullptr, &flags), c.referenced);
    // The young bits are cleared even in the sequential-read area, where the reference is not
    // counted.
    EXPECT_EQ(pte_val(*entry(base + 0x1000)) & (PTE_ACCESSED | PTE_VALID), 0u);
    EXPECT_EQ(page_referenced(p, 1, nullptr, &flags), 0);  // the bit is gone now
    page_remove_rmap(p, false);
    *entry(base + 0x1000) = __pte(0);
    base += 0x400000;
  }
}

TEST_F(RmapPages, TryToUnmapStopsAtLockedAreas) {
  vm_area_struct *v = map(0x400000, 0x402000, RW | VM_LOCKED);
  ASSERT_EQ(anon_vma_prepare(v), 0);
  page *p = new_page();
  install(v, p, 0x400000);
  // Reclaim holds the page lock across the walk.
  __SetPageLocked(p);
  // The VM_LOCKED area ends the walk with SWAP_MLOCK. The page is marked mlocked and keeps its
  // mapping.
  EXPECT_EQ(try_to_unmap(p, TTU_UNMAP), SWAP_MLOCK);
  __ClearPageLocked(p);
  EXPECT_TRUE(PageMlocked(p));
  EXPECT_EQ(page_mapcount_raw(p), 0);  // still mapped
  // This undoes by hand the mlocked flag and the NR_MLOCK count that the walk left, so the zone
  // counter balances.
  ClearPageMlocked(p);
  mod_zone_page_state(mem->normal(), NR_MLOCK, -1);
  page_remove_rmap(p, false);
}

// --- The walker ------------------------------------------------------------------

struct walk_log {
  std::vector<std::string> calls;
  // Formats each callback as its kind followed by the hex start and end of its range.
  static std::string fmt(const char *what, unsigned long a, unsigned long b) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s %lx-%lx", what, a, b);
    return buf;
  }
};

int log_hole(unsigned long a, unsigned long b, page_walk *w) {
  static_cast<walk_log *>(w->private_data)->calls.push_back(walk_log::fmt("hole", a, b));
  return 0;
}
int log_pmd(pgd_t *, unsigned long a, unsigned long b, page_walk *w) {
  static_cast<walk_log *>(w->private_data)->calls.push_back(walk_log::fmt("pmd", a, b));
  return 0;
}
int log_pte(pte_t *, unsigned long a, unsigned long b, page_walk *w) {
  static_cast<walk_log *>(w->private_data)->calls.push_back(walk_log::fmt("pte", a, b));
  return 0;
}

TEST_F(RmapPages, WalkReportsHolesPageTablesAndEntries) {
  map(0x401000, 0x403000);
  vm_area_struct *b = map(0xc00000, 0x1400000);  // never touched: no tables
  entry(0x401000);                               // a page-table page for slot 1
  walk_log log;
  page_walk w = {};
  w.pmd_entry = log_pmd;
  w.pte_entry = log_pte;
  w.pte_hole = log_hole;
  w.mm = &mm;
  w.private_data = &log;
  // Expected order: a hole up to area a, then one pmd call for a's part of slot 1 and one pte call
  // per page. The gap after a and the gap with no area are holes. Area b has no tables, so it is
  // reported as one hole per directory slot.
  EXPECT_EQ(walk_page_range(0x400000, 0x1400000, &w), 0);
  std::vector<std::string> want = {
      "hole 400000-401000", "pmd 401000-403000",  "pte 401000-402000",   "pte 402000-403000",
      "hole 403000-800000", "hole 800000-c00000", "hole c00000-1000000", "hole 1000000-1400000",
  };
  EXPECT_EQ(log.calls, want);

  // A raw-frame area is one hole, not walked, unless test_walk says so.
  b->vm_flags |= VM_PFNMAP;
  log.calls.clear();
  EXPECT_EQ(walk_page_range(0xc00000, 0x1400000, &w), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"hole c00000-1400000"}));
  // A test_walk that returns 0 lets the raw-frame area be walked, so its empty slots show up as
  // holes again.
  w.test_walk = [](unsigned long, unsigned long, page_walk *) { return 0; };
  log.calls.clear();
  EXPECT_EQ(walk_page_range(0xc00000, 0x1400000, &w), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"hole c00000-1000000", "hole 1000000-1400000"}));

  // An empty range is refused with -EINVAL.
  EXPECT_EQ(walk_page_range(0x400000, 0x400000, &w), -EINVAL);
  // Without pte_hole, gaps are skipped and holes in areas are silent.
  w.pte_hole = nullptr;
  w.test_walk = nullptr;
  log.calls.clear();
  EXPECT_EQ(walk_page_range(0x400000, 0x1400000, &w), 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"pmd 401000-403000", "pte 401000-402000", "pte 402000-403000"}));
  // A callback's non-zero result stops the walk.
  w.pte_entry = [](pte_t *, unsigned long, unsigned long, page_walk *) { return 7; };
  // The first non-zero callback result ends the walk and is returned unchanged.
  EXPECT_EQ(walk_page_range(0x400000, 0x1400000, &w), 7);
}

TEST_F(RmapPages, GenericEntryOperations) {
  vm_area_struct *v = map(0x400000, 0x402000);
  pte_t *e = entry(0x400000);
  *e = __pte((0x1234UL << PTE_PFN_SHIFT) | PTE_PRESENT | PTE_VALID);
  // An entry without the accessed bit is left as it is and reports 0.
  EXPECT_EQ(ptep_clear_flush_young(v, 0x400000, e), 0);
  EXPECT_EQ(pte_val(*e), (0x1234UL << PTE_PFN_SHIFT) | PTE_PRESENT | PTE_VALID);
  *e = __pte(pte_val(*e) | PTE_ACCESSED);
  EXPECT_EQ(ptep_clear_flush_young(v, 0x400000, e), 1);
  // Clearing a young entry reports 1 and removes both the accessed and the valid bits.
  EXPECT_EQ(pte_val(*e), (0x1234UL << PTE_PFN_SHIFT) | PTE_PRESENT);

  pte_t same = *e;
  // Setting flags to an identical entry with dirty 0 reports 0 and leaves the entry as it was.
  EXPECT_EQ(ptep_set_access_flags(v, 0x400000, e, same, 0), 0);
  // ptep_clear_flush returns the entry it replaces and leaves zero behind.
  pte_t old = ptep_clear_flush(v, 0x400000, e);
  EXPECT_EQ(pte_val(old), pte_val(same));
  EXPECT_EQ(pte_val(*e), 0u);
  // Clearing keeps the global bit the other half of the pair has.
  e[1] = __pte(PTE_GLOBAL | PTE_PRESENT);
  *e = __pte(PTE_PRESENT | PTE_GLOBAL);
  ptep_clear_flush(v, 0x400000, e);
  EXPECT_EQ(pte_val(*e), PTE_GLOBAL);
  e[1] = __pte(0);
  *e = __pte(0);

  // A corrupt first-level entry is reported and reset.
  pgd_t *pmd = mm.pgd + 3;
  *pmd = __pgd(0x12345);
  host::printk_clear();
  // A first-level slot holding an arbitrary value is treated as bad: it is reported in the log and
  // put back to invalid_pte_table.
  pmd_clear_bad(pmd);
  EXPECT_TRUE(host::printk_contains("mm/pgtable-generic:33: bad pgd 00012345.")) << host::printk_raw();
  EXPECT_EQ(pgd_val(*pmd), reinterpret_cast<unsigned long>(invalid_pte_table));
}

}  // namespace
