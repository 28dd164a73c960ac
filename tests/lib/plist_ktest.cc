// The priority-sorted list ordering cases in the test image: the order
// list and the ring of run heads after each case's operations.
#include "host/ktest.h"

#include <varnu/plist.h>

#include "lib/plist_cases.h"

namespace {

using namespace varnu;

// A list member and its number; each member's id equals its index in w, so table numbers pick it
// out directly.
struct waiter {
  int id;
  plist_link node;
};

KTEST_TABLE(LibPlist, Ordering, plist_cases::ordering, c) {
  plist_anchor anchor;
  plist_anchor_init(&anchor);
  waiter w[8];
  int added = 0;
  for (int i = 0; i < c.nsteps; i++) {
    const auto &s = c.steps[i];
    switch (s.op) {
      case plist_cases::ADD:
        w[added].id = added;
        plist_link_init(&w[added].node, s.arg);
        plist_add(&w[added].node, &anchor);
        added++;
        break;
      case plist_cases::DEL:
        plist_del(&w[s.arg].node, &anchor);
        KTEST_EXPECT_TRUE(plist_link_empty(&w[s.arg].node));
        break;
      case plist_cases::REQUEUE:
        plist_requeue(&w[s.arg].node, &anchor);
        break;
    }
  }
  int n = 0;
  // Follow the order list from the anchor; the n < 8 bound keeps a broken list from looping
  // forever, and the count check below still catches one that is too long.
  for (list_link *l = anchor.order_list.next; l != &anchor.order_list && n < 8; l = l->next, n++) {
    // The order link sits inside the plist_link, which sits inside the waiter, so two container_of
    // steps lead back to the member.
    waiter *m = container_of(container_of(l, plist_link, order_link), waiter, node);
    KTEST_EXPECT_EQ(m->id, c.order[n]);
  }
  KTEST_EXPECT_EQ(n, c.norder);
  KTEST_EXPECT_EQ(plist_empty(&anchor), c.norder == 0);
  // An empty list has no first member, so there is no ring to walk.
  if (!c.norder) return;
  plist_link *first = plist_first(&anchor), *p = first;
  int k = 0;
  do {
    if (k < c.nring) KTEST_EXPECT_EQ(container_of(p, waiter, node)->id, c.ring[k]);
    k++;
    p = container_of(p->run_link.next, plist_link, run_link);
  } while (p != first && k < 9);
  KTEST_EXPECT_EQ(k, c.nring);
}

}  // namespace
