// Radix trees: the edge cases, a model-based random test against std::map
// (lookups, tags, gang and tagged lookups, grow and shrink), allocation
// failure injected at every allocation point of an insertion, preloading,
// and lock-free readers on the second simulated CPU while the tree grows
// and shrinks under them.
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/machine.h"
#include "host/standins.h"

#include <mips/processor.h>
#include <mips/thread_info.h>
#include <varnu/errno.h>
#include <varnu/radix-tree.h>

namespace {

using namespace varnu;

class radix_env : public testing::Environment {
 public:
  void SetUp() override { radix_tree_init(); }
};
[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new radix_env);

radix_tree_node *to_node(void *entry) {
  return reinterpret_cast<radix_tree_node *>(reinterpret_cast<uintptr_t>(entry) & ~uintptr_t(3));
}

unsigned reserve(unsigned cpu) { return per_cpu_ptr(&radix_tree_preloads, cpu)->nr; }

// The contents the tree must have.
struct model {
  std::map<u32, void *> items;
  std::set<u32> tags[RADIX_TREE_MAX_TAGS];
};

// Walks the whole structure and checks it against the model: counts,
// exceptional counts, parent links and offsets, shifts, every tag bit
// (set exactly when the slot's entry or something below it carries the
// tag), root tags, and that each item sits on the path of its index.
// `minimal`: no empty node and a top node that shrinking would not remove.
class checker {
 public:
  checker(const radix_tree *root, const model &m, bool minimal) : root_(root), m_(m), minimal_(minimal) {}

  void run() {
    seen_ = 0;
    void *top = root_->rnode;
    bool any_tag[RADIX_TREE_MAX_TAGS] = {};
    if (!top) {
      EXPECT_TRUE(m_.items.empty());
    } else if (!radix_tree_is_internal_node(top)) {
      auto it = m_.items.find(0);
      ASSERT_TRUE(it != m_.items.end()) << "a root item, but index 0 is absent";
      EXPECT_EQ(top, it->second);
      EXPECT_EQ(m_.items.size(), 1u);
      seen_ = 1;
      for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++) any_tag[t] = m_.tags[t].count(0);
    } else {
      radix_tree_node *n = to_node(top);
      EXPECT_EQ(n->parent, nullptr);
      EXPECT_EQ(n->shift % 6, 0);
      EXPECT_LE(n->shift, 30);
      if (minimal_) {
        bool shrinkable = n->count == 1 && n->slots[0] &&
                          (radix_tree_is_internal_node(n->slots[0]) || n->shift == 0);
        EXPECT_FALSE(shrinkable) << "the top node could be removed";
      }
      node(n, 0, any_tag);
    }
    EXPECT_EQ(seen_, m_.items.size());
    for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
      EXPECT_EQ(any_tag[t], !m_.tags[t].empty()) << "tag " << t;
      EXPECT_EQ(static_cast<bool>(radix_tree_tagged(root_, t)), !m_.tags[t].empty()) << "root tag " << t;
    }
  }

 private:
  void node(radix_tree_node *n, u32 base, bool *any_tag_out) {
    unsigned count = 0, exceptional = 0;
    if (minimal_) EXPECT_GT(n->count, 0) << "an empty node stayed in the tree";
    for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
      void *e = n->slots[i];
      u32 index = base + (static_cast<u32>(i) << n->shift);
      bool has[RADIX_TREE_MAX_TAGS] = {};
      if (e) {
        count++;
        if (radix_tree_is_internal_node(e)) {
          ASSERT_NE(e, RADIX_TREE_RETRY) << "a retry entry in a live node";
          ASSERT_GT(n->shift, 0) << "a node below a bottom node";
          radix_tree_node *c = to_node(e);
          EXPECT_EQ(c->parent, n);
          EXPECT_EQ(c->offset, i);
          EXPECT_EQ(c->shift + 6, n->shift);
          node(c, index, has);
        } else {
          EXPECT_EQ(n->shift, 0) << "an item above the bottom at index " << index;
          if (radix_tree_exceptional_entry(e)) exceptional++;
          auto it = m_.items.find(index);
          if (it == m_.items.end()) {
            ADD_FAILURE() << "index " << index << " is in the tree, not in the model";
          } else {
            EXPECT_EQ(e, it->second) << "index " << index;
          }
          seen_++;
          for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++) has[t] = m_.tags[t].count(index);
        }
      }
      for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
        bool bit = (n->tags[t][i / 32] >> (i % 32)) & 1;
        EXPECT_EQ(bit, has[t]) << "tag " << t << " slot " << i << " of the node at " << base << " shift "
                               << int(n->shift);
        any_tag_out[t] |= bit;
      }
    }
    EXPECT_EQ(n->count, count);
    EXPECT_EQ(n->exceptional, exceptional);
  }

  const radix_tree *root_;
  const model &m_;
  bool minimal_;
  size_t seen_ = 0;
};

void check(const radix_tree *root, const model &m, bool minimal = true) {
  checker(root, m, minimal).run();
}

// Deletes everything, ends the grace period and empties both reserves, so
// the port's accounting sees every node back.
void teardown(radix_tree *root, model &m) {
  for (auto &kv : m.items) EXPECT_EQ(radix_tree_delete(root, kv.first), kv.second);
  m = model();
  EXPECT_EQ(root->rnode, nullptr);
  host::rcu_grace_period();
  radix_tree_cpu_dead(0);
  radix_tree_cpu_dead(1);
}

// Unique item values: never dereferenced; bit 1 set makes one exceptional.
void *make_item(u32 serial, bool exceptional) {
  return reinterpret_cast<void *>((static_cast<uintptr_t>(serial) << 2) | (exceptional ? 2 : 0));
}

// ---- The edge cases --------------------------------------------------------

TEST(RadixTree, IndexZeroLivesInTheRootThenANodeOfShiftZero) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  void *a = make_item(1, false), *b = make_item(2, false);
  ASSERT_EQ(radix_tree_insert(&t, 0, a), 0);
  EXPECT_EQ(t.rnode, a) << "index 0 alone is stored in the root";
  ASSERT_EQ(radix_tree_insert(&t, 1, b), 0);
  ASSERT_TRUE(radix_tree_is_internal_node(t.rnode));
  radix_tree_node *n = to_node(t.rnode);
  EXPECT_EQ(n->shift, 0);
  EXPECT_EQ(n->count, 2);
  EXPECT_EQ(n->slots[0], a);
  EXPECT_EQ(n->slots[1], b);
  m.items = {{0, a}, {1, b}};
  check(&t, m);
  teardown(&t, m);
}

TEST(RadixTree, DeletingIndex64ShrinksBackAndLeavesTheRetryEntry) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  void *a = make_item(1, false), *b = make_item(2, false);
  ASSERT_EQ(radix_tree_insert(&t, 0, a), 0);
  ASSERT_EQ(radix_tree_insert(&t, 64, b), 0);
  radix_tree_node *top = to_node(t.rnode);
  EXPECT_EQ(top->shift, 6) << "a two-level tree";
  radix_tree_node *bottom;
  void **slot;
  ASSERT_EQ(__radix_tree_lookup(&t, 0, &bottom, &slot), a);
  ASSERT_NE(bottom, nullptr);
  EXPECT_EQ(bottom->shift, 0);

  EXPECT_EQ(radix_tree_delete(&t, 64), b);
  EXPECT_EQ(t.rnode, a) << "shrunk back to the item in the root";
  // Freed only after the grace period: a reader still holding the old
  // bottom node's slot finds the retry entry and starts again.
  EXPECT_EQ(bottom->slots[0], RADIX_TREE_RETRY);
  EXPECT_EQ(host::rcu_callbacks_pending(), 3u) << "both bottom nodes and the old top";
  m.items = {{0, a}};
  check(&t, m);
  teardown(&t, m);
}

TEST(RadixTree, OccupiedSlotIsEexistAndNothingChanges) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  void *a = make_item(1, false);
  for (u32 idx : {0u, 5u, 4096u, 0xffffffffu}) {
    ASSERT_EQ(radix_tree_insert(&t, idx, a), 0);
    m.items[idx] = a;
    EXPECT_EQ(radix_tree_insert(&t, idx, make_item(2, false)), -EEXIST);
    check(&t, m);
  }
  teardown(&t, m);
}

TEST(RadixTree, TopIndexNeedsFullHeightAndIterationEndsThere) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  void *a = make_item(1, false), *b = make_item(2, false);
  ASSERT_EQ(radix_tree_insert(&t, 0xffffffff, a), 0);
  EXPECT_EQ(to_node(t.rnode)->shift, 30);
  ASSERT_EQ(radix_tree_insert(&t, 0xfffffff0, b), 0);
  m.items = {{0xfffffff0, b}, {0xffffffff, a}};
  check(&t, m);

  for (unsigned long start : {0ul, 0xfffffff0ul, 0xfffffff1ul, 0xffffffffUL}) {
    std::vector<unsigned long> seen;
    radix_tree_iter iter;
    void **slot;
    radix_tree_for_each_slot(slot, &t, &iter, start) {
      seen.push_back(iter.index);
      ASSERT_LT(seen.size(), 3u) << "the iteration wrapped past the top";
    }
    std::vector<unsigned long> want;
    for (auto &kv : m.items)
      if (kv.first >= start) want.push_back(kv.first);
    EXPECT_EQ(seen, want) << "from " << start;
  }
  void *res[4];
  EXPECT_EQ(radix_tree_gang_lookup(&t, res, 0xffffffff, 4), 1u);
  EXPECT_EQ(res[0], a);
  teardown(&t, m);
}

TEST(RadixTree, TagsPropagateToTheRootAndClearOnlyWhenTheLastGoes) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  // Two siblings in one bottom node, a cousin under another branch.
  for (u32 idx : {0x1000u, 0x1001u, 0x40000u}) {
    m.items[idx] = make_item(idx, false);
    ASSERT_EQ(radix_tree_insert(&t, idx, m.items[idx]), 0);
  }
  EXPECT_EQ(radix_tree_tag_set(&t, 0x1000, 1), m.items[0x1000]);
  EXPECT_EQ(radix_tree_tag_set(&t, 0x1001, 1), m.items[0x1001]);
  m.tags[1] = {0x1000, 0x1001};
  check(&t, m);
  EXPECT_TRUE(radix_tree_tagged(&t, 1));
  EXPECT_FALSE(radix_tree_tagged(&t, 0));
  EXPECT_EQ(radix_tree_tag_get(&t, 0x1000, 1), 1);
  EXPECT_EQ(radix_tree_tag_get(&t, 0x40000, 1), 0);
  EXPECT_EQ(radix_tree_tag_get(&t, 0x1002, 1), 0);

  radix_tree_node *bottom;
  ASSERT_NE(__radix_tree_lookup(&t, 0x1000, &bottom, nullptr), nullptr);
  radix_tree_node *parent = bottom->parent;
  EXPECT_EQ(radix_tree_tag_clear(&t, 0x1000, 1), m.items[0x1000]);
  m.tags[1] = {0x1001};
  EXPECT_TRUE((parent->tags[1][bottom->offset / 32] >> (bottom->offset % 32)) & 1) << "a tagged sibling remains";
  check(&t, m);
  EXPECT_EQ(radix_tree_tag_clear(&t, 0x1001, 1), m.items[0x1001]);
  m.tags[1].clear();
  EXPECT_FALSE((parent->tags[1][bottom->offset / 32] >> (bottom->offset % 32)) & 1);
  EXPECT_FALSE(radix_tree_tagged(&t, 1));
  check(&t, m);
  EXPECT_EQ(radix_tree_tag_clear(&t, 0x7777, 1), nullptr) << "absent index";
  EXPECT_EQ(radix_tree_tag_clear(&t, 0xffffffff, 1), nullptr) << "beyond the maximum index";
  teardown(&t, m);
}

TEST(RadixTree, TaggingAnAbsentIndexIsAFailedCheck) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  m.items[7] = make_item(7, false);
  ASSERT_EQ(radix_tree_insert(&t, 7, m.items[7]), 0);
  EXPECT_TRUE(host::catch_bug([&] { radix_tree_tag_set(&t, 9, 0); }).has_value());
  EXPECT_TRUE(host::catch_bug([&] { radix_tree_tag_set(&t, 1u << 20, 0); }).has_value());
  RADIX_TREE(empty, GFP_KERNEL);
  EXPECT_TRUE(host::catch_bug([&] { radix_tree_tag_set(&empty, 0, 0); }).has_value());
  EXPECT_FALSE(radix_tree_tagged(&empty, 0));
  teardown(&t, m);
}

TEST(RadixTree, TaggedChunkFromTheFirstHalfHoldsAtMost32Slots) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  for (u32 i = 0; i < 64; i++) {
    m.items[i] = make_item(i + 1, false);
    ASSERT_EQ(radix_tree_insert(&t, i, m.items[i]), 0);
    radix_tree_tag_set(&t, i, 2);
    m.tags[2].insert(i);
  }
  struct {
    unsigned long start, index, next;
  } cases[] = {{0, 0, 32}, {5, 5, 37}, {31, 31, 63}, {32, 32, 64}, {40, 40, 64}};
  for (auto c : cases) {
    radix_tree_iter iter;
    radix_tree_iter_init(&iter, c.start);
    void **slot = radix_tree_next_chunk(&t, &iter, RADIX_TREE_ITER_TAGGED | 2);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(iter.index, c.index);
    EXPECT_EQ(iter.next_index, c.next) << "from " << c.start;
    EXPECT_EQ(*slot, m.items[c.index]);
  }
  check(&t, m);
  teardown(&t, m);
}

// maybe_preload_order reserves 11 - subtree_height + subtree_count *
// height_to_maxnodes[subtree_height] nodes.
TEST(RadixTree, PreloadCounts) {
  struct {
    int order;
    unsigned want;
  } cases[] = {{0, 11}, {6, 11}, {7, 12}, {9, 18}, {12, 74}, {13, 139}};
  for (auto c : cases) {
    ASSERT_EQ(reserve(0), 0u);
    EXPECT_EQ(radix_tree_maybe_preload_order(GFP_KERNEL, c.order), 0);
    EXPECT_EQ(reserve(0), c.want) << "order " << c.order;
    radix_tree_preload_end();
    radix_tree_cpu_dead(0);
  }
  EXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
  EXPECT_EQ(reserve(0), 11u);
  EXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0) << "a full reserve stays as it is";
  EXPECT_EQ(reserve(0), 11u);
  EXPECT_EQ(reserve(1), 0u) << "only this processor's reserve";
  radix_tree_cpu_dead(0);
  EXPECT_EQ(reserve(0), 0u);

  // Without sleeping: maybe_preload does nothing; preload warns, then fills.
  EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC), 0);
  EXPECT_EQ(radix_tree_maybe_preload_order(GFP_ATOMIC, 9), 0);
  EXPECT_EQ(reserve(0), 0u);
  EXPECT_EQ(radix_tree_preload(GFP_ATOMIC), 0);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(reserve(0), 11u);
  radix_tree_cpu_dead(0);

  // A failed refill keeps what it reserved.
  host::fail_allocations(4, 1);
  EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(reserve(0), 4u);
  EXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
  EXPECT_EQ(reserve(0), 11u);
  radix_tree_cpu_dead(0);
}

// A tree whose allocation flags may not sleep takes its nodes from the
// reserve when the cache has none: the worst insertion (index 0 in the
// root, then 0xffffffff) needs exactly the 11 nodes.
TEST(RadixTree, NonSleepingWriterUsesTheReserve) {
  RADIX_TREE(t, GFP_ATOMIC);
  model m;
  m.items[0] = make_item(1, false);
  ASSERT_EQ(radix_tree_insert(&t, 0, m.items[0]), 0);
  ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
  host::fail_allocations(0, 1000);
  m.items[0xffffffff] = make_item(2, false);
  EXPECT_EQ(radix_tree_insert(&t, 0xffffffff, m.items[0xffffffff]), 0);
  radix_tree_preload_end();
  EXPECT_EQ(reserve(0), 0u);
  EXPECT_EQ(radix_tree_insert(&t, 0x12345, make_item(3, false)), -ENOMEM) << "cache and reserve both empty";
  host::stop_failing_allocations();
  check(&t, m, false);
  teardown(&t, m);
}

TEST(RadixTree, ExceptionalEntriesAreCountedAndMoveWithTheTop) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  void *x = make_item(5, true);
  ASSERT_EQ(radix_tree_insert(&t, 0, x), 0);
  ASSERT_EQ(radix_tree_insert(&t, 3, make_item(6, true)), 0);
  EXPECT_EQ(to_node(t.rnode)->exceptional, 2);
  m.items = {{0, x}, {3, make_item(6, true)}};
  check(&t, m);
  // Replacing an exceptional entry by an item through an unknown node is
  // a kind change: a warning, and the slot takes the item.
  void **slot = radix_tree_lookup_slot(&t, 3);
  ASSERT_NE(slot, nullptr);
  radix_tree_replace_slot(&t, slot, make_item(7, true));
  EXPECT_TRUE(host::take_warnings().empty()) << "same kind";
  m.items[3] = make_item(7, true);
  check(&t, m);
  EXPECT_EQ(radix_tree_delete(&t, 3), make_item(7, true));
  m.items.erase(3);
  EXPECT_EQ(t.rnode, x) << "an exceptional entry moves back into the root";
  check(&t, m);
  teardown(&t, m);
}

// Replacing through a slot whose node is not known must keep the entry's
// kind: changing an item into an exceptional entry warns (once).
TEST(RadixTree, KindChangingSlotReplacementWarns) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  ASSERT_EQ(radix_tree_insert(&t, 10, make_item(1, false)), 0);
  ASSERT_EQ(radix_tree_insert(&t, 11, make_item(2, false)), 0);
  void **slot = radix_tree_lookup_slot(&t, 11);
  ASSERT_NE(slot, nullptr);
  radix_tree_replace_slot(&t, slot, make_item(3, true));
  EXPECT_EQ(host::take_warnings().size(), 1u);
  // The counts could not follow; put the old kind back before checking.
  radix_tree_replace_slot(&t, slot, make_item(2, false));
  host::take_warnings();
  m.items = {{10, make_item(1, false)}, {11, make_item(2, false)}};
  check(&t, m);
  teardown(&t, m);
}

// The node-update callback sees a node after its slots changed: after the
// replacement, and when shrinking moves the last item into the root.
TEST(RadixTree, ReplaceCallsTheUpdateCallback) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  void *a = make_item(1, false);
  ASSERT_EQ(radix_tree_insert(&t, 0, a), 0);
  ASSERT_EQ(radix_tree_insert(&t, 1, make_item(2, false)), 0);
  radix_tree_node *node;
  void **slot;
  ASSERT_NE(__radix_tree_lookup(&t, 1, &node, &slot), nullptr);
  std::vector<std::pair<radix_tree_node *, unsigned>> calls;
  __radix_tree_replace(
      &t, node, slot, nullptr,
      [](radix_tree_node *n, void *priv) {
        static_cast<std::vector<std::pair<radix_tree_node *, unsigned>> *>(priv)->push_back({n, n->count});
      },
      &calls);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(node, 1u)) << "after the replacement";
  EXPECT_EQ(calls[1], std::make_pair(node, 0u)) << "emptied by shrinking";
  EXPECT_EQ(t.rnode, a);
  m.items = {{0, a}};
  check(&t, m);
  teardown(&t, m);
}

// An entry of order 6 fills one slot of a node of shift 6 and answers for
// all 64 indices of its block.
TEST(RadixTree, OrderSixEntryCoversItsBlock) {
  RADIX_TREE(t, GFP_KERNEL);
  void *a = make_item(1, false);
  ASSERT_EQ(__radix_tree_insert(&t, 64, 6, a), 0);
  ASSERT_TRUE(radix_tree_is_internal_node(t.rnode));
  EXPECT_EQ(to_node(t.rnode)->shift, 6);
  EXPECT_EQ(radix_tree_lookup(&t, 63), nullptr);
  EXPECT_EQ(radix_tree_lookup(&t, 64), a);
  EXPECT_EQ(radix_tree_lookup(&t, 127), a);
  EXPECT_EQ(radix_tree_lookup(&t, 128), nullptr);
  EXPECT_EQ(__radix_tree_insert(&t, 100, 0, make_item(2, false)), -EEXIST);
  std::vector<unsigned long> seen;
  radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_slot(slot, &t, &iter, 0) seen.push_back(iter.index);
  EXPECT_EQ(seen, std::vector<unsigned long>{64});
  EXPECT_EQ(radix_tree_delete(&t, 100), a);
  EXPECT_EQ(t.rnode, nullptr);
  host::rcu_grace_period();
}

TEST(RadixTree, DeleteItemOnlyRemovesTheGivenItem) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  void *a = make_item(1, false);
  m.items[300] = a;
  ASSERT_EQ(radix_tree_insert(&t, 300, a), 0);
  EXPECT_EQ(radix_tree_delete_item(&t, 300, make_item(2, false)), nullptr);
  EXPECT_EQ(radix_tree_lookup(&t, 300), a);
  EXPECT_EQ(radix_tree_delete_item(&t, 301, nullptr), nullptr);
  EXPECT_EQ(radix_tree_delete_item(&t, 300, a), a);
  m.items.clear();
  check(&t, m);
  teardown(&t, m);
}

// ---- The model-based random test ----------------------------------------------

struct index_source {
  std::mt19937 rng;
  explicit index_source(u32 seed) : rng(seed) {}
  u32 operator()() {
    switch (rng() % 8) {
      case 0:
        return rng() % 200;
      case 1:
        return 0x1000 + rng() % 300;
      case 2:
        return 0xfffff000u + rng() % 0x1000;
      case 3: {
        static const u32 special[] = {0, 1, 63, 64, 65, 4095, 4096, 0x3ffff, 0x40000, 0xffffff, 0x1000000,
                                      0x3fffffff, 0x40000000, 0x7fffffff, 0x80000000u, 0xffffffffu};
        return special[rng() % (sizeof special / sizeof special[0])];
      }
      case 4:
        return 0x40000000u + (rng() % 64) * 4096;
      default:
        return rng();
    }
  }
};

void expect_gang(const radix_tree *t, const model &m, u32 start, unsigned max) {
  std::vector<void *> got(max + 1);
  unsigned n = radix_tree_gang_lookup(t, got.data(), start, max);
  std::vector<void *> want;
  for (auto it = m.items.lower_bound(start); it != m.items.end() && want.size() < max; ++it) want.push_back(it->second);
  got.resize(n);
  EXPECT_EQ(got, want) << "gang lookup from " << start << " max " << max;

  std::vector<void **> slots(max + 1);
  std::vector<unsigned long> idx(max + 1);
  n = radix_tree_gang_lookup_slot(t, slots.data(), idx.data(), start, max);
  ASSERT_EQ(n, want.size());
  auto it = m.items.lower_bound(start);
  for (unsigned i = 0; i < n; i++, ++it) {
    EXPECT_EQ(idx[i], it->first);
    EXPECT_EQ(*slots[i], it->second);
  }
}

void expect_gang_tag(const radix_tree *t, const model &m, u32 start, unsigned max, unsigned tag) {
  std::vector<void *> got(max + 1);
  unsigned n = radix_tree_gang_lookup_tag(t, got.data(), start, max, tag);
  std::vector<void *> want;
  for (auto it = m.tags[tag].lower_bound(start); it != m.tags[tag].end() && want.size() < max; ++it)
    want.push_back(m.items.at(*it));
  got.resize(n);
  EXPECT_EQ(got, want) << "tagged gang lookup from " << start << " max " << max << " tag " << tag;
  std::vector<void **> slots(max + 1);
  n = radix_tree_gang_lookup_tag_slot(t, slots.data(), start, max, tag);
  ASSERT_EQ(n, want.size());
  for (unsigned i = 0; i < n; i++) EXPECT_EQ(*slots[i], want[i]);
}

void expect_contig(const radix_tree *t, const model &m, u32 start) {
  std::vector<unsigned long> got;
  radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_contig(slot, t, &iter, start) {
    got.push_back(iter.index);
    EXPECT_EQ(*slot, m.items.at(static_cast<u32>(iter.index)));
    if (got.size() > 300) break;
  }
  std::vector<unsigned long> want;
  for (u64 i = start; i <= 0xffffffffu && m.items.count(static_cast<u32>(i)) && want.size() <= 300; i++)
    want.push_back(static_cast<unsigned long>(i));
  EXPECT_EQ(got, want) << "contiguous from " << start;
}

TEST(RadixTree, RandomOperationsMatchTheModel) {
  for (u32 seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RADIX_TREE(t, GFP_KERNEL);
    model m;
    index_source pick(seed);
    std::mt19937 rng(seed * 7919);
    u32 serial = 1;
    for (int step = 0; step < 4000; step++) {
      unsigned op = rng() % 100;
      u32 idx = pick();
      // Often pick an index that is present.
      if (!m.items.empty() && rng() % 2) {
        auto it = m.items.lower_bound(idx);
        if (it == m.items.end()) it = m.items.begin();
        idx = it->first;
      }
      if (op < 30) {
        void *item = make_item(serial++, rng() % 8 == 0);
        int want = m.items.count(idx) ? -EEXIST : 0;
        ASSERT_EQ(radix_tree_insert(&t, idx, item), want) << "insert " << idx;
        if (!want) m.items[idx] = item;
      } else if (op < 50) {
        auto it = m.items.find(idx);
        void *want = it == m.items.end() ? nullptr : it->second;
        ASSERT_EQ(radix_tree_delete(&t, idx), want) << "delete " << idx;
        m.items.erase(idx);
        for (auto &s : m.tags) s.erase(idx);
      } else if (op < 58) {
        auto it = m.items.find(idx);
        EXPECT_EQ(radix_tree_lookup(&t, idx), it == m.items.end() ? nullptr : it->second);
        void **slot = radix_tree_lookup_slot(&t, idx);
        EXPECT_EQ(slot ? *slot : nullptr, it == m.items.end() ? nullptr : it->second);
      } else if (op < 68) {
        unsigned tag = rng() % RADIX_TREE_MAX_TAGS;
        if (m.items.count(idx)) {
          EXPECT_EQ(radix_tree_tag_set(&t, idx, tag), m.items[idx]);
          m.tags[tag].insert(idx);
        }
      } else if (op < 74) {
        unsigned tag = rng() % RADIX_TREE_MAX_TAGS;
        auto it = m.items.find(idx);
        EXPECT_EQ(radix_tree_tag_clear(&t, idx, tag), it == m.items.end() ? nullptr : it->second);
        m.tags[tag].erase(idx);
      } else if (op < 78) {
        unsigned tag = rng() % RADIX_TREE_MAX_TAGS;
        EXPECT_EQ(radix_tree_tag_get(&t, idx, tag), static_cast<int>(m.tags[tag].count(idx))) << idx;
      } else if (op < 84) {
        expect_gang(&t, m, idx, 1 + rng() % 40);
      } else if (op < 90) {
        expect_gang_tag(&t, m, idx, 1 + rng() % 40, rng() % RADIX_TREE_MAX_TAGS);
      } else if (op < 93) {
        expect_contig(&t, m, idx);
      } else if (op < 96) {
        // Replace a present entry with another of the same kind.
        if (m.items.count(idx)) {
          void **slot = radix_tree_lookup_slot(&t, idx);
          ASSERT_NE(slot, nullptr);
          void *item = make_item(serial++, radix_tree_exceptional_entry(m.items[idx]));
          radix_tree_replace_slot(&t, slot, item);
          m.items[idx] = item;
        }
      } else {
        // Tag through an iteration: every second entry from idx on, up to
        // ten, gets the tag.
        unsigned tag = rng() % RADIX_TREE_MAX_TAGS;
        radix_tree_iter iter;
        void **slot;
        int n = 0;
        radix_tree_for_each_slot(slot, &t, &iter, idx) {
          if (n % 2 == 0) {
            radix_tree_iter_tag_set(&t, &iter, tag);
            m.tags[tag].insert(static_cast<u32>(iter.index));
          }
          if (++n == 20) break;
        }
      }
      if (step % 97 == 0) {
        check(&t, m);
        if (HasFailure()) return;
      }
    }
    check(&t, m);
    expect_gang(&t, m, 0, static_cast<unsigned>(m.items.size()) + 1);
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      expect_gang_tag(&t, m, 0, static_cast<unsigned>(m.items.size()) + 1, tag);
    teardown(&t, m);
  }
}

// Deleting through an iteration (tags first, then the slot) keeps the tree
// exact and shrinks it back.
TEST(RadixTree, ReplacingSlotsDuringIteration) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  std::mt19937 rng(11);
  for (int i = 0; i < 500; i++) {
    u32 idx = rng() % 5000;
    if (m.items.count(idx)) continue;
    m.items[idx] = make_item(i + 1, false);
    ASSERT_EQ(radix_tree_insert(&t, idx, m.items[idx]), 0);
    if (i % 3 == 0) {
      radix_tree_tag_set(&t, idx, 0);
      m.tags[0].insert(idx);
    }
  }
  radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_slot(slot, &t, &iter, 0) {
    u32 idx = static_cast<u32>(iter.index);
    EXPECT_EQ(*slot, m.items.at(idx));
    if (idx % 2) {
      radix_tree_clear_tags(&t, iter.node, slot);
      radix_tree_iter_replace(&t, &iter, slot, nullptr);
      m.items.erase(idx);
      m.tags[0].erase(idx);
      // The node may be gone: carry on from the next index.
      slot = radix_tree_iter_resume(slot, &iter);
    }
  }
  check(&t, m);
  teardown(&t, m);
}

// ---- Allocation failures -------------------------------------------------------

// Builds the same tree for every attempt, then fails the k-th allocation of
// one insertion, for every k the insertion reaches: -ENOMEM, the contents
// unchanged and consistent; nodes linked before the failure may stay
// (empty) and are freed by later deletions.
TEST(RadixTree, AllocationFailureAtEveryPointLeavesTheContents) {
  struct scenario {
    std::vector<u32> present;
    u32 insert;
  } scenarios[] = {
      {{}, 0xffffffff},           {{0}, 0xffffffff},          {{0}, 1},
      {{5, 70}, 0x12345678},      {{0x1000, 0x2000}, 0x2001}, {{0, 0xffffff00}, 0x7fffffff},
      {{1, 2, 3, 4096}, 0x40000}, {{0x80000000u}, 0},
  };
  for (auto &sc : scenarios) {
    SCOPED_TRACE(testing::Message() << "insert " << sc.insert);
    unsigned needed = 0;
    for (unsigned k = 0;; k++) {
      RADIX_TREE(t, GFP_KERNEL);
      model m;
      u32 serial = 1;
      for (u32 idx : sc.present) {
        m.items[idx] = make_item(serial++, false);
        ASSERT_EQ(radix_tree_insert(&t, idx, m.items[idx]), 0);
        radix_tree_tag_set(&t, idx, idx % 3);
        m.tags[idx % 3].insert(idx);
      }
      host::fail_allocations(k, 1);
      void *item = make_item(serial++, false);
      int ret = radix_tree_insert(&t, sc.insert, item);
      host::stop_failing_allocations();
      if (ret == 0) {
        needed = k;
        m.items[sc.insert] = item;
        check(&t, m);
        teardown(&t, m);
        break;
      }
      ASSERT_EQ(ret, -ENOMEM) << "failing allocation " << k;
      check(&t, m, false);
      expect_gang(&t, m, 0, 100);
      for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) expect_gang_tag(&t, m, 0, 100, tag);
      EXPECT_EQ(radix_tree_lookup(&t, sc.insert), nullptr);
      // The tree still works: the insertion succeeds now.
      ASSERT_EQ(radix_tree_insert(&t, sc.insert, item), 0);
      m.items[sc.insert] = item;
      check(&t, m, false);
      teardown(&t, m);
      ASSERT_LT(k, 20u);
    }
    EXPECT_GT(needed + 1, 0u);
  }
}

// ---- Lock-free readers on the other CPU ------------------------------------------

struct second_cpu {
  thread_stack_head head{};
  std::function<void()> fn;
  second_cpu(host::machine &m, std::function<void()> f) : fn(std::move(f)) {
    head.cpu = 1;
    m.start_cpu(1, &head, [](void *p) { static_cast<second_cpu *>(p)->fn(); }, this);
  }
  void join() {
    while (!host::cpu_halted(1)) host::yield_to(1);
  }
};

// CPU 1 looks up and iterates over a set of stable entries while CPU 0
// inserts and deletes others, growing the tree to full height and
// shrinking it back (with index 0 alone stable, it moves between the root
// and a bottom node, leaving retry entries behind): every stable entry is
// always found with its value, and no reader touches a freed node.
TEST(RadixTree, ReadersOnTheOtherCpuDuringGrowAndShrink) {
  const std::vector<u32> stable_sets[] = {{0}, {0, 1, 4095, 0x40000}};
  for (const auto &stable : stable_sets) {
    for (u32 seed : host::seeds(6)) {
      host::machine m(seed);
      RADIX_TREE(t, GFP_KERNEL);
      model md;
      for (u32 s : stable) {
        md.items[s] = make_item(s + 1, false);
        ASSERT_EQ(radix_tree_insert(&t, s, md.items[s]), 0);
      }
      bool done = false;
      int errors = 0, reads = 0;
      second_cpu cpu1(m, [&] {
        while (!READ_ONCE(done)) {
          for (u32 s : stable) {
            if (radix_tree_lookup(&t, s) != md.items.at(s)) errors++;
            reads++;
          }
          // An iteration over the whole tree meets every stable entry, in
          // ascending order, among the others.
          std::vector<void *> got;
          radix_tree_iter iter;
          void **slot;
          radix_tree_for_each_slot(slot, &t, &iter, 0) {
            void *e = radix_tree_deref_slot(slot);
            if (radix_tree_deref_retry(e)) {
              slot = radix_tree_iter_retry(&iter);
              continue;
            }
            if (md.items.count(static_cast<u32>(iter.index))) got.push_back(e);
          }
          std::vector<void *> want;
          for (auto &kv : md.items) want.push_back(kv.second);
          if (got != want) errors++;
          cpu_relax();
        }
      });
      std::mt19937 rng(seed);
      for (int round = 0; round < 60; round++) {
        u32 big = round % 2 ? 0xffffffffu : 0x10000000u + (rng() % 1000);
        ASSERT_EQ(radix_tree_insert(&t, big, make_item(1000 + round, false)), 0);
        u32 low = 2 + rng() % 60;
        bool low_added = radix_tree_insert(&t, low, make_item(5000 + round, false)) == 0;
        radix_tree_delete(&t, big);
        if (low_added) radix_tree_delete(&t, low);
        host::yield();
      }
      WRITE_ONCE(done, true);
      cpu1.join();
      EXPECT_EQ(errors, 0) << host::seed_line(seed);
      EXPECT_GT(reads, 0);
      check(&t, md);
      teardown(&t, md);
    }
  }
}

// A reader holding index 0's slot in the bottom node while the writer
// shrinks the tree back into the root: the slot reads as the retry entry
// and a new lookup from the root finds the item.
TEST(RadixTree, ReaderInAShrunkNodeRetries) {
  RADIX_TREE(t, GFP_KERNEL);
  model m;
  void *a = make_item(1, false);
  m.items[0] = a;
  ASSERT_EQ(radix_tree_insert(&t, 0, a), 0);
  ASSERT_EQ(radix_tree_insert(&t, 1, make_item(2, false)), 0);
  radix_tree_iter iter;
  void **slot = radix_tree_next_chunk(&t, (radix_tree_iter_init(&iter, 0), &iter), 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, a);
  radix_tree_delete(&t, 1);
  void *e = radix_tree_deref_slot(slot);
  ASSERT_TRUE(radix_tree_deref_retry(e)) << "the old node's slot now sends the reader back";
  slot = radix_tree_iter_retry(&iter);
  slot = radix_tree_next_chunk(&t, &iter, 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot, &t.rnode);
  EXPECT_EQ(*slot, a);
  check(&t, m);
  teardown(&t, m);
}

}  // namespace
