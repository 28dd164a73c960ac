// Augmented red-black trees: every node also carries a value computed from
// its subtree (a maximum end address, a largest gap ...), kept current
// through three callbacks while the tree is rebalanced.  Also the shared
// structural part of erase, which the plain erase uses with no callbacks.
#pragma once

#include <mips/barrier.h>
#include <varnu/rbtree.h>

namespace varnu {

struct rbtree_augment_ops {
  // Recomputes the value of `node` and its ancestors up to (not including)
  // `stop`, or up to the root when `stop` is NULL; may stop early when a
  // value does not change.
  void (*propagate)(rbtree_node *node, rbtree_node *stop);
  // `n` takes `old`'s place: give it `old`'s value.
  void (*copy)(rbtree_node *old, rbtree_node *n);
  // After a rotation in which `n` became the root of `old`'s subtree: give
  // `n` the value `old` had and recompute `old` from its new children.
  void (*rotate)(rbtree_node *old, rbtree_node *n);
};

void __rb_insert_augmented(rbtree_node *node, rbtree_root *root,
                           void (*rotate)(rbtree_node *old, rbtree_node *n));
void __rb_erase_color(rbtree_node *parent, rbtree_root *root,
                      void (*rotate)(rbtree_node *old, rbtree_node *n));

__always_inline void rb_insert_augmented(rbtree_node *node, rbtree_root *root,
                                         const rbtree_augment_ops *ops) {
  __rb_insert_augmented(node, root, ops->rotate);
}

__always_inline void __rb_set_parent(rbtree_node *n, rbtree_node *parent) {
  n->parent_colour = (n->parent_colour & RB_BLACK) | reinterpret_cast<unsigned long>(parent);
}
__always_inline void __rb_set_parent_colour(rbtree_node *n, rbtree_node *parent,
                                            unsigned long colour) {
  n->parent_colour = reinterpret_cast<unsigned long>(parent) | colour;
}

// Points the parent's child link (or the root) that held `old` at `n`.
__always_inline void __rb_change_child(rbtree_node *old, rbtree_node *n, rbtree_node *parent,
                                       rbtree_root *root) {
  if (!parent)
    WRITE_ONCE(root->node, n);
  else if (parent->left == old)
    WRITE_ONCE(parent->left, n);
  else
    WRITE_ONCE(parent->right, n);
}

// The structural unlink of erase.  Returns the node to rebalance from, or
// NULL when the black heights are already right.
__always_inline rbtree_node *__rb_erase_augmented(rbtree_node *node, rbtree_root *root,
                                                  const rbtree_augment_ops *ops) {
  rbtree_node *child = node->right;
  rbtree_node *tmp = node->left;
  rbtree_node *parent, *rebalance;
  unsigned long pc;

  if (!tmp) {
    // No left child: the right child (or nothing) takes the node's place.
    // A child is red under a black node, so taking the node's colour keeps
    // the heights; without a child, a black node leaves a hole.
    pc = node->parent_colour;
    parent = reinterpret_cast<rbtree_node *>(pc & ~3UL);
    __rb_change_child(node, child, parent, root);
    if (child) {
      child->parent_colour = pc;
      rebalance = nullptr;
    } else {
      rebalance = (pc & RB_BLACK) ? parent : nullptr;
    }
    tmp = parent;
  } else if (!child) {
    // Only a left child: it takes the node's place and colour.
    tmp->parent_colour = pc = node->parent_colour;
    parent = reinterpret_cast<rbtree_node *>(pc & ~3UL);
    __rb_change_child(node, tmp, parent, root);
    rebalance = nullptr;
    tmp = parent;
  } else {
    // Two children: the successor S (leftmost of the right subtree) takes
    // the node's place.  `parent` is where S's old position hangs: S
    // itself when S is the node's right child, else S's parent Q.
    rbtree_node *successor = child, *child2;
    tmp = child->left;
    if (!tmp) {
      parent = successor;
      child2 = successor->right;
      ops->copy(node, successor);
    } else {
      do {
        parent = successor;
        successor = tmp;
        tmp = tmp->left;
      } while (tmp);
      child2 = successor->right;
      WRITE_ONCE(parent->left, child2);
      WRITE_ONCE(successor->right, child);
      __rb_set_parent(child, successor);
      ops->copy(node, successor);
      ops->propagate(parent, successor);
    }

    tmp = node->left;
    WRITE_ONCE(successor->left, tmp);
    __rb_set_parent(tmp, successor);

    pc = node->parent_colour;
    __rb_change_child(node, successor, reinterpret_cast<rbtree_node *>(pc & ~3UL), root);
    if (child2) {
      successor->parent_colour = pc;
      __rb_set_parent_colour(child2, parent, RB_BLACK);
      rebalance = nullptr;
    } else {
      unsigned long pc2 = successor->parent_colour;
      successor->parent_colour = pc;
      rebalance = (pc2 & RB_BLACK) ? parent : nullptr;
    }
    tmp = successor;
  }

  ops->propagate(tmp, nullptr);
  return rebalance;
}

__always_inline void rb_erase_augmented(rbtree_node *node, rbtree_root *root,
                                        const rbtree_augment_ops *ops) {
  rbtree_node *rebalance = __rb_erase_augmented(node, root, ops);
  if (rebalance) __rb_erase_color(rebalance, root, ops->rotate);
}

// The three callbacks for the common case: a value of type V in member
// `Aug` of T, computed for one node by `Compute(T *)` from the node and its
// children's values.  T's rbtree_node lies at offset NodeOff.  Use through
// RB_AUGMENT_CALLBACKS:
//   static constexpr const rbtree_augment_ops *gap_ops =
//       &RB_AUGMENT_CALLBACKS(area, rb, subtree_gap, area_compute_gap)::ops;
template <typename T, size_t NodeOff, typename V, V T::*Aug, V (*Compute)(T *)>
struct rb_augment_callbacks {
  static T *entry(rbtree_node *n) { return __container_of<T, rbtree_node>(n, NodeOff); }

  static void propagate(rbtree_node *rb, rbtree_node *stop) {
    while (rb != stop) {
      T *node = entry(rb);
      V v = Compute(node);
      if (node->*Aug == v) break;
      node->*Aug = v;
      rb = rb_parent(rb);
    }
  }
  static void copy(rbtree_node *old, rbtree_node *n) { entry(n)->*Aug = entry(old)->*Aug; }
  static void rotate(rbtree_node *rb_old, rbtree_node *rb_new) {
    T *old = entry(rb_old);
    T *n = entry(rb_new);
    n->*Aug = old->*Aug;
    old->*Aug = Compute(old);
  }

  static constexpr rbtree_augment_ops ops = {propagate, copy, rotate};
};

template <typename V, typename T>
V __rb_augment_value_type(V T::*);

#define RB_AUGMENT_CALLBACKS(type, node_member, aug_member, compute)                         \
  ::varnu::rb_augment_callbacks<                                                             \
      type, __LINK_OFFSET(::varnu::rbtree_node, type, node_member),                          \
      decltype(::varnu::__rb_augment_value_type(&type::aug_member)), &type::aug_member,      \
      compute>

}  // namespace varnu
