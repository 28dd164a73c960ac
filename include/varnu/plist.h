// Priority-sorted lists.
//
// Every member sits on the order list, sorted by `priority` ascending
// (smaller first), members of equal priority in insertion order.  The first
// member of each run of equal priority (the run head) is also on a ring
// through `run_link`, one member per distinct priority, in ascending order,
// so an insertion walks the distinct priorities rather than every member.
// The ring has no head of its own; members that are not run heads keep an
// empty `run_link`.  The owner's lock guards the list.
#pragma once

#include <varnu/list.h>

namespace varnu {

struct plist_anchor {
  list_link order_list;
};

struct plist_link {
  int priority;
  list_link run_link;
  list_link order_link;
};

#define PLIST_ANCHOR_INIT(name) \
  { LIST_LINK_INIT((name).order_list) }
#define PLIST_LINK_INIT(name, prio) \
  { (prio), LIST_LINK_INIT((name).run_link), LIST_LINK_INIT((name).order_link) }

__always_inline void plist_anchor_init(plist_anchor *a) { list_init(&a->order_list); }

__always_inline void plist_link_init(plist_link *l, int priority) {
  l->priority = priority;
  list_init(&l->run_link);
  list_init(&l->order_link);
}

__always_inline bool plist_empty(const plist_anchor *a) { return list_empty(&a->order_list); }

// True when the member is on no list.
__always_inline bool plist_link_empty(const plist_link *l) { return list_empty(&l->order_link); }

// The first / last member (lowest / highest priority); the list must not be
// empty.
__always_inline plist_link *plist_first(const plist_anchor *a) {
  return list_entry(a->order_list.next, plist_link, order_link);
}
__always_inline plist_link *plist_last(const plist_anchor *a) {
  return list_entry(a->order_list.prev, plist_link, order_link);
}

#define plist_first_entry(anchor, type, member) \
  container_of(::varnu::plist_first(anchor), type, member)
#define plist_last_entry(anchor, type, member) \
  container_of(::varnu::plist_last(anchor), type, member)

// Members in priority order (the _safe form tolerates deleting the member
// being visited).
#define plist_entries(anchor, type, member)                                             \
  ::varnu::__list_walk<type,                                                            \
                       __LINK_OFFSET(::varnu::plist_link, type, member) +               \
                           offsetof(::varnu::plist_link, order_link),                   \
                       ::varnu::__list_next, false>(&(anchor)->order_list,              \
                                                    (anchor)->order_list.next)
#define plist_entries_safe(anchor, type, member)                                        \
  ::varnu::__list_walk<type,                                                            \
                       __LINK_OFFSET(::varnu::plist_link, type, member) +               \
                           offsetof(::varnu::plist_link, order_link),                   \
                       ::varnu::__list_next, true>(&(anchor)->order_list,               \
                                                   (anchor)->order_list.next)

void plist_add(plist_link *link, plist_anchor *anchor);
void plist_del(plist_link *link, plist_anchor *anchor);
void plist_requeue(plist_link *link, plist_anchor *anchor);

}  // namespace varnu
