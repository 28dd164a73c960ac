// Associative arrays: the split and shortcut scenarios, collapsing on
// deletion, garbage collection keeping exactly the kept objects (with the
// references the keep function takes), edit scripts cancelled by
// allocation failures at every allocation point leaving the array
// unchanged, and a model-based random test against std::map with keys
// that share long prefixes, checked by a full structure walk.
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include "host/standins.h"

#include <varnu/assoc_array.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace {

using namespace varnu;

constexpr int KEY_WORDS = 3;

// Keys are three 32-bit words compared with memcmp, which gives std::map a strict total order that
// agrees with ==. The model only needs that consistency, not numeric order.
struct key {
  u32 w[KEY_WORDS];
  bool operator<(const key &o) const { return memcmp(w, o.w, sizeof w) < 0; }
  bool operator==(const key &o) const { return !memcmp(w, o.w, sizeof w); }
};

// id is the object's index in its pool, so messages and keep sets can name it; refs lets tests see
// when the array drops an object, because free_object decrements it.
struct object {
  key k;
  int id;
  int refs;  // 1 while the array holds it; keep adds one
};

// Gives the array the whole 32-bit word that holds bit `level`: levels 0-31 give w[0], 32-63 give
// w[1], 64-95 give w[2], and anything from 96 up gives 0. For example, level 40 gives w[1].
unsigned long chunk(const key &k, int level) { return level / 32 < KEY_WORDS ? k.w[level / 32] : 0; }

// Index keys and objects both go through chunk, so an object and its own key always yield the same
// chunks at every level.
const assoc_array_ops ops = {
    .get_key_chunk = [](const void *index_key, int level) { return chunk(*static_cast<const key *>(index_key), level); },
    .get_object_key_chunk = [](const void *obj, int level) { return chunk(static_cast<const object *>(obj)->k, level); },
    .compare_object = [](const void *obj, const void *index_key) {
      return static_cast<const object *>(obj)->k == *static_cast<const key *>(index_key);
    },
    .diff_objects =
        [](const void *obj, const void *index_key) {
          // Finds the first differing bit, counting up from bit 0 of word 0; ctz of the XOR picks
          // the lowest differing bit. Keys 0x5 and 0x1 give 0x4, so bit 2. Keys whose word 0
          // matches and whose word 1 differs in bit 0 give 32. Equal keys give -1.
          const key &a = static_cast<const object *>(obj)->k, &b = *static_cast<const key *>(index_key);
          for (int w = 0; w < KEY_WORDS; w++)
            if (u32 x = a.w[w] ^ b.w[w]) return w * 32 + __builtin_ctz(x);
          return -1;
        },
    .free_object = [](void *obj) { static_cast<object *>(obj)->refs--; },
};

// Pointers from make are handed to the array, so objects live in a deque; push_back on a deque
// keeps existing elements where they are. Each object starts with refs 1, the reference the array
// takes once it is inserted.
struct pool {
  std::deque<object> objs;
  object *make(const key &k) {
    objs.push_back(object{k, static_cast<int>(objs.size()), 1});
    return &objs.back();
  }
};

// Words that are not given are zero, so K(5) differs from K(5, 1) only in word 1.
key K(u32 a, u32 b = 0, u32 c = 0) { return key{{a, b, c}}; }

// Applies an insertion; the script must succeed.
void insert(assoc_array *a, object *o) {
  // An ASSERT here returns only from this helper, not from the calling test; a failed preparation
  // is still recorded and the edit is then not applied.
  assoc_edit *e = assoc_array_insert(a, &ops, &o->k, o);
  ASSERT_FALSE(IS_ERR_OR_NULL(e));
  assoc_array_apply_edit(e);
}

// Returns false both when the key is absent (delete gives null and there is nothing to apply) and
// on an error; only the error counts as a test failure.
bool remove(assoc_array *a, const key &k) {
  assoc_edit *e = assoc_array_delete(a, &ops, &k);
  EXPECT_FALSE(IS_ERR(e));
  if (!e || IS_ERR(e)) return false;
  assoc_array_apply_edit(e);
  return true;
}

object *find(const assoc_array *a, const key &k) { return static_cast<object *>(assoc_array_find(a, &ops, &k)); }

// ---- The structure walk -------------------------------------------------------

struct checker {
  // The array being walked; the walk only reads it.
  const assoc_array *array;
  // Expected contents, key to object, copied in by check and the tests.
  std::map<key, object *> model;
  // Leaves met anywhere in the walk; run compares this with the model's size independently of the
  // returned count.
  size_t leaves = 0;
  // Shortcut blocks met in the walk, read by count_shortcuts and the random test.
  int shortcuts = 0;

  // Checks a subtree whose top is ptr at `level` (for a shortcut: the first
  // bit it stands for), with the given back pointer and parent slot; all
  // leaves below share the key bits below `level` with `path`.  Returns
  // the leaves below.
  unsigned long subtree(const assoc_array_ptr *ptr, int level, assoc_array_ptr *back, int parent_slot,
                        const key &path) {
    // For a shortcut, checks its links and its stored key, then continues at the node it points
    // to, starting at its skip level.
    if (assoc_array_ptr_is_shortcut(ptr)) {
      shortcuts++;
      assoc_shortcut *s = assoc_array_ptr_to_shortcut(ptr);
      // Rules a shortcut keeps: its back pointer is the block above it, that block is never
      // another shortcut, and parent_slot is 0 at the root. Its skip level is a multiple of 4, one
      // node step, and lies beyond the level where it starts.
      EXPECT_EQ(s->back_pointer, back);
      EXPECT_TRUE(!back || assoc_array_ptr_is_node(back)) << "a shortcut below a shortcut";
      EXPECT_EQ(s->parent_slot, back ? parent_slot : 0);
      EXPECT_EQ(s->skip_to_level % 4, 0);
      EXPECT_GT(s->skip_to_level, level) << "an empty shortcut";
      // Its key: the path so far, then up to the skip level; nothing above.
      int words = (s->skip_to_level + 31) / 32;
      key stored{};
      for (int w = 0; w < words && w < KEY_WORDS; w++) stored.w[w] = static_cast<u32>(s->index_key[w]);
      // When the skip level falls inside a word, the bits from there up must be zero. For example,
      // skip 4 allows only the low nibble, as the scenario expecting w0 & 0xf checks.
      if (s->skip_to_level % 32)
        EXPECT_EQ(stored.w[words - 1] >> (s->skip_to_level % 32), 0u) << "bits above the skip level";
      // The shortcut's key repeats the whole path from the root, so every bit below the starting
      // level must match the path that led here.
      for (int b = 0; b < level; b++)
        EXPECT_EQ((stored.w[b / 32] >> (b % 32)) & 1, (path.w[b / 32] >> (b % 32)) & 1) << "bit " << b;
      assoc_branch_node *next = assoc_array_ptr_to_node(s->next_node);
      EXPECT_TRUE(assoc_array_ptr_is_node(s->next_node));
      // The node below sits at the skip level, takes the shortcut as its back pointer with slot 0,
      // and the stored key becomes its path.
      return node(next, s->skip_to_level, const_cast<assoc_array_ptr *>(ptr), 0, stored);
    }
    return node(assoc_array_ptr_to_node(ptr), level, back, parent_slot, path);
  }

  // Checks one node: its links, each leaf against the model and the path, and its leaf count
  // against the leaves found beneath it. Returns that count.
  unsigned long node(assoc_branch_node *n, int level, assoc_array_ptr *back, int parent_slot, const key &path) {
    EXPECT_EQ(n->back_pointer, back);
    // parent_slot is kept only under a node; under a shortcut or at the root it must be 0.
    EXPECT_EQ(n->parent_slot, back && !assoc_array_ptr_is_shortcut(back) ? parent_slot : 0);
    unsigned long count = 0;
    for (int i = 0; i < 16; i++) {
      assoc_array_ptr *p = n->slots[i];
      if (!p) continue;
      // A leaf must be in the model as this very object, and its key must agree with the path on
      // every bit below this node's level.
      if (assoc_array_ptr_is_leaf(p)) {
        object *o = static_cast<object *>(assoc_array_ptr_to_leaf(p));
        leaves++;
        count++;
        auto it = model.find(o->k);
        if (it == model.end())
          ADD_FAILURE() << "object " << o->id << " is in the array, not in the model";
        else
          EXPECT_EQ(it->second, o);
        // The leaf lies below the path it was reached by.
        for (int b = 0; b < level; b++)
          EXPECT_EQ((o->k.w[b / 32] >> (b % 32)) & 1, (path.w[b / 32] >> (b % 32)) & 1)
              << "object " << o->id << " bit " << b;
        continue;
      }
      // Slot i stands for the four bits level to level+3, with bit b of i at bit level+b. At level
      // 0, slot 5 means low nibble 0x5, where the K(5 | i << 4) keys go.
      key child_path = path;
      for (int b = 0; b < 4; b++) {
        int bit = level + b;
        child_path.w[bit / 32] = (child_path.w[bit / 32] & ~(1u << (bit % 32))) | (((i >> b) & 1u) << (bit % 32));
      }
      // Children are one node step deeper and point back to this node through slot i.
      count += subtree(p, level + 4, assoc_array_node_to_ptr(n), i, child_path);
    }
    // nr_leaves_on_branch counts every leaf below the node, direct leaves and leaves in subtrees
    // alike.
    EXPECT_EQ(n->nr_leaves_on_branch, count) << "leaf count of a node at level " << level;
    return count;
  }

  void run() {
    // An empty array has a null root, no model entries and a zero total.
    if (!array->root) {
      EXPECT_TRUE(model.empty());
      EXPECT_EQ(array->nr_leaves_on_tree, 0u);
      return;
    }
    unsigned long n = subtree(array->root, 0, nullptr, 0, key{});
    // The walk's return value, the running leaves counter and the array's own total must all equal
    // the model's size.
    EXPECT_EQ(n, model.size());
    EXPECT_EQ(leaves, model.size());
    EXPECT_EQ(array->nr_leaves_on_tree, model.size());
    // Lookup must reach each model object through the public find path as well as through the
    // walk.
    for (auto &kv : model) EXPECT_EQ(find(array, kv.first), kv.second) << "object " << kv.second->id;
    // Iteration: every object once.
    std::multiset<const void *> seen;
    // Iteration results go into a multiset so that an object visited twice shows up as a mismatch.
    assoc_array_iterate(
        array,
        [](const void *obj, void *data) {
          static_cast<std::multiset<const void *> *>(data)->insert(obj);
          return 0;
        },
        &seen);
    std::multiset<const void *> want;
    for (auto &kv : model) want.insert(kv.second);
    EXPECT_EQ(seen, want);
  }
};

void check(const assoc_array *a, const std::map<key, object *> &model) {
  checker c{a, model};
  c.run();
}

// Runs the full check too, so counting shortcuts also validates the tree.
int count_shortcuts(const assoc_array *a, const std::map<key, object *> &model) {
  checker c{a, model};
  c.run();
  return c.shortcuts;
}

// Every field of every block, in walk order: equal strings, equal arrays.
std::string fingerprint(const assoc_array_ptr *p) {
  // Prints block addresses as well as fields, so two equal strings mean the very same blocks with
  // the same contents. A block that was swapped for an identical copy would still differ.
  std::ostringstream s;
  if (!p) return "-";
  if (assoc_array_ptr_is_leaf(p)) {
    s << "L" << static_cast<const object *>(assoc_array_ptr_to_leaf(p))->id;
  } else if (assoc_array_ptr_is_shortcut(p)) {
    assoc_shortcut *sc = assoc_array_ptr_to_shortcut(p);
    s << "S" << p << "(" << sc->back_pointer << "," << sc->parent_slot << "," << sc->skip_to_level;
    // Key words are printed in hex, then the stream is set back to decimal for the next fields.
    for (int w = 0; w < (sc->skip_to_level + 31) / 32; w++) s << "," << std::hex << sc->index_key[w] << std::dec;
    s << ")[" << fingerprint(sc->next_node) << "]";
  } else {
    assoc_branch_node *n = assoc_array_ptr_to_node(p);
    s << "N" << p << "(" << n->back_pointer << "," << int(n->parent_slot) << "," << n->nr_leaves_on_branch << ")[";
    // All 16 slots are printed, with empty ones as "-", so positions count too.
    for (auto *c : n->slots) s << fingerprint(c) << " ";
    s << "]";
  }
  return s.str();
}

std::string fingerprint(const assoc_array *a) {
  // Appends the tree-wide leaf total, which lives outside the blocks.
  return fingerprint(a->root) + "#" + std::to_string(a->nr_leaves_on_tree);
}

// Destroys, then waits a grace period, so every deferred free_object has run before tests check
// refs.
void end(assoc_array *a) {
  assoc_array_destroy(a, &ops);
  host::rcu_grace_period();
}

// ---- The scenarios ----------------------------------------------------------------

TEST(AssocArray, FirstInsertionMakesOneNode) {
  assoc_array a = ASSOC_ARRAY_INIT;
  pool p;
  object *o = p.make(K(0x77));
  insert(&a, o);
  // A single leaf still gets a node at the root, not a bare leaf pointer.
  ASSERT_TRUE(assoc_array_ptr_is_node(a.root));
  EXPECT_EQ(assoc_array_ptr_to_node(a.root)->slots[0], assoc_array_leaf_to_ptr(o));
  EXPECT_EQ(a.nr_leaves_on_tree, 1u);
  host::rcu_grace_period();
  check(&a, {{o->k, o}});
  end(&a);
  // Destroying and waiting dropped the array's reference through free_object.
  EXPECT_EQ(o->refs, 0);
}

TEST(AssocArray, SameKeyReplacesAndFreesTheOldAfterTheGracePeriod) {
  assoc_array a = ASSOC_ARRAY_INIT;
  pool p;
  object *o1 = p.make(K(1, 2, 3)), *o2 = p.make(K(1, 2, 3)), *other = p.make(K(9));
  insert(&a, o1);
  insert(&a, other);
  // The same key as o1: the count stays 2 and lookup moves to o2, while o1 is released only after
  // the grace period.
  insert(&a, o2);
  EXPECT_EQ(a.nr_leaves_on_tree, 2u);
  EXPECT_EQ(find(&a, K(1, 2, 3)), o2);
  EXPECT_EQ(o1->refs, 1) << "not before the grace period";
  host::rcu_grace_period();
  EXPECT_EQ(o1->refs, 0);
  check(&a, {{o2->k, o2}, {other->k, other}});
  end(&a);
}

// Sixteen objects share slot 5 at level 0; a seventeenth wants slot 9: the
// new root n0 holds it and, at slot 5, n1 with the sixteen.
TEST(AssocArray, SeventeenthInAnotherSlotPushesTheSixteenDown) {
  assoc_array a = ASSOC_ARRAY_INIT;
  pool p;
  std::map<key, object *> model;
  for (u32 i = 0; i < 16; i++) {
    // Low nibble 5 and second nibble i, from 0 to 15: all sixteen share slot 5 at level 0 and
    // differ at level 4.
    object *o = p.make(K(5 | i << 4));
    insert(&a, o);
    model[o->k] = o;
  }
  assoc_array_ptr *old_root = a.root;
  // Low nibble 9, so this key leaves the slot-5 group at level 0.
  object *n = p.make(K(9 | 3 << 4));
  insert(&a, n);
  model[n->k] = n;
  // A new root block is published rather than the old one being changed in place.
  ASSERT_NE(a.root, old_root);
  assoc_branch_node *n0 = assoc_array_ptr_to_node(a.root);
  EXPECT_EQ(n0->slots[9], assoc_array_leaf_to_ptr(n));
  ASSERT_TRUE(assoc_array_ptr_is_node(n0->slots[5]));
  assoc_branch_node *n1 = assoc_array_ptr_to_node(n0->slots[5]);
  EXPECT_EQ(n1->nr_leaves_on_branch, 16u);
  EXPECT_EQ(n1->parent_slot, 5);
  EXPECT_EQ(n0->nr_leaves_on_branch, 17u);
  host::rcu_grace_period();
  check(&a, model);
  end(&a);
}

// Sixteen objects and a seventeenth whose keys first differ at bit 32: a
// shortcut over word 0 (kept whole) to a node at level 32.  Then keys that
// leave the shortcut at bits 0-3 and at bits 4-7 split it.
TEST(AssocArray, AllClusteringMakesAShortcutThenSplitsIt) {
  assoc_array a = ASSOC_ARRAY_INIT;
  pool p;
  std::map<key, object *> model;
  // Every key shares word 0, so the first difference lies in word 1. The word-1 values are 0, 2 up
  // to 30, and the seventeenth key's word 1 is 1.
  const u32 w0 = 0x12345675;
  for (u32 i = 0; i < 16; i++) {
    object *o = p.make(K(w0, i * 2));
    insert(&a, o);
    model[o->k] = o;
  }
  object *n = p.make(K(w0, 1));
  insert(&a, n);
  model[n->k] = n;
  ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
  assoc_shortcut *s = assoc_array_ptr_to_shortcut(a.root);
  EXPECT_EQ(s->skip_to_level, 32);
  EXPECT_EQ(s->index_key[0], w0) << "a skip level on the end of the word keeps it whole";
  host::rcu_grace_period();
  check(&a, model);
  // XOR 0x100 changes bit 8, which the shortcut covers, so lookup must miss.
  EXPECT_EQ(find(&a, K(w0 ^ 0x100, 1)), nullptr) << "differs inside the shortcut";
  EXPECT_EQ(find(&a, K(w0 ^ 1, 1)), nullptr) << "differs in the shortcut's first bits";

  // Bits 0-3 differ: a node replaces the shortcut at the root, with the
  // rest of the shortcut (bits 4-31) below it.
  object *lo = p.make(K(w0 ^ 0x3, 1));
  // XOR 3 changes bits 0-1, the first nibble the root shortcut covers.
  insert(&a, lo);
  model[lo->k] = lo;
  host::rcu_grace_period();
  EXPECT_TRUE(assoc_array_ptr_is_node(a.root));
  check(&a, model);

  // Bits 8-11 differ from the trailing shortcut (bits 4-31): leading and
  // trailing pieces around a new node at level 8.
  object *mid = p.make(K(w0 ^ 0x200, 7));
  // XOR 0x200 changes bit 9, inside bits 8-11 of the remaining shortcut.
  insert(&a, mid);
  model[mid->k] = mid;
  host::rcu_grace_period();
  check(&a, model);
  // The split leaves two shortcuts, the leading and the trailing piece.
  EXPECT_EQ(count_shortcuts(&a, model), 2);
  for (auto &kv : model) EXPECT_EQ(find(&a, kv.first), kv.second);
  end(&a);

  // The root shortcut left at bits 4-7: a shortcut over bits 0-3 stays at
  // the root, the node comes at level 4 and the rest below it.
  assoc_array b = ASSOC_ARRAY_INIT;
  std::map<key, object *> model_b;
  for (u32 i = 0; i < 16; i++) {
    object *o = p.make(K(w0, i * 2));
    insert(&b, o);
    model_b[o->k] = o;
  }
  // XOR 0x20 changes bit 5, inside bits 4-7.
  object *last = p.make(K(w0, 1)), *off = p.make(K(w0 ^ 0x20, 1));
  insert(&b, last);
  insert(&b, off);
  model_b[last->k] = last;
  model_b[off->k] = off;
  host::rcu_grace_period();
  ASSERT_TRUE(assoc_array_ptr_is_shortcut(b.root));
  EXPECT_EQ(assoc_array_ptr_to_shortcut(b.root)->skip_to_level, 4);
  EXPECT_EQ(assoc_array_ptr_to_shortcut(b.root)->index_key[0], w0 & 0xf);
  check(&b, model_b);
  // XOR 0x40 changes bit 6; no stored key has it.
  EXPECT_EQ(find(&b, K(w0 ^ 0x40, 1)), nullptr);
  end(&b);
}

// A node with child nodes and at most 17 leaves below it (the deleted one
// included) gathers its remaining leaves into one node.
TEST(AssocArray, DeletingCollapsesASmallSubtree) {
  assoc_array a = ASSOC_ARRAY_INIT;
  pool p;
  std::map<key, object *> model;
  for (u32 i = 0; i < 16; i++) {
    // Builds the slot-5 subtree plus K(9), giving 17 leaves; after one removal, 16 remain and fit
    // one node's 16 slots.
    object *o = p.make(K(5 | i << 4));
    insert(&a, o);
    model[o->k] = o;
  }
  object *n = p.make(K(9));
  insert(&a, n);
  model[n->k] = n;
  host::rcu_grace_period();
  ASSERT_TRUE(assoc_array_ptr_is_node(assoc_array_ptr_to_node(a.root)->slots[5]));
  ASSERT_TRUE(remove(&a, K(5 | 3 << 4)));
  model.erase(K(5 | 3 << 4));
  assoc_branch_node *root = assoc_array_ptr_to_node(a.root);
  // No node or shortcut may remain in the root's slots.
  for (auto *s : root->slots) EXPECT_FALSE(s && assoc_array_ptr_is_meta(s)) << "collapsed into one node";
  EXPECT_EQ(root->nr_leaves_on_branch, 16u);
  host::rcu_grace_period();
  check(&a, model);
  end(&a);
}

TEST(AssocArray, DeletingTheLastEmptiesTheArray) {
  assoc_array a = ASSOC_ARRAY_INIT;
  pool p;
  object *o = p.make(K(1));
  insert(&a, o);
  key absent = K(2);
  // Deleting an absent key gives null, meaning no edit, and leaves the array as it is.
  EXPECT_EQ(assoc_array_delete(&a, &ops, &absent), nullptr);
  ASSERT_TRUE(remove(&a, o->k));
  EXPECT_EQ(a.root, nullptr);
  EXPECT_EQ(a.nr_leaves_on_tree, 0u);
  host::rcu_grace_period();
  EXPECT_EQ(o->refs, 0);
  EXPECT_EQ(assoc_array_clear(&a, &ops), nullptr) << "already empty";
  EXPECT_EQ(assoc_array_delete(&a, &ops, &absent), nullptr);
  end(&a);
}

TEST(AssocArray, ClearFreesEveryObjectAfterTheGracePeriod) {
  assoc_array a = ASSOC_ARRAY_INIT;
  pool p;
  // Word 1 is i, so all 100 keys differ whatever word 0 becomes.
  for (u32 i = 0; i < 100; i++) insert(&a, p.make(K(i * 0x9e3779b9u, i)));
  assoc_edit *e = assoc_array_clear(&a, &ops);
  ASSERT_FALSE(IS_ERR_OR_NULL(e));
  assoc_array_apply_edit(e);
  EXPECT_EQ(a.root, nullptr);
  EXPECT_EQ(a.nr_leaves_on_tree, 0u);
  // Applying the clear only unlinks the tree; the frees wait for the grace period.
  for (auto &o : p.objs) EXPECT_EQ(o.refs, 1);
  host::rcu_grace_period();
  for (auto &o : p.objs) EXPECT_EQ(o.refs, 0);
  end(&a);
}

TEST(AssocArray, InsertWithTheObjectSetLater) {
  assoc_array a = ASSOC_ARRAY_INIT;
  pool p;
  object *o = p.make(K(4, 4));
  // Prepares an insertion with no object and fills it in before applying. Setting a null object is
  // caught as a bug report.
  assoc_edit *e = assoc_array_insert(&a, &ops, &o->k, nullptr);
  ASSERT_FALSE(IS_ERR_OR_NULL(e));
  EXPECT_TRUE(host::catch_bug([&] { assoc_array_insert_set_object(e, nullptr); }).has_value());
  assoc_array_insert_set_object(e, o);
  assoc_array_apply_edit(e);
  EXPECT_EQ(find(&a, o->k), o);
  object odd{};
  // catch_bug having a value means the insert reported a bug for this misaligned pointer.
  EXPECT_TRUE(host::catch_bug([&] {
                assoc_array_insert(&a, &ops, &o->k, reinterpret_cast<char *>(&odd) + 1);
              }).has_value())
      << "an object with bit 0 set";
  host::rcu_grace_period();
  end(&a);
}

// ---- Garbage collection ---------------------------------------------------------

bool keep_marked(void *obj, void *data) {
  // The keep callback for gc. It keeps an object exactly when its id is in the set and takes a
  // reference for the new tree. After the grace period, kept objects end at 1 and dropped ones at
  // 0.
  object *o = static_cast<object *>(obj);
  if (!static_cast<std::set<int> *>(data)->count(o->id)) return false;
  o->refs++;  // the new tree's reference
  return true;
}

TEST(AssocArray, GcKeepsExactlyTheKeptObjects) {
  for (u32 seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    assoc_array a = ASSOC_ARRAY_INIT;
    pool p;
    std::mt19937 rng(seed);
    std::map<key, object *> model;
    for (int i = 0; i < 400; i++) {
      // Families of keys sharing long prefixes, so the tree has shortcuts.
      key k = K(0xabc00000u | (rng() % 3), rng() % 4 << 8, rng() % 64);
      if (model.count(k)) continue;
      object *o = p.make(k);
      insert(&a, o);
      model[k] = o;
    }
    host::rcu_grace_period();
    EXPECT_GT(count_shortcuts(&a, model), 0);
    // Three successive rounds, each keeping about 70, 30 and then 5 percent of what is left.
    for (int percent : {70, 30, 5}) {
      std::set<int> keep;
      std::map<key, object *> kept;
      for (auto &kv : model)
        if (static_cast<int>(rng() % 100) < percent) {
          keep.insert(kv.second->id);
          kept[kv.first] = kv.second;
        }
      ASSERT_EQ(assoc_array_gc(&a, &ops, keep_marked, &keep), 0);
      host::rcu_grace_period();
      // Refs is 1 only for the object the kept map holds for its key; every other object is at 0.
      for (auto &o : p.objs) EXPECT_EQ(o.refs, kept.count(o.k) && kept[o.k] == &o ? 1 : 0) << "object " << o.id;
      model = kept;
      check(&a, model);
    }
    std::set<int> none;
    ASSERT_EQ(assoc_array_gc(&a, &ops, keep_marked, &none), 0);
    // Keeping nothing leaves a null root and a zero total.
    EXPECT_EQ(a.root, nullptr) << "keeping nothing leaves an empty root";
    EXPECT_EQ(a.nr_leaves_on_tree, 0u);
    host::rcu_grace_period();
    for (auto &o : p.objs) EXPECT_EQ(o.refs, 0);
    EXPECT_EQ(assoc_array_gc(&a, &ops, keep_marked, &none), 0) << "an empty array";
    end(&a);
  }
}

// ---- Allocation failures -----------------------------------------------------------

// Builds the same array for every attempt, then fails the k-th allocation
// of one preparation, for every k it reaches: -ENOMEM and the array as it
// was, block for block.
void fail_every_allocation(const std::vector<key> &present, const std::function<bool(assoc_array *, pool &)> &op,
                           const char *what) {
  // Each attempt rebuilds the same array, because a successful operation changes it.
  SCOPED_TRACE(what);
  unsigned failures = 0;
  // The loop ends on the first attempt whose operation completes, which means k has gone past
  // every allocation the operation makes.
  for (unsigned k = 0;; k++) {
    assoc_array a = ASSOC_ARRAY_INIT;
    pool p;
    std::map<key, object *> model;
    for (auto &kk : present) {
      object *o = p.make(kk);
      insert(&a, o);
      model[kk] = o;
    }
    host::rcu_grace_period();
    // Taken after the grace period, so no pending frees separate before from after.
    std::string before = fingerprint(&a);
    host::fail_allocations(k, 1);
    bool done = op(&a, p);
    host::stop_failing_allocations();
    if (done) {
      host::rcu_grace_period();
      end(&a);
      break;
    }
    failures++;
    // The same blocks at the same addresses: nothing was published or changed.
    EXPECT_EQ(fingerprint(&a), before) << "failing allocation " << k;
    check(&a, model);
    // Every object keeps exactly its one reference; none was freed or given an extra one.
    for (auto &o : p.objs) EXPECT_EQ(o.refs, 1) << "object " << o.id;
    end(&a);
    // Bounds the number of attempts.
    ASSERT_LT(k, 50u);
  }
  // The operation must have allocated at least once, or the test has shown nothing.
  EXPECT_GT(failures, 0u);
}

TEST(AssocArray, FailedPreparationsLeaveTheArray) {
  // Returns a closure for the key; it creates the object inside the attempt's own pool.
  auto try_insert = [](const key &k) {
    return [k](assoc_array *a, pool &p) {
      object *o = p.make(k);
      assoc_edit *e = assoc_array_insert(a, &ops, &o->k, o);
      if (IS_ERR(e)) {
        // Only -ENOMEM is expected from a failing allocation.
        EXPECT_EQ(PTR_ERR(e), -ENOMEM);
        o->refs = 1;  // never entered the array
        return false;
      }
      assoc_array_apply_edit(e);
      return true;
    };
  };
  auto try_delete = [](const key &k) {
    return [k](assoc_array *a, pool &) {
      assoc_edit *e = assoc_array_delete(a, &ops, &k);
      if (IS_ERR(e)) {
        EXPECT_EQ(PTR_ERR(e), -ENOMEM);
        return false;
      }
      // The key is present in every use, so delete must return an edit.
      EXPECT_NE(e, nullptr);
      assoc_array_apply_edit(e);
      return true;
    };
  };
  std::vector<key> sixteen_in_slot5, sixteen_clustered;
  for (u32 i = 0; i < 16; i++) {
    sixteen_in_slot5.push_back(K(5 | i << 4));
    sixteen_clustered.push_back(K(0x12345675, i * 2));
  }
  fail_every_allocation({}, try_insert(K(1)), "insert into an empty array");
  fail_every_allocation({K(1), K(2)}, try_insert(K(3)), "insert into a node with room");
  fail_every_allocation(sixteen_in_slot5, try_insert(K(9)), "push the sixteen down");
  // Low nibble 5, nibble 1 is 0 and nibble 2 is 7: this key joins the sixteen under slot 5.
  fail_every_allocation(sixteen_in_slot5, try_insert(K(5 | 7 << 8)), "split a full node");
  fail_every_allocation(sixteen_clustered, try_insert(K(0x12345675, 1)), "make a shortcut");
  auto with_shortcut = sixteen_clustered;
  with_shortcut.push_back(K(0x12345675, 1));
  // 0x12345665 differs from the shortcut's word 0 in bit 4.
  fail_every_allocation(with_shortcut, try_insert(K(0x12345665, 1)), "split a shortcut in three");
  auto with_child = sixteen_in_slot5;
  with_child.push_back(K(9));
  fail_every_allocation(with_child, try_delete(K(5 | 3 << 4)), "delete with a collapse");
  fail_every_allocation({K(1), K(2)}, try_delete(K(2)), "delete");

  std::vector<key> many;
  // Families as in the gc test, so the tree being collected has shortcuts.
  for (u32 i = 0; i < 60; i++) many.push_back(K(0xabc00000u | (i % 3), (i % 4) << 8, i));
  fail_every_allocation(many,
                        [](assoc_array *a, pool &p) {
                          std::set<int> keep;
                          // Keeps the ids that are not multiples of 3.
                          for (auto &o : p.objs)
                            if (o.id % 3) keep.insert(o.id);
                          int r = assoc_array_gc(a, &ops, keep_marked, &keep);
                          if (r) {
                            EXPECT_EQ(r, -ENOMEM);
                            return false;
                          }
                          return true;
                        },
                        "gc");
  // A clear that fails must leave the single leaf in place.
  fail_every_allocation({K(1)}, [](assoc_array *a, pool &) {
    assoc_edit *e = assoc_array_clear(a, &ops);
    if (IS_ERR(e)) return false;
    assoc_array_apply_edit(e);
    return true;
  }, "clear");
}

// ---- The model-based random test ------------------------------------------------------

TEST(AssocArray, RandomOperationsMatchTheModel) {
  for (u32 seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    assoc_array a = ASSOC_ARRAY_INIT;
    pool p;
    std::map<key, object *> model;
    std::mt19937 rng(seed);
    // Four key families: random keys, keys that differ only in word 2, small keys, and keys
    // differing in scattered nibbles.
    auto pick = [&] {
      switch (rng() % 4) {
        case 0:  // anywhere
          return K(rng(), rng(), rng());
        case 1:  // one word of difference at the end
          return K(0x5555aaaa, 0x1234, rng() % 200);
        case 2:  // low bits only
          return K(rng() % 300);
        default:  // families differing in odd places
          // Two varying bits in word 0, shifted by 0, 4 or 8, plus word 1's top bits.
          return K(0xf0f0f000u | (rng() % 4) << (rng() % 3 * 4), rng() % 3 << 28, rng() % 16);
      }
    };
    int shortcuts_seen = 0;
    for (int step = 0; step < 3000; step++) {
      // Grow, churn, then shrink.
      unsigned inserts = step < 1000 ? 70 : step < 2000 ? 45 : 25;
      unsigned op = rng() % 100;
      key k = pick();
      // Half the time the key is replaced by a stored one (the next in model order, or the first),
      // so deletes and lookups often hit and inserts often replace.
      if (!model.empty() && rng() % 2) {
        auto it = model.lower_bound(k);
        if (it == model.end()) it = model.begin();
        k = it->first;
      }
      if (op < inserts) {
        object *o = p.make(k);
        insert(&a, o);
        // Replacing a key: the model's old object loses its place and must drop to 0 refs after a
        // grace period.
        model[k] = o;
      } else if (op < inserts + 35) {
        bool present = model.count(k);
        assoc_edit *e = assoc_array_delete(&a, &ops, &k);
        ASSERT_FALSE(IS_ERR(e));
        // Delete gives an edit exactly when the key is present.
        ASSERT_EQ(e != nullptr, present);
        if (e) assoc_array_apply_edit(e);
        model.erase(k);
      } else if (op < 97) {
        auto it = model.find(k);
        EXPECT_EQ(find(&a, k), it == model.end() ? nullptr : it->second);
      } else {
        std::set<int> keep;
        std::map<key, object *> kept;
        for (auto &kv : model)
          if (rng() % 4) {
            keep.insert(kv.second->id);
            kept[kv.first] = kv.second;
          }
        ASSERT_EQ(assoc_array_gc(&a, &ops, keep_marked, &keep), 0);
        model = kept;
      }
      // Every 60 steps: a grace period, the full walk, and the reference counts.
      if (step % 60 == 0) {
        host::rcu_grace_period();
        checker c{&a, model};
        c.run();
        shortcuts_seen += c.shortcuts;
        for (auto &o : p.objs) {
          auto it = model.find(o.k);
          ASSERT_EQ(o.refs, it != model.end() && it->second == &o ? 1 : 0) << "object " << o.id;
        }
        // Stops this seed at the first failure so that one broken tree does not flood the log.
        if (HasFailure()) return;
      }
    }
    EXPECT_GT(shortcuts_seen, 0) << "the keys never made a shortcut";
    host::rcu_grace_period();
    check(&a, model);
    end(&a);
    // After destroy and the grace period, every object made is released.
    for (auto &o : p.objs) EXPECT_EQ(o.refs, 0);
  }
}

}  // namespace
