// Lock-less singly linked stacks: push, pop and reversal.
//
// The compare-and-exchange is the processor's load-linked/store-conditional
// loop with full barriers on both sides.
#include <mips/barrier.h>
#include <mips/cmpxchg.h>
#include <varnu/llist.h>

namespace varnu {

bool llist_add_batch(llist_link *first, llist_link *last, llist_anchor *anchor) {
  llist_link *head;
  do {
    head = READ_ONCE(anchor->first);
    WRITE_ONCE(last->next, head);
  } while (cmpxchg(&anchor->first, head, first) != head);
  return head == nullptr;
}

llist_link *llist_del_first(llist_anchor *anchor) {
  llist_link *entry = smp_load_acquire(&anchor->first);
  for (;;) {
    if (!entry) return nullptr;
    llist_link *next = READ_ONCE(entry->next);
    llist_link *found = cmpxchg(&anchor->first, entry, next);
    if (found == entry) return entry;
    entry = found;
  }
}

llist_link *llist_reverse_order(llist_link *first) {
  llist_link *reversed = nullptr;
  while (first) {
    llist_link *next = first->next;
    first->next = reversed;
    reversed = first;
    first = next;
  }
  return reversed;
}

}  // namespace varnu
