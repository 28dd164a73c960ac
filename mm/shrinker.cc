// The shrinker registry and the slab-shrinking pass reclaim runs over it:
// each cache is asked to scan a share of its objects proportional to the
// share of LRU pages scanned, weighted by its cost to recreate, and work a
// caller could not do is carried over to the next caller.
#include <varnu/atomic.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/shrinker.h>
#include <varnu/slab.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

namespace varnu {

list_link shrinker_list = LIST_LINK_INIT(shrinker_list);
DECLARE_RWSEM(shrinker_rwsem);

namespace {

// Kernel-memory accounting of the memory controller (PLACEHOLDER: the
// memory-cgroup issue; without it, accounting is never on).
bool memcg_kmem_enabled() { return false; }

// One shrinker's share of a pass.
unsigned long do_shrink_slab(shrink_control *sc, shrinker *s, unsigned long nr_scanned,
                             unsigned long nr_eligible) {
  long batch_size = s->batch ? s->batch : SHRINK_BATCH;
  long freeable = static_cast<long>(s->count_objects(s, sc));
  if (freeable == 0) return 0;

  // Concurrent passes must not repeat the same carried-over work.
  long nr = atomic_xchg(&s->nr_deferred[sc->nid], 0);

  u64 delta = 4ULL * nr_scanned / static_cast<u64>(s->seeks);
  delta *= static_cast<u64>(freeable);
  delta /= static_cast<u64>(nr_eligible) + 1;
  long total_scan = static_cast<long>(static_cast<unsigned long>(nr) + static_cast<unsigned long>(delta));
  long work_to_defer;
  if (total_scan < 0) {
    pr_err("vmscan: shrink_slab: %pF negative objects to delete nr=%ld\n",
           reinterpret_cast<void *>(s->scan_objects), total_scan);
    total_scan = freeable;
    work_to_defer = nr;
  } else {
    work_to_defer = total_scan;
  }

  // Carried-over work alone never empties a cache: without real pressure
  // at most half of it goes; and never more than twice the cache.
  if (static_cast<u64>(delta) < static_cast<u64>(freeable / 4)) total_scan = min(total_scan, freeable / 2);
  if (total_scan > freeable * 2) total_scan = freeable * 2;

  unsigned long freed = 0;
  long scanned = 0;
  while (total_scan >= batch_size || total_scan >= freeable) {
    long nr_to_scan = min(batch_size, total_scan);
    sc->nr_to_scan = static_cast<unsigned long>(nr_to_scan);
    unsigned long ret = s->scan_objects(s, sc);
    if (ret == SHRINK_STOP) break;
    freed += ret;
    count_vm_events(SLABS_SCANNED, nr_to_scan);
    total_scan -= nr_to_scan;
    scanned += nr_to_scan;
    cond_resched();
  }

  long next_deferred = work_to_defer >= scanned ? work_to_defer - scanned : 0;
  if (next_deferred > 0) atomic_add(static_cast<int>(next_deferred), &s->nr_deferred[sc->nid]);
  return freed;
}

}  // namespace

int register_shrinker(shrinker *s) {
  s->nr_deferred = static_cast<atomic_t *>(kzalloc(sizeof(atomic_t) * MAX_NUMNODES, GFP_KERNEL));
  if (!s->nr_deferred) return -ENOMEM;
  down_write(&shrinker_rwsem);
  list_add_tail(&s->list, &shrinker_list);
  up_write(&shrinker_rwsem);
  return 0;
}

void unregister_shrinker(shrinker *s) {
  down_write(&shrinker_rwsem);
  list_del(&s->list);
  up_write(&shrinker_rwsem);
  kfree(s->nr_deferred);
  s->nr_deferred = nullptr;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, mem_cgroup *memcg, unsigned long nr_scanned,
                          unsigned long nr_eligible) {
  if (memcg && !memcg_kmem_enabled()) return 0;
  if (nr_scanned == 0) nr_scanned = SWAP_CLUSTER_MAX;

  if (!down_read_trylock(&shrinker_rwsem)) {
    // Tell the caller progress was made, so it keeps reclaiming instead of
    // concluding that nothing is left.
    cond_resched();
    return 1;
  }
  unsigned long freed = 0;
  for (shrinker *s : list_entries(&shrinker_list, shrinker, list)) {
    shrink_control sc = {gfp_mask, 0, nid, memcg};
    if (memcg_kmem_enabled() && !!memcg != !!(s->flags & SHRINKER_MEMCG_AWARE)) continue;
    if (!(s->flags & SHRINKER_NUMA_AWARE)) sc.nid = 0;
    freed += do_shrink_slab(&sc, s, nr_scanned, nr_eligible);
  }
  up_read(&shrinker_rwsem);
  cond_resched();
  return freed;
}

void drop_slab_node(int nid) {
  unsigned long freed;
  do {
    // The root, then each memory cgroup (none: the memory controller is
    // not built).
    freed = shrink_slab(GFP_KERNEL, nid, nullptr, 1000, 1000);
  } while (freed > 10);
}

void drop_slab() { drop_slab_node(0); }

}  // namespace varnu
