// Resizable hash tables: jhash against the published lookup3 values, the
// parameter checks, growth at 75 % and shrinking below 30 % through the
// deferred worker, walkers across a resize, rhltable duplicates, the
// chain-length limit and the hard maximum, a model-based random test
// against std::unordered_map, and lookups and insertions on the second
// simulated CPU while the resize worker runs.
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"
#include "lib/jhash_cases.h"

#include <mips/processor.h>
#include <mips/thread_info.h>
#include <varnu/irqflags.h>
#include <varnu/errno.h>
#include <varnu/jhash.h>
#include <varnu/rhashtable.h>

namespace {

using namespace varnu;

// ---- jhash ---------------------------------------------------------------

TEST(Jhash, PublishedLookup3Values) {
  for (const auto &v : jhash_cases::published) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(jhash(v.text, static_cast<u32>(::strlen(v.text)), v.seed), v.hash);
  }
  EXPECT_EQ(jhash("", 0, 12345), 0xdeadbeefu + 12345) << "length 0: the start value";
}

// lookup3's word and byte forms agree on little-endian data whose length is
// a multiple of 4; every tail length of the byte form is covered on the way.
TEST(Jhash, WordFormMatchesTheByteForm) {
  std::mt19937 rng(3);
  for (u32 words = 0; words <= 16; words++) {
    std::vector<u32> k(words + 1);
    for (auto &w : k) w = rng();
    u32 seed = rng();
    EXPECT_EQ(jhash2(k.data(), words, seed), jhash(k.data(), words * 4, seed)) << words << " words";
    EXPECT_EQ(rhashtable_jhash2(k.data(), words, seed), jhash(k.data(), words * 4, seed));
  }
  // Unaligned keys hash as their bytes.
  unsigned char buf[40];
  for (auto &b : buf) b = static_cast<unsigned char>(rng());
  for (u32 len = 0; len < 30; len++) {
    unsigned char copy[40];
    ::memcpy(copy + 3, buf, len);
    EXPECT_EQ(jhash(copy + 3, len, 7), jhash(buf, len, 7)) << len;
  }
}

// ---- Test objects ---------------------------------------------------------

struct obj {
  u32 key;
  int value;
  rhash_link node;
};

constexpr rhashtable_params params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(obj, key),
    .head_offset = offsetof(obj, node),
};

constexpr rhashtable_params shrink_params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(obj, key),
    .head_offset = offsetof(obj, node),
    .automatic_shrinking = true,
};

// Tables are used from task context with interrupts enabled: releasing a
// _bh bucket lock with interrupts off is a warning.
struct task_context : testing::Test {
  void SetUp() override { local_irq_enable(); }
  void TearDown() override { local_irq_disable(); }
};
using Rhashtable = task_context;
using Rhltable = task_context;

struct pool {
  std::deque<obj> objs;
  obj *make(u32 key, int value = 0) {
    objs.push_back(obj{key, value, {}});
    return &objs.back();
  }
};

obj *lookup(rhashtable *ht, u32 key, const rhashtable_params &p = params) {
  return static_cast<obj *>(rhashtable_lookup_fast(ht, &key, p));
}

unsigned table_size(const rhashtable *ht) { return ht->tbl->size; }

void finish(rhashtable *ht) {
  rhashtable_destroy(ht);
  host::rcu_grace_period();
}

// Every object of the table, by walking it once without stopping (across
// a resize an object may come twice: counted once).
std::multiset<u32> walk_all(rhashtable *ht) {
  std::set<u32> seen;
  rhashtable_iter iter;
  rhashtable_walk_enter(ht, &iter);
  rhashtable_walk_start(&iter);
  for (;;) {
    void *p = rhashtable_walk_next(&iter);
    if (!p) break;
    if (IS_ERR(p)) {
      EXPECT_EQ(PTR_ERR(p), -EAGAIN);  // on into the future table
      continue;
    }
    seen.insert(static_cast<obj *>(p)->key);
  }
  rhashtable_walk_stop(&iter);
  rhashtable_walk_exit(&iter);
  return std::multiset<u32>(seen.begin(), seen.end());
}

// ---- Initialisation ----------------------------------------------------------

TEST_F(Rhashtable, ParameterChecks) {
  rhashtable ht;
  rhashtable_params p = params;
  p.key_len = 0;
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "neither a key length nor an object hash";
  p.obj_hashfn = [](const void *, u32, u32 seed) { return seed; };
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL) << "an object hash without a compare function";
  p = params;
  p.nulls_base = 1;
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
  p.nulls_base = (1u << 27) - 1;
  EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
  p.nulls_base = 1u << 27;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  // Empty chains end in the marker of nulls base + bucket.
  for (unsigned i = 0; i < table_size(&ht); i++) {
    ASSERT_TRUE(rht_is_a_nulls(ht.tbl->buckets[i]));
    EXPECT_EQ(rht_get_nulls_value(ht.tbl->buckets[i]), (1u << 27) + i);
  }
  finish(&ht);
  rhltable hlt;
  EXPECT_EQ(rhltable_init(&hlt, &p), -EINVAL) << "an rhltable takes no nulls base";

  host::fail_allocations(0, 10);
  EXPECT_EQ(rhashtable_init(&ht, &params), -ENOMEM);
  host::stop_failing_allocations();
}

TEST_F(Rhashtable, SizesLocksAndHashChoice) {
  rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &params), 0);
  EXPECT_EQ(table_size(&ht), 64u);
  EXPECT_EQ(ht.tbl->locks_mask + 1, 32u) << "2 CPUs x 32, at most one lock per two buckets";
  EXPECT_EQ(ht.p.hashfn, rhashtable_jhash2) << "a key of whole words";
  EXPECT_EQ(ht.key_len, 1u);
  EXPECT_EQ(ht.elasticity, 16u);
  EXPECT_EQ(ht.p.min_size, 4u);
  finish(&ht);

  rhashtable_params p = params;
  p.key_len = 6;
  p.nelem_hint = 100;
  p.min_size = 3;
  p.max_size = 3000;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  EXPECT_EQ(ht.p.hashfn, jhash) << "6 bytes: the byte form";
  EXPECT_EQ(ht.key_len, 6u);
  EXPECT_EQ(table_size(&ht), 256u) << "next power of two of 100 * 4 / 3";
  EXPECT_EQ(ht.tbl->locks_mask + 1, 64u);
  EXPECT_EQ(ht.p.min_size, 4u);
  EXPECT_EQ(ht.p.max_size, 2048u);
  EXPECT_EQ(ht.p.max_elems, 4096u) << "twice the maximum size";
  finish(&ht);

  p = params;
  p.key_len = 8;
  p.min_size = 100;
  p.nelem_hint = 10;
  p.max_elems = 1000;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  EXPECT_EQ(ht.p.hashfn, rhashtable_jhash2);
  EXPECT_EQ(ht.key_len, 2u) << "8 bytes: two words";
  EXPECT_EQ(table_size(&ht), 128u) << "the minimum size, rounded up";
  EXPECT_EQ(ht.p.max_elems, 512u);
  finish(&ht);
}

// ---- Growth and shrinking --------------------------------------------------

TEST_F(Rhashtable, GrowsAfterThe49thInsertion) {
  rhashtable ht;
  pool objs;
  ASSERT_EQ(rhashtable_init(&ht, &params), 0);
  for (u32 k = 0; k < 48; k++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(k)->node, params), 0);
  EXPECT_FALSE(placeholder_work_pending(&ht.run_work)) << "48 = 3/4 of 64";
  ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(48)->node, params), 0);
  EXPECT_TRUE(placeholder_work_pending(&ht.run_work)) << "49 > 48 schedules growth";
  EXPECT_EQ(table_size(&ht), 64u);
  EXPECT_EQ(placeholder_run_queued_work(), 1u);
  EXPECT_EQ(table_size(&ht), 128u);
  EXPECT_EQ(ht.tbl->locks_mask + 1, 64u);
  EXPECT_EQ(ht.tbl->future_tbl, nullptr);
  for (u32 k = 0; k < 49; k++) EXPECT_EQ(lookup(&ht, k), &objs.objs[k]) << k;
  EXPECT_EQ(lookup(&ht, 49), nullptr);
  EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(5)->node, params), -EEXIST);
  finish(&ht);
}

TEST_F(Rhashtable, ShrinksBelow30Percent) {
  rhashtable ht;
  pool objs;
  ASSERT_EQ(rhashtable_init(&ht, &shrink_params), 0);
  for (u32 k = 0; k < 40; k++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(k)->node, shrink_params), 0);
  for (u32 k = 0; k < 21; k++) ASSERT_EQ(rhashtable_remove_fast(&ht, &objs.objs[k].node, shrink_params), 0);
  EXPECT_FALSE(placeholder_work_pending(&ht.run_work)) << "19 left: not below 3 * 64 / 10 = 19";
  ASSERT_EQ(rhashtable_remove_fast(&ht, &objs.objs[21].node, shrink_params), 0);
  EXPECT_TRUE(placeholder_work_pending(&ht.run_work)) << "18 < 19";
  placeholder_run_queued_work();
  EXPECT_EQ(table_size(&ht), 32u) << "next power of two of 18 * 3 / 2";
  for (u32 k = 0; k < 40; k++) EXPECT_EQ(lookup(&ht, k, shrink_params), k < 22 ? nullptr : &objs.objs[k]) << k;
  EXPECT_EQ(rhashtable_remove_fast(&ht, &objs.objs[3].node, shrink_params), -ENOENT);

  // Down to nothing: the minimum size.
  for (u32 k = 22; k < 40; k++) ASSERT_EQ(rhashtable_remove_fast(&ht, &objs.objs[k].node, shrink_params), 0);
  placeholder_run_queued_work();
  EXPECT_EQ(table_size(&ht), 4u);
  EXPECT_EQ(atomic_read(&ht.nelems), 0);
  finish(&ht);

  // Without automatic shrinking nothing is scheduled.
  ASSERT_EQ(rhashtable_init(&ht, &params), 0);
  ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(1000)->node, params), 0);
  ASSERT_EQ(rhashtable_remove_fast(&ht, &objs.objs.back().node, params), 0);
  EXPECT_FALSE(placeholder_work_pending(&ht.run_work));
  finish(&ht);
}

TEST_F(Rhashtable, GrowthRetriesAfterAllocationFailure) {
  rhashtable ht;
  pool objs;
  ASSERT_EQ(rhashtable_init(&ht, &params), 0);
  for (u32 k = 0; k < 49; k++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(k)->node, params), 0);
  host::fail_allocations(0, 3);
  placeholder_run_queued_work();
  host::stop_failing_allocations();
  EXPECT_EQ(table_size(&ht), 64u) << "still working at its size";
  EXPECT_TRUE(placeholder_work_pending(&ht.run_work)) << "the worker queued itself again";
  for (u32 k = 0; k < 49; k++) EXPECT_EQ(lookup(&ht, k), &objs.objs[k]);
  placeholder_run_queued_work();
  EXPECT_EQ(table_size(&ht), 128u);
  finish(&ht);
}

// ---- Walkers -------------------------------------------------------------------

TEST_F(Rhashtable, WalkerStoppedAcrossAResizeGetsEagain) {
  rhashtable ht;
  pool objs;
  ASSERT_EQ(rhashtable_init(&ht, &params), 0);
  for (u32 k = 0; k < 30; k++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(k)->node, params), 0);
  rhashtable_iter iter;
  rhashtable_walk_enter(&ht, &iter);
  std::set<u32> seen;
  ASSERT_EQ(rhashtable_walk_start(&iter), 0);
  for (int i = 0; i < 10; i++) {
    void *p = rhashtable_walk_next(&iter);
    ASSERT_FALSE(IS_ERR_OR_NULL(p));
    seen.insert(static_cast<obj *>(p)->key);
  }
  rhashtable_walk_stop(&iter);

  // Grow while the walk stands still.
  for (u32 k = 30; k < 60; k++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(k)->node, params), 0);
  placeholder_run_queued_work();
  ASSERT_EQ(table_size(&ht), 128u);
  host::rcu_grace_period();  // the old table is gone

  EXPECT_EQ(rhashtable_walk_start(&iter), -EAGAIN);
  for (;;) {
    void *p = rhashtable_walk_next(&iter);
    if (!p) break;
    ASSERT_FALSE(IS_ERR(p));
    seen.insert(static_cast<obj *>(p)->key);
  }
  rhashtable_walk_stop(&iter);
  rhashtable_walk_exit(&iter);
  // Objects may come twice across the resize; none added before the
  // resize is missed by the walk after it (it goes through the whole new
  // table from the bucket it stopped at, and the first ten came before).
  EXPECT_GE(seen.size(), 30u);

  // A walk that is not stopped across the resize sees nothing of it.
  rhashtable_walk_enter(&ht, &iter);
  EXPECT_EQ(rhashtable_walk_start(&iter), 0);
  rhashtable_walk_stop(&iter);
  rhashtable_walk_exit(&iter);
  finish(&ht);
}

// A constant hash puts every key into one bucket.
u32 same_bucket(const void *, u32, u32) { return 0; }

constexpr rhashtable_params one_bucket_params = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(obj, key),
    .head_offset = offsetof(obj, node),
    .hashfn = same_bucket,
};

// Sixteen objects in one chain: the 17th insertion attaches a same-size
// table (a new seed) and goes there; a walk reaching the end of the old
// table then returns -EAGAIN and continues in the new one.
TEST_F(Rhashtable, LongChainStartsASameSizeRehashAndWalksFollowIt) {
  rhashtable ht;
  pool objs;
  ASSERT_EQ(rhashtable_init(&ht, &one_bucket_params), 0);
  for (u32 k = 0; k < 16; k++)
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(k)->node, one_bucket_params), 0);
  EXPECT_EQ(ht.tbl->future_tbl, nullptr);
  ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(16)->node, one_bucket_params), 0);
  bucket_table *future = ht.tbl->future_tbl;
  ASSERT_NE(future, nullptr);
  EXPECT_EQ(future->size, 64u) << "same size";
  EXPECT_TRUE(placeholder_work_pending(&ht.run_work));
  obj dup{3, 0, {}};
  EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &dup.node, one_bucket_params), -EEXIST)
      << "the key is found in the old table";
  for (u32 k = 0; k < 17; k++) EXPECT_EQ(lookup(&ht, k, one_bucket_params), &objs.objs[k]);

  rhashtable_iter iter;
  rhashtable_walk_enter(&ht, &iter);
  rhashtable_walk_start(&iter);
  std::vector<u32> first, second;
  void *p;
  while ((p = rhashtable_walk_next(&iter)) && !IS_ERR(p)) first.push_back(static_cast<obj *>(p)->key);
  ASSERT_TRUE(IS_ERR(p));
  EXPECT_EQ(PTR_ERR(p), -EAGAIN) << "a resize is under way";
  while ((p = rhashtable_walk_next(&iter))) {
    ASSERT_FALSE(IS_ERR(p));
    second.push_back(static_cast<obj *>(p)->key);
  }
  rhashtable_walk_stop(&iter);
  rhashtable_walk_exit(&iter);
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(second, std::vector<u32>{16});

  // The future table's chain fills up too: with a rehash already running,
  // no other is started and the insertion fails with -EBUSY.
  for (u32 k = 17; k < 32; k++)
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(k)->node, one_bucket_params), 0) << k;
  EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(32)->node, one_bucket_params), -EBUSY);

  placeholder_run_queued_work();
  EXPECT_EQ(ht.tbl, future);
  for (u32 k = 0; k < 32; k++) EXPECT_EQ(lookup(&ht, k, one_bucket_params), &objs.objs[k]) << k;
  EXPECT_EQ(lookup(&ht, 32, one_bucket_params), nullptr);
  finish(&ht);
}

TEST_F(Rhashtable, HardMaximumIsE2big) {
  rhashtable ht;
  pool objs;
  rhashtable_params p = params;
  p.max_elems = 8;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  for (u32 k = 0; k < 8; k++) ASSERT_EQ(rhashtable_insert_fast(&ht, &objs.make(k)->node, p), 0);
  EXPECT_EQ(rhashtable_insert_fast(&ht, &objs.make(8)->node, p), -E2BIG);
  EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(9)->node, p), -E2BIG);
  ASSERT_EQ(rhashtable_remove_fast(&ht, &objs.objs[0].node, p), 0);
  EXPECT_EQ(rhashtable_insert_fast(&ht, &objs.make(10)->node, p), 0);
  finish(&ht);

  // A maximum size doubles as the hard maximum: 2 x 4 buckets.
  p = params;
  p.max_size = 4;
  p.nelem_hint = 1;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  EXPECT_EQ(table_size(&ht), 4u);
  for (u32 k = 100; k < 108; k++) ASSERT_EQ(rhashtable_insert_fast(&ht, &objs.make(k)->node, p), 0) << k;
  EXPECT_EQ(rhashtable_insert_fast(&ht, &objs.make(108)->node, p), -E2BIG);
  EXPECT_FALSE(placeholder_work_pending(&ht.run_work)) << "no growth past the maximum size";
  finish(&ht);
}

// With the limit kept at 0 every insertion counts as reaching it: the
// first attaches a same-size table, the retry in that table finds a rehash
// running and the insertion fails with -EBUSY; nothing is lost or leaked.
TEST_F(Rhashtable, ZeroChainLimitRefusesInsertions) {
  rhashtable ht;
  pool objs;
  rhashtable_params p = params;
  p.zero_chain_limit = true;
  ASSERT_EQ(rhashtable_init(&ht, &p), 0);
  EXPECT_EQ(ht.elasticity, 0u);
  EXPECT_EQ(rhashtable_insert_fast(&ht, &objs.make(1)->node, p), -EBUSY);
  EXPECT_EQ(atomic_read(&ht.nelems), 0);
  placeholder_run_queued_work();
  EXPECT_EQ(rhashtable_insert_fast(&ht, &objs.make(2)->node, p), -EBUSY);
  EXPECT_EQ(lookup(&ht, 1, p), nullptr);
  finish(&ht);
}

// Destroying a table whose rehash was attached but never ran: the objects
// of both tables are freed, and both tables.
TEST_F(Rhashtable, DestroyFreesEveryTableOfTheChain) {
  rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &one_bucket_params), 0);
  std::vector<obj *> made;
  for (u32 k = 0; k < 20; k++) {
    obj *o = new obj{k, 0, {}};
    made.push_back(o);
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &o->node, one_bucket_params), 0);
  }
  ASSERT_NE(ht.tbl->future_tbl, nullptr);
  int freed = 0;
  rhashtable_free_and_destroy(
      &ht,
      [](void *ptr, void *arg) {
        ++*static_cast<int *>(arg);
        delete static_cast<obj *>(ptr);
      },
      &freed);
  EXPECT_EQ(freed, 20);
  EXPECT_FALSE(placeholder_work_pending(&ht.run_work));
  host::rcu_grace_period();
}

// ---- rhltable ---------------------------------------------------------------------

struct lobj {
  u32 key;
  int value;
  rhlist_link list;
};

constexpr rhashtable_params lparams = {
    .key_len = sizeof(u32),
    .key_offset = offsetof(lobj, key),
    .head_offset = offsetof(lobj, list),
};

std::multiset<int> values_of(rhltable *hlt, u32 key) {
  std::multiset<int> v;
  rcu_read_lock();
  for (rhlist_link *l = rhltable_lookup(hlt, &key, lparams); l; l = l->next)
    v.insert(container_of(l, lobj, list)->value);
  rcu_read_unlock();
  return v;
}

TEST_F(Rhltable, DuplicatesWalkAndRemoval) {
  rhltable hlt;
  ASSERT_EQ(rhltable_init(&hlt, &lparams), 0);
  lobj a{7, 1, {}}, b{7, 2, {}}, c{7, 3, {}}, d{8, 4, {}};
  for (lobj *o : {&a, &b, &c, &d}) ASSERT_EQ(rhltable_insert(&hlt, &o->list, lparams), 0);
  EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2) << "one chain member per key";
  EXPECT_EQ(values_of(&hlt, 7), (std::multiset<int>{1, 2, 3}));

  std::multiset<int> walked;
  rhashtable_iter iter;
  rhltable_walk_enter(&hlt, &iter);
  rhashtable_walk_start(&iter);
  for (void *p; (p = rhashtable_walk_next(&iter));) walked.insert(static_cast<lobj *>(p)->value);
  rhashtable_walk_stop(&iter);
  rhashtable_walk_exit(&iter);
  EXPECT_EQ(walked, (std::multiset<int>{1, 2, 3, 4})) << "the walk returns all three duplicates";

  // The newest (c) is the chain member: removing it keeps a and b.
  ASSERT_EQ(rhltable_remove(&hlt, &c.list, lparams), 0);
  EXPECT_EQ(values_of(&hlt, 7), (std::multiset<int>{1, 2}));
  EXPECT_EQ(rhltable_remove(&hlt, &c.list, lparams), -ENOENT);
  ASSERT_EQ(rhltable_remove(&hlt, &a.list, lparams), 0) << "the last duplicate";
  EXPECT_EQ(values_of(&hlt, 7), (std::multiset<int>{2}));
  EXPECT_EQ(atomic_read(&hlt.ht.nelems), 2);
  ASSERT_EQ(rhltable_remove(&hlt, &b.list, lparams), 0);
  EXPECT_TRUE(values_of(&hlt, 7).empty());
  EXPECT_EQ(values_of(&hlt, 8), (std::multiset<int>{4}));
  EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
  rhltable_destroy(&hlt);
  host::rcu_grace_period();
}

// Many duplicates across growth, removals in random order, and a final
// free of whatever is left (each duplicate once).
TEST_F(Rhltable, RandomDuplicatesMatchTheModel) {
  rhltable hlt;
  ASSERT_EQ(rhltable_init(&hlt, &lparams), 0);
  std::deque<lobj> objs;
  std::multimap<u32, int> model;
  std::vector<lobj *> live;
  std::mt19937 rng(5);
  for (int step = 0; step < 3000; step++) {
    if (rng() % 3 || live.empty()) {
      objs.push_back(lobj{static_cast<u32>(rng() % 150), step, {}});
      ASSERT_EQ(rhltable_insert(&hlt, &objs.back().list, lparams), 0);
      live.push_back(&objs.back());
      model.insert({objs.back().key, step});
    } else {
      size_t i = rng() % live.size();
      lobj *o = live[i];
      ASSERT_EQ(rhltable_remove(&hlt, &o->list, lparams), 0);
      for (auto it = model.lower_bound(o->key); it != model.end(); ++it)
        if (it->second == o->value) {
          model.erase(it);
          break;
        }
      live[i] = live.back();
      live.pop_back();
    }
    if (step % 50 == 0) placeholder_run_queued_work();
    if (step % 300 == 0) {
      for (u32 k = 0; k < 150; k++) {
        std::multiset<int> want;
        for (auto it = model.lower_bound(k); it != model.end() && it->first == k; ++it) want.insert(it->second);
        ASSERT_EQ(values_of(&hlt, k), want) << k;
      }
    }
  }
  int freed = 0;
  rhltable_free_and_destroy(&hlt, [](void *, void *arg) { ++*static_cast<int *>(arg); }, &freed);
  EXPECT_EQ(static_cast<size_t>(freed), live.size());
  host::rcu_grace_period();
}

// ---- The model-based random test ------------------------------------------------

struct key6 {
  u8 b[6];
};

struct obj6 {
  key6 key;
  rhash_link node;
};

constexpr rhashtable_params params6 = {
    .key_len = sizeof(key6),
    .key_offset = offsetof(obj6, key),
    .head_offset = offsetof(obj6, node),
    .automatic_shrinking = true,
};

TEST_F(Rhashtable, RandomOperationsMatchTheModel) {
  for (u32 seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &shrink_params), 0);
    pool objs;
    std::unordered_map<u32, obj *> model;
    std::mt19937 rng(seed);
    unsigned max_size = 0;
    for (int step = 0; step < 6000; step++) {
      // Phases of growth and of shrinking.
      bool growing = (step / 1500) % 2 == 0;
      u32 key = rng() % 3000;
      unsigned op = rng() % 100;
      if (op < (growing ? 50u : 20u)) {
        obj *o = objs.make(key, step);
        int want = model.count(key) ? -EEXIST : 0;
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &o->node, shrink_params), want) << key;
        if (!want) model[key] = o;
      } else if (op < 70) {
        auto it = model.find(key);
        if (it == model.end()) {
          obj stray{key, 0, {}};
          EXPECT_EQ(rhashtable_remove_fast(&ht, &stray.node, shrink_params), -ENOENT);
        } else {
          ASSERT_EQ(rhashtable_remove_fast(&ht, &it->second->node, shrink_params), 0);
          model.erase(it);
        }
      } else if (op < 97) {
        auto it = model.find(key);
        EXPECT_EQ(lookup(&ht, key, shrink_params), it == model.end() ? nullptr : it->second) << key;
      } else {
        placeholder_run_queued_work();
      }
      max_size = std::max(max_size, table_size(&ht));
      if (step % 500 == 0) {
        ASSERT_EQ(static_cast<size_t>(atomic_read(&ht.nelems)), model.size());
        std::multiset<u32> want;
        for (auto &kv : model) want.insert(kv.first);
        EXPECT_EQ(walk_all(&ht), want);
        host::rcu_grace_period();
      }
    }
    EXPECT_GE(max_size, 1024u) << "the table grew";
    placeholder_run_queued_work();
    finish(&ht);
  }

  // A six-byte key (the byte form of jhash).
  rhashtable ht;
  ASSERT_EQ(rhashtable_init(&ht, &params6), 0);
  std::deque<obj6> objs;
  std::map<std::string, obj6 *> model;
  std::mt19937 rng(9);
  for (int step = 0; step < 2000; step++) {
    key6 k;
    for (auto &b : k.b) b = static_cast<u8>(rng() % 4);
    std::string s(reinterpret_cast<char *>(k.b), 6);
    if (rng() % 3) {
      objs.push_back(obj6{k, {}});
      int want = model.count(s) ? -EEXIST : 0;
      ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.back().node, params6), want);
      if (!want) model[s] = &objs.back();
    } else if (model.count(s)) {
      ASSERT_EQ(rhashtable_remove_fast(&ht, &model[s]->node, params6), 0);
      model.erase(s);
    }
    if (step % 100 == 0) placeholder_run_queued_work();
    auto it = model.find(s);
    EXPECT_EQ(rhashtable_lookup_fast(&ht, &k, params6), it == model.end() ? nullptr : it->second);
  }
  finish(&ht);
}

// ---- The resize under a second CPU ------------------------------------------------

struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) {
      local_irq_enable();
      static_cast<second_cpu *>(p)->fn();
    }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

// CPU 1 looks up a set of stable keys while CPU 0 inserts, grows the
// table through the worker, removes, and shrinks it again: every lookup
// of a stable key finds it, whichever table it is in at that moment.
TEST_F(Rhashtable, LookupsOnTheOtherCpuDuringResizes) {
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    local_irq_enable();  // a fresh machine starts with interrupts off
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &shrink_params), 0);
    pool objs;
    for (u32 k = 0; k < 20; k++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs.make(k)->node, shrink_params), 0);
    bool done = false;
    int misses = 0, reads = 0;
    second_cpu cpu1(m, [&] {
      while (!READ_ONCE(done)) {
        for (u32 k = 0; k < 20; k++) {
          if (lookup(&ht, k, shrink_params) != &objs.objs[k]) misses++;
          reads++;
        }
        cpu_relax();
      }
    });
    std::vector<obj *> extra;
    unsigned resizes = 0;
    for (int round = 0; round < 3; round++) {
      for (u32 k = 0; k < 300; k++) {
        obj *o = objs.make(1000 + round * 1000 + k);
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &o->node, shrink_params), 0);
        extra.push_back(o);
      }
      resizes += placeholder_run_queued_work();
      for (obj *o : extra) ASSERT_EQ(rhashtable_remove_fast(&ht, &o->node, shrink_params), 0);
      extra.clear();
      resizes += placeholder_run_queued_work();
    }
    WRITE_ONCE(done, true);
    cpu1.join();
    EXPECT_EQ(misses, 0) << host::seed_line(seed);
    EXPECT_GT(reads, 0);
    EXPECT_GE(resizes, 2u);
    finish(&ht);
  }
}

// CPU 1 inserts and removes its own keys while CPU 0 runs the resize
// worker and does the same with others: afterwards the table holds exactly
// what both left in it, and the element count agrees.
TEST_F(Rhashtable, InsertionsOnBothCpusDuringResizes) {
  for (u32 seed : host::seeds(6)) {
    host::machine m(seed);
    local_irq_enable();  // a fresh machine starts with interrupts off
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &shrink_params), 0);
    pool objs0, objs1;
    for (u32 k = 0; k < 400; k++) {
      objs0.make(k);
      objs1.make(100000 + k);
    }
    int errors1 = 0;
    second_cpu cpu1(m, [&] {
      for (u32 k = 0; k < 400; k++)
        if (rhashtable_lookup_insert_fast(&ht, &objs1.objs[k].node, shrink_params)) errors1++;
      for (u32 k = 0; k < 400; k += 2)
        if (rhashtable_remove_fast(&ht, &objs1.objs[k].node, shrink_params)) errors1++;
    });
    for (u32 k = 0; k < 400; k++) {
      ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs0.objs[k].node, shrink_params), 0);
      if (k % 50 == 0) placeholder_run_queued_work();
    }
    for (u32 k = 1; k < 400; k += 2) {
      ASSERT_EQ(rhashtable_remove_fast(&ht, &objs0.objs[k].node, shrink_params), 0);
      if (k % 50 == 1) placeholder_run_queued_work();
    }
    cpu1.join();
    while (placeholder_run_queued_work()) {
    }
    EXPECT_EQ(errors1, 0) << host::seed_line(seed);
    std::multiset<u32> want;
    for (u32 k = 0; k < 400; k += 2) want.insert(k);
    for (u32 k = 1; k < 400; k += 2) want.insert(100000 + k);
    EXPECT_EQ(walk_all(&ht), want) << host::seed_line(seed);
    EXPECT_EQ(atomic_read(&ht.nelems), 400);
    finish(&ht);
  }
}

}  // namespace
