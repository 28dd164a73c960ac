// PLACEHOLDER definitions of the shrinker lists and shrinker registration
// (include/varnu/list_lru_placeholder.h): one node, no memory groups, weak
// so that the page-cache work's own definitions replace them.  A registered
// shrinker is only remembered; nothing calls it until reclaim exists.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/list_lru_placeholder.h>
#include <varnu/slab.h>

namespace varnu {

// Keeps every shrinker list as one node, allocated at init, in which a spinlock guards a single
// list and its item count. Node and memory-group arguments are ignored, so the per-node calls
// forward to the per-group ones and all of them reach that one node. Add and delete treat a
// non-empty link as membership, so items must start initialised and leave through list_del_init. A
// walk runs the isolate callback on each item under the node lock. Registering a shrinker only
// initialises its list link.
__weak int __list_lru_init(list_lru *lru, bool, void *) {
  lru->node = static_cast<list_lru_node *>(kzalloc(sizeof(list_lru_node), GFP_KERNEL));
  if (!lru->node) return -ENOMEM;
  spin_lock_init(&lru->node->lock);
  list_init(&lru->node->lru.list);
  return 0;
}

__weak void list_lru_destroy(list_lru *lru) {
  if (!lru->node) return;
  kfree(lru->node);
  lru->node = nullptr;
}

// Returns false when the item is already linked, so a second add neither relinks it nor counts it
// twice; delete is the mirror image for an unlinked item.
__weak bool list_lru_add(list_lru *lru, list_link *item) {
  list_lru_node *n = lru->node;
  spin_lock(&n->lock);
  bool added = list_empty(item);
  if (added) {
    list_add_tail(item, &n->lru.list);
    n->lru.nr_items++;
  }
  spin_unlock(&n->lock);
  return added;
}

__weak bool list_lru_del(list_lru *lru, list_link *item) {
  list_lru_node *n = lru->node;
  spin_lock(&n->lock);
  bool removed = !list_empty(item);
  if (removed) {
    list_del_init(item);
    n->lru.nr_items--;
  }
  spin_unlock(&n->lock);
  return removed;
}

__weak unsigned long list_lru_count_one(list_lru *lru, int, mem_cgroup *) {
  if (!lru->node) return 0;
  spin_lock(&lru->node->lock);
  long count = lru->node->lru.nr_items;
  spin_unlock(&lru->node->lock);
  return count > 0 ? count : 0;
}

__weak unsigned long list_lru_count_node(list_lru *lru, int nid) { return list_lru_count_one(lru, nid, nullptr); }

// nr_to_walk is a budget taken one per visited item and kept across restarts, so retries end once
// it reaches zero; on return it holds what is left. The callback receives the node lock, and a
// retry result restarts from the head instead of trusting the saved next pointer.
__weak unsigned long list_lru_walk_one(list_lru *lru, int, mem_cgroup *, list_lru_walk_cb isolate, void *cb_arg,
                                       unsigned long *nr_to_walk) {
  list_lru_node *n = lru->node;
  unsigned long isolated = 0;
  spin_lock(&n->lock);
restart:
  for (list_link *item = n->lru.list.next, *next; item != &n->lru.list; item = next) {
    next = item->next;
    if (!*nr_to_walk) break;
    --*nr_to_walk;
    switch (isolate(item, &n->lru, &n->lock, cb_arg)) {
      case LRU_REMOVED_RETRY:
        isolated++;
        goto restart;
      case LRU_REMOVED:
        isolated++;
        break;
      case LRU_ROTATE:
        list_move_tail(item, &n->lru.list);
        break;
      case LRU_SKIP:
        break;
      case LRU_RETRY:
        goto restart;
      default:
        BUG();
    }
  }
  spin_unlock(&n->lock);
  return isolated;
}

__weak unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                        unsigned long *nr_to_walk) {
  return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

// Meant for isolate callbacks running under the node lock: it unlinks the item and lowers the
// count that the walk's list carries.
__weak void list_lru_isolate(list_lru_one *list, list_link *item) {
  list_del_init(item);
  list->nr_items--;
}

__weak void list_lru_isolate_move(list_lru_one *list, list_link *item, list_link *head) {
  list_move(item, head);
  list->nr_items--;
}

__weak int register_shrinker(shrinker *s) {
  list_init(&s->list);
  return 0;
}
__weak void unregister_shrinker(shrinker *) {}

}  // namespace varnu
