// PLACEHOLDER: wait queues, reduced to what the scalable bitmaps' wake-ups
// need (a head with its lock and entries, adding and removing entries, and
// waking non-exclusive entries and up to a number of exclusive ones through
// each entry's wake function), until the scheduler issue builds them with
// sleeping tasks; it replaces this header.  Nothing here sleeps: an
// entry's wake function decides what waking means.
#pragma once

#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);

constexpr unsigned int WQ_FLAG_EXCLUSIVE = 0x01;
// Task state mask of a normal wake-up.
constexpr unsigned int TASK_NORMAL = 3;

struct wait_queue_entry {
  unsigned int flags;
  void *private_;
  wait_queue_func_t func;
  list_link entry;
};

struct wait_queue_head {
  spinlock lock;
  list_link head;
};

struct lock_class_key {};

inline void __init_waitqueue_head(wait_queue_head *wq_head, const char *, lock_class_key *) {
  spin_lock_init(&wq_head->lock);
  list_init(&wq_head->head);
}

inline bool waitqueue_active(wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }

inline void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  unsigned long flags;
  wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&wq_head->lock, flags);
  list_add(&wq_entry->entry, &wq_head->head);
  spin_unlock_irqrestore(&wq_head->lock, flags);
}

inline void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  unsigned long flags;
  wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
  spin_lock_irqsave(&wq_head->lock, flags);
  list_add_tail(&wq_entry->entry, &wq_head->head);
  spin_unlock_irqrestore(&wq_head->lock, flags);
}

inline void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  unsigned long flags;
  spin_lock_irqsave(&wq_head->lock, flags);
  list_del(&wq_entry->entry);
  spin_unlock_irqrestore(&wq_head->lock, flags);
}

// Wakes every non-exclusive entry and nr_exclusive exclusive ones whose
// wake function reports success, in queue order.
inline void __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key) {
  unsigned long flags;
  spin_lock_irqsave(&wq_head->lock, flags);
  for (wait_queue_entry *curr : list_entries_safe(&wq_head->head, wait_queue_entry, entry)) {
    unsigned int wflags = curr->flags;
    int ret = curr->func(curr, mode, 0, key);
    if (ret < 0) break;
    if (ret && (wflags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
  }
  spin_unlock_irqrestore(&wq_head->lock, flags);
}

inline void wake_up(wait_queue_head *wq_head) { __wake_up(wq_head, TASK_NORMAL, 1, nullptr); }

}  // namespace varnu
