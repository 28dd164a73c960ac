// Associative arrays: the walk, edit scripts for insertion (with node
// splits and shortcuts), deletion (with collapsing), clearing and garbage
// collection, their application and cancellation, iteration and
// destruction.
#include <varnu/assoc_array.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/limits.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

using ptr_t = assoc_array_ptr;

constexpr u8 SEGMENT_META = 0xff;

__always_inline bool is_meta(const ptr_t *x) { return assoc_array_ptr_is_meta(x); }
__always_inline bool is_leaf(const ptr_t *x) { return assoc_array_ptr_is_leaf(x); }
__always_inline bool is_shortcut(const ptr_t *x) { return assoc_array_ptr_is_shortcut(x); }
__always_inline bool is_node(const ptr_t *x) { return assoc_array_ptr_is_node(x); }
__always_inline assoc_branch_node *to_node(const ptr_t *x) { return assoc_array_ptr_to_node(x); }
__always_inline assoc_shortcut *to_shortcut(const ptr_t *x) { return assoc_array_ptr_to_shortcut(x); }
__always_inline ptr_t *node_ptr(const assoc_branch_node *n) { return assoc_array_node_to_ptr(n); }
__always_inline ptr_t *shortcut_ptr(const assoc_shortcut *s) { return assoc_array_shortcut_to_ptr(s); }

__always_inline int chunk_base(int level) { return level & ~(ASSOC_ARRAY_KEY_CHUNK_SIZE - 1); }
__always_inline unsigned slot_of(unsigned long segments, int level) {
  return (segments >> (level & (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1))) & ASSOC_ARRAY_FAN_MASK;
}
__always_inline int key_words(int bits) {
  return (bits + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) / ASSOC_ARRAY_KEY_CHUNK_SIZE;
}

assoc_branch_node *new_node() {
  return static_cast<assoc_branch_node *>(kzalloc(sizeof(assoc_branch_node), GFP_KERNEL));
}

assoc_shortcut *new_shortcut(int words) {
  return static_cast<assoc_shortcut *>(kzalloc(sizeof(assoc_shortcut) + words * sizeof(unsigned long), GFP_KERNEL));
}

// Clears every key bit at or above `level` in the last word of a key of
// `words` words; a level on the end of the last word keeps it whole.
void trim_key(unsigned long *key, int words, int level) {
  int bits = level & (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1);
  if (bits) key[words - 1] &= ~(~0ul << bits);
}

// The word that points at a node or shortcut with this back pointer and
// parent slot.
ptr_t **parent_word(assoc_array *array, ptr_t *back_pointer, int parent_slot) {
  if (!back_pointer) return &array->root;
  if (is_shortcut(back_pointer)) return &to_shortcut(back_pointer)->next_node;
  return &to_node(back_pointer)->slots[parent_slot];
}

// ---- The walk --------------------------------------------------------------

enum class walk_status { tree_empty, found_terminal_node, found_wrong_shortcut };

struct walk_result {
  struct {
    assoc_branch_node *node;  // the node where the key's slot is empty or a leaf
    int level;
    int slot;
  } terminal_node;
  struct {
    assoc_shortcut *shortcut;
    int sc_start;                 // first key bit the shortcut stands for
    int word_level;               // first bit of the word that differs
    unsigned long sc_segments;    // the shortcut's word there
    unsigned long dissimilarity;  // the differing bits of that word
  } wrong_shortcut;
};

walk_status assoc_array_walk(const assoc_array *array, const assoc_array_ops *ops, const void *index_key,
                             walk_result *result) {
  ptr_t *cursor = READ_ONCE(array->root);
  if (!cursor) return walk_status::tree_empty;

  int level = 0;
  // The word of the index key at hand: fetched once per 32 key bits.
  int chunk_level = 0;
  unsigned long segments = ops->get_key_chunk(index_key, 0);
  auto chunk_at = [&](int l) {
    if (chunk_base(l) != chunk_level) {
      chunk_level = chunk_base(l);
      segments = ops->get_key_chunk(index_key, l);
    }
    return segments;
  };

  // A shortcut at the root stands for the key from bit 0; one below a node
  // of level L, from L + 4.
  int sc_start = 0;
  for (;;) {
    if (is_node(cursor)) {
      assoc_branch_node *node = to_node(cursor);
      unsigned slot = slot_of(chunk_at(level), level);
      ptr_t *ptr = READ_ONCE(node->slots[slot]);
      if (!ptr || is_leaf(ptr)) {
        result->terminal_node.node = node;
        result->terminal_node.level = level;
        result->terminal_node.slot = static_cast<int>(slot);
        return walk_status::found_terminal_node;
      }
      cursor = ptr;
      if (is_node(ptr)) {
        level += ASSOC_ARRAY_LEVEL_STEP;
        continue;
      }
      sc_start = level + ASSOC_ARRAY_LEVEL_STEP;
    }

    // A shortcut: the key must match its stored key up to the skip level,
    // one word at a time.
    assoc_shortcut *shortcut = to_shortcut(cursor);
    int skip = shortcut->skip_to_level;
    BUG_ON(sc_start > skip);
    for (int w = chunk_base(sc_start); w < skip; w += ASSOC_ARRAY_KEY_CHUNK_SIZE) {
      unsigned long sc_word = shortcut->index_key[w / ASSOC_ARRAY_KEY_CHUNK_SIZE];
      unsigned long diff = chunk_at(w) ^ sc_word;
      // Bits below the start were matched on the way here; bits from the
      // skip level on belong to the nodes below.
      if (w < sc_start) diff &= ~0ul << (sc_start - w);
      if (skip - w < ASSOC_ARRAY_KEY_CHUNK_SIZE) diff &= ~(~0ul << (skip - w));
      if (diff) {
        result->wrong_shortcut.shortcut = shortcut;
        result->wrong_shortcut.sc_start = sc_start;
        result->wrong_shortcut.word_level = w;
        result->wrong_shortcut.sc_segments = sc_word;
        result->wrong_shortcut.dissimilarity = diff;
        return walk_status::found_wrong_shortcut;
      }
    }
    level = skip;
    cursor = READ_ONCE(shortcut->next_node);
  }
}

// ---- Iteration and destruction ----------------------------------------------

// Calls iterator on every leaf below root: the leaves of a node first, then
// its metadata slots in order, returning through back pointers up to stop.
int subtree_iterate(const ptr_t *root, const ptr_t *stop, int (*iterator)(const void *leaf, void *data),
                    void *data) {
  const ptr_t *cursor = root;
  assoc_branch_node *node;
  int slot;
begin_node:
  if (is_shortcut(cursor)) cursor = READ_ONCE(to_shortcut(cursor)->next_node);
  node = to_node(cursor);
  {
    bool has_meta = false;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
      ptr_t *ptr = READ_ONCE(node->slots[i]);
      if (!ptr) continue;
      if (is_meta(ptr)) {
        has_meta = true;
        continue;
      }
      int ret = iterator(assoc_array_ptr_to_leaf(ptr), data);
      if (ret) return ret;
    }
    if (!has_meta) goto finished_node;
  }
  slot = 0;
continue_node:
  for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr_t *ptr = READ_ONCE(node->slots[slot]);
    if (ptr && is_meta(ptr)) {
      cursor = ptr;
      goto begin_node;
    }
  }
finished_node:
  {
    // Up to the parent, over a shortcut if there is one.
    ptr_t *parent = READ_ONCE(node->back_pointer);
    slot = node->parent_slot;
    if (parent == stop) return 0;
    if (is_shortcut(parent)) {
      assoc_shortcut *shortcut = to_shortcut(parent);
      parent = READ_ONCE(shortcut->back_pointer);
      slot = shortcut->parent_slot;
      if (parent == stop) return 0;
    }
    node = to_node(parent);
    slot++;
  }
  goto continue_node;
}

// Frees every node and shortcut below root (and, with ops, every object).
// The subtree must be unreachable; its top's back pointer must be NULL.
// A shortcut without a next node (a gc copy cut short) is allowed.
void destroy_subtree(ptr_t *root, const assoc_array_ops *ops) {
  if (!root) return;
  ptr_t *cursor = root;
  ptr_t *parent, *left;
  assoc_branch_node *node;
  int slot;
descend:
  if (is_shortcut(cursor)) {
    assoc_shortcut *shortcut = to_shortcut(cursor);
    ptr_t *next = shortcut->next_node;
    if (!next) {
      left = cursor;
      parent = shortcut->back_pointer;
      slot = shortcut->parent_slot;
      kfree(shortcut);
      goto ascend;
    }
    BUG_ON(to_node(next)->back_pointer != cursor);
    cursor = next;
  }
  BUG_ON(!is_node(cursor));
  node = to_node(cursor);
  slot = 0;
continue_node:
  for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr_t *ptr = node->slots[slot];
    if (!ptr) continue;
    if (is_meta(ptr)) {
      cursor = ptr;
      goto descend;
    }
    if (ops) ops->free_object(assoc_array_ptr_to_leaf(ptr));
  }
  parent = node->back_pointer;
  slot = node->parent_slot;
  left = node_ptr(node);
  kfree(node);
  if (parent && is_shortcut(parent)) {
    assoc_shortcut *shortcut = to_shortcut(parent);
    BUG_ON(shortcut->next_node != left);
    left = parent;
    parent = shortcut->back_pointer;
    slot = shortcut->parent_slot;
    kfree(shortcut);
  }
ascend:
  // Back in the parent node, after the slot just left.
  if (!parent) return;
  BUG_ON(!is_node(parent));
  node = to_node(parent);
  BUG_ON(node->slots[slot] != left);
  slot++;
  goto continue_node;
}

void rcu_cleanup(rcu_callback *head) {
  assoc_edit *edit = container_of(head, assoc_edit, rcu);
  if (edit->dead_leaf) edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
  for (ptr_t *p : edit->excised_meta) {
    if (!p) continue;
    if (is_shortcut(p))
      kfree(to_shortcut(p));
    else
      kfree(to_node(p));
  }
  if (edit->excised_subtree) {
    BUG_ON(is_leaf(edit->excised_subtree));
    if (is_node(edit->excised_subtree))
      to_node(edit->excised_subtree)->back_pointer = nullptr;
    else
      to_shortcut(edit->excised_subtree)->back_pointer = nullptr;
    destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
  }
  kfree(edit);
}

// ---- Insertion ----------------------------------------------------------------

bool insert_in_empty_tree(assoc_edit *edit) {
  assoc_branch_node *n0 = new_node();
  if (!n0) return false;
  edit->new_meta[0] = node_ptr(n0);
  edit->leaf_p = &n0->slots[0];
  edit->adjust_count_on = n0;
  edit->set[0].ptr = &edit->array->root;
  edit->set[0].to = node_ptr(n0);
  return true;
}

// Splits a full node into n0 (its replacement) and n1 (below n0 at the
// first slot value two of the leaves share).  Under a new shortcut
// (`under_shortcut`) n0's back pointer and parent slot are already set and
// the word that pointed at the old node takes the shortcut instead.
void split_node(assoc_edit *edit, assoc_branch_node *node, assoc_branch_node *n0, assoc_branch_node *n1,
                bool under_shortcut) {
  if (!under_shortcut) {
    n0->back_pointer = node->back_pointer;
    n0->parent_slot = node->parent_slot;
    edit->set[0].to = node_ptr(n0);
  }
  n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
  n1->back_pointer = node_ptr(n0);
  n1->nr_leaves_on_branch = 0;

  // The first slot value shared by two entries: an old leaf with a later
  // old leaf or with the new one.
  int x = -1;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && x < 0; i++) {
    if (edit->segment_cache[i] == SEGMENT_META) continue;
    for (int j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
      if (edit->segment_cache[j] == edit->segment_cache[i]) {
        x = edit->segment_cache[i];
        break;
      }
  }
  BUG_ON(x < 0);
  n1->parent_slot = static_cast<u8>(x);

  // Metadata pointers keep their slots; n1 goes to slot x.
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
    n0->slots[i] = is_meta(node->slots[i]) ? node->slots[i] : nullptr;
  BUG_ON(n0->slots[x]);
  n0->slots[x] = node_ptr(n1);

  // The leaves of slot x into n1, the others into n0's free slots.
  int free_slot = -1, next_slot = 0;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    if (is_meta(node->slots[i])) continue;
    if (edit->segment_cache[i] == x) {
      n1->slots[next_slot++] = node->slots[i];
      n1->nr_leaves_on_branch++;
    } else {
      do free_slot++;
      while (n0->slots[free_slot]);
      n0->slots[free_slot] = node->slots[i];
    }
  }
  if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == x) {
    edit->leaf_p = &n1->slots[next_slot++];
    edit->adjust_count_on = n1;
  } else {
    do free_slot++;
    while (n0->slots[free_slot]);
    edit->leaf_p = &n0->slots[free_slot];
    edit->adjust_count_on = n0;
  }
  BUG_ON(next_slot <= 1);

  // Whatever hung off the old node hangs off n0 once applied.
  edit->set_backpointers_to = node_ptr(n0);
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    ptr_t *ptr = node->slots[i];
    if (!is_meta(ptr)) continue;
    edit->set_backpointers[i] =
        is_shortcut(ptr) ? &to_shortcut(ptr)->back_pointer : &to_node(ptr)->back_pointer;
  }
  edit->set[0].ptr = parent_word(edit->array, node->back_pointer, node->parent_slot);
  edit->excised_meta[0] = node_ptr(node);
}

bool insert_into_terminal_node(assoc_edit *edit, const assoc_array_ops *ops, const void *index_key,
                               const walk_result *result) {
  assoc_branch_node *node = result->terminal_node.node;
  int level = result->terminal_node.level;

  // The key's leaf may be here (replace it), or there may be room.
  int free_slot = -1;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    ptr_t *ptr = node->slots[i];
    if (!ptr) {
      free_slot = i;
      continue;
    }
    if (is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
      edit->dead_leaf = ptr;
      edit->leaf_p = &node->slots[i];
      edit->adjust_count_by = 0;
      return true;
    }
  }
  if (free_slot >= 0) {
    edit->leaf_p = &node->slots[free_slot];
    edit->adjust_count_on = node;
    return true;
  }

  // The node is full.
  assoc_branch_node *n0 = new_node();
  if (!n0) return false;
  edit->new_meta[0] = node_ptr(n0);
  assoc_branch_node *n1 = new_node();
  if (!n1) return false;
  edit->new_meta[1] = node_ptr(n1);

  bool have_meta = false;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    ptr_t *ptr = node->slots[i];
    if (is_meta(ptr)) {
      edit->segment_cache[i] = SEGMENT_META;
      have_meta = true;
      continue;
    }
    edit->segment_cache[i] =
        static_cast<u8>(slot_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level));
  }
  edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = static_cast<u8>(slot_of(ops->get_key_chunk(index_key, level), level));
  if (have_meta) {
    split_node(edit, node, n0, n1, false);
    return true;
  }

  u8 base_seg = edit->segment_cache[0];
  bool clustered = true;
  for (int i = 1; i < ASSOC_ARRAY_FAN_OUT; i++)
    if (edit->segment_cache[i] != base_seg) clustered = false;
  if (!clustered) {
    split_node(edit, node, n0, n1, false);
    return true;
  }

  if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != base_seg) {
    // The old leaves share one slot and the new leaf wants another: n0
    // takes the node's place with the new leaf, n1 below it all the old
    // leaves.
    n0->back_pointer = node->back_pointer;
    n0->parent_slot = node->parent_slot;
    n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
    n1->back_pointer = node_ptr(n0);
    n1->parent_slot = base_seg;
    n1->nr_leaves_on_branch = node->nr_leaves_on_branch;
    edit->adjust_count_on = n0;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) n1->slots[i] = node->slots[i];
    n0->slots[base_seg] = node_ptr(n1);
    edit->leaf_p = &n0->slots[edit->segment_cache[ASSOC_ARRAY_FAN_OUT]];
    edit->set[0].ptr = parent_word(edit->array, node->back_pointer, node->parent_slot);
    edit->set[0].to = node_ptr(n0);
    edit->excised_meta[0] = node_ptr(node);
    return true;
  }

  // All the leaves, old and new, cluster in one slot: a shortcut skips the
  // key bits they share, and the split happens where they part.
  int diff = INT_MAX;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
    BUG_ON(x < 0);
    if (x < diff) diff = x;
  }
  BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

  int words = key_words(diff);
  assoc_shortcut *s0 = new_shortcut(words);
  if (!s0) return false;
  edit->new_meta[2] = shortcut_ptr(s0);
  edit->set[0].to = shortcut_ptr(s0);
  s0->back_pointer = node->back_pointer;
  s0->parent_slot = node->parent_slot;
  s0->next_node = node_ptr(n0);
  n0->back_pointer = shortcut_ptr(s0);
  n0->parent_slot = 0;
  n1->back_pointer = node_ptr(n0);

  level = diff & ~(ASSOC_ARRAY_LEVEL_STEP - 1);
  s0->skip_to_level = level;
  for (int i = 0; i < words; i++) s0->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
  trim_key(s0->index_key, words, level);

  // A plain split at the skip level, below the shortcut.
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
    edit->segment_cache[i] =
        static_cast<u8>(slot_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(node->slots[i]), level), level));
  edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = static_cast<u8>(slot_of(ops->get_key_chunk(index_key, level), level));
  split_node(edit, node, n0, n1, true);
  return true;
}

// The key parts from the stored key of a shortcut: a node goes where they
// first differ, with what is left of the shortcut on either side.
bool insert_mid_shortcut(assoc_edit *edit, const walk_result *result) {
  assoc_shortcut *shortcut = result->wrong_shortcut.shortcut;
  int sc_start = result->wrong_shortcut.sc_start;
  unsigned long sc_segments = result->wrong_shortcut.sc_segments;
  unsigned long dissimilarity = result->wrong_shortcut.dissimilarity;

  BUG_ON(!dissimilarity);
  // The level of the first differing 4-bit segment.
  int diff = static_cast<int>(__ffs(dissimilarity)) & ~(ASSOC_ARRAY_LEVEL_STEP - 1);
  diff += result->wrong_shortcut.word_level;

  if (!shortcut->back_pointer)
    edit->set[0].ptr = &edit->array->root;
  else if (is_shortcut(shortcut->back_pointer))
    BUG();
  else
    edit->set[0].ptr = &to_node(shortcut->back_pointer)->slots[shortcut->parent_slot];
  edit->excised_meta[0] = shortcut_ptr(shortcut);

  assoc_branch_node *n0 = new_node();
  if (!n0) return false;
  edit->new_meta[0] = node_ptr(n0);
  edit->adjust_count_on = n0;

  if (diff > sc_start) {
    // The key bits before the difference keep a (shorter) shortcut.
    int words = key_words(diff);
    assoc_shortcut *s0 = new_shortcut(words);
    if (!s0) return false;
    edit->new_meta[1] = shortcut_ptr(s0);
    edit->set[0].to = shortcut_ptr(s0);
    s0->back_pointer = shortcut->back_pointer;
    s0->parent_slot = shortcut->parent_slot;
    s0->next_node = node_ptr(n0);
    s0->skip_to_level = diff;
    n0->back_pointer = shortcut_ptr(s0);
    n0->parent_slot = 0;
    memcpy(s0->index_key, shortcut->index_key, words * sizeof(unsigned long));
    trim_key(s0->index_key, words, diff);
  } else {
    edit->set[0].to = node_ptr(n0);
    n0->back_pointer = shortcut->back_pointer;
    n0->parent_slot = static_cast<u8>(shortcut->parent_slot);
  }

  assoc_branch_node *side = to_node(shortcut->next_node);
  n0->nr_leaves_on_branch = side->nr_leaves_on_branch;
  int sc_slot = static_cast<int>(slot_of(sc_segments, diff));

  if (diff + ASSOC_ARRAY_LEVEL_STEP < shortcut->skip_to_level) {
    // The key bits after the difference need a shortcut of their own.
    int words = key_words(shortcut->skip_to_level);
    assoc_shortcut *s1 = new_shortcut(words);
    if (!s1) return false;
    edit->new_meta[2] = shortcut_ptr(s1);
    s1->back_pointer = node_ptr(n0);
    s1->parent_slot = sc_slot;
    s1->next_node = shortcut->next_node;
    s1->skip_to_level = shortcut->skip_to_level;
    memcpy(s1->index_key, shortcut->index_key, words * sizeof(unsigned long));
    edit->set[1].ptr = &side->back_pointer;
    edit->set[1].to = shortcut_ptr(s1);
    n0->slots[sc_slot] = shortcut_ptr(s1);
  } else {
    // The side node hangs off n0 directly; its parent slot is stored
    // before its back pointer, so a reader going up never pairs the new
    // parent with the old slot.
    edit->set_parent_slot[0].p = &side->parent_slot;
    edit->set_parent_slot[0].to = static_cast<u8>(sc_slot);
    edit->set_backpointers[0] = &side->back_pointer;
    edit->set_backpointers_to = node_ptr(n0);
    n0->slots[sc_slot] = shortcut->next_node;
  }
  edit->leaf_p = &n0->slots[sc_slot == 0 ? 1 : 0];
  return true;
}

// ---- Deletion ------------------------------------------------------------------

struct delete_collapse_context {
  assoc_branch_node *node;
  const void *skip_leaf;
  int slot;
};

int delete_collapse_iterator(const void *leaf, void *data) {
  auto *collapse = static_cast<delete_collapse_context *>(data);
  if (leaf == collapse->skip_leaf) return 0;
  BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
  collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
  return 0;
}

}  // namespace

// ---- Interface -----------------------------------------------------------------

void *assoc_array_find(const assoc_array *array, const assoc_array_ops *ops, const void *index_key) {
  walk_result result;
  if (assoc_array_walk(array, ops, index_key, &result) != walk_status::found_terminal_node) return nullptr;
  // The key's leaf may sit in any slot of the terminal node.
  assoc_branch_node *node = result.terminal_node.node;
  for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr_t *ptr = READ_ONCE(node->slots[slot]);
    if (ptr && is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
      return assoc_array_ptr_to_leaf(ptr);
  }
  return nullptr;
}

int assoc_array_iterate(const assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data) {
  ptr_t *root = READ_ONCE(array->root);
  if (!root) return 0;
  return subtree_iterate(root, nullptr, iterator, iterator_data);
}

assoc_edit *assoc_array_insert(assoc_array *array, const assoc_array_ops *ops, const void *index_key, void *object) {
  BUG_ON(is_meta(assoc_array_leaf_to_ptr(object)));
  assoc_edit *edit = static_cast<assoc_edit *>(kzalloc(sizeof(assoc_edit), GFP_KERNEL));
  if (!edit) return ERR_PTR<assoc_edit>(-ENOMEM);
  edit->array = array;
  edit->ops = ops;
  edit->leaf = assoc_array_leaf_to_ptr(object);
  edit->adjust_count_by = 1;

  walk_result result;
  bool ok = false;
  switch (assoc_array_walk(array, ops, index_key, &result)) {
    case walk_status::tree_empty:
      ok = insert_in_empty_tree(edit);
      break;
    case walk_status::found_terminal_node:
      ok = insert_into_terminal_node(edit, ops, index_key, &result);
      break;
    case walk_status::found_wrong_shortcut:
      ok = insert_mid_shortcut(edit, &result);
      break;
  }
  if (ok) return edit;
  assoc_array_cancel_edit(edit);
  return ERR_PTR<assoc_edit>(-ENOMEM);
}

void assoc_array_insert_set_object(assoc_edit *edit, void *object) {
  BUG_ON(!object);
  edit->leaf = assoc_array_leaf_to_ptr(object);
}

assoc_edit *assoc_array_delete(assoc_array *array, const assoc_array_ops *ops, const void *index_key) {
  assoc_edit *edit = static_cast<assoc_edit *>(kzalloc(sizeof(assoc_edit), GFP_KERNEL));
  if (!edit) return ERR_PTR<assoc_edit>(-ENOMEM);
  edit->array = array;
  edit->ops = ops;
  edit->adjust_count_by = -1;

  walk_result result;
  if (assoc_array_walk(array, ops, index_key, &result) != walk_status::found_terminal_node) {
    kfree(edit);
    return nullptr;
  }
  assoc_branch_node *node = result.terminal_node.node;
  int slot;
  for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr_t *ptr = node->slots[slot];
    if (ptr && is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) break;
  }
  if (slot == ASSOC_ARRAY_FAN_OUT) {
    kfree(edit);
    return nullptr;
  }

  BUG_ON(array->nr_leaves_on_tree == 0);
  edit->dead_leaf = node->slots[slot];
  edit->set[0].ptr = &node->slots[slot];
  edit->set[0].to = nullptr;
  edit->adjust_count_on = node;

  if (array->nr_leaves_on_tree == 1) {
    // The last leaf: the whole tree goes.
    edit->set[1].ptr = &array->root;
    edit->set[1].to = nullptr;
    edit->adjust_count_on = nullptr;
    edit->excised_subtree = array->root;
    return edit;
  }

  // A node with few enough leaves (the deleted one included) gathers the
  // leaves of its subtree, and of its ancestors' subtrees while those are
  // small enough too.
  if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
    bool has_meta = false;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
      if (is_meta(node->slots[i])) {
        has_meta = true;
        break;
      }
    assoc_branch_node *parent = node;
    for (;;) {
      ptr_t *ptr = parent->back_pointer;
      if (!ptr) break;
      if (is_shortcut(ptr)) {
        ptr = to_shortcut(ptr)->back_pointer;
        if (!ptr) break;
      }
      assoc_branch_node *grandparent = to_node(ptr);
      if (grandparent->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1) break;
      parent = grandparent;
    }

    if (has_meta || parent != node) {
      node = parent;
      assoc_branch_node *n0 = new_node();
      if (!n0) {
        assoc_array_cancel_edit(edit);
        return ERR_PTR<assoc_edit>(-ENOMEM);
      }
      edit->new_meta[0] = node_ptr(n0);
      n0->back_pointer = node->back_pointer;
      n0->parent_slot = node->parent_slot;
      n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
      edit->adjust_count_on = n0;

      delete_collapse_context collapse = {n0, assoc_array_ptr_to_leaf(edit->dead_leaf), 0};
      subtree_iterate(node_ptr(node), node->back_pointer, delete_collapse_iterator, &collapse);
      BUG_ON(static_cast<unsigned long>(collapse.slot) != n0->nr_leaves_on_branch - 1);

      BUG_ON(node->back_pointer && is_leaf(node->back_pointer));
      edit->set[1].ptr = parent_word(array, node->back_pointer, node->parent_slot);
      edit->set[1].to = node_ptr(n0);
      edit->excised_subtree = node_ptr(node);
    }
  }
  return edit;
}

assoc_edit *assoc_array_clear(assoc_array *array, const assoc_array_ops *ops) {
  if (!array->root) return nullptr;
  assoc_edit *edit = static_cast<assoc_edit *>(kzalloc(sizeof(assoc_edit), GFP_KERNEL));
  if (!edit) return ERR_PTR<assoc_edit>(-ENOMEM);
  edit->array = array;
  edit->ops = ops;
  edit->set[1].ptr = &array->root;
  edit->set[1].to = nullptr;
  edit->excised_subtree = array->root;
  edit->ops_for_excised_subtree = ops;
  return edit;
}

void assoc_array_apply_edit(assoc_edit *edit) {
  // Each group becomes visible before the next: the leaf, the parent slot,
  // the back pointers, and last the words that make new metadata
  // reachable.
  smp_wmb();
  if (edit->leaf_p) WRITE_ONCE(*edit->leaf_p, edit->leaf);
  smp_wmb();
  for (auto &s : edit->set_parent_slot)
    if (s.p) WRITE_ONCE(*s.p, s.to);
  smp_wmb();
  for (ptr_t **bp : edit->set_backpointers)
    if (bp) WRITE_ONCE(*bp, edit->set_backpointers_to);
  smp_wmb();
  for (auto &s : edit->set)
    if (s.ptr) WRITE_ONCE(*s.ptr, s.to);

  assoc_array *array = edit->array;
  if (!array->root) {
    array->nr_leaves_on_tree = 0;
  } else if (edit->adjust_count_on) {
    assoc_branch_node *node = edit->adjust_count_on;
    for (;;) {
      node->nr_leaves_on_branch += edit->adjust_count_by;
      ptr_t *ptr = node->back_pointer;
      if (!ptr) break;
      if (is_shortcut(ptr)) {
        ptr = to_shortcut(ptr)->back_pointer;
        if (!ptr) break;
      }
      BUG_ON(!is_node(ptr));
      node = to_node(ptr);
    }
    array->nr_leaves_on_tree += edit->adjust_count_by;
  }
  call_rcu_sched(&edit->rcu, rcu_cleanup);
}

void assoc_array_cancel_edit(assoc_edit *edit) {
  for (ptr_t *p : edit->new_meta) {
    if (!p) continue;
    if (is_shortcut(p))
      kfree(to_shortcut(p));
    else
      kfree(to_node(p));
  }
  kfree(edit);
}

void assoc_array_destroy(assoc_array *array, const assoc_array_ops *ops) {
  destroy_subtree(array->root, ops);
  array->root = nullptr;
  array->nr_leaves_on_tree = 0;
}

int assoc_array_gc(assoc_array *array, const assoc_array_ops *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data) {
  if (!array->root) return 0;
  assoc_edit *edit = static_cast<assoc_edit *>(kzalloc(sizeof(assoc_edit), GFP_KERNEL));
  if (!edit) return -ENOMEM;
  edit->array = array;
  edit->ops = ops;
  edit->ops_for_excised_subtree = ops;
  edit->set[0].ptr = &array->root;
  edit->excised_subtree = array->root;

  ptr_t *new_root = nullptr, *new_parent = nullptr, **new_ptr_pp = &new_root;
  ptr_t *cursor = array->root;
  assoc_branch_node *node, *new_n;
  int slot;

descend:
  // Copy a shortcut on the way.
  if (is_shortcut(cursor)) {
    assoc_shortcut *shortcut = to_shortcut(cursor);
    int words = key_words(shortcut->skip_to_level);
    size_t size = sizeof(assoc_shortcut) + words * sizeof(unsigned long);
    assoc_shortcut *new_s = static_cast<assoc_shortcut *>(kmalloc(size, GFP_KERNEL));
    if (!new_s) goto enomem;
    memcpy(new_s, shortcut, size);
    new_s->back_pointer = new_parent;
    new_s->parent_slot = shortcut->parent_slot;
    new_s->next_node = nullptr;
    *new_ptr_pp = new_parent = shortcut_ptr(new_s);
    new_ptr_pp = &new_s->next_node;
    cursor = shortcut->next_node;
  }
  // Copy the node here.
  node = to_node(cursor);
  new_n = new_node();
  if (!new_n) goto enomem;
  new_n->back_pointer = new_parent;
  new_n->parent_slot = node->parent_slot;
  *new_ptr_pp = new_parent = node_ptr(new_n);
  slot = 0;

continue_node:
  // Keep the leaves the iterator wants; copy the subtrees.
  for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr_t *ptr = node->slots[slot];
    if (!ptr) continue;
    if (is_leaf(ptr)) {
      // The iterator takes its own reference on an object it keeps.
      if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data)) new_n->slots[slot] = ptr;
      continue;
    }
    new_ptr_pp = &new_n->slots[slot];
    cursor = ptr;
    goto descend;
  }

  {
    int nr_free = 0;
    new_n->nr_leaves_on_branch = 0;
    for (ptr_t *ptr : new_n->slots) {
      if (!ptr)
        nr_free++;
      else if (is_leaf(ptr))
        new_n->nr_leaves_on_branch++;
    }
    for (ptr_t *ptr : new_n->slots) {
      if (!ptr || is_leaf(ptr)) continue;
      new_n->nr_leaves_on_branch +=
          is_shortcut(ptr) ? to_node(to_shortcut(ptr)->next_node)->nr_leaves_on_branch : to_node(ptr)->nr_leaves_on_branch;
    }

    // Fold in the child nodes that fit, repeating while a fold frees a
    // slot that lets another child fit (an emptied child frees one
    // without taking any).
    bool folded = true;
    while (folded) {
      folded = false;
      int next_slot = 0;
      for (int s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
        ptr_t *ptr = new_n->slots[s];
        if (!ptr || is_leaf(ptr)) continue;
        assoc_branch_node *child =
            is_shortcut(ptr) ? to_node(to_shortcut(ptr)->next_node) : to_node(ptr);
        if (child->nr_leaves_on_branch > static_cast<unsigned long>(nr_free + 1)) continue;
        // A child that small holds only leaves and no shortcut leads to it
        // (both were removed when it was finished).
        BUG_ON(!is_node(ptr));
        new_n->slots[s] = nullptr;
        nr_free++;
        if (s < next_slot) next_slot = s;
        for (ptr_t *p : child->slots) {
          if (!p) continue;
          BUG_ON(is_meta(p));
          while (new_n->slots[next_slot]) next_slot++;
          BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
          new_n->slots[next_slot++] = p;
          nr_free--;
        }
        kfree(child);
        folded = true;
      }
    }

    // A node holding nothing but one shortcut is redundant: the shortcut
    // takes its place (and a shortcut above the node goes as well).
    if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
      ptr_t *only = nullptr;
      for (ptr_t *ptr : new_n->slots)
        if (ptr) only = ptr;
      if (is_shortcut(only)) {
        assoc_shortcut *new_s = to_shortcut(only);
        new_parent = new_n->back_pointer;
        slot = new_n->parent_slot;
        kfree(new_n);
        if (new_parent && is_shortcut(new_parent)) {
          assoc_shortcut *above = to_shortcut(new_parent);
          new_parent = above->back_pointer;
          slot = above->parent_slot;
          kfree(above);
        }
        new_s->back_pointer = new_parent;
        new_s->parent_slot = new_parent ? slot : 0;
        if (!new_parent) {
          new_root = only;
          goto gc_complete;
        }
        new_n = to_node(new_parent);
        new_n->slots[slot] = only;
        goto ascend_old_tree;
      }
    }

    // A node under a shortcut that now holds at most 16 leaves (so only
    // leaves) replaces the shortcut.
    ptr_t *ptr = new_n->back_pointer;
    if (!ptr) {
      new_root = node_ptr(new_n);
      goto gc_complete;
    }
    if (is_shortcut(ptr)) {
      assoc_shortcut *new_s = to_shortcut(ptr);
      new_parent = new_s->back_pointer;
      slot = new_s->parent_slot;
      if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
        kfree(new_s);
        new_n->back_pointer = new_parent;
        new_n->parent_slot = static_cast<u8>(new_parent ? slot : 0);
        if (!new_parent) {
          new_root = node_ptr(new_n);
          goto gc_complete;
        }
        to_node(new_parent)->slots[slot] = node_ptr(new_n);
      } else if (!new_parent) {
        new_root = ptr;
        goto gc_complete;
      }
    } else {
      new_parent = ptr;
    }
    new_n = to_node(new_parent);
  }

ascend_old_tree:
  {
    // Back up the old tree to the slot after the one just copied.
    ptr_t *ptr = node->back_pointer;
    if (ptr && is_shortcut(ptr)) {
      assoc_shortcut *shortcut = to_shortcut(ptr);
      slot = shortcut->parent_slot;
      ptr = shortcut->back_pointer;
    } else {
      slot = node->parent_slot;
    }
    BUG_ON(!ptr);
    node = to_node(ptr);
    slot++;
  }
  goto continue_node;

gc_complete: {
  // An empty tree is no tree.
  unsigned long leaves = 0;
  if (new_root) {
    assoc_branch_node *top =
        is_shortcut(new_root) ? to_node(to_shortcut(new_root)->next_node) : to_node(new_root);
    leaves = top->nr_leaves_on_branch;
    if (!leaves) {
      BUG_ON(is_shortcut(new_root));
      kfree(top);
      new_root = nullptr;
    }
  }
  edit->set[0].to = new_root;
  assoc_array_apply_edit(edit);
  array->nr_leaves_on_tree = leaves;
  return 0;
}

enomem:
  // The copy so far goes, dropping the references the iterator took; the
  // old tree stays.
  destroy_subtree(new_root, ops);
  kfree(edit);
  return -ENOMEM;
}

}  // namespace varnu
