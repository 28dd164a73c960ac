// Red-black trees: insertion and erase fix-ups, replacement and walks.
//
// Invariants kept by every operation: the root is black; a red node has no
// red child; every path from a node down to a NULL child passes the same
// number of black nodes.  Insertion makes at most two rotations, erase at
// most three.  The plain and the augmented forms share one body each; the
// plain form passes callbacks that do nothing and vanish when inlined.
#include <mips/barrier.h>
#include <varnu/rbtree.h>
#include <varnu/rbtree_augmented.h>

namespace varnu {

namespace {

// A red node's parent word is its parent's address as it stands.
__always_inline rbtree_node *red_parent(rbtree_node *red) {
  return reinterpret_cast<rbtree_node *>(red->parent_colour);
}

__always_inline void set_black(rbtree_node *n) { n->parent_colour |= RB_BLACK; }

// `n` takes `old`'s place (and colour) as the root of a subtree; `old`
// becomes `n`'s child with the given colour.
__always_inline void rotate_set_parents(rbtree_node *old, rbtree_node *n, rbtree_root *root,
                                        unsigned long colour) {
  rbtree_node *parent = rb_parent(old);
  n->parent_colour = old->parent_colour;
  __rb_set_parent_colour(old, n, colour);
  __rb_change_child(old, n, parent, root);
}

void no_propagate(rbtree_node *, rbtree_node *) {}
void no_copy(rbtree_node *, rbtree_node *) {}
void no_rotate(rbtree_node *, rbtree_node *) {}

constexpr rbtree_augment_ops no_augment = {no_propagate, no_copy, no_rotate};

template <typename Rotate>
__always_inline void insert_fixup(rbtree_node *node, rbtree_root *root, Rotate rotate) {
  rbtree_node *parent = red_parent(node);
  rbtree_node *gparent, *tmp;

  for (;;) {
    if (!parent) {
      // The root: always black.
      __rb_set_parent_colour(node, nullptr, RB_BLACK);
      break;
    }
    if (rb_is_black(parent)) break;

    // The parent is red, so it is not the root: there is a grandparent.
    gparent = red_parent(parent);
    tmp = gparent->right;
    if (parent != tmp) {
      // The parent is a left child; tmp is the uncle.
      if (tmp && rb_is_red(tmp)) {
        // Case 1: red uncle.  Push the grandparent's blackness down and
        // go on from the grandparent.
        __rb_set_parent_colour(tmp, gparent, RB_BLACK);
        __rb_set_parent_colour(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        __rb_set_parent_colour(node, parent, RB_RED);
        continue;
      }
      tmp = parent->right;
      if (node == tmp) {
        // Case 2: inner child.  Rotate left at the parent so that the old
        // parent becomes the node's outer child, then go to case 3.
        tmp = node->left;
        WRITE_ONCE(parent->right, tmp);
        WRITE_ONCE(node->left, parent);
        if (tmp) __rb_set_parent(tmp, parent);
        __rb_set_parent_colour(parent, node, RB_RED);
        rotate(parent, node);
        parent = node;
        tmp = node->right;
      }
      // Case 3: rotate right at the grandparent; the parent takes its place
      // (black) and the grandparent becomes its red child.
      WRITE_ONCE(gparent->left, tmp);
      WRITE_ONCE(parent->right, gparent);
      if (tmp) __rb_set_parent(tmp, gparent);
      rotate_set_parents(gparent, parent, root, RB_RED);
      rotate(gparent, parent);
      break;
    } else {
      // Mirror image: the parent is a right child.
      tmp = gparent->left;
      if (tmp && rb_is_red(tmp)) {
        __rb_set_parent_colour(tmp, gparent, RB_BLACK);
        __rb_set_parent_colour(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        __rb_set_parent_colour(node, parent, RB_RED);
        continue;
      }
      tmp = parent->left;
      if (node == tmp) {
        tmp = node->right;
        WRITE_ONCE(parent->left, tmp);
        WRITE_ONCE(node->right, parent);
        if (tmp) __rb_set_parent(tmp, parent);
        __rb_set_parent_colour(parent, node, RB_RED);
        rotate(parent, node);
        parent = node;
        tmp = node->left;
      }
      WRITE_ONCE(gparent->right, tmp);
      WRITE_ONCE(parent->left, gparent);
      if (tmp) __rb_set_parent(tmp, gparent);
      rotate_set_parents(gparent, parent, root, RB_RED);
      rotate(gparent, parent);
      break;
    }
  }
}

// `parent` has lost one black node on one side (the side of `node`, which
// is black or NULL).
template <typename Rotate>
__always_inline void erase_fixup(rbtree_node *parent, rbtree_root *root, Rotate rotate) {
  rbtree_node *node = nullptr, *sibling, *tmp1, *tmp2;

  for (;;) {
    // The short side has the lower black height, so the sibling exists;
    // at the start, when `node` is NULL, the NULL child is the short side.
    sibling = parent->right;
    if (node != sibling) {
      // node is the left child.
      if (rb_is_red(sibling)) {
        // Case 1: red sibling.  Rotate left at the parent; the sibling's
        // inner child (black) becomes the new sibling.
        tmp1 = sibling->left;
        WRITE_ONCE(parent->right, tmp1);
        WRITE_ONCE(sibling->left, parent);
        __rb_set_parent_colour(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->right;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->left;
        if (!tmp2 || rb_is_black(tmp2)) {
          // Case 2: both of the sibling's children black.  Make the
          // sibling red; a red parent absorbs the loss, a black one passes
          // it up.
          __rb_set_parent_colour(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            set_black(parent);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent) continue;
          }
          break;
        }
        // Case 3: outer child black, inner child red.  Rotate right at the
        // sibling; the inner child becomes the sibling.
        tmp1 = tmp2->right;
        WRITE_ONCE(sibling->left, tmp1);
        WRITE_ONCE(tmp2->right, sibling);
        WRITE_ONCE(parent->right, tmp2);
        if (tmp1) __rb_set_parent_colour(tmp1, sibling, RB_BLACK);
        rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      // Case 4: outer child red.  Rotate left at the parent: the sibling
      // takes its place and colour, the parent and the outer child turn
      // black.
      tmp2 = sibling->left;
      WRITE_ONCE(parent->right, tmp2);
      WRITE_ONCE(sibling->left, parent);
      __rb_set_parent_colour(tmp1, sibling, RB_BLACK);
      if (tmp2) __rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      rotate(parent, sibling);
      break;
    } else {
      // Mirror image: node is the right child.
      sibling = parent->left;
      if (rb_is_red(sibling)) {
        tmp1 = sibling->right;
        WRITE_ONCE(parent->left, tmp1);
        WRITE_ONCE(sibling->right, parent);
        __rb_set_parent_colour(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->left;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->right;
        if (!tmp2 || rb_is_black(tmp2)) {
          __rb_set_parent_colour(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            set_black(parent);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent) continue;
          }
          break;
        }
        tmp1 = tmp2->left;
        WRITE_ONCE(sibling->right, tmp1);
        WRITE_ONCE(tmp2->left, sibling);
        WRITE_ONCE(parent->left, tmp2);
        if (tmp1) __rb_set_parent_colour(tmp1, sibling, RB_BLACK);
        rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      tmp2 = sibling->right;
      WRITE_ONCE(parent->left, tmp2);
      WRITE_ONCE(sibling->right, parent);
      __rb_set_parent_colour(tmp1, sibling, RB_BLACK);
      if (tmp2) __rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      rotate(parent, sibling);
      break;
    }
  }
}

// Descends from `node`, left when possible, else right, to a leaf.
rbtree_node *left_deepest(const rbtree_node *node) {
  for (;;) {
    if (node->left)
      node = node->left;
    else if (node->right)
      node = node->right;
    else
      return const_cast<rbtree_node *>(node);
  }
}

}  // namespace

void rb_insert_color(rbtree_node *node, rbtree_root *root) {
  insert_fixup(node, root, no_rotate);
}

void __rb_insert_augmented(rbtree_node *node, rbtree_root *root,
                           void (*rotate)(rbtree_node *old, rbtree_node *n)) {
  insert_fixup(node, root, rotate);
}

void rb_erase(rbtree_node *node, rbtree_root *root) {
  rbtree_node *rebalance = __rb_erase_augmented(node, root, &no_augment);
  if (rebalance) erase_fixup(rebalance, root, no_rotate);
}

void __rb_erase_color(rbtree_node *parent, rbtree_root *root,
                      void (*rotate)(rbtree_node *old, rbtree_node *n)) {
  erase_fixup(parent, root, rotate);
}

void rb_replace_node(rbtree_node *victim, rbtree_node *n, rbtree_root *root) {
  rbtree_node *parent = rb_parent(victim);

  *n = *victim;
  if (victim->left) __rb_set_parent(victim->left, n);
  if (victim->right) __rb_set_parent(victim->right, n);
  __rb_change_child(victim, n, parent, root);
}

void rb_replace_node_rcu(rbtree_node *victim, rbtree_node *n, rbtree_root *root) {
  rbtree_node *parent = rb_parent(victim);

  // Everything a reader could reach from `n` first; then one store, after
  // a full barrier, makes `n` reachable.
  *n = *victim;
  if (victim->left) __rb_set_parent(victim->left, n);
  if (victim->right) __rb_set_parent(victim->right, n);
  if (!parent)
    smp_store_release(&root->node, n);
  else if (parent->left == victim)
    smp_store_release(&parent->left, n);
  else
    smp_store_release(&parent->right, n);
}

rbtree_node *rb_first(const rbtree_root *root) {
  rbtree_node *n = root->node;
  if (!n) return nullptr;
  while (n->left) n = n->left;
  return n;
}

rbtree_node *rb_last(const rbtree_root *root) {
  rbtree_node *n = root->node;
  if (!n) return nullptr;
  while (n->right) n = n->right;
  return n;
}

rbtree_node *rb_next(const rbtree_node *node) {
  if (rb_empty_node(node)) return nullptr;

  // With a right subtree: its leftmost node.
  if (node->right) {
    node = node->right;
    while (node->left) node = node->left;
    return const_cast<rbtree_node *>(node);
  }
  // Otherwise climb while we are a right child; the first parent reached
  // from a left child is next.
  rbtree_node *parent;
  while ((parent = rb_parent(node)) && node == parent->right) node = parent;
  return parent;
}

rbtree_node *rb_prev(const rbtree_node *node) {
  if (rb_empty_node(node)) return nullptr;

  if (node->left) {
    node = node->left;
    while (node->right) node = node->right;
    return const_cast<rbtree_node *>(node);
  }
  rbtree_node *parent;
  while ((parent = rb_parent(node)) && node == parent->left) node = parent;
  return parent;
}

rbtree_node *rb_first_postorder(const rbtree_root *root) {
  if (!root->node) return nullptr;
  return left_deepest(root->node);
}

rbtree_node *rb_next_postorder(const rbtree_node *node) {
  if (!node) return nullptr;
  rbtree_node *parent = rb_parent(node);
  // From a left child, the right sibling's subtree comes before the parent.
  if (parent && node == parent->left && parent->right) return left_deepest(parent->right);
  return parent;
}

}  // namespace varnu
