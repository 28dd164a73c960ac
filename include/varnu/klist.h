// PLACEHOLDER for the kernel library's klists (their own issue builds the
// whole interface): the part the driver model needs -- lists whose nodes
// are reference counted so that a walker keeps its place while others add
// and delete nodes.  Missing here: klist_remove (waiting removal),
// klist_prev and the add-before/after forms.
#pragma once

#include <varnu/atomic.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct klist_node;

struct klist {
  spinlock k_lock;
  list_link k_list;
  void (*get)(klist_node *n);
  void (*put)(klist_node *n);
} __aligned(4);

struct klist_node {
  void *n_klist;  // owning klist; bit 0 = dead
  list_link n_node;
  atomic_t n_ref;
};

struct klist_iter {
  klist *i_klist;
  klist_node *i_cur;
};

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_tail(klist_node *n, klist *k);
void klist_add_head(klist_node *n, klist *k);
void klist_del(klist_node *n);
inline bool klist_node_attached(const klist_node *n) { return n->n_klist != nullptr; }
void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
klist_node *klist_next(klist_iter *i);
void klist_iter_exit(klist_iter *i);

}  // namespace varnu
