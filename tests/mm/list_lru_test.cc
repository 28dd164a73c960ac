// Shrinker lists: add and delete with their counts, the walk with each
// isolate result, the walk budget, and the cgroup-aware lists' growth and
// drain.
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/errno.h>
#include <varnu/list_lru.h>

namespace {

using namespace varnu;

struct item {
  list_link link;
  int id;
  lru_status answer;
};

struct walk_log {
  std::vector<int> seen;
  int retries_left = 0;  // LRU_RETRY / LRU_REMOVED_RETRY answers
};

// The walk callback: logs each item, then acts as its answer says. LRU_REMOVED takes the item off
// the list; the two retry answers drop and retake the lock, and LRU_REMOVED_RETRY isolates first.
// Skip, rotate and any other value leave the list alone here, so rotation is done by the walk
// itself.
lru_status isolate(list_link *l, list_lru_one *list, spinlock *lock, void *arg) {
  item *it = container_of(l, item, link);
  walk_log *log = static_cast<walk_log *>(arg);
  log->seen.push_back(it->id);
  switch (it->answer) {
    case LRU_REMOVED:
      list_lru_isolate(list, l);
      break;
    case LRU_REMOVED_RETRY:
      list_lru_isolate(list, l);
      spin_unlock(lock);
      spin_lock(lock);
      break;
    case LRU_RETRY:
      spin_unlock(lock);
      spin_lock(lock);
      break;
    default:
      break;
  }
  return it->answer;
}

class ListLru : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(list_lru_init(&lru), 0); }
  void TearDown() override { list_lru_destroy(&lru); }
  // The vector is resized once, before any add, because the lru holds pointers to the links and a
  // later reallocation would leave them dangling.
  void fill(std::vector<item> &items, const std::vector<lru_status> &answers) {
    items.resize(answers.size());
    for (size_t i = 0; i < answers.size(); i++) {
      items[i].id = static_cast<int>(i);
      items[i].answer = answers[i];
      list_init(&items[i].link);
      EXPECT_TRUE(list_lru_add(&lru, &items[i].link));
    }
  }
  // Reads node 0's plain list directly, head to tail; memcg lists are not seen.
  std::vector<int> order() {
    std::vector<int> ids;
    list_link *h = &lru.node[0].lru.list;
    for (list_link *l = h->next; l != h; l = l->next) ids.push_back(container_of(l, item, link)->id);
    return ids;
  }
  list_lru lru{};
};

TEST_F(ListLru, AddDeleteCount) {
  std::vector<item> items;
  fill(items, {LRU_SKIP, LRU_SKIP});
  EXPECT_EQ(list_lru_count(&lru), 2u);
  // Adding a link that is already listed returns false and leaves the count at 2.
  EXPECT_FALSE(list_lru_add(&lru, &items[0].link));  // already listed
  EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 2u);
  EXPECT_TRUE(list_lru_del(&lru, &items[0].link));
  // Deletion reinitialises the link, which is why the second delete sees it as not listed.
  EXPECT_TRUE(list_empty(&items[0].link));
  EXPECT_FALSE(list_lru_del(&lru, &items[0].link));  // not listed
  EXPECT_EQ(list_lru_count_node(&lru, 0), 1u);
  EXPECT_TRUE(list_lru_del(&lru, &items[1].link));
  EXPECT_EQ(list_lru_count(&lru), 0u);
}

TEST_F(ListLru, WalkResults) {
  struct {
    const char *what;
    std::vector<lru_status> answers;
    unsigned long budget;
    unsigned long isolated;
    std::vector<int> seen;
    std::vector<int> left;  // list order afterwards
    unsigned long budget_left;
  } cases[] = {
      {"budget 3 of five items", {LRU_SKIP, LRU_REMOVED, LRU_SKIP, LRU_SKIP, LRU_SKIP}, 3, 1, {0, 1, 2},
       {0, 2, 3, 4}, 0},
      {"rotate moves to the tail", {LRU_ROTATE, LRU_SKIP}, 2, 0, {0, 1}, {1, 0}, 0},
      {"removed after relock restarts from the head", {LRU_SKIP, LRU_REMOVED_RETRY, LRU_SKIP}, 10, 1,
       {0, 1, 0, 2}, {0, 2}, 6},
      {"retry for ever stops at the budget", {LRU_RETRY, LRU_SKIP}, 5, 0, {0, 0, 0, 0, 0}, {0, 1}, 0},
      {"a short list ends the walk", {LRU_REMOVED, LRU_REMOVED}, 10, 2, {0, 1}, {}, 8},
  };
  // Each visit costs one unit of budget. In the relock case, items 0 and 1 are visited, 1 is
  // removed and the walk restarts: 0 and 2 follow, four visits in all, leaving 10 - 4 = 6.
  // Retrying for ever revisits item 0 until all five units are spent.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<item> items;
    fill(items, c.answers);
    walk_log log;
    unsigned long budget = c.budget;
    EXPECT_EQ(list_lru_walk_one(&lru, 0, nullptr, isolate, &log, &budget), c.isolated);
    EXPECT_EQ(log.seen, c.seen);
    EXPECT_EQ(order(), c.left);
    EXPECT_EQ(budget, c.budget_left);
    EXPECT_EQ(list_lru_count(&lru), c.left.size());
    // Deleting every item, including ones already isolated (where del returns false), empties the
    // lru before the next case reuses it.
    for (item &it : items) list_lru_del(&lru, &it.link);
  }
}

TEST_F(ListLru, UnknownIsolateResultIsFatal) {
  std::vector<item> items;
  // isolate's default branch returns this value unchanged, so the walk itself receives it.
  fill(items, {static_cast<lru_status>(7)});
  walk_log log;
  unsigned long budget = 1;
  EXPECT_TRUE(host::catch_bug([&] { list_lru_walk_one(&lru, 0, nullptr, isolate, &log, &budget); }).has_value());
  // The walk died holding the node's lock.
  spin_unlock(&lru.node[0].lock);
  // The item lives in a local vector, so it must leave the list before the test body ends.
  list_lru_del(&lru, &items[0].link);
}

TEST(ListLruMemcg, GrowDrainAndFailures) {
  list_lru plain{}, aware{};
  ASSERT_EQ(list_lru_init(&plain), 0);
  ASSERT_EQ(list_lru_init_memcg(&aware), 0);
  // The id space grows to 3: the aware lru gets three empty lists.
  ASSERT_EQ(memcg_update_all_list_lrus(3), 0);
  // The test sets the id count itself to match the three lists just allocated.
  memcg_nr_cache_ids = 3;
  ASSERT_NE(aware.node[0].memcg_lrus, nullptr);
  EXPECT_EQ(plain.node[0].memcg_lrus, nullptr);
  list_lru_one *one = aware.node[0].memcg_lrus[1];
  list_link a, b;
  list_init(&a);
  list_init(&b);
  list_add(&a, &one->list);
  list_add(&b, &one->list);
  // list_add leaves nr_items untouched, so the count is set by hand to match the two links.
  one->nr_items = 2;
  EXPECT_EQ(list_lru_count_node(&aware, 0), 2u);
  // A dying cgroup's objects move to its parent's list.
  memcg_drain_all_list_lrus(1, 2);
  EXPECT_EQ(one->nr_items, 0);
  EXPECT_TRUE(list_empty(&one->list));
  EXPECT_EQ(aware.node[0].memcg_lrus[2]->nr_items, 2);
  EXPECT_EQ(list_lru_count_node(&aware, 0), 2u);
  // A failed growth leaves the old arrays in place.
  list_lru_one **before = aware.node[0].memcg_lrus;
  host::fail_allocations(1);
  EXPECT_EQ(memcg_update_all_list_lrus(6), -ENOMEM);
  EXPECT_EQ(aware.node[0].memcg_lrus, before);
  // The stack links are unlinked and the count is zeroed, so destroy finds empty lists.
  list_del(&a);
  list_del(&b);
  aware.node[0].memcg_lrus[2]->nr_items = 0;
  list_lru_destroy(&aware);
  list_lru_destroy(&plain);
  EXPECT_EQ(aware.node, nullptr);
  memcg_nr_cache_ids = 0;
  // Initialisation failure.
  host::fail_allocations(0);
  // With allocations made to fail, initialisation reports -ENOMEM.
  EXPECT_EQ(list_lru_init(&plain), -ENOMEM);
}

}  // namespace
