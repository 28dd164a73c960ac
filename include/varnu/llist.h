// Lock-less singly linked stacks.
//
// Members are pushed and popped at the head only, with compare-and-exchange
// on the head word.  Any number of pushers and of takers of the whole list
// may run at once without a lock.  `llist_del_first` may run alongside
// pushers, but its callers must serialise among themselves: a member popped
// and pushed again between another popper's read and exchange would let
// that exchange succeed with a stale `next`.
#pragma once

#include <mips/cmpxchg.h>
#include <varnu/link_range.h>

namespace varnu {

struct llist_link {
  llist_link *next;
};

struct llist_anchor {
  llist_link *first;
};

#define LLIST_ANCHOR_INIT \
  { nullptr }

__always_inline void llist_init(llist_anchor *a) { a->first = nullptr; }
__always_inline bool llist_empty(const llist_anchor *a) { return READ_ONCE(a->first) == nullptr; }

// Pushes the chain first..last (already linked through `next`) in front of
// the current first member; true when the list was empty before.
bool llist_add_batch(llist_link *first, llist_link *last, llist_anchor *anchor);

__always_inline bool llist_add(llist_link *link, llist_anchor *anchor) {
  return llist_add_batch(link, link, anchor);
}

// Pops the first member, or NULL.  One caller at a time (see above).
llist_link *llist_del_first(llist_anchor *anchor);

// Takes the whole list: the detached chain, newest member first.
__always_inline llist_link *llist_del_all(llist_anchor *anchor) {
  return xchg(&anchor->first, static_cast<llist_link *>(nullptr));
}

// Reverses a detached chain in place (so that members come in the order
// they were pushed) and returns its new first member.
llist_link *llist_reverse_order(llist_link *first);

#define llist_entry(link, type, member) container_of(link, type, member)

__always_inline llist_link *__llist_next(llist_link *l) { return l->next; }

// The members of a detached chain starting at `first`; the _safe form
// reads `next` before visiting, so the visitor may free the member.
#define llist_entries(first, type, member)                                            \
  ::varnu::link_range<type, __LINK_OFFSET(::varnu::llist_link, type, member),        \
                      ::varnu::llist_link, ::varnu::__llist_next, false>((first), nullptr)
#define llist_entries_safe(first, type, member)                                       \
  ::varnu::link_range<type, __LINK_OFFSET(::varnu::llist_link, type, member),        \
                      ::varnu::llist_link, ::varnu::__llist_next, true>((first), nullptr)

}  // namespace varnu
