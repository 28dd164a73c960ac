// Priority-sorted lists: the ordering tables, the warnings and failed
// checks, and random operations against a stable-sorted model with the
// ring invariants checked after every step.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"
#include "lib/plist_cases.h"

#include <varnu/plist.h>

namespace {

using namespace varnu;

struct waiter {
  int id;
  plist_link node;
};

std::vector<int> order_of(plist_anchor *a) {
  std::vector<int> ids;
  for (waiter *w : plist_entries(a, waiter, node)) ids.push_back(w->id);
  return ids;
}

std::vector<int> ring_of(plist_anchor *a) {
  std::vector<int> ids;
  if (plist_empty(a)) return ids;
  plist_link *first = plist_first(a);
  plist_link *p = first;
  do {
    ids.push_back(container_of(p, waiter, node)->id);
    p = container_of(p->run_link.next, plist_link, run_link);
  } while (p != first && ids.size() < 1000);
  return ids;
}

// The invariants: the order list sorted by priority; the ring holds
// exactly the first member of each run, ascending; all other run links
// empty.
void check_invariants(plist_anchor *a) {
  std::vector<int> heads;
  const plist_link *prev = nullptr;
  for (list_link *l = a->order_list.next; l != &a->order_list; l = l->next) {
    ASSERT_EQ(l->next->prev, l);
    plist_link *p = container_of(l, plist_link, order_link);
    if (prev) ASSERT_LE(prev->priority, p->priority);
    bool head = !prev || prev->priority != p->priority;
    if (head)
      heads.push_back(container_of(p, waiter, node)->id);
    else
      ASSERT_TRUE(list_empty(&p->run_link)) << "member in a run keeps an empty run link";
    prev = p;
  }
  std::vector<int> ring = ring_of(a);
  ASSERT_EQ(ring, heads);
  if (ring.size() == 1) ASSERT_TRUE(list_empty(&plist_first(a)->run_link));
}

class PlistOrdering : public ::testing::TestWithParam<plist_cases::ordering_case> {};

TEST_P(PlistOrdering, Table) {
  const auto &c = GetParam();
  plist_anchor anchor;
  plist_anchor_init(&anchor);
  waiter w[8];
  int added = 0;
  for (int i = 0; i < c.nsteps; i++) {
    const auto &s = c.steps[i];
    switch (s.op) {
      case plist_cases::ADD:
        w[added].id = added;
        plist_link_init(&w[added].node, s.arg);
        plist_add(&w[added].node, &anchor);
        added++;
        break;
      case plist_cases::DEL:
        plist_del(&w[s.arg].node, &anchor);
        EXPECT_TRUE(plist_link_empty(&w[s.arg].node));
        EXPECT_TRUE(list_empty(&w[s.arg].node.run_link));
        break;
      case plist_cases::REQUEUE:
        plist_requeue(&w[s.arg].node, &anchor);
        break;
    }
    ASSERT_NO_FATAL_FAILURE(check_invariants(&anchor)) << "after step " << i;
  }
  EXPECT_EQ(order_of(&anchor), std::vector<int>(c.order, c.order + c.norder));
  EXPECT_EQ(ring_of(&anchor), std::vector<int>(c.ring, c.ring + c.nring));
  EXPECT_EQ(plist_empty(&anchor), c.norder == 0);
  if (c.norder) {
    EXPECT_EQ(plist_first_entry(&anchor, waiter, node)->id, c.order[0]);
    EXPECT_EQ(plist_last_entry(&anchor, waiter, node)->id, c.order[c.norder - 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlistOrdering, ::testing::ValuesIn(plist_cases::ordering));

TEST(Plist, StaticInitialisers) {
  static plist_anchor a = PLIST_ANCHOR_INIT(a);
  static waiter w = {7, PLIST_LINK_INIT(w.node, 42)};
  EXPECT_TRUE(plist_empty(&a));
  EXPECT_TRUE(plist_link_empty(&w.node));
  EXPECT_EQ(w.node.priority, 42);
  plist_add(&w.node, &a);
  EXPECT_EQ(plist_first(&a), &w.node);
  plist_del(&w.node, &a);
  EXPECT_TRUE(plist_empty(&a));
}

// Adding a member that is still linked: one warning for each link that is
// not empty, and the member is inserted all the same.
TEST(Plist, AddingALinkedMemberWarnsTwice) {
  plist_anchor old_list, fresh;
  plist_anchor_init(&old_list);
  plist_anchor_init(&fresh);
  waiter a{0, {}}, b{1, {}};
  plist_link_init(&a.node, 1);
  plist_link_init(&b.node, 2);
  plist_add(&a.node, &old_list);
  plist_add(&b.node, &old_list);  // a heads a ring of two

  plist_add(&a.node, &fresh);
  EXPECT_EQ(host::take_warnings().size(), 2u);
  EXPECT_EQ(fresh.order_list.next, &a.node.order_link);
  EXPECT_EQ(fresh.order_list.prev, &a.node.order_link);

  // A member linked only on the order list (no ring) gives one warning.
  plist_anchor third;
  plist_anchor_init(&third);
  waiter c{2, {}};
  plist_link_init(&c.node, 3);
  plist_add(&c.node, &third);
  plist_anchor fourth;
  plist_anchor_init(&fourth);
  plist_add(&c.node, &fourth);
  EXPECT_EQ(host::take_warnings().size(), 1u);
}

TEST(Plist, RequeueNeedsAMemberOnAList) {
  plist_anchor a;
  plist_anchor_init(&a);
  waiter w{0, {}};
  plist_link_init(&w.node, 1);
  EXPECT_TRUE(host::catch_bug([&] { plist_requeue(&w.node, &a); }));
  waiter other{1, {}};
  plist_link_init(&other.node, 1);
  plist_add(&other.node, &a);
  EXPECT_TRUE(host::catch_bug([&] { plist_requeue(&w.node, &a); }));
  // A member that is on the list is fine.
  EXPECT_FALSE(host::catch_bug([&] { plist_requeue(&other.node, &a); }));
}

// Random adds, deletes and requeues against a model: a vector of ids kept
// in (priority, arrival) order, where a requeue moves an id behind the
// others of its priority.
TEST(Plist, RandomOperationsMatchModel) {
  constexpr int N = 64;
  std::mt19937 rng(2024);
  plist_anchor anchor;
  plist_anchor_init(&anchor);
  waiter w[N];
  bool on[N] = {};
  std::vector<int> model;
  for (int i = 0; i < N; i++) w[i].id = i;

  auto prio = [&](int id) { return w[id].node.priority; };
  for (int step = 0; step < 20000; step++) {
    int i = rng() % N;
    if (!on[i]) {
      // Few distinct priorities, so runs form; some negative.
      plist_link_init(&w[i].node, static_cast<int>(rng() % 9) - 3);
      plist_add(&w[i].node, &anchor);
      auto pos = std::upper_bound(model.begin(), model.end(), i,
                                  [&](int a, int b) { return prio(a) < prio(b); });
      model.insert(pos, i);
      on[i] = true;
    } else if (rng() % 2) {
      plist_del(&w[i].node, &anchor);
      model.erase(std::find(model.begin(), model.end(), i));
      on[i] = false;
    } else {
      plist_requeue(&w[i].node, &anchor);
      model.erase(std::find(model.begin(), model.end(), i));
      auto pos = std::upper_bound(model.begin(), model.end(), i,
                                  [&](int a, int b) { return prio(a) < prio(b); });
      model.insert(pos, i);
    }
    ASSERT_NO_FATAL_FAILURE(check_invariants(&anchor)) << "step " << step;
    ASSERT_EQ(order_of(&anchor), model) << "step " << step;
  }
  // Emptying the list while walking it.
  for (waiter *x : plist_entries_safe(&anchor, waiter, node)) plist_del(&x->node, &anchor);
  EXPECT_TRUE(plist_empty(&anchor));
}

}  // namespace
