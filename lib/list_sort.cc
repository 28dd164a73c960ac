// Stable merge sort of a list.
//
// The list is cut open into a NULL-terminated chain (`prev` is not kept
// during the sort) and fed one member at a time into pending runs: slot k
// holds a sorted run of up to 2^k members, like the digits of a binary
// counter.  At the end the runs are merged from the smallest up, and the
// last merge restores the `prev` links and the circle through the head.
// Twenty-one slots and no allocation.
#include <varnu/kernel.h>
#include <varnu/list_sort.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

constexpr int MAX_LIST_LENGTH_BITS = 20;

typedef int (*list_cmp)(void *priv, list_link *a, list_link *b);

// Merges two NULL-terminated runs; on equal members `a` (the older run)
// goes first.
list_link *merge(void *priv, list_cmp cmp, list_link *a, list_link *b) {
  list_link head, *tail = &head;

  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return head.next;
}

// The final merge: also rebuilds the `prev` links and closes the circle
// through `head`.
void merge_and_restore_back_links(void *priv, list_cmp cmp, list_link *head, list_link *a,
                                  list_link *b) {
  list_link *tail = head;
  u8 count = 0;

  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a->prev = tail;
      a = a->next;
    } else {
      tail->next = b;
      b->prev = tail;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;

  do {
    // The rest of one run needs no comparing, but a very long walk still
    // calls compare now and then (with both arguments the same member) so
    // that the caller's compare may yield the processor.
    if (unlikely(!++count)) cmp(priv, tail->next, tail->next);
    tail->next->prev = tail;
    tail = tail->next;
  } while (tail->next);

  tail->next = head;
  head->prev = tail;
}

bool warned_too_long;

}  // namespace

void list_sort(void *priv, list_link *head, list_cmp cmp) {
  list_link *part[MAX_LIST_LENGTH_BITS + 1] = {};
  int lev;
  int max_lev = 0;

  if (list_empty(head)) return;

  head->prev->next = nullptr;
  list_link *list = head->next;

  while (list) {
    list_link *cur = list;
    list = list->next;
    cur->next = nullptr;

    for (lev = 0; part[lev]; lev++) {
      cur = merge(priv, cmp, part[lev], cur);
      part[lev] = nullptr;
    }
    if (lev > max_lev) {
      if (unlikely(lev >= static_cast<int>(ARRAY_SIZE(part)) - 1)) {
        // More than 2^20 members: keep merging into the last slot but one.
        if (!warned_too_long) {
          warned_too_long = true;
          printk(KERN_DEBUG "list too long for efficiency\n");
        }
        lev--;
      }
      max_lev = lev;
    }
    part[lev] = cur;
  }

  for (lev = 0; lev < max_lev; lev++)
    if (part[lev]) list = merge(priv, cmp, part[lev], list);

  merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}

}  // namespace varnu
