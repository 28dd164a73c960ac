// PLACEHOLDER for the shrinker-list type and the shrinker registration of
// the page-cache work (its own list_lru.h and shrinker.h replace this
// header and fs/list_lru_placeholder.cc).  Only what the superblock and
// the inode cache use is here, under the names the page-cache code gives
// them: one memory node, no memory-group lists.  The functions are weak
// definitions so that the real ones take over at link time.
#pragma once

#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct mem_cgroup;

// One list with its item count.
struct list_lru_one {
  list_link list;
  long nr_items;
};

// The per-node record (one node in this system).
struct list_lru_node {
  spinlock lock;
  list_lru_one lru;
};

struct list_lru {
  list_lru_node *node;  // null until initialised
};

// Answers of a walk's isolate callback.
enum lru_status {
  LRU_REMOVED = 0,        // taken off the list: counted as isolated
  LRU_REMOVED_RETRY = 1,  // as removed, the lock was dropped and retaken
  LRU_ROTATE = 2,         // moved to the list tail
  LRU_SKIP = 3,           // left alone
  LRU_RETRY = 4,          // the lock was dropped and retaken: restart
};

typedef lru_status (*list_lru_walk_cb)(list_link *item, list_lru_one *list, spinlock *lock, void *cb_arg);

int __list_lru_init(list_lru *lru, bool memcg_aware, void *key);
inline int list_lru_init_memcg(list_lru *lru) { return __list_lru_init(lru, true, nullptr); }
void list_lru_destroy(list_lru *lru);
bool list_lru_add(list_lru *lru, list_link *item);
bool list_lru_del(list_lru *lru, list_link *item);
unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg);
unsigned long list_lru_count_node(list_lru *lru, int nid);
unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate, void *cb_arg,
                                unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk);
void list_lru_isolate(list_lru_one *list, list_link *item);
void list_lru_isolate_move(list_lru_one *list, list_link *item, list_link *head);

// --- Shrinkers -------------------------------------------------------------

// What reclaim asks of one shrinker.
struct shrink_control {
  gfp_t gfp_mask;              // the allocation that caused reclaim (0x80: may enter filesystems)
  unsigned long nr_to_scan;    // objects to scan
  unsigned long nr_scanned;    // objects scanned (out)
  int nid;                     // memory node
  mem_cgroup *memcg;           // memory group, or none
};

constexpr unsigned long SHRINK_STOP = ~0UL;
constexpr int DEFAULT_SEEKS = 2;
constexpr unsigned SHRINKER_NUMA_AWARE = 0x1;
constexpr unsigned SHRINKER_MEMCG_AWARE = 0x2;

struct shrinker {
  unsigned long (*count_objects)(shrinker *s, shrink_control *sc);
  unsigned long (*scan_objects)(shrinker *s, shrink_control *sc);
  int seeks;
  long batch;
  unsigned long flags;
  list_link list;         // on the registered shrinkers
  long *nr_deferred;
};

int register_shrinker(shrinker *s);
void unregister_shrinker(shrinker *s);

}  // namespace varnu
