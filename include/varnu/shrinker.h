// Shrinkers: caches outside the page cache register a pair of callbacks
// that reclaim calls to learn how many objects could be freed and to free
// some of them, with a share proportional to the LRU pages it scanned.
#pragma once

#include <varnu/atomic.h>
#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/rwsem.h>
#include <varnu/types.h>

namespace varnu {

struct mem_cgroup;

// Built for each call of a shrinker's callbacks.
struct shrink_control {
  gfp_t gfp_mask;
  unsigned long nr_to_scan;  // objects to scan
  int nid;                   // node (0 unless the shrinker is node-aware)
  mem_cgroup *memcg;         // NULL for global reclaim
};

// scan_objects' answer when it cannot make progress in this context: no
// further calls in this pass.
constexpr unsigned long SHRINK_STOP = ~0UL;

struct shrinker {
  // Freeable objects, 0 for none.
  unsigned long (*count_objects)(shrinker *s, shrink_control *sc);
  // Frees up to sc->nr_to_scan objects; the number freed or SHRINK_STOP.
  unsigned long (*scan_objects)(shrinker *s, shrink_control *sc);
  int seeks;          // cost of recreating an object; pressure is inversely proportional
  s32 batch;          // objects per scan call, 0 for the default 128
  unsigned long flags;
  list_link list;     // on shrinker_list once registered
  atomic_t *nr_deferred;  // one counter per node: scan work carried over
};

constexpr int DEFAULT_SEEKS = 2;
constexpr long SHRINK_BATCH = 128;
constexpr unsigned long SHRINKER_NUMA_AWARE = 1 << 0;
constexpr unsigned long SHRINKER_MEMCG_AWARE = 1 << 1;

// The registered shrinkers in registration order; reclaim holds the
// semaphore for reading, registration for writing.
extern list_link shrinker_list;
extern rwsem shrinker_rwsem;

// 0, or -ENOMEM when the deferred counter cannot be allocated.
int register_shrinker(shrinker *s);
// Waits for every running pass; then the shrinker is never called again.
void unregister_shrinker(shrinker *s);

// One pass over every shrinker for a node: scanned of eligible LRU pages
// were scanned.  Returns the objects freed.
unsigned long shrink_slab(gfp_t gfp_mask, int nid, mem_cgroup *memcg, unsigned long nr_scanned,
                          unsigned long nr_eligible);
void drop_slab_node(int nid);
void drop_slab();

}  // namespace varnu
