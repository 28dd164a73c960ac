// The page cache index over a booted memory picture: insertion (over a
// page, over a shadow entry), the lookups and gang lookups, the lookup
// flags, deletion, the recorded write errors, and the page lock with its
// hashed waits between scheduled tasks.
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/stat_undefs.h"

#include "host/machine.h"
#include "host/standins.h"
#include "mm/mm_machine.h"

#include <varnu/errno.h>
#include <varnu/list_lru.h>
#include <varnu/shrinker.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/panic.h>
#include <varnu/radix-tree.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

// Last: the scheduler's internal header declares names (memset, kstat)
// that the memory picture's helpers and the file-system records also use.
#include "kernel/sched/sched_harness.h"

namespace {

using namespace varnu;
using varnu::test::ktask;
using varnu::test::MS;
using varnu::test::sched_harness;

class radix_env : public testing::Environment {
 public:
  void SetUp() override { radix_tree_init(); }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new radix_env);

void init_mapping(address_space *m) {
  INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
  spin_lock_init(&m->tree_lock);
  init_rwsem(&m->i_mmap_rwsem);
  list_init(&m->private_list);
  m->gfp_mask = GFP_KERNEL;
}

void *shadow_entry(unsigned v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v) << 18 | 2); }

class Filemap : public testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_unique<mmtest::memory>(13, std::vector<mmtest::ram_range>{{0, 32u << 20}});
    pagecache_init();
    ASSERT_EQ(workingset_init(), 0);
    init_mapping(&m);
  }
  void TearDown() override {
    // Empty the cache: pages (locked for deletion) and shadows.
    page *entries[64];
    unsigned long idx[64];
    unsigned n;
    while ((n = find_get_entries(&m, 0, 64, entries, idx)) != 0) {
      for (unsigned i = 0; i < n; i++) {
        if (radix_tree_exceptional_entry(entries[i])) {
          spin_lock_irq(&m.tree_lock);
          radix_tree_delete(&m.page_tree, idx[i]);
          m.nrexceptional--;
          spin_unlock_irq(&m.tree_lock);
          continue;
        }
        page *p = entries[i];
        lock_page(p);
        delete_from_page_cache(p);
        unlock_page(p);
        put_page(p);
      }
    }
    EXPECT_EQ(m.nrpages, 0u);
    EXPECT_EQ(m.nrexceptional, 0u);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) lru_add_drain_cpu(cpu);
    EXPECT_EQ(list_lru_count(workingset_shadow_nodes()), 0u);
    unregister_shrinker(workingset_shadow_shrinker_ptr());
    list_lru_destroy(workingset_shadow_nodes());
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) radix_tree_cpu_dead(cpu);
    host::rcu_grace_period();
    mem.reset();
  }
  // A new page in the cache at offset, unlocked; the cache holds the only
  // reference.
  page *cached(unsigned long offset) {
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_EQ(add_to_page_cache_lru(p, &m, offset, GFP_KERNEL), 0);
    unlock_page(p);
    put_page(p);
    lru_add_drain();  // the add vector's reference goes
    return p;
  }
  void store_shadow(unsigned long offset, void *shadow) {
    spin_lock_irq(&m.tree_lock);
    EXPECT_EQ(radix_tree_insert(&m.page_tree, offset, shadow), 0);
    m.nrexceptional++;
    spin_unlock_irq(&m.tree_lock);
  }

  std::unique_ptr<mmtest::memory> mem;
  address_space m{};
};

TEST_F(Filemap, InsertLookupDelete) {
  unsigned long file_pages = node_page_state_snapshot(NODE_DATA(0), NR_FILE_PAGES);
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_EQ(add_to_page_cache_lru(p, &m, 5, GFP_KERNEL), 0);
  EXPECT_TRUE(PageLocked(p));
  EXPECT_EQ(p->mapping, &m);
  EXPECT_EQ(p->index, 5u);
  EXPECT_EQ(page_count(p), 3);  // ours, the cache's, the add vector's
  EXPECT_EQ(m.nrpages, 1u);
  EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), NR_FILE_PAGES), file_pages + 1);

  // A second page at the same offset: refused, the first stays.
  page *q = alloc_page(GFP_KERNEL);
  EXPECT_EQ(add_to_page_cache_lru(q, &m, 5, GFP_KERNEL), -EEXIST);
  EXPECT_FALSE(PageLocked(q));
  EXPECT_EQ(q->mapping, nullptr);
  EXPECT_EQ(page_count(q), 1);
  put_page(q);
  EXPECT_EQ(m.nrpages, 1u);

  EXPECT_EQ(find_get_page(&m, 5), p);
  EXPECT_EQ(page_count(p), 4);
  put_page(p);
  EXPECT_EQ(find_get_page(&m, 6), nullptr);

  // Deletion with a shadow left behind: the slot reads as absent to
  // pagecache_get_page, as the entry to find_get_entry.
  void *shadow = shadow_entry(77);
  spin_lock_irq(&m.tree_lock);
  __delete_from_page_cache(p, shadow);
  spin_unlock_irq(&m.tree_lock);
  EXPECT_EQ(p->mapping, nullptr);
  EXPECT_EQ(m.nrpages, 0u);
  EXPECT_EQ(m.nrexceptional, 1u);
  EXPECT_EQ(node_page_state_snapshot(NODE_DATA(0), NR_FILE_PAGES), file_pages);
  EXPECT_EQ(find_get_entry(&m, 5), shadow);
  EXPECT_EQ(find_lock_entry(&m, 5), shadow);
  EXPECT_EQ(find_get_page(&m, 5), nullptr);
  unlock_page(p);
  put_page(p);  // the cache's reference
  put_page(p);  // ours

  // Inserting over the shadow succeeds and consumes it.
  page *r = alloc_page(GFP_KERNEL);
  ASSERT_EQ(add_to_page_cache_lru(r, &m, 5, GFP_KERNEL), 0);
  EXPECT_EQ(m.nrexceptional, 0u);
  EXPECT_EQ(m.nrpages, 1u);
  unlock_page(r);
  put_page(r);
}

TEST_F(Filemap, RefaultOfARecentShadowActivates) {
  // An eviction "now" with an empty active list: distance 0 activates.
  page *v = alloc_page(GFP_KERNEL);
  __SetPageLocked(v);
  void *shadow = workingset_eviction(&m, v);
  __ClearPageLocked(v);
  put_page(v);
  store_shadow(9, shadow);
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_EQ(add_to_page_cache_lru(p, &m, 9, GFP_KERNEL), 0);
  EXPECT_TRUE(PageActive(p));
  unlock_page(p);
  put_page(p);
  // A write allocation is never a refault.
  store_shadow(10, shadow);
  page *w = alloc_page(GFP_KERNEL);
  ASSERT_EQ(add_to_page_cache_lru(w, &m, 10, GFP_KERNEL | __GFP_WRITE), 0);
  EXPECT_FALSE(PageActive(w));
  unlock_page(w);
  put_page(w);
}

TEST_F(Filemap, GangLookupsAndHoles) {
  page *p0 = cached(0), *p1 = cached(1), *p2 = cached(2), *p4 = cached(4);
  store_shadow(3, shadow_entry(5));
  page *out[16];
  unsigned long idx[16];

  ASSERT_EQ(find_get_pages(&m, 0, 16, out), 4u);
  EXPECT_EQ(out[3], p4);
  for (unsigned i = 0; i < 4; i++) put_page(out[i]);

  ASSERT_EQ(find_get_entries(&m, 0, 16, out, idx), 5u);
  EXPECT_EQ(idx[3], 3u);
  EXPECT_TRUE(radix_tree_exceptional_entry(out[3]));
  for (unsigned i : {0u, 1u, 2u, 4u}) put_page(out[i]);

  struct {
    unsigned long start;
    unsigned max, expected;
  } contig[] = {{0, 16, 3}, {0, 2, 2}, {3, 16, 0}, {4, 16, 1}, {5, 16, 0}, {1, 16, 2}};
  for (auto &c : contig) {
    SCOPED_TRACE(c.start);
    unsigned n = find_get_pages_contig(&m, c.start, c.max, out);
    EXPECT_EQ(n, c.expected);
    for (unsigned i = 0; i < n; i++) {
      EXPECT_EQ(out[i]->index, c.start + i);
      put_page(out[i]);
    }
  }

  struct {
    unsigned long from, scan, next, prev;
  } holes[] = {
      {0, 10, 3, ~0UL},  // three present from 0; backwards it wraps at 0
      {0, 2, 2, ~0UL},   // n present pages from o: o + n
      {4, 10, 5, 3},     // the shadow at 3 is a hole
      {7, 10, 7, 7},
  };
  for (auto &h : holes) {
    SCOPED_TRACE(h.from);
    EXPECT_EQ(page_cache_next_hole(&m, h.from, h.scan), h.next);
    EXPECT_EQ(page_cache_prev_hole(&m, h.from, h.scan), h.prev);
  }

  // Tagged lookups advance the start past the last page returned.
  spin_lock_irq(&m.tree_lock);
  radix_tree_tag_set(&m.page_tree, 1, PC_TAG_DIRTY);
  radix_tree_tag_set(&m.page_tree, 4, PC_TAG_DIRTY);
  spin_unlock_irq(&m.tree_lock);
  unsigned long start = 0;
  ASSERT_EQ(find_get_pages_tag(&m, &start, PC_TAG_DIRTY, 1, out), 1u);
  EXPECT_EQ(out[0], p1);
  EXPECT_EQ(start, 2u);
  put_page(out[0]);
  pagevec pv;
  pagevec_init(&pv, 0);
  ASSERT_EQ(pagevec_lookup_tag(&pv, &m, &start, PC_TAG_DIRTY, PAGEVEC_SIZE), 1u);
  EXPECT_EQ(pv.pages[0], p4);
  EXPECT_EQ(start, 5u);
  pagevec_release(&pv);
  ASSERT_EQ(find_get_entries_tag(&m, 0, PC_TAG_DIRTY, 16, out, idx), 2u);
  EXPECT_EQ(idx[1], 4u);
  put_page(out[0]);
  put_page(out[1]);
  // A page vector of entries, then without the shadow.
  ASSERT_EQ(pagevec_lookup_entries(&pv, &m, 2, PAGEVEC_SIZE, idx), 3u);
  pagevec_remove_exceptionals(&pv);
  EXPECT_EQ(pagevec_count(&pv), 2u);
  EXPECT_EQ(pv.pages[0], p2);
  pagevec_release(&pv);
  (void)p0;
}

TEST_F(Filemap, LookupFlags) {
  // Create: a new page comes back locked and referenced (not via
  // mark_page_accessed: it is not visible yet).
  page *p = pagecache_get_page(&m, 3, PCG_CREATE | PCG_LOCK | PCG_ACCESSED, GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(PageLocked(p));
  EXPECT_TRUE(PageReferenced(p));
  EXPECT_EQ(m.nrpages, 1u);
  // No-wait on a locked page: nothing, and the count is as it was.
  int count = page_count(p);
  EXPECT_EQ(pagecache_get_page(&m, 3, PCG_LOCK | PCG_NOWAIT, 0), nullptr);
  EXPECT_EQ(page_count(p), count);
  unlock_page(p);
  page *again = pagecache_get_page(&m, 3, PCG_LOCK | PCG_NOWAIT | PCG_ACCESSED, 0);
  EXPECT_EQ(again, p);
  EXPECT_TRUE(PageLocked(p));
  unlock_page(p);
  put_page(again);
  put_page(p);
  // Without PCG_LOCK a created page is still returned locked, with a
  // warning.
  page *q = pagecache_get_page(&m, 4, PCG_CREATE, GFP_KERNEL);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(PageLocked(q));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  unlock_page(q);
  put_page(q);
  // Absent without PCG_CREATE.
  EXPECT_EQ(pagecache_get_page(&m, 5, PCG_LOCK, GFP_KERNEL), nullptr);
}

TEST_F(Filemap, DeleteCallsFreepageAndReportsMappedPages) {
  static int freed;
  static const address_space_operations ops = [] {
    address_space_operations o{};
    o.freepage = [](page *) { freed++; };
    return o;
  }();
  m.a_ops = &ops;
  freed = 0;
  page *p = cached(2);
  get_page(p);
  lock_page(p);
  delete_from_page_cache(p);
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(page_count(p), 1);  // the cache's reference is gone
  unlock_page(p);
  put_page(p);

  // A page still mapped: reported (naming the current task), tainted,
  // then deleted anyway.
  host::machine mach(1);
  sched_harness h(mach, {.two_cpus = false, .tick = false, .stoppers = false});
  page *q = cached(3);
  get_page(q);
  atomic_set(&q->_mapcount, 0);
  host::printk_clear();
  lock_page(q);
  delete_from_page_cache(q);
  EXPECT_TRUE(host::printk_contains("BUG: Bad page cache in process "));
  EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
  atomic_set(&q->_mapcount, -1);
  unlock_page(q);
  put_page(q);
  m.a_ops = nullptr;
}

TEST_F(Filemap, RecordedErrors) {
  struct {
    const char *what;
    std::vector<int> errors;
    int first, second;
  } cases[] = {
      {"none", {}, 0, 0},
      {"no space", {-ENOSPC}, -ENOSPC, 0},
      {"I/O error wins over no space", {-ENOSPC, -EIO}, -EIO, 0},
      {"any other error counts as I/O", {-EROFS}, -EIO, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (int e : c.errors) mapping_set_error(&m, e);
    EXPECT_EQ(filemap_check_errors(&m), c.first);
    EXPECT_EQ(filemap_check_errors(&m), c.second);
  }
  // With no pages, write-and-wait only reports (and clears) the error.
  mapping_set_error(&m, -EIO);
  EXPECT_EQ(filemap_write_and_wait(&m), -EIO);
  EXPECT_EQ(filemap_check_errors(&m), 0);

  // A failed write completion records it in the page and the mapping.
  page *p = cached(0);
  lock_page(p);
  SetPageWriteback(p);
  unlock_page(p);
  page_endio(p, true, -ENOSPC);
  EXPECT_FALSE(PageWriteback(p));
  EXPECT_TRUE(PageError(p));
  EXPECT_EQ(filemap_check_errors(&m), -ENOSPC);
  // A read completion: uptodate on success, error otherwise; unlocked.
  lock_page(p);
  page_endio(p, false, 0);
  EXPECT_TRUE(PageUptodate(p));
  EXPECT_FALSE(PageLocked(p));
  lock_page(p);
  page_endio(p, false, -EIO);
  EXPECT_FALSE(PageUptodate(p));
  EXPECT_FALSE(PageLocked(p));
  ClearPageError(p);
}

// --- The page lock between tasks ------------------------------------------------------

u32 bucket(const page *p) { return (static_cast<u32>(reinterpret_cast<uintptr_t>(p)) * 0x61C88647u) >> 24; }

TEST_F(Filemap, FindLockPageWaitsForTheLock) {
  host::machine mach(1);
  sched_harness h(mach, {.two_cpus = false, .tick = true, .stoppers = false});
  page *p = cached(7);
  lock_page(p);  // held by the test (the boot task)
  page *got = nullptr;
  ktask *k = h.spawn("locker", [&] { got = find_lock_page(&m, 7); });
  ASSERT_TRUE(h.run_until([&] { return k->t.state == TASK_UNINTERRUPTIBLE; }, 10 * MS));
  EXPECT_TRUE(PageWaiters(p));
  EXPECT_EQ(got, nullptr);
  unlock_page(p);
  ASSERT_TRUE(h.run_until([&] { return k->finished; }, 10 * MS));
  EXPECT_EQ(got, p);
  EXPECT_TRUE(PageLocked(p));
  EXPECT_FALSE(PageWaiters(p));
  unlock_page(p);
  put_page(got);
}

TEST_F(Filemap, TruncatedWhileWaitingIsNeverReturned) {
  host::machine mach(1);
  sched_harness h(mach, {.two_cpus = false, .tick = true, .stoppers = false});
  page *p = cached(7);
  lock_page(p);
  page *got = p;
  ktask *k = h.spawn("locker", [&] { got = pagecache_get_page(&m, 7, PCG_LOCK, 0); });
  ASSERT_TRUE(h.run_until([&] { return k->t.state == TASK_UNINTERRUPTIBLE; }, 10 * MS));
  // Truncate it while the other task sleeps on its lock.
  get_page(p);
  delete_from_page_cache(p);
  unlock_page(p);
  ASSERT_TRUE(h.run_until([&] { return k->finished; }, 10 * MS));
  EXPECT_EQ(got, nullptr);
  EXPECT_FALSE(PageLocked(p));
  put_page(p);
}

TEST_F(Filemap, WakeUpsStayWithTheirPage) {
  host::machine mach(1);
  sched_harness h(mach, {.two_cpus = false, .tick = true, .stoppers = false});
  // Two page descriptors that share a wait-table bucket.
  static page table[4096];
  page *a = &table[0], *b = nullptr;
  for (page &c : table)
    if (&c != a && bucket(&c) == bucket(a)) {
      b = &c;
      break;
    }
  ASSERT_NE(b, nullptr);
  SetPageLocked(a);
  SetPageLocked(b);
  bool a_done = false, b_done = false;
  ktask *ka = h.spawn("wait-a", [&] {
    wait_on_page_locked(a);
    a_done = true;
  });
  ktask *kb = h.spawn("wait-b", [&] {
    wait_on_page_locked(b);
    b_done = true;
  });
  ASSERT_TRUE(h.run_until([&] {
    return ka->t.state == TASK_UNINTERRUPTIBLE && kb->t.state == TASK_UNINTERRUPTIBLE;
  }, 10 * MS));
  unlock_page(a);
  ASSERT_TRUE(h.run_until([&] { return a_done; }, 10 * MS));
  h.run_for(2 * MS);
  EXPECT_FALSE(b_done);
  EXPECT_EQ(kb->t.state, TASK_UNINTERRUPTIBLE);
  unlock_page(b);
  ASSERT_TRUE(h.run_until([&] { return b_done; }, 10 * MS));
  EXPECT_FALSE(PageWaiters(b));
}

TEST_F(Filemap, OneUnlockWakesOneLockerAndKillableLocksStop) {
  host::machine mach(1);
  sched_harness h(mach, {.two_cpus = false, .tick = true, .stoppers = false});
  static page pg;
  pg = page{};
  page *p = &pg;
  SetPageLocked(p);
  int owners = 0;
  int killed = 1;
  ktask *l1 = h.spawn("l1", [&] {
    lock_page(p);
    owners++;
  });
  ktask *l2 = h.spawn("l2", [&] {
    lock_page(p);
    owners++;
  });
  ktask *lk = h.spawn("killable", [&] { killed = lock_page_killable(p); });
  ASSERT_TRUE(h.run_until([&] {
    return l1->t.state == TASK_UNINTERRUPTIBLE && l2->t.state == TASK_UNINTERRUPTIBLE &&
           lk->t.state == TASK_KILLABLE;
  }, 10 * MS));
  // SIGKILL ends the killable wait with -EINTR.
  h.signal(&lk->t, true);
  wake_up_state(&lk->t, TASK_WAKEKILL);
  ASSERT_TRUE(h.run_until([&] { return lk->finished; }, 10 * MS));
  EXPECT_EQ(killed, -EINTR);
  h.clear_signal(&lk->t);
  // Each unlock hands the lock to one waiter.
  unlock_page(p);
  ASSERT_TRUE(h.run_until([&] { return owners == 1; }, 10 * MS));
  h.run_for(2 * MS);
  EXPECT_EQ(owners, 1);
  EXPECT_TRUE(PageLocked(p));
  unlock_page(p);
  ASSERT_TRUE(h.run_until([&] { return owners == 2; }, 10 * MS));
  unlock_page(p);
  EXPECT_FALSE(PageWaiters(p));
}

}  // namespace
