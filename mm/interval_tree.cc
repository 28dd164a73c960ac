// The two interval trees of the reverse map: a file's memory areas keyed by
// the page range they map, and an anon_vma's chain links keyed by their
// area's page range.  Both are red-black trees ordered by the first page
// and augmented with the largest last page of each subtree, so a query for
// the intervals that meet [first, last] skips every subtree whose largest
// last page lies below `first`.
#include <varnu/mm_struct.h>
#include <varnu/rbtree_augmented.h>
#include <varnu/rmap.h>

namespace varnu {

namespace {

// One tree shape over a node type T: its rbtree node, its augmented member
// and how its interval is computed.
template <typename T, size_t NodeOff, unsigned long T::*Last, unsigned long (*Start)(const T *),
          unsigned long (*LastOf)(const T *)>
struct itree {
  static T *entry(rbtree_node *n) { return __container_of<T, rbtree_node>(n, NodeOff); }
  static rbtree_node *node(T *t) {
    return reinterpret_cast<rbtree_node *>(reinterpret_cast<char *>(t) + NodeOff);
  }

  static unsigned long compute(T *t) {
    unsigned long max = LastOf(t);
    rbtree_node *n = node(t);
    if (n->left && entry(n->left)->*Last > max) max = entry(n->left)->*Last;
    if (n->right && entry(n->right)->*Last > max) max = entry(n->right)->*Last;
    return max;
  }

  static void propagate(rbtree_node *rb, rbtree_node *stop) {
    while (rb != stop) {
      T *t = entry(rb);
      unsigned long v = compute(t);
      if (t->*Last == v) break;
      t->*Last = v;
      rb = rb_parent(rb);
    }
  }
  static void copy(rbtree_node *old, rbtree_node *n) { entry(n)->*Last = entry(old)->*Last; }
  static void rotate(rbtree_node *rb_old, rbtree_node *rb_new) {
    T *old = entry(rb_old);
    entry(rb_new)->*Last = old->*Last;
    old->*Last = compute(old);
  }
  static constexpr rbtree_augment_ops ops = {propagate, copy, rotate};

  static void insert(T *t, rbtree_root *root) {
    unsigned long start = Start(t), last = LastOf(t);
    rbtree_node **link = &root->node, *parent = nullptr;
    while (*link) {
      parent = *link;
      T *p = entry(parent);
      if (p->*Last < last) p->*Last = last;
      link = start < Start(p) ? &parent->left : &parent->right;
    }
    t->*Last = last;
    rb_link_node(node(t), parent, link);
    rb_insert_augmented(node(t), root, &ops);
  }

  static void remove(T *t, rbtree_root *root) { rb_erase_augmented(node(t), root, &ops); }

  // The leftmost interval of t's subtree that meets [first, last], knowing
  // that t's augmented value is at least first.
  static T *subtree_search(T *t, unsigned long first, unsigned long last) {
    for (;;) {
      rbtree_node *n = node(t);
      if (n->left) {
        T *left = entry(n->left);
        if (left->*Last >= first) {
          t = left;
          continue;
        }
      }
      if (Start(t) <= last) {
        if (first <= LastOf(t)) return t;
        if (n->right) {
          t = entry(n->right);
          if (t->*Last >= first) continue;
        }
      }
      return nullptr;
    }
  }

  static T *iter_first(rbtree_root *root, unsigned long first, unsigned long last) {
    if (!root->node) return nullptr;
    T *t = entry(root->node);
    if (t->*Last < first) return nullptr;
    return subtree_search(t, first, last);
  }

  static T *iter_next(T *t, unsigned long first, unsigned long last) {
    rbtree_node *rb = node(t)->right, *prev;
    for (;;) {
      if (rb) {
        T *right = entry(rb);
        if (right->*Last >= first) return subtree_search(right, first, last);
      }
      // Climb to the first ancestor reached from its left child.
      do {
        rb = rb_parent(node(t));
        if (!rb) return nullptr;
        prev = node(t);
        t = entry(rb);
        rb = node(t)->right;
      } while (prev == rb);
      if (last < Start(t)) return nullptr;
      if (first <= LastOf(t)) return t;
    }
  }
};

unsigned long vma_start_pgoff(const vm_area_struct *v) { return v->file_pgoff; }
unsigned long vma_last_pgoff(const vm_area_struct *v) { return v->file_pgoff + vma_pages(v) - 1; }
unsigned long avc_start_pgoff(const anon_vma_chain *c) { return vma_start_pgoff(c->area); }
unsigned long avc_last_pgoff(const anon_vma_chain *c) { return vma_last_pgoff(c->area); }

using vma_tree = itree<vm_area_struct, __LINK_OFFSET(rbtree_node, vm_area_struct, file_node),
                       &vm_area_struct::file_subtree_last, vma_start_pgoff, vma_last_pgoff>;
using avc_tree = itree<anon_vma_chain, __LINK_OFFSET(rbtree_node, anon_vma_chain, tree_node),
                       &anon_vma_chain::subtree_last, avc_start_pgoff, avc_last_pgoff>;

}  // namespace

// --- The file tree -------------------------------------------------------------

void vma_interval_tree_augment_rotate(rbtree_node *old, rbtree_node *n) { vma_tree::rotate(old, n); }

vm_area_struct *vma_interval_tree_subtree_search(vm_area_struct *node, unsigned long first, unsigned long last) {
  return vma_tree::subtree_search(node, first, last);
}

void vma_interval_tree_insert(vm_area_struct *node, rbtree_root *root) { vma_tree::insert(node, root); }

void vma_interval_tree_remove(vm_area_struct *node, rbtree_root *root) { vma_tree::remove(node, root); }

vm_area_struct *vma_interval_tree_iter_first(rbtree_root *root, unsigned long first, unsigned long last) {
  return vma_tree::iter_first(root, first, last);
}

vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last) {
  return vma_tree::iter_next(node, first, last);
}

// At fork the child's area goes right after the parent's, which has the
// same interval: as prev's right child, or leftmost in prev's right subtree.
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rbtree_root *root) {
  unsigned long last = vma_last_pgoff(node);
  rbtree_node **link, *parent;
  if (!prev->file_node.right) {
    parent = &prev->file_node;
    link = &prev->file_node.right;
  } else {
    parent = prev->file_node.right;
    vm_area_struct *p = vma_tree::entry(parent);
    if (p->file_subtree_last < last) p->file_subtree_last = last;
    while (parent->left) {
      parent = parent->left;
      p = vma_tree::entry(parent);
      if (p->file_subtree_last < last) p->file_subtree_last = last;
    }
    link = &parent->left;
  }
  node->file_subtree_last = last;
  rb_link_node(&node->file_node, parent, link);
  rb_insert_augmented(&node->file_node, root, &vma_tree::ops);
}

// --- The anon_vma tree ---------------------------------------------------------

void __anon_vma_interval_tree_augment_rotate(rbtree_node *old, rbtree_node *n) { avc_tree::rotate(old, n); }

anon_vma_chain *__anon_vma_interval_tree_subtree_search(anon_vma_chain *node, unsigned long first,
                                                        unsigned long last) {
  return avc_tree::subtree_search(node, first, last);
}

void anon_vma_interval_tree_insert(anon_vma_chain *node, rbtree_root *root) { avc_tree::insert(node, root); }

void anon_vma_interval_tree_remove(anon_vma_chain *node, rbtree_root *root) { avc_tree::remove(node, root); }

anon_vma_chain *anon_vma_interval_tree_iter_first(rbtree_root *root, unsigned long first, unsigned long last) {
  return avc_tree::iter_first(root, first, last);
}

anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first, unsigned long last) {
  return avc_tree::iter_next(node, first, last);
}

}  // namespace varnu
