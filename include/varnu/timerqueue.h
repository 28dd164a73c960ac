// Timer queues: entries ordered by a 64-bit expiry in a red-black tree,
// with the earliest entry cached so that "what expires next" is constant
// time.  Used by the high-resolution timer bases and the alarm timers; the
// owner's lock guards the queue.
#pragma once

#include <varnu/rbtree.h>

namespace varnu {

// Signed 64-bit nanoseconds.
typedef s64 ktime;

struct timerqueue_entry {
  rbtree_node node;
  ktime expires;
};

struct timerqueue {
  rbtree_root root;
  timerqueue_entry *next;  // the earliest entry, NULL when empty
};

#define TIMERQUEUE_INIT \
  { {nullptr}, nullptr }

__always_inline void timerqueue_init_head(timerqueue *q) {
  q->root.node = nullptr;
  q->next = nullptr;
}

// An entry starts out not queued (it carries the empty mark).
__always_inline void timerqueue_init(timerqueue_entry *e) { rb_clear_node(&e->node); }

__always_inline timerqueue_entry *timerqueue_getnext(const timerqueue *q) { return q->next; }

// Queues an entry behind those of equal expiry; true when it became the
// earliest.
bool timerqueue_add(timerqueue *q, timerqueue_entry *e);
// Removes an entry and marks it not queued; true while the queue still
// holds entries.
bool timerqueue_del(timerqueue *q, timerqueue_entry *e);
// The next entry in expiry order, or NULL at the end (or for NULL).
timerqueue_entry *timerqueue_iterate_next(timerqueue_entry *e);

}  // namespace varnu
