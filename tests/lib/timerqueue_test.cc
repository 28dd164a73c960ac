// Timer queues: `next` is always the earliest entry (the first added among
// equal expiries), the results of add and delete, the walk in expiry order,
// and the one-time warnings.
#include <climits>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"

#include <varnu/timerqueue.h>

namespace {

using namespace varnu;

struct timer {
  int id;
  timerqueue_entry node;
};

int id_of(const timerqueue_entry *e) { return container_of(e, timer, node)->id; }

TEST(Timerqueue, EdgeCases) {
  timerqueue q = TIMERQUEUE_INIT;
  timer a{0, {}}, b{1, {}}, c{2, {}};
  for (timer *t : {&a, &b, &c}) timerqueue_init(&t->node);
  a.node.expires = 100;
  b.node.expires = 100;
  c.node.expires = 50;

  EXPECT_EQ(timerqueue_getnext(&q), nullptr);
  EXPECT_TRUE(timerqueue_add(&q, &a.node));
  // An equal expiry does not displace the entry added first.
  EXPECT_FALSE(timerqueue_add(&q, &b.node));
  EXPECT_EQ(timerqueue_getnext(&q), &a.node);
  EXPECT_TRUE(timerqueue_add(&q, &c.node));
  EXPECT_EQ(timerqueue_getnext(&q), &c.node);

  std::vector<int> walk;
  for (timerqueue_entry *e = timerqueue_getnext(&q); e; e = timerqueue_iterate_next(e))
    walk.push_back(id_of(e));
  EXPECT_EQ(walk, (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);

  // Deleting the earliest moves `next` to the following entry.
  EXPECT_TRUE(timerqueue_del(&q, &c.node));
  EXPECT_TRUE(rb_empty_node(&c.node.node));
  EXPECT_EQ(timerqueue_getnext(&q), &a.node);
  EXPECT_TRUE(timerqueue_del(&q, &a.node));
  EXPECT_EQ(timerqueue_getnext(&q), &b.node);
  // Deleting the last entry: false, and `next` NULL.
  EXPECT_FALSE(timerqueue_del(&q, &b.node));
  EXPECT_EQ(timerqueue_getnext(&q), nullptr);
  EXPECT_TRUE(rb_empty_root(&q.root));
}

TEST(Timerqueue, SignedExpiries) {
  timerqueue q;
  timerqueue_init_head(&q);
  timer t[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
  const ktime exp[4] = {0, LLONG_MIN, LLONG_MAX, -1};
  for (int i = 0; i < 4; i++) {
    timerqueue_init(&t[i].node);
    t[i].node.expires = exp[i];
    timerqueue_add(&q, &t[i].node);
  }
  std::vector<int> walk;
  for (timerqueue_entry *e = timerqueue_getnext(&q); e; e = timerqueue_iterate_next(e))
    walk.push_back(id_of(e));
  EXPECT_EQ(walk, (std::vector<int>{1, 3, 0, 2}));
}

// The warnings are one-time: the first misuse warns, later ones do not.
// Adding a queued entry still links it; deleting an entry that is not
// queued leaves the queue alone.
TEST(Timerqueue, MisuseWarnsOnce) {
  timerqueue q = TIMERQUEUE_INIT;
  timer a{0, {}}, b{1, {}};
  timerqueue_init(&a.node);
  timerqueue_init(&b.node);
  a.node.expires = 10;
  b.node.expires = 20;
  timerqueue_add(&q, &a.node);

  // Not queued: a warning, and nothing changes.
  EXPECT_TRUE(timerqueue_del(&q, &b.node));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(timerqueue_getnext(&q), &a.node);
  EXPECT_TRUE(timerqueue_del(&q, &b.node));
  EXPECT_EQ(host::take_warnings().size(), 0u);  // only the first time ever

  // An entry that never got its empty mark (zero-filled): one warning, and
  // it is queued all the same.
  timer z{2, {}};
  z.node.expires = 5;
  EXPECT_TRUE(timerqueue_add(&q, &z.node));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  timer y{3, {}};
  y.node.expires = 7;
  EXPECT_FALSE(timerqueue_add(&q, &y.node));
  EXPECT_EQ(host::take_warnings().size(), 0u);
  std::vector<int> walk;
  for (timerqueue_entry *e = timerqueue_getnext(&q); e; e = timerqueue_iterate_next(e))
    walk.push_back(id_of(e));
  EXPECT_EQ(walk, (std::vector<int>{2, 3, 0}));
}

// Random adds and deletes: `next` is always the minimum, and the first
// added among equals; the results of add and delete say what they must.
TEST(Timerqueue, NextIsAlwaysTheEarliest) {
  constexpr int N = 200;
  std::mt19937 rng(31);
  timerqueue q = TIMERQUEUE_INIT;
  std::vector<timer> t(N);
  std::vector<bool> in(N);
  // The model orders by expiry, then by the order of adding.
  std::set<std::tuple<ktime, long, int>> model;
  std::vector<long> added_at(N);
  long seq = 0;
  for (int i = 0; i < N; i++) {
    t[i].id = i;
    timerqueue_init(&t[i].node);
  }
  for (int step = 0; step < 20000; step++) {
    int i = rng() % N;
    if (!in[i]) {
      t[i].node.expires = static_cast<ktime>(rng() % 50) * 1000000000LL - 10000000000LL;
      bool earliest = model.empty() || t[i].node.expires < std::get<0>(*model.begin());
      ASSERT_EQ(timerqueue_add(&q, &t[i].node), earliest);
      added_at[i] = seq++;
      model.insert({t[i].node.expires, added_at[i], i});
      in[i] = true;
    } else {
      model.erase({t[i].node.expires, added_at[i], i});
      ASSERT_EQ(timerqueue_del(&q, &t[i].node), !model.empty());
      ASSERT_TRUE(rb_empty_node(&t[i].node.node));
      in[i] = false;
    }
    if (model.empty())
      ASSERT_EQ(timerqueue_getnext(&q), nullptr);
    else
      ASSERT_EQ(id_of(timerqueue_getnext(&q)), std::get<2>(*model.begin())) << "step " << step;
    if (step % 500 == 0) {
      std::vector<int> walk, want;
      for (timerqueue_entry *e = timerqueue_getnext(&q); e; e = timerqueue_iterate_next(e))
        walk.push_back(id_of(e));
      for (auto &m : model) want.push_back(std::get<2>(m));
      ASSERT_EQ(walk, want);
    }
  }
}

}  // namespace
