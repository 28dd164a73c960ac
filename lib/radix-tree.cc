// Radix trees: 64-way nodes, tags summarised up the tree, lock-free readers
// and per-CPU node reserves for writers that may not sleep.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/lib_placeholders.h>
#include <varnu/radix-tree.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

DEFINE_PER_CPU(struct radix_tree_preloads, radix_tree_preloads) = {0, nullptr};

namespace {

kmem_cache *radix_tree_node_cachep;

// Nodes of a completely filled tree of height h (h levels of nodes).
unsigned long height_to_maxnodes[RADIX_TREE_MAX_PATH + 1];

// PLACEHOLDER for in_interrupt() of the interrupt accounting (scheduler and
// interrupts issues): the library's hook, "no" while unset.
bool in_interrupt_context() {
  return lib_placeholders.in_irq_softirq_or_nmi && lib_placeholders.in_irq_softirq_or_nmi();
}

__always_inline radix_tree_node *entry_to_node(void *ptr) {
  return reinterpret_cast<radix_tree_node *>(reinterpret_cast<uintptr_t>(ptr) & ~RADIX_TREE_INTERNAL_NODE);
}
__always_inline void *node_to_entry(radix_tree_node *node) {
  return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(node) | RADIX_TREE_INTERNAL_NODE);
}

__always_inline gfp_t root_gfp_mask(const radix_tree *root) { return root->gfp_mask & RADIX_TREE_GFP_MASK; }

__always_inline bool root_tag_get(const radix_tree *root, unsigned tag) {
  return READ_ONCE(root->gfp_mask) & (1u << (tag + ROOT_TAG_SHIFT));
}
__always_inline void root_tag_set(radix_tree *root, unsigned tag) { root->gfp_mask |= 1u << (tag + ROOT_TAG_SHIFT); }
__always_inline void root_tag_clear(radix_tree *root, unsigned tag) {
  root->gfp_mask &= ~(1u << (tag + ROOT_TAG_SHIFT));
}
__always_inline void root_tag_clear_all(radix_tree *root) { root->gfp_mask &= RADIX_TREE_GFP_MASK; }
__always_inline bool root_tags_any(const radix_tree *root) { return root->gfp_mask & ~RADIX_TREE_GFP_MASK; }

__always_inline bool tag_get(const radix_tree_node *node, unsigned tag, unsigned offset) {
  return test_bit(offset, node->tags[tag]);
}
__always_inline void tag_set(radix_tree_node *node, unsigned tag, unsigned offset) {
  __set_bit(offset, node->tags[tag]);
}
__always_inline void tag_clear(radix_tree_node *node, unsigned tag, unsigned offset) {
  __clear_bit(offset, node->tags[tag]);
}
__always_inline bool any_tag_set(const radix_tree_node *node, unsigned tag) {
  for (unsigned i = 0; i < RADIX_TREE_TAG_LONGS; i++)
    if (node->tags[tag][i]) return true;
  return false;
}

// Largest index below a node: it covers 64 << shift indices (all of them at
// shift 30, where the sum wraps to 0).
__always_inline unsigned long node_maxindex(const radix_tree_node *node) {
  return (RADIX_TREE_MAP_SIZE << node->shift) - 1;
}

// Largest index of a tree whose height shift (top node's shift + 6) is hs.
__always_inline unsigned long shift_maxindex(unsigned hs) {
  return hs >= BITS_PER_LONG ? ~0ul : (1ul << hs) - 1;
}

// The top entry, the largest index it reaches and the height shift.
__always_inline unsigned load_root(const radix_tree *root, void **nodep, unsigned long *maxindex) {
  void *node = rcu_dereference(const_cast<radix_tree *>(root)->rnode);
  *nodep = node;
  if (likely(radix_tree_is_internal_node(node))) {
    radix_tree_node *n = entry_to_node(node);
    *maxindex = node_maxindex(n);
    return n->shift + RADIX_TREE_MAP_SHIFT;
  }
  *maxindex = 0;
  return 0;
}

__always_inline unsigned descend(const radix_tree_node *parent, void **childp, unsigned long index) {
  unsigned offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
  *childp = rcu_dereference(const_cast<radix_tree_node *>(parent)->slots[offset]);
  return offset;
}

__always_inline unsigned slot_offset(const radix_tree_node *node, void **slot) {
  return static_cast<unsigned>(slot - const_cast<radix_tree_node *>(node)->slots);
}

void radix_tree_node_ctor(void *arg) {
  radix_tree_node *node = static_cast<radix_tree_node *>(arg);
  memset(node, 0, sizeof(*node));
  list_init(&node->private_list);
}

radix_tree_node *radix_tree_node_alloc(radix_tree *root, radix_tree_node *parent, unsigned shift, unsigned offset,
                                       unsigned count, unsigned exceptional) {
  radix_tree_node *ret = nullptr;
  gfp_t gfp = root_gfp_mask(root);

  if (!gfpflags_allow_blocking(gfp) && !in_interrupt_context()) {
    // A writer under a spin lock: the cache if it can give at once, else
    // the reserve this processor filled before the lock was taken.
    ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN));
    if (!ret) {
      struct radix_tree_preloads *rtp = this_cpu_ptr(&radix_tree_preloads);
      if (rtp->nr) {
        ret = rtp->nodes;
        rtp->nodes = static_cast<radix_tree_node *>(ret->private_data);
        ret->private_data = nullptr;
        rtp->nr--;
      }
    }
  } else {
    ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
  }
  BUG_ON(radix_tree_is_internal_node(ret));
  if (ret) {
    ret->shift = static_cast<u8>(shift);
    ret->offset = static_cast<u8>(offset);
    ret->count = static_cast<u8>(count);
    ret->exceptional = static_cast<u8>(exceptional);
    ret->parent = parent;
  }
  return ret;
}

void radix_tree_node_rcu_free(rcu_callback *head) {
  radix_tree_node *node = container_of(head, radix_tree_node, rcu_head);
  // Back to the cache in the constructed state: all zero, an empty
  // private list.
  radix_tree_node_ctor(node);
  kmem_cache_free(radix_tree_node_cachep, node);
}

__always_inline void radix_tree_node_free(radix_tree_node *node) {
  call_rcu_sched(&node->rcu_head, radix_tree_node_rcu_free);
}

// Grows the tree until its top covers index; returns the new height shift
// or -ENOMEM.  Levels added before a failure stay: each is a valid top.
int radix_tree_extend(radix_tree *root, unsigned long index, unsigned shift) {
  unsigned maxshift = shift;
  while (index > shift_maxindex(maxshift)) maxshift += RADIX_TREE_MAP_SHIFT;

  void *entry = root->rnode;
  if (!entry) return static_cast<int>(maxshift);  // an empty tree only notes the height

  do {
    BUG_ON(shift > BITS_PER_LONG);
    radix_tree_node *node = radix_tree_node_alloc(root, nullptr, shift, 0, 1, 0);
    if (!node) return -ENOMEM;
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      if (root_tag_get(root, tag)) tag_set(node, tag, 0);
    if (radix_tree_is_internal_node(entry))
      entry_to_node(entry)->parent = node;
    else if (radix_tree_exceptional_entry(entry))
      node->exceptional = 1;
    node->slots[0] = entry;
    entry = node_to_entry(node);
    rcu_assign_pointer(root->rnode, entry);
    shift += RADIX_TREE_MAP_SHIFT;
  } while (shift < maxshift);
  return static_cast<int>(maxshift);
}

// Moves the only entry of the top node up while that makes a lower tree.
bool radix_tree_shrink(radix_tree *root, radix_tree_update_node_t update_node, void *private_data) {
  bool shrunk = false;
  for (;;) {
    void *top = root->rnode;
    if (!radix_tree_is_internal_node(top)) break;
    radix_tree_node *node = entry_to_node(top);
    if (node->count != 1) break;
    void *child = node->slots[0];
    if (!child) break;
    // An item may move up only from a bottom node: anywhere else it
    // stands for a range of indices.
    if (!radix_tree_is_internal_node(child) && node->shift) break;

    if (radix_tree_is_internal_node(child)) entry_to_node(child)->parent = nullptr;
    WRITE_ONCE(root->rnode, child);
    node->count = 0;
    if (!radix_tree_is_internal_node(child)) {
      // A reader that already holds this slot must not return the item as
      // the entry of an index it no longer covers: send it back to the root.
      WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);
      if (update_node) update_node(node, private_data);
    }
    WARN_ON_ONCE(!list_empty(&node->private_list));
    radix_tree_node_free(node);
    shrunk = true;
  }
  return shrunk;
}

// Frees node if it became empty, and its ancestors likewise; shrinks the
// tree when the top is reached.
bool delete_node(radix_tree *root, radix_tree_node *node, radix_tree_update_node_t update_node,
                 void *private_data) {
  bool deleted = false;
  do {
    if (node->count) {
      if (node_to_entry(node) == root->rnode) deleted |= radix_tree_shrink(root, update_node, private_data);
      return deleted;
    }
    radix_tree_node *parent = node->parent;
    if (parent) {
      WRITE_ONCE(parent->slots[node->offset], nullptr);
      parent->count--;
    } else {
      root_tag_clear_all(root);
      WRITE_ONCE(root->rnode, nullptr);
    }
    WARN_ON_ONCE(!list_empty(&node->private_list));
    radix_tree_node_free(node);
    deleted = true;
    node = parent;
  } while (node);
  return deleted;
}

void replace_slot(radix_tree *root, radix_tree_node *node, void **slot, void *item, bool warn_typeswitch) {
  void *old = *slot;
  int count = !!item - !!old;
  int exceptional = !!radix_tree_exceptional_entry(item) - !!radix_tree_exceptional_entry(old);

  WARN_ON_ONCE(radix_tree_is_internal_node(item));
  if (node) {
    node->count = static_cast<u8>(node->count + count);
    node->exceptional = static_cast<u8>(node->exceptional + exceptional);
  } else if (warn_typeswitch) {
    WARN_ON_ONCE(count || exceptional);
  }
  rcu_assign_pointer(*slot, item);
}

void node_tag_set(radix_tree *root, radix_tree_node *node, unsigned tag, unsigned offset) {
  while (node) {
    if (tag_get(node, tag, offset)) return;
    tag_set(node, tag, offset);
    offset = node->offset;
    node = node->parent;
  }
  if (!root_tag_get(root, tag)) root_tag_set(root, tag);
}

void node_tag_clear(radix_tree *root, radix_tree_node *node, unsigned tag, unsigned offset) {
  while (node) {
    if (!tag_get(node, tag, offset)) return;
    tag_clear(node, tag, offset);
    if (any_tag_set(node, tag)) return;
    offset = node->offset;
    node = node->parent;
  }
  if (root_tag_get(root, tag)) root_tag_clear(root, tag);
}

__always_inline unsigned iter_offset(const radix_tree_iter *iter) {
  return (iter->index >> iter->node->shift) & RADIX_TREE_MAP_MASK;
}

// The tags of a chunk starting at offset: at most 32 bits, bit 0 the
// current slot.
void set_iter_tags(radix_tree_iter *iter, const radix_tree_node *node, unsigned offset, unsigned tag) {
  unsigned tag_long = offset / BITS_PER_LONG;
  unsigned tag_bit = offset % BITS_PER_LONG;
  iter->tags = node->tags[tag][tag_long] >> tag_bit;
  if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
    if (tag_bit) iter->tags |= node->tags[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
    // The word holds 32 slots from here; the chunk must not claim more.
    unsigned long span = static_cast<unsigned long>(BITS_PER_LONG) << node->shift;
    if (node->shift + 5 < BITS_PER_LONG) iter->next_index = iter->index + span;
  }
}

__always_inline int preload_nodes(gfp_t gfp_mask, unsigned nr) {
  // The reserve belongs to this processor; the kernel is not preempted, so
  // only the allocation (which may sleep) can move us -- hence the count is
  // read again after each one.
  gfp_mask &= ~__GFP_ACCOUNT;
  struct radix_tree_preloads *rtp = this_cpu_ptr(&radix_tree_preloads);
  while (rtp->nr < nr) {
    radix_tree_node *node = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
    if (!node) return -ENOMEM;
    rtp = this_cpu_ptr(&radix_tree_preloads);
    if (rtp->nr < nr) {
      node->private_data = rtp->nodes;
      rtp->nodes = node;
      rtp->nr++;
    } else {
      kmem_cache_free(radix_tree_node_cachep, node);
    }
  }
  return 0;
}

}  // namespace

// ---- Writers -------------------------------------------------------------

int __radix_tree_create(radix_tree *root, unsigned long index, unsigned order, radix_tree_node **nodep,
                        void ***slotp) {
  unsigned long max = index | ((1ul << order) - 1);
  // An order-aligned block at index 0 needs a tree taller than the block,
  // or the block would be the root slot itself.
  if (order > 0 && max == (1ul << order) - 1) max++;

  void *child;
  unsigned long maxindex;
  unsigned shift = load_root(root, &child, &maxindex);
  if (max > maxindex) {
    int error = radix_tree_extend(root, max, shift);
    if (error < 0) return error;
    shift = static_cast<unsigned>(error);
    child = root->rnode;
  }

  radix_tree_node *node = nullptr;
  void **slot = &root->rnode;
  unsigned offset = 0;
  while (shift > order) {
    shift -= RADIX_TREE_MAP_SHIFT;
    if (!child) {
      radix_tree_node *fresh = radix_tree_node_alloc(root, node, shift, offset, 0, 0);
      if (!fresh) return -ENOMEM;
      child = node_to_entry(fresh);
      rcu_assign_pointer(*slot, child);
      if (node) node->count++;
    } else if (!radix_tree_is_internal_node(child)) {
      break;
    }
    node = entry_to_node(child);
    offset = descend(node, &child, index);
    slot = &node->slots[offset];
  }
  if (nodep) *nodep = node;
  if (slotp) *slotp = slot;
  return 0;
}

int __radix_tree_insert(radix_tree *root, unsigned long index, unsigned order, void *item) {
  BUG_ON(radix_tree_is_internal_node(item));

  radix_tree_node *node;
  void **slot;
  int error = __radix_tree_create(root, index, order, &node, &slot);
  if (error) return error;
  if (*slot) return -EEXIST;
  rcu_assign_pointer(*slot, item);

  if (node) {
    unsigned offset = slot_offset(node, slot);
    node->count++;
    if (radix_tree_exceptional_entry(item)) node->exceptional++;
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) BUG_ON(tag_get(node, tag, offset));
  } else {
    BUG_ON(root_tags_any(root));
  }
  return 0;
}

void __radix_tree_replace(radix_tree *root, radix_tree_node *node, void **slot, void *item,
                          radix_tree_update_node_t update_node, void *private_data) {
  replace_slot(root, node, slot, item, !node && slot != &root->rnode);
  if (!node) return;
  if (update_node) update_node(node, private_data);
  delete_node(root, node, update_node, private_data);
}

void radix_tree_replace_slot(radix_tree *root, void **slot, void *item) {
  replace_slot(root, nullptr, slot, item, true);
}

void radix_tree_iter_replace(radix_tree *root, const radix_tree_iter *iter, void **slot, void *item) {
  __radix_tree_replace(root, iter->node, slot, item, nullptr, nullptr);
}

void __radix_tree_delete_node(radix_tree *root, radix_tree_node *node, radix_tree_update_node_t update_node,
                              void *private_data) {
  delete_node(root, node, update_node, private_data);
}

void *radix_tree_delete_item(radix_tree *root, unsigned long index, void *item) {
  radix_tree_node *node;
  void **slot;
  void *entry = __radix_tree_lookup(root, index, &node, &slot);
  if (!entry) return nullptr;
  if (item && entry != item) return nullptr;

  if (!node) {
    root_tag_clear_all(root);
    WRITE_ONCE(root->rnode, nullptr);
    return entry;
  }
  unsigned offset = slot_offset(node, slot);
  for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) node_tag_clear(root, node, tag, offset);
  __radix_tree_replace(root, node, slot, nullptr, nullptr, nullptr);
  return entry;
}

void *radix_tree_delete(radix_tree *root, unsigned long index) { return radix_tree_delete_item(root, index, nullptr); }

void radix_tree_clear_tags(radix_tree *root, radix_tree_node *node, void **slot) {
  if (node) {
    unsigned offset = slot_offset(node, slot);
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) node_tag_clear(root, node, tag, offset);
  } else {
    root_tag_clear_all(root);
  }
}

// ---- Lookups ---------------------------------------------------------------

void *__radix_tree_lookup(const radix_tree *root, unsigned long index, radix_tree_node **nodep, void ***slotp) {
  radix_tree_node *parent;
  void **slot;
  void *node;
restart:
  parent = nullptr;
  slot = &const_cast<radix_tree *>(root)->rnode;
  unsigned long maxindex;
  load_root(root, &node, &maxindex);
  if (index > maxindex) return nullptr;

  while (radix_tree_is_internal_node(node)) {
    if (node == RADIX_TREE_RETRY) goto restart;
    parent = entry_to_node(node);
    unsigned offset = descend(parent, &node, index);
    slot = &parent->slots[offset];
  }
  if (nodep) *nodep = parent;
  if (slotp) *slotp = slot;
  return node;
}

void *radix_tree_lookup(const radix_tree *root, unsigned long index) {
  return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void **radix_tree_lookup_slot(const radix_tree *root, unsigned long index) {
  void **slot;
  if (!__radix_tree_lookup(root, index, nullptr, &slot)) return nullptr;
  return slot;
}

// ---- Tags ----------------------------------------------------------------------

void *radix_tree_tag_set(radix_tree *root, unsigned long index, unsigned int tag) {
  void *node;
  unsigned long maxindex;
  load_root(root, &node, &maxindex);
  BUG_ON(index > maxindex);

  while (radix_tree_is_internal_node(node)) {
    radix_tree_node *parent = entry_to_node(node);
    unsigned offset = descend(parent, &node, index);
    BUG_ON(!node);
    if (!tag_get(parent, tag, offset)) tag_set(parent, tag, offset);
  }
  // Tagging an absent index (an empty tree or root slot) is a caller bug.
  BUG_ON(!node);
  if (!root_tag_get(root, tag)) root_tag_set(root, tag);
  return node;
}

void *radix_tree_tag_clear(radix_tree *root, unsigned long index, unsigned int tag) {
  void *node;
  unsigned long maxindex;
  load_root(root, &node, &maxindex);
  if (index > maxindex) return nullptr;

  radix_tree_node *parent = nullptr;
  unsigned offset = 0;
  while (radix_tree_is_internal_node(node)) {
    parent = entry_to_node(node);
    offset = descend(parent, &node, index);
  }
  if (node) node_tag_clear(root, parent, tag, offset);
  return node;
}

int radix_tree_tag_get(const radix_tree *root, unsigned long index, unsigned int tag) {
  if (!root_tag_get(root, tag)) return 0;
  void *node;
  unsigned long maxindex;
  load_root(root, &node, &maxindex);
  if (index > maxindex) return 0;
  if (!node) return 0;

  while (radix_tree_is_internal_node(node)) {
    radix_tree_node *parent = entry_to_node(node);
    unsigned offset = descend(parent, &node, index);
    if (!node) return 0;
    if (!tag_get(parent, tag, offset)) return 0;
    if (node == RADIX_TREE_RETRY) break;
  }
  return 1;
}

int radix_tree_tagged(const radix_tree *root, unsigned int tag) { return root_tag_get(root, tag); }

void radix_tree_iter_tag_set(radix_tree *root, const radix_tree_iter *iter, unsigned int tag) {
  if (iter->node)
    node_tag_set(root, iter->node, tag, iter_offset(iter));
  else
    node_tag_set(root, nullptr, tag, 0);
}

// ---- Iteration -----------------------------------------------------------------

void **radix_tree_next_chunk(const radix_tree *root, radix_tree_iter *iter, unsigned flags) {
  unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
  if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag)) return nullptr;

  // next_index 0 after a nonzero index: the last chunk ended at the top of
  // the index space.
  unsigned long index = iter->next_index;
  if (!index && iter->index) return nullptr;

  void *child;
  radix_tree_node *node;
  unsigned offset;
restart:
  unsigned long maxindex;
  load_root(root, &child, &maxindex);
  if (index > maxindex) return nullptr;
  if (!child) return nullptr;

  if (!radix_tree_is_internal_node(child)) {
    // The item of index 0 in the root: a chunk of the root slot.
    iter->index = index;
    iter->next_index = maxindex + 1;
    iter->tags = 1;
    iter->node = nullptr;
    return &const_cast<radix_tree *>(root)->rnode;
  }

  do {
    node = entry_to_node(child);
    offset = descend(node, &child, index);

    if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
      // A hole: on to the next candidate slot of this node.
      if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
      if (flags & RADIX_TREE_ITER_TAGGED) {
        offset = static_cast<unsigned>(find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset + 1));
      } else {
        while (++offset < RADIX_TREE_MAP_SIZE)
          if (READ_ONCE(node->slots[offset])) break;
      }
      index &= ~node_maxindex(node);
      index += static_cast<unsigned long>(offset) << node->shift;
      // Past the top of the index space.
      if (!index) return nullptr;
      if (offset == RADIX_TREE_MAP_SIZE) goto restart;
      child = rcu_dereference(node->slots[offset]);
    }
    if (!child) goto restart;
    if (child == RADIX_TREE_RETRY) break;
  } while (radix_tree_is_internal_node(child));

  iter->index = (index & ~node_maxindex(node)) | (static_cast<unsigned long>(offset) << node->shift);
  iter->next_index = (index | node_maxindex(node)) + 1;
  iter->node = node;
  if (flags & RADIX_TREE_ITER_TAGGED) set_iter_tags(iter, node, offset, tag);
  return &node->slots[offset];
}

void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter) {
  // The node is still valid here (the caller holds what it held for the
  // slot); one slot covers 1 << shift indices.
  iter->index += 1ul << radix_tree_iter_shift(iter);
  iter->next_index = iter->index;
  iter->tags = 0;
  return nullptr;
}

unsigned int radix_tree_gang_lookup(const radix_tree *root, void **results, unsigned long first_index,
                                    unsigned int max_items) {
  if (unlikely(!max_items)) return 0;
  unsigned int ret = 0;
  radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_slot(slot, root, &iter, first_index) {
    results[ret] = rcu_dereference(*slot);
    if (!results[ret]) continue;
    if (radix_tree_is_internal_node(results[ret])) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (++ret == max_items) break;
  }
  return ret;
}

unsigned int radix_tree_gang_lookup_slot(const radix_tree *root, void ***results, unsigned long *indices,
                                         unsigned long first_index, unsigned int max_items) {
  if (unlikely(!max_items)) return 0;
  unsigned int ret = 0;
  radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_slot(slot, root, &iter, first_index) {
    results[ret] = slot;
    if (indices) indices[ret] = iter.index;
    if (++ret == max_items) break;
  }
  return ret;
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree *root, void **results, unsigned long first_index,
                                        unsigned int max_items, unsigned int tag) {
  if (unlikely(!max_items)) return 0;
  unsigned int ret = 0;
  radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
    results[ret] = rcu_dereference(*slot);
    if (!results[ret]) continue;
    if (radix_tree_is_internal_node(results[ret])) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (++ret == max_items) break;
  }
  return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree *root, void ***results, unsigned long first_index,
                                             unsigned int max_items, unsigned int tag) {
  if (unlikely(!max_items)) return 0;
  unsigned int ret = 0;
  radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
    results[ret] = slot;
    if (++ret == max_items) break;
  }
  return ret;
}

// ---- Preloading -------------------------------------------------------------------

int radix_tree_preload(gfp_t gfp_mask) {
  // The reserve is for writers that take a lock afterwards; filling it
  // without being allowed to sleep is a caller bug (but still works).
  WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
  return preload_nodes(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask) {
  if (gfpflags_allow_blocking(gfp_mask)) return preload_nodes(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
  return 0;
}

int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order) {
  if (!gfpflags_allow_blocking(gfp_mask)) return 0;
  // 2^order aligned entries fill subtree_count subtrees of height
  // subtree_height completely; the path above them needs the rest.
  unsigned long subtree_count = 1ul << order;
  unsigned subtree_height = 0;
  while (subtree_count > RADIX_TREE_MAP_SIZE) {
    subtree_count >>= RADIX_TREE_MAP_SHIFT;
    subtree_height++;
  }
  unsigned long nr = RADIX_TREE_PRELOAD_SIZE - subtree_height + subtree_count * height_to_maxnodes[subtree_height];
  return preload_nodes(gfp_mask, static_cast<unsigned>(nr));
}

int radix_tree_cpu_dead(unsigned int cpu) {
  struct radix_tree_preloads *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
  while (rtp->nr) {
    radix_tree_node *node = rtp->nodes;
    rtp->nodes = static_cast<radix_tree_node *>(node->private_data);
    node->private_data = nullptr;
    kmem_cache_free(radix_tree_node_cachep, node);
    rtp->nr--;
  }
  return 0;
}

void radix_tree_init() {
  radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                             SLAB_FAIL_PANIC | SLAB_RECLAIMABLE, radix_tree_node_ctor);
  // height_to_maxnodes[h]: the sum of (largest index of height j) + 1 over
  // the heights j below h -- the nodes of a full tree of height h.
  for (unsigned h = 0; h <= RADIX_TREE_MAX_PATH; h++) {
    unsigned long nodes = 0;
    for (unsigned j = 0; j < h; j++) nodes += shift_maxindex(j * RADIX_TREE_MAP_SHIFT) + 1;
    height_to_maxnodes[h] = nodes;
  }
  // PLACEHOLDER: CPU hotplug states (tasks issue) are not built yet, so the
  // "lib/radix:dead" tear-down state is not registered; when a processor
  // dies its reserve is freed by calling radix_tree_cpu_dead directly.
}

}  // namespace varnu
