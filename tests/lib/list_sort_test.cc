// Stable merge sort of lists against std::stable_sort: order, stability,
// restored back links, the periodic self-comparisons of long final merges
// and the fallback for lists longer than 2^20 members.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "host/standins.h"
#include "host/test.h"

#include <varnu/list_sort.h>

namespace {

using namespace varnu;

struct rec {
  int key;
  int seq;  // position in the input
  list_link link;
};

long calls, self_calls, wrong_priv;

int cmp_rec(void *priv, list_link *a, list_link *b) {
  calls++;
  if (a == b) self_calls++;
  if (priv != &calls) wrong_priv++;
  int x = container_of(a, rec, link)->key, y = container_of(b, rec, link)->key;
  return x < y ? -1 : x > y;
}

// Sorts `keys` as a list; checks the result against std::stable_sort (same
// keys and the same input positions, which shows stability) and the list's
// back links.
void sort_and_check(const std::vector<int> &keys, int times = 1) {
  std::vector<rec> recs(keys.size());
  list_link head;
  list_init(&head);
  for (size_t i = 0; i < keys.size(); i++) {
    recs[i] = {keys[i], static_cast<int>(i), {}};
    list_add_tail(&recs[i].link, &head);
  }
  wrong_priv = 0;
  for (int i = 0; i < times; i++) list_sort(&calls, &head, cmp_rec);
  ASSERT_EQ(wrong_priv, 0);

  std::vector<std::pair<int, int>> want, got;
  for (auto &r : recs) want.push_back({r.key, r.seq});
  std::stable_sort(want.begin(), want.end(),
                   [](auto &a, auto &b) { return a.first < b.first; });
  for (rec *r : list_entries(&head, rec, link)) got.push_back({r->key, r->seq});
  ASSERT_EQ(got, want) << "n " << keys.size();
  size_t back = 0;
  for (list_link *l = head.prev; l != &head; l = l->prev) {
    ASSERT_EQ(l->prev->next, l);
    back++;
  }
  ASSERT_EQ(back, keys.size());
  ASSERT_EQ(head.next->prev, &head);
}

TEST(ListSort, MatchesStableSort) {
  std::mt19937 rng(11);
  for (size_t n = 0; n < 1200; n += 1 + n / 5) {
    std::vector<int> keys(n);
    for (auto &k : keys) k = rng() % 8;  // many ties
    ASSERT_NO_FATAL_FAILURE(sort_and_check(keys));
    for (auto &k : keys) k = static_cast<int>(rng());
    ASSERT_NO_FATAL_FAILURE(sort_and_check(keys));
  }
}

TEST(ListSort, PresortedReversedAndEqual) {
  for (size_t n : {1u, 2u, 3u, 255u, 256u, 257u, 1000u}) {
    std::vector<int> up(n), down(n), same(n, 4);
    for (size_t i = 0; i < n; i++) {
      up[i] = static_cast<int>(i);
      down[i] = static_cast<int>(n - i);
    }
    ASSERT_NO_FATAL_FAILURE(sort_and_check(up));
    ASSERT_NO_FATAL_FAILURE(sort_and_check(down));
    ASSERT_NO_FATAL_FAILURE(sort_and_check(same));
  }
}

TEST(ListSort, EmptyListIsLeftAlone) {
  list_link head;
  list_init(&head);
  calls = 0;
  list_sort(&calls, &head, cmp_rec);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(list_empty(&head));
}

// A sorted list of 2^k members ends as one run: the final merge walks all of
// it, and calls compare(member, member) once every 256 members.
TEST(ListSort, LongFinalMergeYieldsEvery256Members) {
  struct row {
    size_t n;
    long self;
  };
  for (row r : {row{255, 0}, row{256, 1}, row{512, 2}, row{4096, 16}}) {
    std::vector<int> keys(r.n);
    for (size_t i = 0; i < r.n; i++) keys[i] = static_cast<int>(i);
    self_calls = 0;
    ASSERT_NO_FATAL_FAILURE(sort_and_check(keys));
    EXPECT_EQ(self_calls, r.self) << "n " << r.n;
  }
}

// More than 2^20 members: the debug message once, and the sort still right.
TEST(ListSort, OverlongListStillSorts) {
  constexpr size_t N = (1u << 20) + 5000;
  std::vector<int> keys(N);
  std::mt19937 rng(1);
  for (auto &k : keys) k = rng() % 1000;
  host::printk_clear();
  // Sorted twice: the message comes once per boot.
  ASSERT_NO_FATAL_FAILURE(sort_and_check(keys, 2));
  ASSERT_EQ(host::printk_log().size(), 1u);
  EXPECT_EQ(host::printk_log()[0].level, 7);
  EXPECT_EQ(host::printk_log()[0].text, "list too long for efficiency\n");
}

}  // namespace
