// Timer queues on red-black trees with the earliest entry cached.
#include <varnu/bug.h>
#include <varnu/timerqueue.h>

namespace varnu {

static timerqueue_entry *tq_entry(rbtree_node *n) {
  return rb_entry(n, timerqueue_entry, node);
}

bool timerqueue_add(timerqueue *q, timerqueue_entry *e) {
  // An entry that does not carry the empty mark was either never set up or
  // is queued already; said once, and linked all the same.
  WARN_ON_ONCE(!rb_empty_node(&e->node));

  rbtree_node **link = &q->root.node;
  rbtree_node *parent = nullptr;
  while (*link) {
    parent = *link;
    // Equal expiries go right: they stay in the order they were added.
    link = e->expires < tq_entry(parent)->expires ? &parent->left : &parent->right;
  }
  rb_link_node(&e->node, parent, link);
  rb_insert_color(&e->node, &q->root);

  if (!q->next || e->expires < q->next->expires) {
    q->next = e;
    return true;
  }
  return false;
}

bool timerqueue_del(timerqueue *q, timerqueue_entry *e) {
  // An entry with the empty mark is on no queue: erasing it would write
  // through whatever stale links it still holds into the tree, so it is
  // reported (once) and the queue is left alone.
  if (WARN_ON_ONCE(rb_empty_node(&e->node))) return q->next != nullptr;

  if (q->next == e) {
    rbtree_node *n = rb_next(&e->node);
    q->next = n ? tq_entry(n) : nullptr;
  }
  rb_erase(&e->node, &q->root);
  rb_clear_node(&e->node);
  return q->next != nullptr;
}

timerqueue_entry *timerqueue_iterate_next(timerqueue_entry *e) {
  if (!e) return nullptr;
  rbtree_node *n = rb_next(&e->node);
  return n ? tq_entry(n) : nullptr;
}

}  // namespace varnu
