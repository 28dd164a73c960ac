// Lists of reclaimable objects for caches with a shrinker: one list per
// memory node (optionally split per memory cgroup), with the counts the
// shrinker's count callback reads and a walk whose isolate callback its
// scan callback runs.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct mem_cgroup;

// What an isolate callback did with an item.
enum lru_status {
  LRU_REMOVED = 0,        // removed from the list
  LRU_REMOVED_RETRY = 1,  // removed; the lock was dropped and retaken
  LRU_ROTATE = 2,         // move to the list tail
  LRU_SKIP = 3,           // leave it
  LRU_RETRY = 4,          // the lock was dropped and retaken: start over
};

// One list with its count.
struct list_lru_one {
  list_link list;
  s32 nr_items;
};

// A node's lists.
struct list_lru_node {
  spinlock lock;
  list_lru_one lru;  // the node's own list
  // Per memory cgroup, indexed by the cgroup's kernel-memory cache id
  // (NULL unless the lru is cgroup aware).
  list_lru_one **memcg_lrus;
};

struct list_lru {
  list_lru_node *node;  // one per memory node
  list_link list;       // on list_lrus
};

using list_lru_walk_cb = lru_status (*)(list_link *item, list_lru_one *list, spinlock *lock, void *cb_arg);

// 0 or -ENOMEM.
int __list_lru_init(list_lru *lru, bool memcg_aware, void *key);
__always_inline int list_lru_init(list_lru *lru) { return __list_lru_init(lru, false, nullptr); }
__always_inline int list_lru_init_memcg(list_lru *lru) { return __list_lru_init(lru, true, nullptr); }
void list_lru_destroy(list_lru *lru);

// The item is a list link, pointing to itself while unlisted.  True if it
// was added (removed), false if it already was (was not) on a list.
bool list_lru_add(list_lru *lru, list_link *item);
bool list_lru_del(list_lru *lru, list_link *item);

unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg);
unsigned long list_lru_count_node(list_lru *lru, int nid);
__always_inline unsigned long list_lru_count(list_lru *lru) { return list_lru_count_node(lru, 0); }

// For isolate callbacks: unlink the item (re-initialised), or move it to
// the head of a private list; both decrement the list's count.
void list_lru_isolate(list_lru_one *list, list_link *item);
void list_lru_isolate_move(list_lru_one *list, list_link *item, list_link *head);

// Walk at most *nr_to_walk items (decremented as they are visited); the
// number isolated.
unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
                                void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk);
__always_inline unsigned long list_lru_walk(list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
                                            unsigned long nr_to_walk) {
  return list_lru_walk_node(lru, 0, isolate, cb_arg, &nr_to_walk);
}

// Size of the memory controller's kernel-memory cache-id space
// (PLACEHOLDER: the memory-cgroup issue owns it; 0 until it exists).
extern int memcg_nr_cache_ids;

// The memory controller's calls when its id space grows and when a cgroup
// dies.
int memcg_update_all_list_lrus(int new_size);
void memcg_drain_all_list_lrus(int src_idx, int dst_idx);

}  // namespace varnu
