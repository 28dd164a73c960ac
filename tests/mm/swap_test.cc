// LRU lists and page vectors over a booted memory picture: batching in the
// per-CPU vectors, the moves between lists with exact node and zone
// counts, two-step promotion, rotation and deactivation rules, the
// last-reference release and its bounded lock holds.
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/mm_struct.h>
#include <varnu/page_placeholder.h>
#include <varnu/swap.h>
#include <varnu/uio.h>
#include <varnu/vmstat.h>

namespace {

using namespace varnu;

class Lru : public testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
  }
  void TearDown() override {
    for (int cpu = 0; cpu < NR_CPUS; cpu++) lru_add_drain_cpu(cpu);
    for (page *p : pages) put_page(p);
    EXPECT_EQ(lru_len(LRU_INACTIVE_FILE) + lru_len(LRU_ACTIVE_FILE) + lru_len(LRU_INACTIVE_ANON) +
                  lru_len(LRU_ACTIVE_ANON) + lru_len(LRU_UNEVICTABLE),
              0u);
    check_counts();
    mem.reset();
  }

  // A new page owned by the test (released in TearDown).
  page *fresh(bool anon = false) {
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    if (anon) __SetPageSwapBacked(p);
    pages.push_back(p);
    return p;
  }
  // A page added through the add vector and drained onto its list.
  page *on_lru(bool active = false, bool anon = false) {
    page *p = fresh(anon);
    if (active) SetPageActive(p);
    lru_cache_add(p);
    lru_add_drain();
    return p;
  }

  static lruvec *lv() { return &NODE_DATA(0)->lruvec; }
  static unsigned long lru_len(lru_list l) {
    unsigned long n = 0;
    for (list_link *i = lv()->lists[l].next; i != &lv()->lists[l]; i = i->next) n++;
    return n;
  }
  static page *first(lru_list l) { return list_first_entry(&lv()->lists[l], page, lru); }
  static page *last(lru_list l) { return list_last_entry(&lv()->lists[l], page, lru); }
  // Every list's length equals its node counter and its zone counter.
  void check_counts() {
    for (int l = 0; l < NR_LRU_LISTS; l++) {
      SCOPED_TRACE(l);
      EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), static_cast<node_stat_item>(NR_INACTIVE_ANON + l)),
                lru_len(static_cast<lru_list>(l)));
      EXPECT_EQ(zone_page_state_snapshot(mem->normal(), static_cast<zone_stat_item>(NR_ZONE_INACTIVE_ANON + l)),
                lru_len(static_cast<lru_list>(l)));
    }
  }
  static unsigned long event(vm_event_item e) {
    unsigned long ev[NR_VM_EVENT_ITEMS];
    sum_vm_events(ev);
    return ev[e];
  }

  std::unique_ptr<mmtest::memory> mem;
  std::vector<page *> pages;
};

TEST_F(Lru, AddVectorHoldsThirteenAndTheFourteenthProcessesIt) {
  std::vector<page *> batch;
  for (int i = 0; i < 13; i++) {
    page *p = fresh();
    lru_cache_add(p);
    batch.push_back(p);
  }
  // Waiting in the vector: not linked, counted nowhere, one extra reference.
  for (page *p : batch) {
    EXPECT_FALSE(PageLRU(p));
    EXPECT_EQ(page_count(p), 2);
  }
  EXPECT_EQ(lru_len(LRU_INACTIVE_FILE), 0u);
  check_counts();
  page *p14 = fresh();
  lru_cache_add(p14);
  batch.push_back(p14);
  for (page *p : batch) {
    EXPECT_TRUE(PageLRU(p));
    EXPECT_EQ(page_count(p), 1);  // the vector's reference is gone
  }
  EXPECT_EQ(lru_len(LRU_INACTIVE_FILE), 14u);
  // Each page is added at the head: the first added is now last.
  EXPECT_EQ(last(LRU_INACTIVE_FILE), batch[0]);
  EXPECT_EQ(lv()->reclaim_stat.recent_scanned[1], 14u);
  check_counts();

  // A fifteenth waits again until a drain; an anonymous one goes on its
  // own list.
  page *anon = fresh(true);
  lru_cache_add(anon);
  EXPECT_FALSE(PageLRU(anon));
  lru_add_drain();
  EXPECT_TRUE(PageLRU(anon));
  EXPECT_EQ(lru_len(LRU_INACTIVE_ANON), 1u);
  check_counts();
}

TEST_F(Lru, CompoundPageProcessesTheVectorAtOnce) {
  page *small = fresh();
  lru_cache_add(small);
  EXPECT_FALSE(PageLRU(small));
  page *big = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
  ASSERT_NE(big, nullptr);
  lru_cache_add(big);
  EXPECT_TRUE(PageLRU(small));
  EXPECT_TRUE(PageLRU(big));
  EXPECT_EQ(lru_len(LRU_INACTIVE_FILE), 2u);
  check_counts();
  // The last reference takes it off its list and frees both frames.
  unsigned long free_before = zone_page_state_snapshot(mem->normal(), NR_FREE_PAGES);
  put_page(big);
  EXPECT_EQ(lru_len(LRU_INACTIVE_FILE), 1u);
  EXPECT_EQ(zone_page_state_snapshot(mem->normal(), NR_FREE_PAGES), free_before + 2);
}

TEST_F(Lru, MarkPageAccessedPromotesInTwoSteps) {
  // A new page still in the add vector: referenced, then active, and it is
  // linked straight onto the active list.
  page *p = fresh();
  lru_cache_add(p);
  mark_page_accessed(p);
  EXPECT_TRUE(PageReferenced(p));
  EXPECT_FALSE(PageActive(p));
  mark_page_accessed(p);
  EXPECT_FALSE(PageReferenced(p));
  EXPECT_TRUE(PageActive(p));
  int age = atomic_read(&lv()->inactive_age);
  lru_add_drain();
  EXPECT_EQ(lru_len(LRU_ACTIVE_FILE), 1u);
  EXPECT_EQ(atomic_read(&lv()->inactive_age), age);

  // An inactive page on a list goes through the activate vector.
  page *q = on_lru();
  unsigned long activations = event(PGACTIVATE);
  mark_page_accessed(q);
  mark_page_accessed(q);
  EXPECT_FALSE(PageActive(q));  // queued
  EXPECT_EQ(atomic_read(&lv()->inactive_age), age + 1);  // a file page's activation counts
  lru_add_drain();
  EXPECT_TRUE(PageActive(q));
  EXPECT_EQ(event(PGACTIVATE), activations + 1);
  EXPECT_EQ(lru_len(LRU_ACTIVE_FILE), 2u);
  check_counts();

  // Active and referenced: nothing; active and not referenced: referenced.
  mark_page_accessed(q);
  EXPECT_TRUE(PageReferenced(q));
  mark_page_accessed(q);
  EXPECT_TRUE(PageReferenced(q));
  EXPECT_TRUE(PageActive(q));
  lru_add_drain();
  EXPECT_EQ(lru_len(LRU_ACTIVE_FILE), 2u);
}

TEST_F(Lru, ActivateDeactivateKeepCounts) {
  page *a = on_lru(false, true);
  page *f = on_lru();
  activate_page(a);
  activate_page(f);
  lru_add_drain();
  EXPECT_EQ(lru_len(LRU_ACTIVE_ANON), 1u);
  EXPECT_EQ(lru_len(LRU_ACTIVE_FILE), 1u);
  EXPECT_EQ(lv()->reclaim_stat.recent_rotated[0], 1u);
  check_counts();
  unsigned long deact = event(PGDEACTIVATE);
  SetPageReferenced(f);
  deactivate_page(f);
  deactivate_page(a);
  lru_add_drain();
  EXPECT_FALSE(PageActive(f));
  EXPECT_FALSE(PageReferenced(f));
  EXPECT_EQ(lru_len(LRU_INACTIVE_FILE), 1u);
  EXPECT_EQ(lru_len(LRU_INACTIVE_ANON), 1u);
  EXPECT_EQ(event(PGDEACTIVATE), deact + 2);
  check_counts();
  // An inactive page is not queued again.
  deactivate_page(f);
  EXPECT_EQ(page_count(f), 1);
}

TEST_F(Lru, RotationMovesOnlyCleanInactiveLruPages) {
  page *a = on_lru();
  page *b = on_lru();  // list: b, a
  ASSERT_EQ(first(LRU_INACTIVE_FILE), b);
  unsigned long rotated = event(PGROTATED);
  rotate_reclaimable_page(b);
  lru_add_drain();
  EXPECT_EQ(last(LRU_INACTIVE_FILE), b);
  EXPECT_EQ(event(PGROTATED), rotated + 1);

  struct {
    const char *what;
    void (*setup)(page *);
  } ignored[] = {
      {"dirty", [](page *p) { SetPageDirty(p); }},
      {"locked", [](page *p) { SetPageLocked(p); }},
      {"active", [](page *p) { SetPageActive(p); }},
      {"unevictable", [](page *p) { SetPageUnevictable(p); }},
      {"not on a list", [](page *p) { ClearPageLRU(p); }},
  };
  for (auto &c : ignored) {
    SCOPED_TRACE(c.what);
    page *p = fresh();
    // A plain page standing in for the state; only the flags are read.
    SetPageLRU(p);
    c.setup(p);
    rotate_reclaimable_page(p);
    EXPECT_EQ(page_count(p), 1);  // not queued
    p->flags &= ~((1UL << PG_dirty) | (1UL << PG_locked) | (1UL << PG_active) | (1UL << PG_unevictable) |
                  (1UL << PG_lru));
  }
  EXPECT_EQ(last(LRU_INACTIVE_FILE), b);
  (void)a;
  check_counts();
}

TEST_F(Lru, FileDeactivationDirtyStaysAtHeadCleanGoesToTail) {
  page *clean = on_lru(true);
  page *dirty = on_lru(true);
  page *other = on_lru();
  SetPageDirty(dirty);
  unsigned long rotated = event(PGROTATED), deact = event(PGDEACTIVATE);
  deactivate_file_page(clean);
  deactivate_file_page(dirty);
  lru_add_drain();
  EXPECT_EQ(first(LRU_INACTIVE_FILE), dirty);
  EXPECT_TRUE(PageReclaim(dirty));
  EXPECT_EQ(last(LRU_INACTIVE_FILE), clean);
  EXPECT_FALSE(PageReclaim(clean));
  EXPECT_EQ(event(PGROTATED), rotated + 1);
  EXPECT_EQ(event(PGDEACTIVATE), deact + 2);
  EXPECT_EQ(lru_len(LRU_INACTIVE_FILE), 3u);
  check_counts();
  ClearPageDirty(dirty);
  ClearPageReclaim(dirty);
  // A mapped page is skipped; an unevictable one is not even queued.
  atomic_set(&other->_mapcount, 0);
  deactivate_file_page(other);
  lru_add_drain();
  EXPECT_EQ(first(LRU_INACTIVE_FILE), dirty);
  atomic_set(&other->_mapcount, -1);
}

TEST_F(Lru, ReleasePagesBoundsLockHoldsAndLeavesLivePages) {
  std::vector<page *> batch;
  for (int i = 0; i < 100; i++) {
    page *p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    lru_cache_add(p);
    batch.push_back(p);
  }
  lru_add_drain();
  ASSERT_EQ(lru_len(LRU_INACTIVE_FILE), 100u);
  // Two pages keep a second reference.
  get_page(batch[10]);
  get_page(batch[70]);
  spinlock *l = &NODE_DATA(0)->lru_lock;
  u16 before = __spin_next(READ_ONCE(l->slock));
  unsigned long free_before = zone_page_state_snapshot(mem->normal(), NR_FREE_PAGES);
  release_pages(batch.data(), 100, false);
  u16 taken = static_cast<u16>(__spin_next(READ_ONCE(l->slock)) - before);
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, 4);
  EXPECT_EQ(lru_len(LRU_INACTIVE_FILE), 2u);
  EXPECT_TRUE(PageLRU(batch[10]));
  EXPECT_EQ(page_count(batch[70]), 1);
  drain_local_pages(nullptr);
  EXPECT_EQ(zone_page_state_snapshot(mem->normal(), NR_FREE_PAGES), free_before + 98);
  check_counts();
  pages.push_back(batch[10]);
  pages.push_back(batch[70]);
}

TEST_F(Lru, PutPagesListDropsEachReference) {
  list_link l;
  list_init(&l);
  unsigned long free_before = zone_page_state_snapshot(mem->normal(), NR_FREE_PAGES);
  for (int i = 0; i < 3; i++) list_add(&alloc_page(GFP_KERNEL)->lru, &l);
  put_pages_list(&l);
  EXPECT_TRUE(list_empty(&l));
  drain_local_pages(nullptr);
  EXPECT_EQ(zone_page_state_snapshot(mem->normal(), NR_FREE_PAGES), free_before);
}

TEST_F(Lru, LockedAreasGoToTheUnevictableList) {
  struct {
    const char *what;
    unsigned long vm_flags;
    lru_list expected;
  } cases[] = {
      {"plain area: active", VM_READ, LRU_ACTIVE_ANON},
      {"locked area: unevictable", VM_READ | VM_LOCKED_FLAG, LRU_UNEVICTABLE},
      {"locked I/O mapping: active", VM_READ | VM_LOCKED_FLAG | 0x4000, LRU_ACTIVE_ANON},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vm_area_struct vma{};
    vma.vm_flags = c.vm_flags;
    page *p = fresh(true);
    unsigned long mlock = zone_page_state_snapshot(mem->normal(), NR_MLOCK);
    lru_cache_add_active_or_unevictable(p, &vma);
    lru_add_drain();
    EXPECT_TRUE(PageLRU(p));
    EXPECT_EQ(page_lru(p), c.expected);
    EXPECT_EQ(lru_len(c.expected), 1u);
    bool locked = c.expected == LRU_UNEVICTABLE;
    EXPECT_EQ(PageMlocked(p), locked);
    EXPECT_EQ(zone_page_state_snapshot(mem->normal(), NR_MLOCK), mlock + (locked ? 1 : 0));
    check_counts();
    // Release it now so the next case's list starts empty; an mlocked page
    // is munlocked by its owner first.
    if (locked) {
      ClearPageMlocked(p);
      mod_zone_page_state(mem->normal(), NR_MLOCK, -1);
    }
    pages.pop_back();
    put_page(p);
    EXPECT_EQ(lru_len(c.expected), 0u);
  }
}

TEST_F(Lru, RemoveExceptionalsAndKernelPages) {
  pagevec pv;
  pagevec_init(&pv, 0);
  page *a = fresh(), *b = fresh();
  pagevec_add(&pv, a);
  pagevec_add(&pv, reinterpret_cast<page *>(0x1234 << 2 | 2));  // a shadow entry
  pagevec_add(&pv, b);
  pagevec_remove_exceptionals(&pv);
  ASSERT_EQ(pagevec_count(&pv), 2u);
  EXPECT_EQ(pv.pages[0], a);
  EXPECT_EQ(pv.pages[1], b);

  // Kernel pages: whole pages only; the first other length stops the walk.
  kvec segs[3] = {{page_address(a), PAGE_SIZE}, {page_address(b), 100}, {page_address(b), PAGE_SIZE}};
  page *out[3] = {};
  EXPECT_EQ(get_kernel_pages(segs, 3, 0, out), 1);
  EXPECT_EQ(out[0], a);
  EXPECT_EQ(page_count(a), 2);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  put_page(a);
  EXPECT_EQ(get_kernel_page(reinterpret_cast<unsigned long>(page_address(b)), 0, out), 1);
  EXPECT_EQ(out[0], b);
  put_page(b);
}

}  // namespace
