// Per-node (and per-memory-cgroup) lists of reclaimable objects, counted
// and walked for shrinkers.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/list_lru.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

namespace varnu {

// Number of per-cgroup list slots in each cgroup-aware node array. The init, destroy, count and
// walk loops all use it as the array length, and memcg_update_all_list_lrus reads it as the old
// size. Every array must therefore have been built or grown to this count before any of them runs.
int memcg_nr_cache_ids;

namespace {

// Every lru that __list_lru_init finished setting up, linked through lru->list. This lets the
// resize and drain passes reach each one. It is only changed or walked under list_lrus_mutex.
list_link list_lrus = LIST_LINK_INIT(list_lrus);
// Serialises registration, unregistration and the whole-list grow and drain passes, so a pass
// never meets an lru that is half built or half freed.
DEFINE_MUTEX(list_lrus_mutex);

// PLACEHOLDERs for the memory controller (the memory-cgroup issue): its
// cache-id space lock, whether kernel-memory accounting is on, and the
// kernel-memory cache id of the cgroup owning an object (none: -1).
void memcg_get_cache_ids() {}
void memcg_put_cache_ids() {}
// Because this reports accounting off, list_lru_from_kmem returns at its first test, and every add
// and delete uses the node's own list.
bool memcg_kmem_enabled() { return false; }
// The -1 returned here makes list_lru_from_memcg_idx pick the node's own list, so
// list_lru_count_one and list_lru_walk_one act on that list.
int memcg_cache_id(mem_cgroup *) { return -1; }
mem_cgroup *mem_cgroup_from_kmem(void *) { return nullptr; }

// Cgroup awareness is read off node 0 only. __list_lru_init gives either every node an array or
// none, and on failure it frees them all, so node 0 stands for the whole lru.
bool list_lru_memcg_aware(const list_lru *lru) { return lru->node[0].memcg_lrus != nullptr; }

// A negative index, or a node without an array, selects the node's own list. A non-negative index
// must be below the array's slot count; callers keep it there.
list_lru_one *list_lru_from_memcg_idx(list_lru_node *nlru, int idx) {
  if (nlru->memcg_lrus && idx >= 0) return nlru->memcg_lrus[idx];
  return &nlru->lru;
}

// The list an object belongs on: its cgroup's when the lru is cgroup
// aware and accounting is on, else the node's own.
list_lru_one *list_lru_from_kmem(list_lru_node *nlru, void *ptr) {
  if (!nlru->memcg_lrus || !memcg_kmem_enabled()) return &nlru->lru;
  mem_cgroup *memcg = mem_cgroup_from_kmem(ptr);
  if (!memcg) return &nlru->lru;
  return list_lru_from_memcg_idx(nlru, memcg_cache_id(memcg));
}

// nr_items must equal the number of items on the list. Add, del, the isolate helpers and drain
// each change both together.
void init_one_lru(list_lru_one *l) {
  list_init(&l->list);
  l->nr_items = 0;
}

// Frees slots [begin, end) and nulls each one. A later destroy or cancel over a wider range then
// finds nothing left in these slots.
void __memcg_destroy_list_lru_node(list_lru_one **lrus, int begin, int end) {
  for (int i = begin; i < end; i++) {
    kfree(lrus[i]);
    lrus[i] = nullptr;
  }
}

// Fills slots [begin, end) with new empty lists. On a failed allocation it frees only the lists
// this call made, [begin, i), and returns -ENOMEM. For example, begin=2, end=5 failing at i=4
// frees slots 2 and 3 and leaves slots 0 and 1 as they were.
int __memcg_init_list_lru_node(list_lru_one **lrus, int begin, int end) {
  for (int i = begin; i < end; i++) {
    list_lru_one *l = static_cast<list_lru_one *>(kmalloc(sizeof(*l), GFP_KERNEL));
    if (!l) {
      __memcg_destroy_list_lru_node(lrus, begin, i);
      return -ENOMEM;
    }
    init_one_lru(l);
    lrus[i] = l;
  }
  return 0;
}

int memcg_init_list_lru_node(list_lru_node *nlru) {
  // The array is sized from the slot count at the time of the call. With a count of 0 the fill
  // loop does nothing, and the single slot stays null.
  int size = memcg_nr_cache_ids;
  // At least one slot, so that a cgroup-aware lru is recognisable by its
  // array even before any cgroup has an id.
  nlru->memcg_lrus =
      static_cast<list_lru_one **>(kcalloc(static_cast<size_t>(size > 0 ? size : 1), sizeof(list_lru_one *),
                                           GFP_KERNEL));
  if (!nlru->memcg_lrus) return -ENOMEM;
  // On failure the pointer is reset to null, so the node reads as not cgroup-aware and
  // memcg_destroy_list_lru_node skips it.
  if (__memcg_init_list_lru_node(nlru->memcg_lrus, 0, size)) {
    kfree(nlru->memcg_lrus);
    nlru->memcg_lrus = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void memcg_destroy_list_lru_node(list_lru_node *nlru) {
  if (!nlru->memcg_lrus) return;
  // Destroy takes the current slot count as the array length, so the array must have been grown in
  // step with memcg_nr_cache_ids.
  __memcg_destroy_list_lru_node(nlru->memcg_lrus, 0, memcg_nr_cache_ids);
  kfree(nlru->memcg_lrus);
  nlru->memcg_lrus = nullptr;
}

// Grows one node from old_size to new_size slots. It builds a new array, creates lists for slots
// old_size..new_size-1, and copies the old pointers so existing lists keep their items. For
// example, old 4 and new 8 makes slots 4-7 and copies slots 0-3. Shrinking is a BUG. On any
// failure the old array stays in place and -ENOMEM is returned.
int memcg_update_list_lru_node(list_lru_node *nlru, int old_size, int new_size) {
  BUG_ON(old_size > new_size);
  list_lru_one **old = nlru->memcg_lrus;
  list_lru_one **fresh =
      static_cast<list_lru_one **>(kcalloc(static_cast<size_t>(new_size > 0 ? new_size : 1),
                                           sizeof(list_lru_one *), GFP_KERNEL));
  if (!fresh) return -ENOMEM;
  if (__memcg_init_list_lru_node(fresh, old_size, new_size)) {
    kfree(fresh);
    return -ENOMEM;
  }
  // The copy is done before the new array is published, so a walker taking the lock never sees a
  // null slot below old_size.
  for (int i = 0; i < old_size; i++) fresh[i] = old[i];
  // Walkers read the array under the node's lock.
  spin_lock_irq(&nlru->lock);
  nlru->memcg_lrus = fresh;
  spin_unlock_irq(&nlru->lock);
  // The old array is freed only after the swap, outside the lock. Walkers that read it held the
  // lock and have finished before the swap completes.
  kfree(old);
  return 0;
}

void memcg_cancel_update_list_lru_node(list_lru_node *nlru, int old_size, int new_size) {
  // The new array is in place: free only the lists this call made.
  __memcg_destroy_list_lru_node(nlru->memcg_lrus, old_size, new_size);
}

// Reads one list's count under the node lock. An index of -1 gives the node's own list.
unsigned long __list_lru_count_one(list_lru *lru, int nid, int memcg_idx) {
  list_lru_node *nlru = &lru->node[nid];
  spin_lock(&nlru->lock);
  list_lru_one *l = list_lru_from_memcg_idx(nlru, memcg_idx);
  unsigned long count = static_cast<unsigned long>(l->nr_items);
  spin_unlock(&nlru->lock);
  return count;
}

// Visits items from the head, with the node lock held, and hands each to isolate together with the
// list and the lock. The return value is the number of items the callback reported removed.
// *nr_to_walk is a budget shared across calls: list_lru_walk_node passes the same counter to every
// list, so the budget covers the whole node.
unsigned long __list_lru_walk_one(list_lru *lru, int nid, int memcg_idx, list_lru_walk_cb isolate, void *cb_arg,
                                  unsigned long *nr_to_walk) {
  list_lru_node *nlru = &lru->node[nid];
  unsigned long isolated = 0;
  spin_lock(&nlru->lock);
  list_lru_one *l = list_lru_from_memcg_idx(nlru, memcg_idx);
restart:
  // The next pointer is saved before the callback runs, so the callback may unlink or move the
  // current item without breaking the walk.
  for (list_link *item = l->list.next, *n = item->next; item != &l->list; item = n, n = item->next) {
    if (!*nr_to_walk) break;
    // Counted before the call, so that items that always ask for a retry
    // cannot loop for ever.
    --*nr_to_walk;
    lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
    switch (ret) {
      // The item was removed, but the callback may have dropped and retaken the lock, so the saved
      // next pointer can no longer be trusted. The walk restarts from the head; the BUG_ON checks
      // that the lock is held again.
      case LRU_REMOVED_RETRY:
        BUG_ON(!spin_is_locked(&nlru->lock));
        isolated++;
        goto restart;
      case LRU_REMOVED:
        isolated++;
        break;
      // A rotated item goes to the tail and is met again later in this pass. The budget keeps this
      // from going on without end.
      case LRU_ROTATE:
        list_move_tail(item, &l->list);
        break;
      case LRU_SKIP:
        break;
      // Nothing was removed but the list may have changed while the lock was dropped, so the walk
      // starts over from the head.
      case LRU_RETRY:
        BUG_ON(!spin_is_locked(&nlru->lock));
        goto restart;
      default:
        BUG();
    }
  }
  spin_unlock(&nlru->lock);
  return isolated;
}

}  // namespace

// Adds to node 0 only. An item that is off every list must be empty (list_init or list_del_init)
// for the add to happen. Returns true if the item was added, false if it was already on a list.
// Items go to the tail, so walks meet the oldest first.
bool list_lru_add(list_lru *lru, list_link *item) {
  list_lru_node *nlru = &lru->node[0];  // one memory node
  spin_lock(&nlru->lock);
  if (list_empty(item)) {
    list_lru_one *l = list_lru_from_kmem(nlru, item);
    list_add_tail(item, &l->list);
    l->nr_items++;
    spin_unlock(&nlru->lock);
    return true;
  }
  spin_unlock(&nlru->lock);
  return false;
}

// list_del_init leaves the item empty, so a later list_lru_add accepts it again. Returns false if
// the item was on no list.
bool list_lru_del(list_lru *lru, list_link *item) {
  list_lru_node *nlru = &lru->node[0];
  spin_lock(&nlru->lock);
  if (!list_empty(item)) {
    list_lru_one *l = list_lru_from_kmem(nlru, item);
    list_del_init(item);
    l->nr_items--;
    spin_unlock(&nlru->lock);
    return true;
  }
  spin_unlock(&nlru->lock);
  return false;
}

// For isolate callbacks, which run with the node lock held. The item leaves the list and the count
// drops in step.
void list_lru_isolate(list_lru_one *list, list_link *item) {
  list_del_init(item);
  list->nr_items--;
}

// Like list_lru_isolate, but the item goes onto the caller's own list at head instead of being
// left empty.
void list_lru_isolate_move(list_lru_one *list, list_link *item, list_link *head) {
  list_move(item, head);
  list->nr_items--;
}

unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg) {
  return __list_lru_count_one(lru, nid, memcg_cache_id(memcg));
}

// Node total: its own list plus every cgroup slot. Each list is counted under its own lock
// acquisition, so the sum is not a single snapshot.
unsigned long list_lru_count_node(list_lru *lru, int nid) {
  unsigned long count = __list_lru_count_one(lru, nid, -1);
  if (list_lru_memcg_aware(lru)) {
    for (int i = 0; i < memcg_nr_cache_ids; i++) count += __list_lru_count_one(lru, nid, i);
  }
  return count;
}

unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
                                void *cb_arg, unsigned long *nr_to_walk) {
  return __list_lru_walk_one(lru, nid, memcg_cache_id(memcg), isolate, cb_arg, nr_to_walk);
}

// Walks the node's own list first, then each cgroup slot in index order, stopping as soon as the
// shared budget reaches zero.
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk) {
  unsigned long isolated = __list_lru_walk_one(lru, nid, -1, isolate, cb_arg, nr_to_walk);
  if (list_lru_memcg_aware(lru)) {
    for (int i = 0; i < memcg_nr_cache_ids && *nr_to_walk; i++)
      isolated += __list_lru_walk_one(lru, nid, i, isolate, cb_arg, nr_to_walk);
  }
  return isolated;
}

// Allocates MAX_NUMNODES node records. The third parameter is not used. Sizing and registration
// happen between memcg_get_cache_ids and memcg_put_cache_ids.
int __list_lru_init(list_lru *lru, bool memcg_aware, void *) {
  memcg_get_cache_ids();
  int err = -ENOMEM;
  lru->node = static_cast<list_lru_node *>(kcalloc(MAX_NUMNODES, sizeof(list_lru_node), GFP_KERNEL));
  if (!lru->node) goto out;
  for (int i = 0; i < MAX_NUMNODES; i++) {
    spin_lock_init(&lru->node[i].lock);
    init_one_lru(&lru->node[i].lru);
    // Every pointer is null before any array is made. A failed cgroup setup can then destroy
    // earlier nodes, and a non-aware lru reads as such.
    lru->node[i].memcg_lrus = nullptr;
  }
  if (memcg_aware) {
    for (int i = 0; i < MAX_NUMNODES; i++) {
      if (memcg_init_list_lru_node(&lru->node[i])) {
        // Only nodes before i are undone. Node i has already freed its own array in
        // memcg_init_list_lru_node.
        for (int j = 0; j < i; j++) memcg_destroy_list_lru_node(&lru->node[j]);
        kfree(lru->node);
        lru->node = nullptr;
        goto out;
      }
    }
  }
  // The lru is registered only after full success, so the grow and drain passes see complete lrus
  // only.
  mutex_lock(&list_lrus_mutex);
  list_add(&lru->list, &list_lrus);
  mutex_unlock(&list_lrus_mutex);
  err = 0;
out:
  memcg_put_cache_ids();
  return err;
}

// A null node array means the lru was never set up or was already destroyed, so a second call
// returns at once. The lru is unlinked before its arrays are freed, so the grow and drain passes
// cannot reach freed memory.
void list_lru_destroy(list_lru *lru) {
  if (!lru->node) return;
  memcg_get_cache_ids();
  mutex_lock(&list_lrus_mutex);
  list_del(&lru->list);
  mutex_unlock(&list_lrus_mutex);
  for (int i = 0; i < MAX_NUMNODES; i++) memcg_destroy_list_lru_node(&lru->node[i]);
  kfree(lru->node);
  lru->node = nullptr;
  memcg_put_cache_ids();
}

// Grows the arrays of every node of every cgroup-aware lru from the current slot count to
// new_size. memcg_nr_cache_ids is not changed here. On failure, the lists this call made are
// freed; arrays already swapped keep their larger size, with null slots above old_size.
int memcg_update_all_list_lrus(int new_size) {
  int old_size = memcg_nr_cache_ids;
  mutex_lock(&list_lrus_mutex);
  for (list_lru *lru : list_entries(&list_lrus, list_lru, list)) {
    if (!list_lru_memcg_aware(lru)) continue;
    for (int i = 0; i < MAX_NUMNODES; i++) {
      // A zero return means this node grew; move on to the next node.
      if (!memcg_update_list_lru_node(&lru->node[i], old_size, new_size)) continue;
      // Undo what this call grew: this lru's earlier nodes, then every
      // cgroup-aware lru before it on the list.
      for (int j = 0; j < i; j++) memcg_cancel_update_list_lru_node(&lru->node[j], old_size, new_size);
      for (list_lru *done : list_entries(&list_lrus, list_lru, list)) {
        if (done == lru) break;
        if (!list_lru_memcg_aware(done)) continue;
        for (int j = 0; j < MAX_NUMNODES; j++)
          memcg_cancel_update_list_lru_node(&done->node[j], old_size, new_size);
      }
      mutex_unlock(&list_lrus_mutex);
      return -ENOMEM;
    }
  }
  mutex_unlock(&list_lrus_mutex);
  return 0;
}

// Moves every item of the src slot onto the dst slot, with its count, on each node of each
// cgroup-aware lru, and leaves src empty. A negative index names the node's own list. For example,
// drain(3, -1) hands cgroup slot 3's items to each node's own list.
void memcg_drain_all_list_lrus(int src_idx, int dst_idx) {
  mutex_lock(&list_lrus_mutex);
  for (list_lru *lru : list_entries(&list_lrus, list_lru, list)) {
    if (!list_lru_memcg_aware(lru)) continue;
    for (int i = 0; i < MAX_NUMNODES; i++) {
      list_lru_node *nlru = &lru->node[i];
      // The interrupt-disabling lock matches memcg_update_list_lru_node's array swap.
      spin_lock_irq(&nlru->lock);
      list_lru_one *src = list_lru_from_memcg_idx(nlru, src_idx);
      list_lru_one *dst = list_lru_from_memcg_idx(nlru, dst_idx);
      list_splice_init(&src->list, &dst->list);
      dst->nr_items += src->nr_items;
      src->nr_items = 0;
      spin_unlock_irq(&nlru->lock);
    }
  }
  mutex_unlock(&list_lrus_mutex);
}

}  // namespace varnu
