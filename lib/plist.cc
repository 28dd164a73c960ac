// Priority-sorted lists: the out-of-line insert, delete and requeue.
#include <varnu/bug.h>
#include <varnu/plist.h>

namespace varnu {

static plist_link *run_entry(list_link *l) { return list_entry(l, plist_link, run_link); }
static plist_link *order_entry(list_link *l) { return list_entry(l, plist_link, order_link); }

// Inserts behind every member of equal or smaller priority.  A link that is
// still on a list is reported and inserted anyway.
void plist_add(plist_link *link, plist_anchor *anchor) {
  WARN_ON(!list_empty(&link->order_link));
  WARN_ON(!list_empty(&link->run_link));

  list_link *reach = &anchor->order_list;
  if (plist_empty(anchor)) {
    // The whole list: a ring of one run head.
    list_add_tail(&link->order_link, reach);
    return;
  }

  // One step per distinct priority, from the first run head, to the first
  // run head of higher priority (or all the way round to the start).
  plist_link *first = plist_first(anchor);
  plist_link *iter = first;
  plist_link *prev = nullptr;
  do {
    if (link->priority < iter->priority) {
      reach = &iter->order_link;
      break;
    }
    prev = iter;
    iter = run_entry(iter->run_link.next);
  } while (iter != first);

  if (!prev || prev->priority != link->priority) list_add_tail(&link->run_link, &iter->run_link);
  list_add_tail(&link->order_link, reach);
}

// Removes a member; a run head hands the ring on to the next member of its
// run.  Both links are left empty.
void plist_del(plist_link *link, plist_anchor *anchor) {
  if (!list_empty(&link->run_link)) {
    if (link->order_link.next != &anchor->order_list) {
      plist_link *next = order_entry(link->order_link.next);
      if (list_empty(&next->run_link)) list_add(&next->run_link, &link->run_link);
    }
    list_del_init(&link->run_link);
  }
  list_del_init(&link->order_link);
}

// Moves a member behind the other members of its priority (round robin
// among equals).
void plist_requeue(plist_link *link, plist_anchor *anchor) {
  BUG_ON(plist_empty(anchor));
  BUG_ON(plist_link_empty(link));

  if (link == plist_last(anchor)) return;
  plist_link *next = order_entry(link->order_link.next);
  if (next->priority != link->priority) return;

  plist_del(link, anchor);
  list_link *pos = &next->order_link;
  while (pos != &anchor->order_list && order_entry(pos)->priority == link->priority)
    pos = pos->next;
  list_add_tail(&link->order_link, pos);
}

}  // namespace varnu
