// The inode cache and the inode's lifetime: one inode per key, the new
// state and the tasks that wait for it, the last reference (cached on the
// LRU or evicted at once), the shrinker walk's second chance, mass eviction,
// and the unique-number sources.
#include <set>
#include <gtest/gtest.h>

#include "host/test.h"

#include "fs/fs_fixture.h"
#include "mm/mm_machine.h"
#include "kernel/sched/sched_harness.h"

#include <varnu/fs.h>
#include <varnu/page_placeholder.h>
#include <varnu/pagemap.h>
#include <varnu/swap.h>

namespace {

using namespace varnu;
using namespace varnu::test;

class radix_env : public testing::Environment {
 public:
  // Runs once for the whole test binary, before any test.
  void SetUp() override { radix_tree_init(); }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new radix_env);

TEST(InodeCache, OneInodePerKeyNewUntilUnlocked) {
  fs_env fs;
  // A new key gives an inode in I_NEW with one link, its mapping on its own i_data, hashed and on
  // the superblock's list; unlock_new_inode clears I_NEW.
  inode *a = iget_locked(&fs.sb, 7);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->i_state, I_NEW);
  EXPECT_EQ(a->i_ino, 7u);
  EXPECT_EQ(a->i_nlink, 1u);
  EXPECT_EQ(a->i_mapping, &a->i_data);
  EXPECT_EQ(a->i_data.host, a);
  EXPECT_FALSE(inode_unhashed(a));
  EXPECT_FALSE(list_empty(&a->i_sb_list));
  unlock_new_inode(a);
  EXPECT_EQ(a->i_state, 0u);

  inode *b = iget_locked(&fs.sb, 7);
  EXPECT_EQ(b, a) << "the same key finds the same inode";
  // References so far: iget_locked 1, the second iget_locked 2; ilookup makes 3 and igrab 4, hence
  // four iputs.
  EXPECT_EQ(atomic_read(&a->i_count), 2);
  EXPECT_EQ(ilookup(&fs.sb, 7), a);
  EXPECT_EQ(ilookup(&fs.sb, 8), nullptr);
  EXPECT_EQ(igrab(a), a);
  EXPECT_EQ(atomic_read(&a->i_count), 4);
  for (int i = 0; i < 4; i++) iput(a);
  EXPECT_EQ(fs.lru_count(), 1u) << "linked, hashed, superblock active: cached";
  EXPECT_EQ(a->i_state, I_REFERENCED);
  EXPECT_EQ(fs.calls.evict_inode, 0);

  // Found again from the LRU without the filesystem.
  EXPECT_EQ(ilookup(&fs.sb, 7), a);
  // Drops the reference the ilookup just took.
  iput(a);

  // Another superblock with the same number is another inode.
  super_block other{};
  // A bare superblock sharing the operations; it is not SB_ACTIVE, so its last iput evicts.
  other.s_op = &fs.ops;
  list_init(&other.s_inodes);
  inode *c = iget_locked(&other, 7);
  EXPECT_NE(c, a);
  // The link count is zeroed directly rather than through clear_nlink, so s_remove_count is raised
  // by hand; eviction must bring it back to zero.
  c->i_nlink = 0;
  atomic_inc(&other.s_remove_count);
  unlock_new_inode(c);
  iput(c);
  EXPECT_TRUE(list_empty(&other.s_inodes));
  EXPECT_EQ(atomic_read(&other.s_remove_count), 0);
}

TEST(InodeCache, KeyedLookupsAndInsertion) {
  fs_env fs;
  // Inodes match when i_private holds the key's address; `set` stores it there.
  static const auto test = [](inode *ino, void *data) { return ino->i_private == data ? 1 : 0; };
  static const auto set = [](inode *ino, void *data) {
    ino->i_private = data;
    return 0;
  };
  int key1, key2;
  inode *a = iget5_locked(&fs.sb, 3, test, set, &key1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->i_state, I_NEW);
  EXPECT_EQ(ilookup5_nowait(&fs.sb, 3, test, &key1), a) << "no wait for a new inode";
  unlock_new_inode(a);
  EXPECT_EQ(ilookup5(&fs.sb, 3, test, &key1), a);
  // Same hash value with another key: no match.
  EXPECT_EQ(ilookup5(&fs.sb, 3, test, &key2), nullptr);
  EXPECT_EQ(iget5_locked(&fs.sb, 3, test, [](inode *, void *) { return -1; }, &key2), nullptr)
      << "a failing set destroys the new inode";

  // find_inode_nowait stops at the first non-zero, non-one answer.
  inode *b = iget5_locked(&fs.sb, 3, test, set, &key2);
  unlock_new_inode(b);
  static int calls;
  calls = 0;
  EXPECT_EQ(find_inode_nowait(&fs.sb, 3, [](inode *, unsigned long, void *) { return ++calls == 1 ? -1 : 1; },
                              nullptr),
            nullptr);
  // The -1 on the first call ended the walk, so the second inode was never examined.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(find_inode_nowait(&fs.sb, 3, [](inode *i, unsigned long, void *d) { return i->i_private == d ? 1 : 0; },
                              &key1),
            a);
  // a holds three references, from iget5_locked, ilookup5_nowait and ilookup5; find_inode_nowait
  // took none.
  for (int i = 0; i < 3; i++) iput(a);
  iput(b);

  // insert_inode_locked: refused for a live number, fine for a free one.
  inode *c = new_inode(&fs.sb);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->i_state, 0u);
  EXPECT_TRUE(inode_unhashed(c));
  c->i_ino = 50;
  EXPECT_EQ(insert_inode_locked(c), 0);
  EXPECT_EQ(c->i_state, I_NEW);
  unlock_new_inode(c);
  inode *d = new_inode(&fs.sb);
  d->i_ino = 50;
  // Number 50 is live in c, so d is refused and stays unhashed, free to take another number.
  EXPECT_EQ(insert_inode_locked(d), -EBUSY);
  EXPECT_TRUE(inode_unhashed(d));
  d->i_ino = 51;
  EXPECT_EQ(insert_inode_locked(d), 0);
  unlock_new_inode(d);
  iput(c);
  iput(d);
}

TEST(InodeCache, LastReferenceKeepsOrEvicts) {
  fs_env fs;
  struct c {
    const char *what;
    unsigned nlink;
    bool hashed, active;
    unsigned extra_state;
    bool cached;
    int writes;  // synchronous writes before eviction
  };
  static constexpr c cases[] = {
      {"linked, hashed, active: cached", 1, true, true, 0, true, 0},
      {"no links: evicted at once", 0, true, true, 0, false, 0},
      {"unhashed: evicted", 1, false, true, 0, false, 0},
      {"unmount in progress: written, then evicted", 1, true, false, 0, false, 1},
      {"dirty: dropped from caching, kept in memory", 1, true, true, I_DIRTY_SYNC, false, 0},
  };
  unsigned long nr = 100;
  for (const c &k : cases) {
    SCOPED_TRACE(k.what);
    fs.calls = {};
    // The unhashed case uses new_inode, which never hashes the inode.
    inode *ino = k.hashed ? fs.get(nr++) : new_inode(&fs.sb);
    ASSERT_NE(ino, nullptr);
    if (!k.nlink) clear_nlink(ino);
    ino->i_state |= k.extra_state;
    // Clearing SB_ACTIVE stands for an unmount in progress; it is set again right after the iput
    // so the later cases run active.
    if (!k.active) fs.sb.s_flags &= ~SB_ACTIVE;
    iput(ino);
    fs.sb.s_flags |= SB_ACTIVE;
    EXPECT_EQ(fs.calls.write_inode_now, k.writes);
    if (k.cached) {
      EXPECT_EQ(fs.lru_count(), 1u);
      EXPECT_EQ(ino->i_state, I_REFERENCED);
      EXPECT_EQ(fs.calls.evict_inode, 0);
      ino->i_state |= I_DIRTY_SYNC;  // so the next case starts with an empty LRU
      inode_lru_list_del(ino);
    } else if (k.extra_state) {
      EXPECT_EQ(fs.calls.evict_inode, 0) << "dirty and unused: writeback decides later";
      EXPECT_EQ(fs.lru_count(), 0u);
      ino->i_state &= ~I_DIRTY_SYNC;
    } else {
      EXPECT_EQ(fs.calls.evict_inode, 1);
      EXPECT_EQ(fs.lru_count(), 0u);
    }
  }
  EXPECT_EQ(atomic_read(&fs.sb.s_remove_count), 0) << "the unlinked inode's count went with it";
}

TEST(InodeCache, TimestampOnlyDirtIsWrittenBeforeCaching) {
  fs_env fs;
  inode *ino = fs.get(9);
  // A last iput on a timestamp-only dirty inode turns it into a sync-dirty mark (the fixture's
  // mark_inode_dirty sets I_DIRTY_SYNC in i_state) and clears I_DIRTY_TIME.
  ino->i_state |= I_DIRTY_TIME;
  fs.calls.dirty_flags.clear();
  iput(ino);
  EXPECT_EQ(fs.calls.dirty_flags, std::vector<int>{I_DIRTY_SYNC});
  EXPECT_EQ(ino->i_state & I_DIRTY_TIME, 0u);
  EXPECT_EQ(fs.lru_count(), 0u) << "now dirty for sync: not cached";
  // Clearing I_DIRTY stands for the writeback; inode_add_lru then lists the clean, unused inode.
  ino->i_state &= ~I_DIRTY;  // written back
  inode_add_lru(ino);
  EXPECT_EQ(fs.lru_count(), 1u);
}

TEST(InodeCache, ShrinkerGivesASecondChanceAndDropsPagesFirst) {
  // Real page-cache pages for the inode whose pages are dropped first.
  mmtest::memory mem(12, {{0, 16u << 20}});
  pagecache_init();
  fs_env fs;
  inode *a = fs.get(1), *b = fs.get(2);
  iput(a);
  iput(b);
  ASSERT_EQ(fs.lru_count(), 2u);
  shrink_control sc{};
  sc.gfp_mask = GFP_KERNEL;
  // Each pass looks at every listed inode once.
  auto pass = [&](unsigned long n) {
    sc.nr_to_scan = n;
    return prune_icache_sb(&fs.sb, &sc);
  };
  // Both carried I_REFERENCED after their last iput; the pass clears the flag and rotates them,
  // freeing none.
  EXPECT_EQ(pass(2), 0) << "both were referenced: rotated";
  EXPECT_EQ(fs.lru_count(), 2u);
  EXPECT_EQ(a->i_state, 0u);

  // b now holds clean pages: the pass drops them and keeps b.
  for (unsigned long i = 0; i < 3; i++) {
    page *pg = alloc_page(GFP_KERNEL);
    ASSERT_EQ(add_to_page_cache_lru(pg, &b->i_data, i, GFP_KERNEL), 0);
    SetPageUptodate(pg);
    unlock_page(pg);
    put_page(pg);
  }
  // Empties the per-CPU page batch before the shrinker drops the pages.
  lru_add_drain();
  ASSERT_EQ(b->i_data.nrpages, 3u);
  // a, no longer referenced, is evicted; b has pages, so the pass drops its clean pages and keeps
  // b on the list.
  EXPECT_EQ(pass(2), 1) << "a freed";
  EXPECT_EQ(fs.calls.evict_inode, 1);
  EXPECT_EQ(ilookup(&fs.sb, 1), nullptr);
  EXPECT_EQ(b->i_data.nrpages, 0u);
  EXPECT_EQ(fs.lru_count(), 1u);
  EXPECT_EQ(b->i_state, I_REFERENCED) << "its put after the page drop referenced it again";

  // An inode taken into use while listed is dropped from the LRU by the walk.
  inode *b2 = ilookup(&fs.sb, 2);
  ASSERT_EQ(b2, b);
  EXPECT_EQ(pass(1), 1) << "taken off the list (counted), not freed";
  EXPECT_EQ(fs.lru_count(), 0u);
  EXPECT_EQ(fs.calls.evict_inode, 1);
  // The last put lists b again with I_REFERENCED: one pass clears the flag, the next evicts it.
  iput(b);
  EXPECT_EQ(fs.lru_count(), 1u);
  EXPECT_EQ(pass(1), 0) << "second chance";
  EXPECT_EQ(pass(1), 1);
  EXPECT_EQ(fs.calls.evict_inode, 2);
  EXPECT_EQ(fs.lru_count(), 0u);
  // Empties the page batches and radix-tree state this test left on every CPU.
  for (int cpu = 0; cpu < NR_CPUS; cpu++) lru_add_drain_cpu(cpu);
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) radix_tree_cpu_dead(cpu);
}

TEST(InodeCache, MassEvictionLeavesBusyInodes) {
  fs_env fs;
  // used keeps its reference; dirty and clean go unused on the LRU, and dirty is dirtied after
  // being listed.
  inode *used = fs.get(1);
  inode *dirty = fs.get(2);
  inode *clean = fs.get(3);
  iput(clean);
  iput(dirty);
  dirty->i_state |= I_DIRTY_SYNC;  // dirtied while unused
  // The result is a busy flag, not a count: two inodes are busy, and without kill_dirty only clean
  // is evicted.
  EXPECT_EQ(invalidate_inodes(&fs.sb, false), 1) << "busy: the used and the dirty inode";
  EXPECT_EQ(fs.calls.evict_inode, 1);
  EXPECT_EQ(ilookup(&fs.sb, 3), nullptr);
  // With kill_dirty the dirty inode is evicted too; used still holds a reference.
  EXPECT_EQ(invalidate_inodes(&fs.sb, true), 1) << "the used one is still busy";
  EXPECT_EQ(fs.calls.evict_inode, 2);
  evict_inodes(&fs.sb);
  EXPECT_EQ(fs.calls.evict_inode, 2) << "in use: left alone";
  iput(used);
  // After its last iput used is listed on the LRU; evict_inodes then empties both the superblock
  // list and the LRU.
  evict_inodes(&fs.sb);
  EXPECT_TRUE(list_empty(&fs.sb.s_inodes));
  EXPECT_EQ(fs.lru_count(), 0u);
}

TEST(InodeCache, EvictWithoutClearInodeIsFatal) {
  fs_env fs;
  inode *ino = fs.get(4);
  clear_nlink(ino);
  // An evict operation that never calls clear_inode: the unlinked inode's iput must hit a BUG.
  fs.evict_hook = [](inode *) {};
  auto bug = host::catch_bug([&] { iput(ino); });
  EXPECT_TRUE(bug.has_value());
  // Finish what the evict started, as a well-behaved filesystem would.
  spin_unlock(&ino->i_lock);
  fs.evict_hook = nullptr;
  clear_inode(ino);
  remove_inode_hash(ino);
  destroy_inode(ino);
}

TEST(InodeCache, HoldAndNumberSources) {
  fs_env fs;
  inode *ino = new_inode_pseudo(&fs.sb);
  EXPECT_TRUE(list_empty(&ino->i_sb_list)) << "pseudo inodes are on no superblock list";
  // With the count forced to zero, ihold warns once and still takes the reference.
  atomic_set(&ino->i_count, 0);
  ihold(ino);
  EXPECT_EQ(host::take_warnings().size(), 1u) << "ihold needs a reference already";
  EXPECT_EQ(atomic_read(&ino->i_count), 1);
  // No links and no hash, so this iput frees it.
  clear_nlink(ino);
  iput(ino);

  // iunique skips numbers hashed on this superblock, not on others, and
  // never returns a reserved one.
  inode *h = fs.get(0);
  unsigned long first = iunique(&fs.sb, 100);
  EXPECT_GT(first, 100u);
  // Hashing first + 1 makes the next iunique pass over that number and return first + 2.
  inode *taken = fs.get(first + 1);
  unsigned long next = iunique(&fs.sb, 100);
  EXPECT_EQ(next, first + 2) << "first + 1 is hashed here";
  iput(taken);
  iput(h);

  std::set<unsigned> seen;
  // 3000 numbers from get_next_ino, none zero and none repeated.
  for (int i = 0; i < 3000; i++) {
    unsigned n = get_next_ino();
    EXPECT_NE(n, 0u);
    EXPECT_TRUE(seen.insert(n).second);
  }
}

TEST(InodeCache, ConcurrentLookupWaitsForNewInode) {
  // Each round builds its own one-CPU machine and scheduler; the fixture keeps the harness's boot
  // task current.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "creator fails" : "creator succeeds");
    host::machine m(1);
    sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
    fs_env fs(false);
    inode *first = iget_locked(&fs.sb, 5);
    ASSERT_EQ(first->i_state, I_NEW);
    inode *got = nullptr;
    // The second lookup of key 5 must sleep until the creator finishes the new inode.
    ktask *k = h.spawn("lookup", [&] { got = iget_locked(&fs.sb, 5); });
    h.run_for(5 * MS);
    EXPECT_FALSE(k->finished) << "sleeps while the inode is new";
    if (!fail) {
      first->i_mode = S_IFREG | 0600;
      unlock_new_inode(first);
    } else {
      // The creator fails: the waiter wakes, finds no inode, and creates one of its own in I_NEW.
      iget_failed(first);
    }
    ASSERT_TRUE(h.run_until([&] { return k->finished; }, host::now() + 10 * MS));
    if (!fail) {
      EXPECT_EQ(got, first);
      // Two references: the creator's and the waiter's.
      EXPECT_EQ(atomic_read(&first->i_count), 2);
      iput(first);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->i_state, I_NEW) << "a fresh inode of its own";
      EXPECT_FALSE(is_bad_inode(got));
      unlock_new_inode(got);
    }
    iput(got);
  }
}

TEST(InodeCache, LookupsMeetingADyingInode) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  fs_env fs(false);
  static DECLARE_WAIT_QUEUE_HEAD(gate);
  static bool open;
  open = false;
  // Eviction blocks on the gate, so the inode stays mid-eviction until the test opens it; the
  // captureless hook can only reach statics.
  fs.evict_hook = [](inode *ino) {
    wait_event(gate, open);  // eviction takes a while
    clear_inode(ino);
  };
  inode *ino = fs.get(30);
  clear_nlink(ino);
  ktask *evictor = h.spawn("evict", [&] { iput(ino); });
  h.run_for(2 * MS);
  ASSERT_FALSE(evictor->finished);

  inode *found = ino;
  // `found` starts as ino, so a null afterwards shows the lookup itself returned nothing.
  ktask *lookup = h.spawn("lookup", [&] { found = ilookup(&fs.sb, 30); });
  h.run_for(5 * MS);
  EXPECT_FALSE(lookup->finished) << "waits for the eviction to end";

  open = true;
  wake_up_all(&gate);
  ASSERT_TRUE(h.run_until([&] { return lookup->finished && evictor->finished; }, host::now() + 10 * MS));
  EXPECT_EQ(found, nullptr) << "the evicted inode is gone";
  // Unset before teardown so the fixture's eviction runs the default steps.
  fs.evict_hook = nullptr;
}

TEST(InodeCache, InsertSkipsADyingHolder) {
  host::machine m(1);
  sched_harness h(m, {.two_cpus = false, .tick = true, .stoppers = false});
  fs_env fs(false);
  static DECLARE_WAIT_QUEUE_HEAD(gate);
  static bool open;
  open = false;
  fs.evict_hook = [](inode *ino) {
    wait_event(gate, open);
    clear_inode(ino);
  };
  inode *ino = fs.get(40);
  clear_nlink(ino);
  ktask *evictor = h.spawn("evict", [&] { iput(ino); });
  h.run_for(2 * MS);
  inode *fresh = new_inode(&fs.sb);
  fresh->i_ino = 40;
  // The number's current holder is mid-eviction, so the insert succeeds without waiting for it.
  EXPECT_EQ(insert_inode_locked(fresh), 0) << "the holder is being freed";
  EXPECT_FALSE(evictor->finished);
  open = true;
  wake_up_all(&gate);
  ASSERT_TRUE(h.run_until([&] { return evictor->finished; }, host::now() + 10 * MS));
  // ilookup5_nowait finds fresh even in I_NEW and takes a reference, dropped by the next iput;
  // unlock_new_inode comes before the last one.
  EXPECT_EQ(ilookup5_nowait(&fs.sb, 40, [](inode *i, void *) { return i->i_ino == 40 ? 1 : 0; }, nullptr), fresh);
  iput(fresh);
  fs.evict_hook = nullptr;
  unlock_new_inode(fresh);
  iput(fresh);
}

}  // namespace
