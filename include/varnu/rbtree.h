// Red-black trees with the node embedded in its object.
//
// The tree knows nothing of keys: the user walks down from the root with
// its own comparison, links the new node at the leaf it reached
// (`rb_link_node`) and asks the tree to restore its balance
// (`rb_insert_color`).  In-order (left subtree, node, right subtree) is the
// user's key order.  The tree takes no lock; its owner serialises changes
// and lookups.
//
//   rbtree_node **link = &root->node, *parent = nullptr;
//   while (*link) {
//     parent = *link;
//     link = key < rb_entry(parent, thing, node)->key ? &parent->left : &parent->right;
//   }
//   rb_link_node(&t->node, parent, link);
//   rb_insert_color(&t->node, root);
#pragma once

#include <varnu/kernel.h>
#include <varnu/link_range.h>

namespace varnu {

// Three words in this order.  parent_colour holds the parent's address with
// the colour in bit 0 (0 red, 1 black); bit 1 is always 0.
struct rbtree_node {
  unsigned long parent_colour;
  rbtree_node *right;
  rbtree_node *left;
} __aligned(sizeof(long));
static_assert(sizeof(rbtree_node) == 3 * sizeof(long), "an rbtree node is three words");

struct rbtree_root {
  rbtree_node *node;
};

#define RB_ROOT_INIT \
  { nullptr }

constexpr unsigned long RB_RED = 0;
constexpr unsigned long RB_BLACK = 1;

__always_inline rbtree_node *rb_parent(const rbtree_node *n) {
  return reinterpret_cast<rbtree_node *>(n->parent_colour & ~3UL);
}
__always_inline bool rb_is_black(const rbtree_node *n) { return n->parent_colour & RB_BLACK; }
__always_inline bool rb_is_red(const rbtree_node *n) { return !rb_is_black(n); }

__always_inline bool rb_empty_root(const rbtree_root *root) { return READ_ONCE(root->node) == nullptr; }

// A node on no tree carries the empty mark: its parent word is its own
// address.
__always_inline void rb_clear_node(rbtree_node *n) {
  n->parent_colour = reinterpret_cast<unsigned long>(n);
}
__always_inline bool rb_empty_node(const rbtree_node *n) {
  return n->parent_colour == reinterpret_cast<unsigned long>(n);
}

// Links a new (red) node as the child `link` of `parent` (or as the root).
__always_inline void rb_link_node(rbtree_node *node, rbtree_node *parent, rbtree_node **link) {
  node->parent_colour = reinterpret_cast<unsigned long>(parent);
  node->left = node->right = nullptr;
  *link = node;
}

void rb_insert_color(rbtree_node *node, rbtree_root *root);
// Unlinks a node and rebalances; the node's own words are left as they were.
void rb_erase(rbtree_node *node, rbtree_root *root);
// Puts `n` in `victim`'s place without rebalancing (it must sort there).
void rb_replace_node(rbtree_node *victim, rbtree_node *n, rbtree_root *root);
// The same for a tree that lock-free readers walk: `n` is made reachable by
// one barrier-preceded store.
void rb_replace_node_rcu(rbtree_node *victim, rbtree_node *n, rbtree_root *root);

rbtree_node *rb_first(const rbtree_root *root);
rbtree_node *rb_last(const rbtree_root *root);
rbtree_node *rb_next(const rbtree_node *node);
rbtree_node *rb_prev(const rbtree_node *node);
// Post-order (both children before their parent), so the walker may free
// every node it has been given.
rbtree_node *rb_first_postorder(const rbtree_root *root);
rbtree_node *rb_next_postorder(const rbtree_node *node);

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                             \
  ({                                                                 \
    ::varnu::rbtree_node *__rbe = (ptr);                             \
    __rbe ? rb_entry(__rbe, type, member) : (type *)nullptr;         \
  })

// Every member in key order, and in post order (which allows freeing
// each member as it is visited).
#define rb_entries(root, type, member)                                                  \
  ::varnu::link_range<type, __LINK_OFFSET(::varnu::rbtree_node, type, member),         \
                      ::varnu::rbtree_node, ::varnu::rb_next, false>(                   \
      ::varnu::rb_first(root), nullptr)
#define rb_entries_postorder(root, type, member)                                        \
  ::varnu::link_range<type, __LINK_OFFSET(::varnu::rbtree_node, type, member),         \
                      ::varnu::rbtree_node, ::varnu::rb_next_postorder, true>(          \
      ::varnu::rb_first_postorder(root), nullptr)

// A tree that also keeps its leftmost (smallest) node, for users that take
// the first node often (run queues, waiter trees).
struct rbtree_root_cached {
  rbtree_root root;
  rbtree_node *leftmost;
};

#define RB_ROOT_CACHED_INIT \
  { {nullptr}, nullptr }

__always_inline rbtree_node *rb_first_cached(const rbtree_root_cached *root) {
  return root->leftmost;
}

// `leftmost` tells whether the walk down never went right (the node is the
// new first).
__always_inline void rb_insert_color_cached(rbtree_node *node, rbtree_root_cached *root,
                                            bool leftmost) {
  if (leftmost) root->leftmost = node;
  rb_insert_color(node, &root->root);
}

__always_inline void rb_erase_cached(rbtree_node *node, rbtree_root_cached *root) {
  if (root->leftmost == node) root->leftmost = rb_next(node);
  rb_erase(node, &root->root);
}

__always_inline void rb_replace_node_cached(rbtree_node *victim, rbtree_node *n,
                                            rbtree_root_cached *root) {
  if (root->leftmost == victim) root->leftmost = n;
  rb_replace_node(victim, n, &root->root);
}

}  // namespace varnu
