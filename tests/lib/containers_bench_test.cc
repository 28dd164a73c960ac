// make bench: red-black tree insert and erase, and list_sort, per element,
// against std::multiset and std::stable_sort measured in the same run.
// Both sides are built alike (same flags and sanitizers), so only the
// ratios mean something.  Prints "bench:" lines; never fails on time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/list_sort.h>
#include <varnu/rbtree.h>

namespace {

using namespace varnu;
using clock_type = std::chrono::steady_clock;

constexpr int N = 50000;
constexpr int ROUNDS = 3;

template <typename F>
double best_ns_per_element(F run) {
  double best = 1e30;
  for (int r = 0; r < ROUNDS; r++) {
    auto t0 = clock_type::now();
    run();
    auto t1 = clock_type::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / N);
  }
  return best;
}

struct thing {
  int key;
  rbtree_node rb;
};

void rb_insert_key(rbtree_root *root, thing *t) {
  rbtree_node **link = &root->node, *parent = nullptr;
  while (*link) {
    parent = *link;
    link = t->key < rb_entry(parent, thing, rb)->key ? &parent->left : &parent->right;
  }
  rb_link_node(&t->rb, parent, link);
  rb_insert_color(&t->rb, root);
}

struct rec {
  int key;
  list_link link;
};

int cmp_rec(void *, list_link *a, list_link *b) {
  int x = container_of(a, rec, link)->key, y = container_of(b, rec, link)->key;
  return x < y ? -1 : x > y;
}

TEST(Bench, RbtreeAndListSort) {
  std::mt19937 rng(42);
  std::vector<int> keys(N);
  for (auto &k : keys) k = static_cast<int>(rng() % (N * 4));
  std::vector<int> erase_order(N);
  for (int i = 0; i < N; i++) erase_order[i] = i;
  std::shuffle(erase_order.begin(), erase_order.end(), rng);

  // Red-black tree: insert N random keys, erase them in another order.
  std::vector<thing> things(N);
  long check = 0;
  double rb = best_ns_per_element([&] {
    rbtree_root root = RB_ROOT_INIT;
    for (int i = 0; i < N; i++) {
      things[i].key = keys[i];
      rb_insert_key(&root, &things[i]);
    }
    for (int i : erase_order) rb_erase(&things[i].rb, &root);
    check += root.node == nullptr;
  });
  double ms = best_ns_per_element([&] {
    std::multiset<int> set;
    std::vector<std::multiset<int>::iterator> its(N);
    for (int i = 0; i < N; i++) its[i] = set.insert(keys[i]);
    for (int i : erase_order) set.erase(its[i]);
    check += set.empty();
  });

  // list_sort of N records against std::stable_sort of N records.
  std::vector<rec> recs(N);
  double ls = best_ns_per_element([&] {
    list_link head;
    list_init(&head);
    for (int i = 0; i < N; i++) {
      recs[i].key = keys[i];
      list_add_tail(&recs[i].link, &head);
    }
    list_sort(nullptr, &head, cmp_rec);
    check += list_first_entry(&head, rec, link)->key >= 0;
  });
  // Records of the same size, compared by key.
  struct flat {
    int key;
    void *pad[2];
  };
  std::vector<flat> flats(N);
  double ss = best_ns_per_element([&] {
    for (int i = 0; i < N; i++) flats[i].key = keys[i];
    std::stable_sort(flats.begin(), flats.end(),
                     [](const flat &a, const flat &b) { return a.key < b.key; });
    check += flats[0].key >= 0;
  });

  EXPECT_EQ(check, 4 * ROUNDS);
  std::printf("bench: rbtree insert+erase %.0f ns/element, std::multiset %.0f ns/element, "
              "ratio %.2f\n", rb, ms, rb / ms);
  std::printf("bench: list_sort %.0f ns/element, std::stable_sort %.0f ns/element, "
              "ratio %.2f (n=%d)\n", ls, ss, ls / ss, N);
}

}  // namespace
