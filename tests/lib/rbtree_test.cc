// Red-black trees against std::multiset, with the red-black invariants
// checked after every operation; augmented values recomputed from scratch;
// the cached leftmost node; replacement; the walks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/rbtree.h>
#include <varnu/rbtree_augmented.h>

namespace {

using namespace varnu;

struct thing {
  int key;
  int id;
  int val;       // the augmented tree keeps the subtree maximum of val
  int max_val;
  rbtree_node rb;
};

thing *of(const rbtree_node *n) { return rb_entry(const_cast<rbtree_node *>(n), thing, rb); }

// ---------------------------------------------------------------------------
// Checker: root black with no parent; every child's parent word points at
// its parent and has bit 1 clear; no red node has a red child; every path
// has the same number of black nodes; height <= 2 log2(n + 1).  Returns
// the in-order (key, id) sequence.

struct check_result {
  int count = 0;
  int height = 0;
};

int check_subtree(const rbtree_node *n, const rbtree_node *parent, int depth,
                  check_result &r, std::vector<std::pair<int, int>> &inorder) {
  if (!n) {
    r.height = std::max(r.height, depth);
    return 0;
  }
  EXPECT_EQ(rb_parent(n), parent);
  EXPECT_EQ(n->parent_colour & 2, 0u);
  if (rb_is_red(n)) {
    if (n->left) EXPECT_TRUE(rb_is_black(n->left)) << "red-red at key " << of(n)->key;
    if (n->right) EXPECT_TRUE(rb_is_black(n->right)) << "red-red at key " << of(n)->key;
  }
  int lh = check_subtree(n->left, n, depth + 1, r, inorder);
  inorder.push_back({of(n)->key, of(n)->id});
  r.count++;
  int rh = check_subtree(n->right, n, depth + 1, r, inorder);
  EXPECT_EQ(lh, rh) << "black heights differ at key " << of(n)->key;
  return lh + (rb_is_black(n) ? 1 : 0);
}

// Fills `inorder` (whose storage is reused from call to call).
void check_tree(const rbtree_root *root, std::vector<std::pair<int, int>> &inorder) {
  inorder.clear();
  check_result r;
  if (root->node) {
    EXPECT_TRUE(rb_is_black(root->node)) << "red root";
    EXPECT_EQ(rb_parent(root->node), nullptr);
  }
  check_subtree(root->node, nullptr, 0, r, inorder);
  EXPECT_LE(r.height, 2 * std::log2(r.count + 1) + 1e-9) << "n=" << r.count;
}

std::vector<std::pair<int, int>> check_tree(const rbtree_root *root) {
  std::vector<std::pair<int, int>> inorder;
  check_tree(root, inorder);
  return inorder;
}

// The model: keys in insertion order among equals (multiset inserts equal
// keys after the existing ones, as the tree walk below does).
struct by_key {
  bool operator()(const std::pair<int, int> &a, const std::pair<int, int> &b) const {
    return a.first < b.first;
  }
};
using model_set = std::multiset<std::pair<int, int>, by_key>;

void insert_plain(rbtree_root *root, thing *t) {
  rbtree_node **link = &root->node, *parent = nullptr;
  while (*link) {
    parent = *link;
    link = t->key < of(parent)->key ? &parent->left : &parent->right;
  }
  rb_link_node(&t->rb, parent, link);
  rb_insert_color(&t->rb, root);
}

// ---------------------------------------------------------------------------
// The augmented tree: max_val over the subtree.

int compute_max(thing *t) {
  int m = t->val;
  if (t->rb.left) m = std::max(m, of(t->rb.left)->max_val);
  if (t->rb.right) m = std::max(m, of(t->rb.right)->max_val);
  return m;
}

using max_callbacks = RB_AUGMENT_CALLBACKS(thing, rb, max_val, compute_max);

// The same callbacks, counting rotations.
int rotations;
void counting_rotate(rbtree_node *o, rbtree_node *n) {
  rotations++;
  max_callbacks::rotate(o, n);
}
const rbtree_augment_ops counting_ops = {max_callbacks::propagate, max_callbacks::copy,
                                         counting_rotate};

void insert_augmented(rbtree_root *root, thing *t, const rbtree_augment_ops *ops) {
  rbtree_node **link = &root->node, *parent = nullptr;
  t->max_val = t->val;
  while (*link) {
    parent = *link;
    // Raise the maximum along the path down, as an interval tree does.
    if (of(parent)->max_val < t->val) of(parent)->max_val = t->val;
    link = t->key < of(parent)->key ? &parent->left : &parent->right;
  }
  rb_link_node(&t->rb, parent, link);
  rb_insert_augmented(&t->rb, root, ops);
}

int check_augmented(const rbtree_node *n) {
  if (!n) return INT32_MIN;
  int m = std::max({of(n)->val, check_augmented(n->left), check_augmented(n->right)});
  EXPECT_EQ(of(n)->max_val, m) << "stale augmented value at key " << of(n)->key;
  return m;
}

// Two trees built by the same steps, one plain and one augmented, have the
// same shape and colours.
void expect_same_shape(const rbtree_node *a, const rbtree_node *b) {
  ASSERT_EQ(!a, !b);
  if (!a) return;
  ASSERT_EQ(of(a)->id, of(b)->id);
  ASSERT_EQ(rb_is_black(a), rb_is_black(b));
  expect_same_shape(a->left, b->left);
  expect_same_shape(a->right, b->right);
}

// ---------------------------------------------------------------------------

TEST(Rbtree, AscendingInsertAndRandomEraseKeepInvariants) {
  constexpr int N = 1000;
  std::vector<thing> t(N);
  rbtree_root root = RB_ROOT_INIT;
  for (int i = 0; i < N; i++) {
    t[i].key = i + 1;
    t[i].id = i;
    insert_plain(&root, &t[i]);
    if (i % 50 == 0 || i == N - 1) ASSERT_EQ(check_tree(&root).size(), size_t(i + 1));
  }
  std::vector<int> order(N);
  for (int i = 0; i < N; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  int left = N;
  std::vector<std::pair<int, int>> inorder;
  inorder.reserve(N);
  for (int i : order) {
    rb_erase(&t[i].rb, &root);
    left--;
    check_tree(&root, inorder);
    ASSERT_EQ(inorder.size(), size_t(left));
    ASSERT_TRUE(std::is_sorted(inorder.begin(), inorder.end()));
  }
  EXPECT_TRUE(rb_empty_root(&root));
}

class RbtreeModel : public ::testing::TestWithParam<int> {};

// Random inserts (with many equal keys) and erases, in a plain, an
// augmented and a cached tree at once.
TEST_P(RbtreeModel, RandomOperationsMatchMultiset) {
  constexpr int N = 300;
  std::mt19937 rng(GetParam());
  std::vector<thing> plain(N), aug(N), cached(N);
  std::vector<bool> in(N);
  rbtree_root proot = RB_ROOT_INIT, aroot = RB_ROOT_INIT;
  rbtree_root_cached croot = RB_ROOT_CACHED_INIT;
  model_set model;
  for (int i = 0; i < N; i++) plain[i].id = aug[i].id = cached[i].id = i;

  std::vector<std::pair<int, int>> want, got;
  want.reserve(N);
  got.reserve(N);
  for (int step = 0; step < 4000; step++) {
    int i = rng() % N;
    if (!in[i]) {
      int key = rng() % 64, val = rng() % 100000;
      for (auto *v : {&plain, &aug, &cached}) {
        (*v)[i].key = key;
        (*v)[i].val = val;
      }
      insert_plain(&proot, &plain[i]);
      rotations = 0;
      insert_augmented(&aroot, &aug[i], &counting_ops);
      ASSERT_LE(rotations, 2) << "insertion rotated more than twice";
      // cached: walk down noting whether we ever went right
      rbtree_node **link = &croot.root.node, *parent = nullptr;
      bool leftmost = true;
      while (*link) {
        parent = *link;
        if (key < of(parent)->key) {
          link = &parent->left;
        } else {
          link = &parent->right;
          leftmost = false;
        }
      }
      rb_link_node(&cached[i].rb, parent, link);
      rb_insert_color_cached(&cached[i].rb, &croot, leftmost);
      model.insert({key, i});
      in[i] = true;
    } else {
      rb_erase(&plain[i].rb, &proot);
      rotations = 0;
      rb_erase_augmented(&aug[i].rb, &aroot, &counting_ops);
      ASSERT_LE(rotations, 3) << "erase rotated more than three times";
      rb_erase_cached(&cached[i].rb, &croot);
      auto range = model.equal_range({plain[i].key, 0});
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == i) {
          model.erase(it);
          break;
        }
      in[i] = false;
    }

    want.assign(model.begin(), model.end());
    check_tree(&proot, got);
    ASSERT_EQ(got, want) << "step " << step;
    check_tree(&aroot, got);
    ASSERT_EQ(got, want);
    check_tree(&croot.root, got);
    ASSERT_EQ(got, want);
    check_augmented(aroot.node);
    ASSERT_NO_FATAL_FAILURE(expect_same_shape(proot.node, aroot.node));
    ASSERT_EQ(rb_first_cached(&croot), rb_first(&croot.root));
    if (::testing::Test::HasFailure()) FAIL() << "step " << step;
  }

  // The walks, over the final tree: forward and back by rb_next/rb_prev,
  // the range form, and the post-order walk (children before parents).
  want.assign(model.begin(), model.end());
  std::vector<std::pair<int, int>> fwd, back, range;
  for (rbtree_node *n = rb_first(&proot); n; n = rb_next(n)) fwd.push_back({of(n)->key, of(n)->id});
  for (rbtree_node *n = rb_last(&proot); n; n = rb_prev(n)) back.push_back({of(n)->key, of(n)->id});
  for (thing *x : rb_entries(&proot, thing, rb)) range.push_back({x->key, x->id});
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(fwd, want);
  EXPECT_EQ(back, want);
  EXPECT_EQ(range, want);
  std::set<const rbtree_node *> seen;
  for (thing *x : rb_entries_postorder(&proot, thing, rb)) {
    if (x->rb.left) EXPECT_TRUE(seen.count(x->rb.left));
    if (x->rb.right) EXPECT_TRUE(seen.count(x->rb.right));
    EXPECT_TRUE(seen.insert(&x->rb).second);
  }
  EXPECT_EQ(seen.size(), want.size());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RbtreeModel, ::testing::Values(1, 2, 3));

TEST(Rbtree, WalkEdges) {
  rbtree_root root = RB_ROOT_INIT;
  EXPECT_EQ(rb_first(&root), nullptr);
  EXPECT_EQ(rb_last(&root), nullptr);
  EXPECT_EQ(rb_first_postorder(&root), nullptr);
  EXPECT_EQ(rb_next_postorder(nullptr), nullptr);
  int visits = 0;
  for (thing *x : rb_entries_postorder(&root, thing, rb)) visits += x->key;
  EXPECT_EQ(visits, 0);

  thing t[3] = {{1, 0, 0, 0, {}}, {2, 1, 0, 0, {}}, {3, 2, 0, 0, {}}};
  for (auto &x : t) insert_plain(&root, &x);
  // A three-node tree: 2 at the root, 1 and 3 below it.
  ASSERT_EQ(root.node, &t[1].rb);
  EXPECT_EQ(rb_next(&t[2].rb), nullptr);
  EXPECT_EQ(rb_prev(&t[0].rb), nullptr);
  EXPECT_EQ(rb_next(&t[0].rb), &t[1].rb);
  EXPECT_EQ(rb_prev(&t[2].rb), &t[1].rb);
  std::vector<int> post;
  for (rbtree_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n))
    post.push_back(of(n)->key);
  EXPECT_EQ(post, (std::vector<int>{1, 3, 2}));

  // A node with the empty mark has no neighbours.
  thing lone{9, 9, 0, 0, {}};
  rb_clear_node(&lone.rb);
  EXPECT_TRUE(rb_empty_node(&lone.rb));
  EXPECT_EQ(rb_next(&lone.rb), nullptr);
  EXPECT_EQ(rb_prev(&lone.rb), nullptr);
  // rb_erase leaves the node's words; clearing marks it.
  rb_erase(&t[0].rb, &root);
  EXPECT_FALSE(rb_empty_node(&t[0].rb));
  rb_clear_node(&t[0].rb);
  EXPECT_EQ(rb_next(&t[0].rb), nullptr);
  EXPECT_EQ(rb_entry_safe(rb_next(&t[2].rb), thing, rb), nullptr);
  EXPECT_EQ(rb_entry_safe(rb_first(&root), thing, rb), &t[1]);
}

// Replacing every node in turn, plain and RCU form, keeps the tree intact
// and leaves the same keys in the same places.
TEST(Rbtree, ReplaceKeepsShapeAndColour) {
  constexpr int N = 200;
  std::vector<thing> a(N), b(N);
  rbtree_root root = RB_ROOT_INIT;
  rbtree_root_cached croot = RB_ROOT_CACHED_INIT;
  std::mt19937 rng(8);
  for (int i = 0; i < N; i++) {
    a[i] = {static_cast<int>(rng() % 1000), i, 0, 0, {}};
    b[i] = a[i];
    insert_plain(&root, &a[i]);
  }
  auto before = check_tree(&root);
  for (int i = 0; i < N; i++) {
    rbtree_node saved = a[i].rb;
    if (i % 2)
      rb_replace_node(&a[i].rb, &b[i].rb, &root);
    else
      rb_replace_node_rcu(&a[i].rb, &b[i].rb, &root);
    EXPECT_EQ(b[i].rb.parent_colour, saved.parent_colour);
    EXPECT_EQ(b[i].rb.left, saved.left);
    EXPECT_EQ(b[i].rb.right, saved.right);
  }
  EXPECT_EQ(check_tree(&root), before);
  for (thing *x : rb_entries(&root, thing, rb)) EXPECT_EQ(x, &b[x->id]);

  // The cached form moves `leftmost` along when the first node is replaced.
  thing c1{1, 0, 0, 0, {}}, c2{1, 1, 0, 0, {}}, c3{5, 2, 0, 0, {}};
  rb_link_node(&c1.rb, nullptr, &croot.root.node);
  rb_insert_color_cached(&c1.rb, &croot, true);
  rb_link_node(&c3.rb, &c1.rb, &c1.rb.right);
  rb_insert_color_cached(&c3.rb, &croot, false);
  EXPECT_EQ(rb_first_cached(&croot), &c1.rb);
  rb_replace_node_cached(&c1.rb, &c2.rb, &croot);
  EXPECT_EQ(rb_first_cached(&croot), &c2.rb);
  rb_erase_cached(&c2.rb, &croot);
  EXPECT_EQ(rb_first_cached(&croot), &c3.rb);
  rb_erase_cached(&c3.rb, &croot);
  EXPECT_EQ(rb_first_cached(&croot), nullptr);
  EXPECT_TRUE(rb_empty_root(&croot.root));
}

TEST(Rbtree, NodeLayout) {
  static_assert(sizeof(rbtree_node) == 12);
  static_assert(offsetof(rbtree_node, parent_colour) == 0);
  static_assert(offsetof(rbtree_node, right) == 4);
  static_assert(offsetof(rbtree_node, left) == 8);
  // The root's parent word is 0 or 1, a linked child's is its parent's
  // address with the colour in bit 0.
  rbtree_root root = RB_ROOT_INIT;
  thing a{1, 0, 0, 0, {}}, b{2, 1, 0, 0, {}};
  insert_plain(&root, &a);
  EXPECT_EQ(a.rb.parent_colour, 1u);
  insert_plain(&root, &b);
  EXPECT_EQ(b.rb.parent_colour, reinterpret_cast<unsigned long>(&a.rb) | RB_RED);
}

}  // namespace
