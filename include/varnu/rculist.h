// The list and hash-chain operations that are safe against concurrent
// lock-free readers (inside an RCU read-side section).  Writers still
// serialise among themselves under the owner's lock.
//
// The rules that make it work:
//  - insert: every field of the new link is written first, then a full
//    barrier, then the one store that makes the link reachable; the
//    follower's back-pointer is set after that store;
//  - delete: the removed link keeps its `next`, so a reader standing on it
//    can still move on; only the back-pointer is poisoned.  The member may
//    be freed only after a grace period;
//  - readers load each `next` once and follow it, never a back-pointer.
#pragma once

#include <mips/barrier.h>
#include <varnu/list.h>

namespace varnu {

// The store that makes a fully written link reachable: a full barrier, then
// one plain store.
template <typename P>
__always_inline void __list_publish(P **slot, P *link) {
  smp_store_release(slot, link);
}

// ---------------------------------------------------------------------------
// list_link

__always_inline void __list_add_rcu(list_link *n, list_link *prev, list_link *next) {
  n->next = next;
  n->prev = prev;
  __list_publish(&prev->next, n);
  next->prev = n;
}

__always_inline void list_add_rcu(list_link *n, list_link *link) {
  __list_add_rcu(n, link, link->next);
}
__always_inline void list_add_tail_rcu(list_link *n, list_link *link) {
  __list_add_rcu(n, link->prev, link);
}

__always_inline void list_del_rcu(list_link *entry) {
  __list_del(entry->prev, entry->next);
  entry->prev = __list_poison<list_link>(LIST_POISON_PREV);
}

__always_inline void list_replace_rcu(list_link *old, list_link *n) {
  n->next = old->next;
  n->prev = old->prev;
  __list_publish(&n->prev->next, n);
  n->next->prev = n;
  old->prev = __list_poison<list_link>(LIST_POISON_PREV);
}

__always_inline list_link *__list_next_rcu(list_link *l) { return READ_ONCE(l->next); }

#define list_entries_rcu(head, type, member)                                         \
  ::varnu::__list_walk<type, __LINK_OFFSET(::varnu::list_link, type, member),      \
                       ::varnu::__list_next_rcu, false>((head),                      \
                                                        ::varnu::READ_ONCE((head)->next))

// ---------------------------------------------------------------------------
// hlist

__always_inline void hlist_add_head_rcu(hlist_link *n, hlist_anchor *a) {
  hlist_link *first = a->first;
  n->next = first;
  n->back = &a->first;
  __list_publish(&a->first, n);
  if (first) first->back = &n->next;
}

__always_inline void hlist_add_before_rcu(hlist_link *n, hlist_link *next) {
  n->back = next->back;
  n->next = next;
  __list_publish(n->back, n);
  next->back = &n->next;
}

__always_inline void hlist_add_behind_rcu(hlist_link *n, hlist_link *prev) {
  n->next = prev->next;
  n->back = &prev->next;
  __list_publish(&prev->next, n);
  if (n->next) n->next->back = &n->next;
}

__always_inline void hlist_del_rcu(hlist_link *l) {
  __hlist_del(l);
  l->back = __list_poison<hlist_link *>(LIST_POISON_PREV);
}

// Unlinks a hashed member; its `back` becomes NULL (unhashed) and its
// `next` stays for readers standing on it.
__always_inline void hlist_del_init_rcu(hlist_link *l) {
  if (!hlist_unhashed(l)) {
    __hlist_del(l);
    l->back = nullptr;
  }
}

__always_inline void hlist_replace_rcu(hlist_link *old, hlist_link *n) {
  hlist_link *next = old->next;
  n->next = next;
  n->back = old->back;
  __list_publish(n->back, n);
  if (next) next->back = &n->next;
  old->back = __list_poison<hlist_link *>(LIST_POISON_PREV);
}

__always_inline hlist_link *__hlist_next_rcu(hlist_link *l) { return READ_ONCE(l->next); }

#define hlist_entries_rcu(anchor, type, member)                                           \
  ::varnu::link_range<type, __LINK_OFFSET(::varnu::hlist_link, type, member),            \
                      ::varnu::hlist_link, ::varnu::__hlist_next_rcu, false>(            \
      ::varnu::READ_ONCE((anchor)->first), nullptr)

// ---------------------------------------------------------------------------
// Nulls-terminated chains

__always_inline void hlist_nulls_add_head_rcu(hlist_nulls_link *n, hlist_nulls_anchor *a) {
  hlist_nulls_link *first = a->first;
  n->next = first;
  n->back = &a->first;
  __list_publish(&a->first, n);
  if (!is_a_nulls(first)) first->back = &n->next;
}

__always_inline void hlist_nulls_del_rcu(hlist_nulls_link *l) {
  __hlist_nulls_del(l);
  l->back = __list_poison<hlist_nulls_link *>(LIST_POISON_PREV);
}

__always_inline void hlist_nulls_del_init_rcu(hlist_nulls_link *l) {
  if (!hlist_nulls_unhashed(l)) {
    __hlist_nulls_del(l);
    l->back = nullptr;
  }
}

// A lock-free walk of one bucket; afterwards `*end_out` is the marker that
// ended the walk, to be compared with the bucket's own:
//   hlist_nulls_link *end;
//   again:
//   for (sock *s : hlist_nulls_entries_rcu(&bucket, sock, node, &end)) ...
//   if (get_nulls_value(end) != slot) goto again;
#define hlist_nulls_entries_rcu(anchor, type, member, end_out)                             \
  ::varnu::hlist_nulls_range<type, __LINK_OFFSET(::varnu::hlist_nulls_link, type, member), \
                             true>(::varnu::READ_ONCE((anchor)->first), (end_out))

}  // namespace varnu
