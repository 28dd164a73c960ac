// Lock-less stacks on one processor: the edge cases and a random model
// test against std::deque.  (The two-processor interleavings come with the
// host port's simulated CPUs.)
#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/llist.h>

namespace {

using namespace varnu;

struct job {
  int id;
  llist_link link;
};

std::vector<int> ids_of(llist_link *first) {
  std::vector<int> ids;
  for (job *j : llist_entries(first, job, link)) ids.push_back(j->id);
  return ids;
}

TEST(Llist, EdgeCases) {
  llist_anchor a = LLIST_ANCHOR_INIT;
  EXPECT_TRUE(llist_empty(&a));
  EXPECT_EQ(llist_del_first(&a), nullptr);
  EXPECT_EQ(llist_del_all(&a), nullptr);
  EXPECT_EQ(llist_reverse_order(nullptr), nullptr);

  job j[3] = {{0, {}}, {1, {}}, {2, {}}};
  // true only for the push onto an empty list
  EXPECT_TRUE(llist_add(&j[0].link, &a));
  EXPECT_FALSE(llist_add(&j[1].link, &a));
  EXPECT_FALSE(llist_empty(&a));
  EXPECT_EQ(llist_del_first(&a), &j[1].link);
  EXPECT_EQ(llist_del_first(&a), &j[0].link);
  EXPECT_EQ(llist_del_first(&a), nullptr);
  EXPECT_TRUE(llist_add(&j[2].link, &a));

  // A one-member chain comes back unchanged from the reversal.
  llist_link *one = llist_del_all(&a);
  EXPECT_TRUE(llist_empty(&a));
  EXPECT_EQ(llist_reverse_order(one), &j[2].link);
  EXPECT_EQ(j[2].link.next, nullptr);
}

TEST(Llist, BatchGoesInFrontInChainOrder) {
  llist_anchor a;
  llist_init(&a);
  job j[5];
  for (int i = 0; i < 5; i++) j[i].id = i;
  EXPECT_TRUE(llist_add(&j[4].link, &a));
  // A chain 0 -> 1 -> 2, pushed as one batch.
  j[0].link.next = &j[1].link;
  j[1].link.next = &j[2].link;
  EXPECT_FALSE(llist_add_batch(&j[0].link, &j[2].link, &a));
  EXPECT_EQ(ids_of(READ_ONCE(a.first)), (std::vector<int>{0, 1, 2, 4}));
  // Taking the whole list and reversing it gives the oldest first.
  llist_link *all = llist_reverse_order(llist_del_all(&a));
  EXPECT_EQ(ids_of(all), (std::vector<int>{4, 2, 1, 0}));
  // The safe walk lets the visitor free what it is given.
  std::vector<int> freed;
  llist_link *heap = nullptr;
  for (int i = 0; i < 4; i++) {
    auto *n = new job{10 + i, {heap}};
    heap = &n->link;
  }
  for (job *n : llist_entries_safe(heap, job, link)) {
    freed.push_back(n->id);
    delete n;
  }
  EXPECT_EQ(freed, (std::vector<int>{13, 12, 11, 10}));
}

// Random pushes (single and batches), pops and takes of the whole list
// against a deque whose front is the first member.
TEST(Llist, RandomOperationsMatchModel) {
  constexpr int N = 64;
  std::mt19937 rng(99);
  llist_anchor a;
  llist_init(&a);
  job j[N];
  bool on[N] = {};
  std::deque<int> model;
  for (int i = 0; i < N; i++) j[i].id = i;

  for (int step = 0; step < 20000; step++) {
    int op = rng() % 8;
    if (op < 4) {
      // Push a chain of 1..4 free members.
      std::vector<int> chain;
      size_t len = 1 + rng() % 4;
      for (int i = rng() % N, k = 0; k < N && chain.size() < len; k++, i = (i + 1) % N)
        if (!on[i]) chain.push_back(i);
      if (chain.empty()) continue;
      for (size_t k = 0; k + 1 < chain.size(); k++) j[chain[k]].link.next = &j[chain[k + 1]].link;
      bool was_empty = model.empty();
      ASSERT_EQ(llist_add_batch(&j[chain.front()].link, &j[chain.back()].link, &a), was_empty);
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        model.push_front(*it);
        on[*it] = true;
      }
    } else if (op < 7) {
      llist_link *got = llist_del_first(&a);
      if (model.empty()) {
        ASSERT_EQ(got, nullptr);
      } else {
        ASSERT_EQ(got, &j[model.front()].link);
        on[model.front()] = false;
        model.pop_front();
      }
    } else {
      llist_link *chain = llist_del_all(&a);
      std::vector<int> want(model.begin(), model.end());
      ASSERT_EQ(ids_of(chain), want);
      std::reverse(want.begin(), want.end());
      ASSERT_EQ(ids_of(llist_reverse_order(chain)), want);
      for (int id : model) on[id] = false;
      model.clear();
    }
    ASSERT_EQ(llist_empty(&a), model.empty());
    ASSERT_EQ(ids_of(READ_ONCE(a.first)), std::vector<int>(model.begin(), model.end()))
        << "step " << step;
  }
}

}  // namespace
