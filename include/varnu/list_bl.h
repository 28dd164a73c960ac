// Hash-chain lists whose head word carries a bit spin lock in bit 0: the
// rest of the word points to the first link.  Writers change a chain only
// with its bit lock held; lockless readers walk it under RCU.
#pragma once

#include <varnu/spinlock.h>
#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct hlist_bl_node {
  hlist_bl_node *next;
  hlist_bl_node **pprev;  // NULL while unhashed
};

struct hlist_bl_head {
  hlist_bl_node *first;  // bit 0: the chain's lock
};

constexpr uintptr_t LIST_BL_LOCKMASK = 1;

__always_inline void INIT_HLIST_BL_HEAD(hlist_bl_head *h) { h->first = nullptr; }
__always_inline void INIT_HLIST_BL_NODE(hlist_bl_node *n) {
  n->next = nullptr;
  n->pprev = nullptr;
}
__always_inline bool hlist_bl_unhashed(const hlist_bl_node *n) { return !n->pprev; }

__always_inline hlist_bl_node *hlist_bl_first(hlist_bl_head *h) {
  return reinterpret_cast<hlist_bl_node *>(reinterpret_cast<uintptr_t>(READ_ONCE(h->first)) &
                                           ~LIST_BL_LOCKMASK);
}
__always_inline void hlist_bl_set_first(hlist_bl_head *h, hlist_bl_node *n) {
  // The lock bit stays set: only the holder calls this.
  WRITE_ONCE(h->first, reinterpret_cast<hlist_bl_node *>(reinterpret_cast<uintptr_t>(n) |
                                                         LIST_BL_LOCKMASK));
}
__always_inline bool hlist_bl_empty(hlist_bl_head *h) { return !hlist_bl_first(h); }

__always_inline void hlist_bl_lock(hlist_bl_head *h) {
  unsigned long *word = reinterpret_cast<unsigned long *>(&h->first);
  while (test_and_set_bit_lock(0, word))
    while (READ_ONCE(*word) & LIST_BL_LOCKMASK) cpu_relax();
}
__always_inline void hlist_bl_unlock(hlist_bl_head *h) {
  clear_bit_unlock(0, reinterpret_cast<unsigned long *>(&h->first));
}

// Adds at the front; the caller holds the chain's lock.  The link is
// complete before it is published, for lockless readers.
__always_inline void hlist_bl_add_head_rcu(hlist_bl_node *n, hlist_bl_head *h) {
  hlist_bl_node *first = hlist_bl_first(h);
  n->next = first;
  if (first) first->pprev = &n->next;
  n->pprev = &h->first;
  smp_wmb();
  hlist_bl_set_first(h, n);
}

// Unlinks; the caller holds the chain's lock.  `next` is left alone so a
// lockless reader standing on the node can go on.  A node that is first in
// its chain keeps the lock bit of the head word (which the caller holds).
__always_inline void __hlist_bl_del(hlist_bl_node *n) {
  hlist_bl_node *next = n->next;
  hlist_bl_node **pprev = n->pprev;
  uintptr_t lock = reinterpret_cast<uintptr_t>(*pprev) & LIST_BL_LOCKMASK;
  WRITE_ONCE(*pprev, reinterpret_cast<hlist_bl_node *>(reinterpret_cast<uintptr_t>(next) | lock));
  if (next) next->pprev = pprev;
}
__always_inline void hlist_bl_del_init_rcu(hlist_bl_node *n) {
  if (!hlist_bl_unhashed(n)) {
    __hlist_bl_del(n);
    n->pprev = nullptr;
  }
}

}  // namespace varnu
