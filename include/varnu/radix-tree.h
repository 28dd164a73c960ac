// Radix trees: a sparse map from 32-bit indices to pointer-sized entries in
// 64-way nodes, with three tag bits per entry summarised up the tree.
//
// One writer at a time (the user's lock); readers may walk the tree under
// RCU without locks.  Every store that makes a node or an entry reachable
// is a release, and removed nodes are freed only after a grace period, so
// a reader may still be inside one: it then meets the retry entry (a node
// dropped by shrinking) or a node entry where it expected an item (the
// tree grew), and starts again from the root.
#pragma once

#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned int RADIX_TREE_MAP_SHIFT = 6;
constexpr unsigned int RADIX_TREE_MAP_SIZE = 1u << RADIX_TREE_MAP_SHIFT;
constexpr unsigned long RADIX_TREE_MAP_MASK = RADIX_TREE_MAP_SIZE - 1;
constexpr unsigned int RADIX_TREE_MAX_TAGS = 3;
constexpr unsigned int RADIX_TREE_TAG_LONGS = RADIX_TREE_MAP_SIZE / BITS_PER_LONG;
// Levels of a full tree: 32 index bits, 6 per level, rounded up.
constexpr unsigned int RADIX_TREE_MAX_PATH = 6;
// Nodes an ordinary insertion may need: a new path below and new levels
// above the old top.
constexpr unsigned int RADIX_TREE_PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;

// Entry encoding, by the two low bits of a slot or of the top entry.
constexpr unsigned long RADIX_TREE_ENTRY_MASK = 3;
constexpr unsigned long RADIX_TREE_INTERNAL_NODE = 1;
constexpr unsigned long RADIX_TREE_EXCEPTIONAL_ENTRY = 2;
constexpr unsigned int RADIX_TREE_EXCEPTIONAL_SHIFT = 2;

// The flags word: allocation flags in bits 0-24, root tag t in bit 25 + t.
constexpr unsigned int ROOT_TAG_SHIFT = 25;
constexpr gfp_t RADIX_TREE_GFP_MASK = (1u << ROOT_TAG_SHIFT) - 1;

struct radix_tree_node {
  u8 shift;        // index bits below this node: 0 for a bottom node
  u8 offset;       // slot number in the parent
  u8 count;        // non-NULL slots
  u8 exceptional;  // slots holding exceptional entries
  radix_tree_node *parent;
  void *private_data;  // the user's; links the nodes of a per-CPU reserve
  union {
    list_link private_list;  // the user's (the page cache's shadow nodes)
    rcu_callback rcu_head;   // while waiting for the grace period
  };
  void *slots[RADIX_TREE_MAP_SIZE];
  unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

struct radix_tree {
  gfp_t gfp_mask;  // allocation flags and root tags
  void *rnode;     // NULL, the item of index 0, or the top node's entry
};

#define RADIX_TREE_INIT(mask) \
  { (mask), nullptr }
#define RADIX_TREE(name, mask) ::varnu::radix_tree name = RADIX_TREE_INIT(mask)

inline void INIT_RADIX_TREE(radix_tree *root, gfp_t mask) {
  root->gfp_mask = mask & RADIX_TREE_GFP_MASK;
  root->rnode = nullptr;
}

// ---- Entries ---------------------------------------------------------------

// The retry entry: a node entry of address 0.
#define RADIX_TREE_RETRY (reinterpret_cast<void *>(::varnu::RADIX_TREE_INTERNAL_NODE))

__always_inline bool radix_tree_is_internal_node(const void *ptr) {
  return (reinterpret_cast<uintptr_t>(ptr) & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}
__always_inline bool radix_tree_exceptional_entry(const void *arg) {
  return reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_EXCEPTIONAL_ENTRY;
}
// Either an exceptional entry or a node entry.
__always_inline bool radix_tree_exception(const void *arg) {
  return reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_ENTRY_MASK;
}

// A slot read under RCU, and whether a lock-free reader must start over
// because of it (a node entry where an item was expected, or the retry
// entry).
__always_inline void *radix_tree_deref_slot(void **slot) { return rcu_dereference(*slot); }
__always_inline void *radix_tree_deref_slot_protected(void **slot) { return *slot; }
__always_inline bool radix_tree_deref_retry(const void *arg) { return unlikely(radix_tree_is_internal_node(arg)); }

__always_inline bool radix_tree_empty(const radix_tree *root) { return READ_ONCE(root->rnode) == nullptr; }

// ---- Operations ----------------------------------------------------------

using radix_tree_update_node_t = void (*)(radix_tree_node *node, void *private_data);

int __radix_tree_create(radix_tree *root, unsigned long index, unsigned order, radix_tree_node **nodep,
                        void ***slotp);
int __radix_tree_insert(radix_tree *root, unsigned long index, unsigned order, void *item);
inline int radix_tree_insert(radix_tree *root, unsigned long index, void *item) {
  return __radix_tree_insert(root, index, 0, item);
}
void *__radix_tree_lookup(const radix_tree *root, unsigned long index, radix_tree_node **nodep, void ***slotp);
void *radix_tree_lookup(const radix_tree *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree *root, unsigned long index);
void __radix_tree_replace(radix_tree *root, radix_tree_node *node, void **slot, void *item,
                          radix_tree_update_node_t update_node, void *private_data);
void radix_tree_replace_slot(radix_tree *root, void **slot, void *item);
void *radix_tree_delete_item(radix_tree *root, unsigned long index, void *item);
void *radix_tree_delete(radix_tree *root, unsigned long index);
void __radix_tree_delete_node(radix_tree *root, radix_tree_node *node, radix_tree_update_node_t update_node,
                              void *private_data);
void radix_tree_clear_tags(radix_tree *root, radix_tree_node *node, void **slot);
void *radix_tree_tag_set(radix_tree *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(const radix_tree *root, unsigned int tag);

unsigned int radix_tree_gang_lookup(const radix_tree *root, void **results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(const radix_tree *root, void ***results, unsigned long *indices,
                                         unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree *root, void **results, unsigned long first_index,
                                        unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree *root, void ***results, unsigned long first_index,
                                             unsigned int max_items, unsigned int tag);

// ---- Preloading ------------------------------------------------------------

// A processor's reserve of nodes for writers that may not sleep, chained
// through the nodes' private word.
struct radix_tree_preloads {
  unsigned nr;
  radix_tree_node *nodes;
};
DECLARE_PER_CPU(struct radix_tree_preloads, radix_tree_preloads);

int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order);
// Ends the section a preload opened.  The kernel is not preempted, so the
// reserve already stays with this processor: nothing to do.
inline void radix_tree_preload_end() {}

void radix_tree_init();
int radix_tree_cpu_dead(unsigned int cpu);

// ---- Iteration ---------------------------------------------------------------

struct radix_tree_iter {
  unsigned long index;       // index of the current slot
  unsigned long next_index;  // one past the chunk's last index; 0 after wrapping
  unsigned long tags;        // tagged iteration: tag bits of the chunk's rest, bit 0 = current
  radix_tree_node *node;     // node holding the chunk, NULL for the root slot
};

constexpr unsigned int RADIX_TREE_ITER_TAG_MASK = 0x00ff;
constexpr unsigned int RADIX_TREE_ITER_TAGGED = 0x0100;
constexpr unsigned int RADIX_TREE_ITER_CONTIG = 0x0200;

void **radix_tree_next_chunk(const radix_tree *root, radix_tree_iter *iter, unsigned flags);
void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter);
void radix_tree_iter_tag_set(radix_tree *root, const radix_tree_iter *iter, unsigned int tag);
void radix_tree_iter_replace(radix_tree *root, const radix_tree_iter *iter, void **slot, void *item);

__always_inline void **radix_tree_iter_init(radix_tree_iter *iter, unsigned long start) {
  // index 0 with next_index = start: the first next_chunk call starts at
  // start, and a start of 0 is not taken for a wrap.
  iter->index = 0;
  iter->next_index = start;
  return nullptr;
}

// Index bits one slot of the chunk covers (0 for bottom nodes and the root
// slot).
__always_inline unsigned int radix_tree_iter_shift(const radix_tree_iter *iter) {
  return iter->node ? iter->node->shift : 0;
}

// Makes the next radix_tree_next_chunk fetch a fresh chunk at the current
// index: for a lock-free reader that read a node entry in a slot.
__always_inline void **radix_tree_iter_retry(radix_tree_iter *iter) {
  iter->next_index = iter->index;
  iter->tags = 0;
  return nullptr;
}

// Slots left in the chunk, the current one included.
__always_inline long radix_tree_chunk_size(const radix_tree_iter *iter) {
  return static_cast<long>((iter->next_index - iter->index) >> radix_tree_iter_shift(iter));
}

// The next slot of the chunk that the flags want, advancing the index, or
// NULL when the chunk is used up (a hole ends a contiguous iteration).
__always_inline void **radix_tree_next_slot(void **slot, radix_tree_iter *iter, unsigned flags) {
  unsigned int shift = radix_tree_iter_shift(iter);
  if (flags & RADIX_TREE_ITER_TAGGED) {
    iter->tags >>= 1;
    if (unlikely(!iter->tags)) return nullptr;
    unsigned long n = __ffs(iter->tags);
    iter->tags >>= n;
    iter->index += (n + 1) << shift;
    return slot + n + 1;
  }
  long count = radix_tree_chunk_size(iter);
  while (--count > 0) {
    slot++;
    iter->index += 1ul << shift;
    if (likely(*slot)) return slot;
    if (flags & RADIX_TREE_ITER_CONTIG) {
      // Ends the whole iteration: the next chunk call sees a wrap.
      iter->next_index = 0;
      break;
    }
  }
  return nullptr;
}

}  // namespace varnu

// Iterate over the non-empty slots from index start; the slot pointer and
// iter.index name the current entry.  A lock-free reader checks each
// entry with radix_tree_deref_retry and, when it says so, sets the slot to
// radix_tree_iter_retry(&iter) and continues.
#define radix_tree_for_each_slot(slot, root, iter, start)                                           \
  for (slot = ::varnu::radix_tree_iter_init(iter, start);                                          \
       slot || (slot = ::varnu::radix_tree_next_chunk(root, iter, 0));                             \
       slot = ::varnu::radix_tree_next_slot(slot, iter, 0))
// The same, stopping at the first hole.
#define radix_tree_for_each_contig(slot, root, iter, start)                                         \
  for (slot = ::varnu::radix_tree_iter_init(iter, start);                                          \
       slot || (slot = ::varnu::radix_tree_next_chunk(root, iter, ::varnu::RADIX_TREE_ITER_CONTIG)); \
       slot = ::varnu::radix_tree_next_slot(slot, iter, ::varnu::RADIX_TREE_ITER_CONTIG))
// The same over the slots whose entries carry tag.
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                    \
  for (slot = ::varnu::radix_tree_iter_init(iter, start);                                          \
       slot || (slot = ::varnu::radix_tree_next_chunk(root, iter, ::varnu::RADIX_TREE_ITER_TAGGED | (tag))); \
       slot = ::varnu::radix_tree_next_slot(slot, iter, ::varnu::RADIX_TREE_ITER_TAGGED | (tag)))
