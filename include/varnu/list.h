// Embedded lists: the doubly linked `list_link` and the hash chains
// (`hlist_anchor`/`hlist_link`, and the nulls-terminated form).
//
// The links live inside the member objects, so one object can sit on
// several lists, no operation allocates, and removal needs only the link.
// Nothing here locks: the owner of a list serialises its writers.  The
// variants that lock-free readers may walk are in <varnu/rculist.h>.
#pragma once

#include <varnu/compiler.h>
#include <varnu/kernel.h>
#include <varnu/link_range.h>

namespace varnu {

// What a removed link is left holding.  Both addresses lie in the unmapped
// first page, so a later use of a stale link faults at a recognisable
// address.
constexpr uintptr_t LIST_POISON_NEXT = 0x00000100;
constexpr uintptr_t LIST_POISON_PREV = 0x00000200;

template <typename P>
__always_inline P *__list_poison(uintptr_t v) {
  return reinterpret_cast<P *>(v);
}

// ---------------------------------------------------------------------------
// Doubly linked circular lists.  The same type is the head (embedded in the
// owner) and the link in every member.  An empty list is a head pointing at
// itself both ways.

struct list_link {
  list_link *next;
  list_link *prev;
};

// Static initialiser of a head: `list_link foo = LIST_LINK_INIT(foo);`
#define LIST_LINK_INIT(name) \
  { &(name), &(name) }

__always_inline void list_init(list_link *head) {
  WRITE_ONCE(head->next, head);
  head->prev = head;
}

__always_inline void __list_add(list_link *n, list_link *prev, list_link *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  WRITE_ONCE(prev->next, n);
}

// Inserts n after `link` (at the front when `link` is the head).
__always_inline void list_add(list_link *n, list_link *link) { __list_add(n, link, link->next); }

// Inserts n before `link` (at the tail when `link` is the head).
__always_inline void list_add_tail(list_link *n, list_link *link) { __list_add(n, link->prev, link); }

__always_inline void __list_del(list_link *prev, list_link *next) {
  next->prev = prev;
  WRITE_ONCE(prev->next, next);
}

// Unlinks a member and poisons its link.
__always_inline void list_del(list_link *entry) {
  __list_del(entry->prev, entry->next);
  entry->next = __list_poison<list_link>(LIST_POISON_NEXT);
  entry->prev = __list_poison<list_link>(LIST_POISON_PREV);
}

// Unlinks a member and leaves its link an empty list, safe to delete again.
__always_inline void list_del_init(list_link *entry) {
  __list_del(entry->prev, entry->next);
  list_init(entry);
}

// n takes old's place; old is left as it was.
__always_inline void list_replace(list_link *old, list_link *n) {
  n->next = old->next;
  n->next->prev = n;
  n->prev = old->prev;
  n->prev->next = n;
}

__always_inline void list_replace_init(list_link *old, list_link *n) {
  list_replace(old, n);
  list_init(old);
}

// Moves a member to the front / the tail of another (or the same) list.
__always_inline void list_move(list_link *entry, list_link *head) {
  __list_del(entry->prev, entry->next);
  list_add(entry, head);
}
__always_inline void list_move_tail(list_link *entry, list_link *head) {
  __list_del(entry->prev, entry->next);
  list_add_tail(entry, head);
}

__always_inline bool list_is_last(const list_link *entry, const list_link *head) {
  return entry->next == head;
}
__always_inline bool list_empty(const list_link *head) { return READ_ONCE(head->next) == head; }

__always_inline void __list_splice(list_link *list, list_link *prev, list_link *next) {
  list_link *first = list->next;
  list_link *last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}

// Joins the members of `list`, in order, after / before `link` of another
// list.  The source head is left stale; the _init forms make it empty.
__always_inline void list_splice(list_link *list, list_link *link) {
  if (!list_empty(list)) __list_splice(list, link, link->next);
}
__always_inline void list_splice_tail(list_link *list, list_link *link) {
  if (!list_empty(list)) __list_splice(list, link->prev, link);
}
__always_inline void list_splice_init(list_link *list, list_link *link) {
  if (!list_empty(list)) {
    __list_splice(list, link, link->next);
    list_init(list);
  }
}
__always_inline void list_splice_tail_init(list_link *list, list_link *link) {
  if (!list_empty(list)) {
    __list_splice(list, link->prev, link);
    list_init(list);
  }
}

// The member that holds a link.
#define list_entry(link, type, member) container_of(link, type, member)
// The first / last member; the list must not be empty.
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)
#define list_last_entry(head, type, member) list_entry((head)->prev, type, member)
#define list_first_entry_or_null(head, type, member) \
  (::varnu::list_empty(head) ? nullptr : list_first_entry(head, type, member))

__always_inline list_link *__list_next(list_link *l) { return l->next; }
__always_inline list_link *__list_prev(list_link *l) { return l->prev; }

template <typename T, size_t Off, auto Step, bool Safe>
__always_inline auto __list_walk(list_link *head, list_link *first) {
  return link_range<T, Off, list_link, Step, Safe>(first, head);
}

// Every member, front to back / back to front:
//   for (foo *f : list_entries(&owner->foos, foo, link)) ...
// The _safe forms read the next link before visiting, so the visitor may
// delete (and free) the member it is given.
#define list_entries(head, type, member)                                               \
  ::varnu::__list_walk<type, __LINK_OFFSET(::varnu::list_link, type, member),        \
                       ::varnu::__list_next, false>((head), (head)->next)
#define list_entries_safe(head, type, member)                                          \
  ::varnu::__list_walk<type, __LINK_OFFSET(::varnu::list_link, type, member),        \
                       ::varnu::__list_next, true>((head), (head)->next)
#define list_entries_reverse(head, type, member)                                       \
  ::varnu::__list_walk<type, __LINK_OFFSET(::varnu::list_link, type, member),        \
                       ::varnu::__list_prev, false>((head), (head)->prev)
#define list_entries_reverse_safe(head, type, member)                                  \
  ::varnu::__list_walk<type, __LINK_OFFSET(::varnu::list_link, type, member),        \
                       ::varnu::__list_prev, true>((head), (head)->prev)

// ---------------------------------------------------------------------------
// Hash chains.  The anchor is one word so that a table of chains costs one
// word per bucket.  `back` addresses the word that points at this link (the
// previous member's `next` or the anchor's `first`); a link whose `back` is
// NULL is on no chain.

struct hlist_link {
  hlist_link *next;
  hlist_link **back;
};

struct hlist_anchor {
  hlist_link *first;
};

#define HLIST_ANCHOR_INIT \
  { nullptr }

__always_inline void hlist_anchor_init(hlist_anchor *a) { a->first = nullptr; }
__always_inline void hlist_link_init(hlist_link *l) {
  l->next = nullptr;
  l->back = nullptr;
}

__always_inline bool hlist_unhashed(const hlist_link *l) { return !l->back; }
__always_inline bool hlist_empty(const hlist_anchor *a) { return !READ_ONCE(a->first); }

__always_inline void __hlist_del(hlist_link *l) {
  hlist_link *next = l->next;
  hlist_link **back = l->back;
  WRITE_ONCE(*back, next);
  if (next) next->back = back;
}

// Unlinks a member and poisons its link.
__always_inline void hlist_del(hlist_link *l) {
  __hlist_del(l);
  l->next = __list_poison<hlist_link>(LIST_POISON_NEXT);
  l->back = __list_poison<hlist_link *>(LIST_POISON_PREV);
}

// Unlinks a hashed member and leaves its link unhashed (both words NULL);
// does nothing to an unhashed link.
__always_inline void hlist_del_init(hlist_link *l) {
  if (!hlist_unhashed(l)) {
    __hlist_del(l);
    hlist_link_init(l);
  }
}

__always_inline void hlist_add_head(hlist_link *n, hlist_anchor *a) {
  hlist_link *first = a->first;
  n->next = first;
  if (first) first->back = &n->next;
  WRITE_ONCE(a->first, n);
  n->back = &a->first;
}

// Inserts n in front of the chained member `next`.
__always_inline void hlist_add_before(hlist_link *n, hlist_link *next) {
  n->back = next->back;
  n->next = next;
  next->back = &n->next;
  WRITE_ONCE(*n->back, n);
}

// Inserts n behind the chained member `prev`.
__always_inline void hlist_add_behind(hlist_link *n, hlist_link *prev) {
  n->next = prev->next;
  WRITE_ONCE(prev->next, n);
  n->back = &prev->next;
  if (n->next) n->next->back = &n->next;
}

#define hlist_entry(link, type, member) container_of(link, type, member)

__always_inline hlist_link *__hlist_next(hlist_link *l) { return l->next; }

#define hlist_entries(anchor, type, member)                                                 \
  ::varnu::link_range<type, __LINK_OFFSET(::varnu::hlist_link, type, member),              \
                      ::varnu::hlist_link, ::varnu::__hlist_next, false>((anchor)->first, \
                                                                          nullptr)
#define hlist_entries_safe(anchor, type, member)                                            \
  ::varnu::link_range<type, __LINK_OFFSET(::varnu::hlist_link, type, member),              \
                      ::varnu::hlist_link, ::varnu::__hlist_next, true>((anchor)->first,  \
                                                                         nullptr)

// ---------------------------------------------------------------------------
// Nulls-terminated hash chains.  The end of a chain is not NULL but an odd
// word, the nulls marker (value << 1) | 1, so that a lock-free reader that
// reaches the end can tell whether it ended in the chain it started in.
// Links are word aligned, so bit 0 tells a marker from a link.

struct hlist_nulls_link {
  hlist_nulls_link *next;
  hlist_nulls_link **back;
};

struct hlist_nulls_anchor {
  hlist_nulls_link *first;
};

__always_inline hlist_nulls_link *nulls_marker(unsigned long value) {
  return reinterpret_cast<hlist_nulls_link *>((value << 1) | 1UL);
}
__always_inline bool is_a_nulls(const hlist_nulls_link *p) {
  return reinterpret_cast<uintptr_t>(p) & 1;
}
__always_inline unsigned long get_nulls_value(const hlist_nulls_link *p) {
  return reinterpret_cast<uintptr_t>(p) >> 1;
}

// A bucket of a table of such chains starts out as the marker of its own
// number (or of a base plus it).
__always_inline void hlist_nulls_anchor_init(hlist_nulls_anchor *a, unsigned long value) {
  a->first = nulls_marker(value);
}
__always_inline void hlist_nulls_link_init(hlist_nulls_link *l) {
  l->next = nullptr;
  l->back = nullptr;
}

__always_inline bool hlist_nulls_unhashed(const hlist_nulls_link *l) { return !l->back; }
__always_inline bool hlist_nulls_empty(const hlist_nulls_anchor *a) {
  return is_a_nulls(READ_ONCE(a->first));
}

__always_inline void hlist_nulls_add_head(hlist_nulls_link *n, hlist_nulls_anchor *a) {
  hlist_nulls_link *first = a->first;
  n->next = first;
  n->back = &a->first;
  if (!is_a_nulls(first)) first->back = &n->next;
  WRITE_ONCE(a->first, n);
}

__always_inline void __hlist_nulls_del(hlist_nulls_link *l) {
  hlist_nulls_link *next = l->next;
  hlist_nulls_link **back = l->back;
  WRITE_ONCE(*back, next);
  if (!is_a_nulls(next)) next->back = back;
}

__always_inline void hlist_nulls_del(hlist_nulls_link *l) {
  __hlist_nulls_del(l);
  l->next = __list_poison<hlist_nulls_link>(LIST_POISON_NEXT);
  l->back = __list_poison<hlist_nulls_link *>(LIST_POISON_PREV);
}

__always_inline void hlist_nulls_del_init(hlist_nulls_link *l) {
  if (!hlist_nulls_unhashed(l)) {
    __hlist_nulls_del(l);
    hlist_nulls_link_init(l);
  }
}

#define hlist_nulls_entry(link, type, member) container_of(link, type, member)

// A walk over a nulls chain that records where it ended: after the loop,
// `*end_out` holds the marker that ended the chain (or the link the walk
// stopped at when the visitor broke out).
template <typename T, size_t Off, bool Rcu>
class hlist_nulls_range {
 public:
  class iterator {
   public:
    iterator(hlist_nulls_link *cur, hlist_nulls_link **out) : cur_(cur), out_(out) {
      if (out_) *out_ = cur_;
    }
    T *operator*() const { return __container_of<T, hlist_nulls_link>(cur_, Off); }
    iterator &operator++() {
      cur_ = Rcu ? READ_ONCE(cur_->next) : cur_->next;
      if (out_) *out_ = cur_;
      return *this;
    }
    // Only ever compared with end(): the walk stops at any marker.
    bool operator!=(const iterator &) const { return !is_a_nulls(cur_); }

   private:
    hlist_nulls_link *cur_;
    hlist_nulls_link **out_;
  };

  hlist_nulls_range(hlist_nulls_link *first, hlist_nulls_link **end_out)
      : first_(first), out_(end_out) {}
  iterator begin() const { return iterator(first_, out_); }
  iterator end() const { return iterator(nullptr, nullptr); }

 private:
  hlist_nulls_link *first_;
  hlist_nulls_link **out_;
};

#define hlist_nulls_entries(anchor, type, member, end_out)                                \
  ::varnu::hlist_nulls_range<type, __LINK_OFFSET(::varnu::hlist_nulls_link, type, member), \
                             false>((anchor)->first, (end_out))

}  // namespace varnu
