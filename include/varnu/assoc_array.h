// Associative arrays: objects stored under index keys of any length in a
// 16-way trie of nodes and shortcuts.  The array knows nothing of keys: the
// user's operations cut a key into 32-bit chunks, and the trie consumes 4
// bits per level; shortcuts skip runs of key bits that all objects below
// share.
//
// A writer never changes the live structure piece by piece: it prepares
// an edit script (allocating everything the change needs, so only the
// preparation can fail), then applies it with a few ordered single-word
// stores; replaced pieces are freed after a grace period.  Readers
// (find, iterate) run under RCU; one writer at a time (the user's lock).
#pragma once

#include <varnu/compiler.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

constexpr int ASSOC_ARRAY_FAN_OUT = 16;
constexpr int ASSOC_ARRAY_FAN_MASK = ASSOC_ARRAY_FAN_OUT - 1;
constexpr int ASSOC_ARRAY_LEVEL_STEP = 4;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SIZE = 32;

// A tagged pointer: a leaf (the user's object, bit 0 clear), a node (low
// bits 01) or a shortcut (low bits 11).
struct assoc_array_ptr;

struct assoc_array {
  assoc_array_ptr *root;
  unsigned long nr_leaves_on_tree;
};

#define ASSOC_ARRAY_INIT \
  { nullptr, 0 }

inline void assoc_array_init(assoc_array *array) {
  array->root = nullptr;
  array->nr_leaves_on_tree = 0;
}

struct assoc_array_ops {
  // The 32-bit chunk of the key that holds bit number level.
  unsigned long (*get_key_chunk)(const void *index_key, int level);
  unsigned long (*get_object_key_chunk)(const void *object, int level);
  bool (*compare_object)(const void *object, const void *index_key);
  // The bit position of the first difference between the two keys (they
  // differ).
  int (*diff_objects)(const void *object, const void *index_key);
  void (*free_object)(void *object);
};

struct assoc_branch_node {
  assoc_array_ptr *back_pointer;  // parent node or shortcut; NULL at the root
  u8 parent_slot;                 // slot in the parent node (0 under a shortcut)
  assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
  unsigned long nr_leaves_on_branch;  // leaves here and below
};

struct assoc_shortcut {
  assoc_array_ptr *back_pointer;  // a node, or NULL at the root
  int parent_slot;
  int skip_to_level;  // where the next node continues
  assoc_array_ptr *next_node;
  // The key from bit 0 up to the skip level; the bits at or above it are 0.
  unsigned long index_key[];
};

struct assoc_edit {
  rcu_callback rcu;
  assoc_array *array;
  const assoc_array_ops *ops;
  const assoc_array_ops *ops_for_excised_subtree;
  assoc_array_ptr *leaf;       // to store at leaf_p
  assoc_array_ptr **leaf_p;
  assoc_array_ptr *dead_leaf;  // freed after the grace period
  assoc_array_ptr *new_meta[3];       // freed if the edit is cancelled
  assoc_array_ptr *excised_meta[1];   // freed after the grace period
  assoc_array_ptr *excised_subtree;   // destroyed after the grace period
  assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
  assoc_array_ptr *set_backpointers_to;
  assoc_branch_node *adjust_count_on;
  long adjust_count_by;
  struct {
    assoc_array_ptr **ptr;
    assoc_array_ptr *to;
  } set[2];
  struct {
    u8 *p;
    u8 to;
  } set_parent_slot[1];
  u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

void *assoc_array_find(const assoc_array *array, const assoc_array_ops *ops, const void *index_key);
int assoc_array_iterate(const assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data);
assoc_edit *assoc_array_insert(assoc_array *array, const assoc_array_ops *ops, const void *index_key, void *object);
void assoc_array_insert_set_object(assoc_edit *edit, void *object);
assoc_edit *assoc_array_delete(assoc_array *array, const assoc_array_ops *ops, const void *index_key);
assoc_edit *assoc_array_clear(assoc_array *array, const assoc_array_ops *ops);
void assoc_array_apply_edit(assoc_edit *edit);
void assoc_array_cancel_edit(assoc_edit *edit);
int assoc_array_gc(assoc_array *array, const assoc_array_ops *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
void assoc_array_destroy(assoc_array *array, const assoc_array_ops *ops);

// ---- Pointer tags (for the implementation and structure checks) -------------

__always_inline bool assoc_array_ptr_is_meta(const assoc_array_ptr *x) {
  return reinterpret_cast<uintptr_t>(x) & 1;
}
__always_inline bool assoc_array_ptr_is_leaf(const assoc_array_ptr *x) { return !assoc_array_ptr_is_meta(x); }
__always_inline bool assoc_array_ptr_is_shortcut(const assoc_array_ptr *x) {
  return reinterpret_cast<uintptr_t>(x) & 2;
}
__always_inline bool assoc_array_ptr_is_node(const assoc_array_ptr *x) {
  return assoc_array_ptr_is_meta(x) && !assoc_array_ptr_is_shortcut(x);
}
__always_inline void *assoc_array_ptr_to_leaf(const assoc_array_ptr *x) { return const_cast<assoc_array_ptr *>(x); }
__always_inline assoc_branch_node *assoc_array_ptr_to_node(const assoc_array_ptr *x) {
  return reinterpret_cast<assoc_branch_node *>(reinterpret_cast<uintptr_t>(x) - 1);
}
__always_inline assoc_shortcut *assoc_array_ptr_to_shortcut(const assoc_array_ptr *x) {
  return reinterpret_cast<assoc_shortcut *>(reinterpret_cast<uintptr_t>(x) - 3);
}
__always_inline assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p) {
  return static_cast<assoc_array_ptr *>(const_cast<void *>(p));
}
__always_inline assoc_array_ptr *assoc_array_node_to_ptr(const assoc_branch_node *p) {
  return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<uintptr_t>(p) | 1);
}
__always_inline assoc_array_ptr *assoc_array_shortcut_to_ptr(const assoc_shortcut *p) {
  return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<uintptr_t>(p) | 3);
}

}  // namespace varnu
