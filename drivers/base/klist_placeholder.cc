// PLACEHOLDER for the kernel library's klists (see <varnu/klist.h>): the
// subset the driver model uses.  A deleted node stays linked while a
// walker stands on it; the last reference unlinks it and calls put.
#include <varnu/bug.h>
#include <varnu/klist.h>

namespace varnu {

namespace {

constexpr uintptr_t KNODE_DEAD = 1;

klist *knode_klist(klist_node *n) {
  return reinterpret_cast<klist *>(reinterpret_cast<uintptr_t>(n->n_klist) & ~KNODE_DEAD);
}
bool knode_dead(klist_node *n) { return reinterpret_cast<uintptr_t>(n->n_klist) & KNODE_DEAD; }
void knode_kill(klist_node *n) {
  n->n_klist = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(n->n_klist) | KNODE_DEAD);
}

void add_node(klist_node *n, klist *k) {
  WARN_ON(reinterpret_cast<uintptr_t>(k) & KNODE_DEAD);
  n->n_klist = k;
  list_init(&n->n_node);
  atomic_set(&n->n_ref, 1);
  if (k->get) k->get(n);
}

// Drops one reference with the list lock held; true when it was the last
// (the node is then unlinked and detached, and put is the caller's job).
bool klist_dec_and_del(klist_node *n) {
  if (atomic_dec_return(&n->n_ref) != 0) return false;
  WARN_ON(!knode_dead(n));
  list_del(&n->n_node);
  n->n_klist = nullptr;
  return true;
}

void klist_put(klist_node *n, bool kill) {
  klist *k = knode_klist(n);
  void (*put)(klist_node *) = k->put;
  spin_lock(&k->k_lock);
  if (kill) {
    WARN_ON(knode_dead(n));
    knode_kill(n);
  }
  bool last = klist_dec_and_del(n);
  spin_unlock(&k->k_lock);
  if (last && put) put(n);
}

}  // namespace

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *)) {
  list_init(&k->k_list);
  spin_lock_init(&k->k_lock);
  k->get = get;
  k->put = put;
}

void klist_add_tail(klist_node *n, klist *k) {
  add_node(n, k);
  spin_lock(&k->k_lock);
  list_add_tail(&n->n_node, &k->k_list);
  spin_unlock(&k->k_lock);
}

void klist_add_head(klist_node *n, klist *k) {
  add_node(n, k);
  spin_lock(&k->k_lock);
  list_add(&n->n_node, &k->k_list);
  spin_unlock(&k->k_lock);
}

void klist_del(klist_node *n) { klist_put(n, true); }

void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n) {
  i->i_klist = k;
  i->i_cur = nullptr;
  if (n && atomic_inc_not_zero(&n->n_ref)) i->i_cur = n;
}

void klist_iter_init(klist *k, klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(klist_iter *i) {
  if (i->i_cur) {
    klist_put(i->i_cur, false);
    i->i_cur = nullptr;
  }
}

klist_node *klist_next(klist_iter *i) {
  klist *k = i->i_klist;
  void (*put)(klist_node *) = k->put;
  klist_node *last = i->i_cur;
  bool last_gone = false;
  spin_lock(&k->k_lock);
  list_link *next;
  if (last) {
    next = last->n_node.next;
    last_gone = klist_dec_and_del(last);
  } else {
    next = k->k_list.next;
  }
  i->i_cur = nullptr;
  while (next != &k->k_list) {
    klist_node *n = container_of(next, klist_node, n_node);
    if (!knode_dead(n)) {
      atomic_inc(&n->n_ref);
      i->i_cur = n;
      break;
    }
    next = n->n_node.next;
  }
  spin_unlock(&k->k_lock);
  if (last_gone && put) put(last);
  return i->i_cur;
}

}  // namespace varnu
