// Workingset detection: when reclaim evicts a page-cache page, a shadow
// entry recording the eviction time takes its slot; when the page comes
// back, the time since (the refault distance) decides whether it goes
// straight to the active list.  Tree nodes holding only shadow entries
// are kept on a list and trimmed by a shrinker.
#include <varnu/atomic.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/list_lru.h>
#include <varnu/pagemap.h>
#include <varnu/printk.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/shrinker.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>

namespace varnu {

namespace {

// Shadow entry: bits 0-1 the exceptional tag, 2-17 the memory-cgroup id,
// 18-31 the eviction time >> bucket_order.
constexpr unsigned int MEM_CGROUP_ID_SHIFT = 16;
constexpr unsigned int EVICTION_SHIFT = RADIX_TREE_EXCEPTIONAL_SHIFT + MEM_CGROUP_ID_SHIFT;
constexpr unsigned int TIMESTAMP_BITS = BITS_PER_LONG - EVICTION_SHIFT;
static_assert(TIMESTAMP_BITS == 14);

void *pack_shadow(int memcgid, unsigned long eviction) {
  eviction >>= bucket_order;
  eviction = (eviction << MEM_CGROUP_ID_SHIFT) | static_cast<unsigned long>(memcgid);
  eviction = (eviction << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY;
  return reinterpret_cast<void *>(eviction);
}

void unpack_shadow(void *shadow, int *memcgidp, unsigned long *evictionp) {
  unsigned long entry = reinterpret_cast<unsigned long>(shadow);
  entry >>= RADIX_TREE_EXCEPTIONAL_SHIFT;
  *memcgidp = static_cast<int>(entry & ((1UL << MEM_CGROUP_ID_SHIFT) - 1));
  entry >>= MEM_CGROUP_ID_SHIFT;
  *evictionp = entry << bucket_order;
}

list_lru shadow_nodes;

}  // namespace

unsigned int bucket_order;

unsigned int workingset_bucket_order(unsigned long totalram) {
  unsigned int max_order = static_cast<unsigned int>(fls(static_cast<unsigned int>(totalram - 1)));
  return max_order > TIMESTAMP_BITS ? max_order - TIMESTAMP_BITS : 0;
}

void *workingset_eviction(address_space *, page *p) {
  BUG_ON(PageLRU(p));
  BUG_ON(!PageLocked(p));
  // Memory cgroups are not built: id 0, the node's own vector.
  lruvec *lv = mem_cgroup_page_lruvec(p, page_pgdat(p));
  unsigned long eviction = static_cast<unsigned long>(atomic_inc_return(&lv->inactive_age));
  return pack_shadow(0, eviction);
}

bool workingset_refault(void *shadow) {
  int memcgid;
  unsigned long eviction;
  unpack_shadow(shadow, &memcgid, &eviction);

  rcu_read_lock();
  pglist_data *pgdat = NODE_DATA(0);
  lruvec *lv = &pgdat->lruvec;
  unsigned long refault = static_cast<unsigned long>(atomic_read(&lv->inactive_age));
  unsigned long active_file = node_page_state(pgdat, NR_ACTIVE_FILE);
  rcu_read_unlock();

  // The distance wraps with the stored stamp: its 14 bits stand for the
  // eviction time's bits from bucket_order up, so the clock difference is
  // taken modulo 2^(14 + bucket_order).
  unsigned int bits = TIMESTAMP_BITS + bucket_order;
  unsigned long mask = bits >= BITS_PER_LONG ? ~0UL : (1UL << bits) - 1;
  unsigned long refault_distance = (refault - eviction) & mask;

  inc_node_state(pgdat, WORKINGSET_REFAULT);
  if (refault_distance <= active_file) {
    inc_node_state(pgdat, WORKINGSET_ACTIVATE);
    return true;
  }
  return false;
}

void workingset_activation(page *p) {
  rcu_read_lock();
  // Without memory cgroups every page counts on its node's vector.
  lruvec *lv = mem_cgroup_page_lruvec(p, page_pgdat(p));
  atomic_inc(&lv->inactive_age);
  rcu_read_unlock();
}

void workingset_update_node(radix_tree_node *node, void *private_data) {
  address_space *mapping = static_cast<address_space *>(private_data);
  // Shmem slots hold swap entries, not shadows.
  if (shmem_mapping(mapping)) return;
  // Runs under the tree lock (interrupts off).
  if (node->count && node->count == node->exceptional) {
    if (list_empty(&node->private_list)) {
      node->private_data = mapping;
      list_lru_add(&shadow_nodes, &node->private_list);
    }
  } else {
    if (!list_empty(&node->private_list)) list_lru_del(&shadow_nodes, &node->private_list);
  }
}

namespace {

unsigned long count_shadow_nodes(shrinker *, shrink_control *sc) {
  local_irq_disable();
  unsigned long nodes = list_lru_count_one(&shadow_nodes, sc->nid, sc->memcg);
  local_irq_enable();
  // Without memory cgroups the node's file lists (counters read as 0 when
  // negative).
  pglist_data *pgdat = NODE_DATA(sc->nid);
  unsigned long cache = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_FILE);
  // One node per eight cacheable pages.
  unsigned long max_nodes = cache >> 3;
  return nodes > max_nodes ? nodes - max_nodes : 0;
}

lru_status shadow_lru_isolate(list_link *item, list_lru_one *lru, spinlock *lru_lock, void *) {
  radix_tree_node *node = container_of(item, radix_tree_node, private_list);
  address_space *mapping = static_cast<address_space *>(node->private_data);
  lru_status ret;

  // The usual order is tree lock, then list lock: only try.
  if (!spin_trylock(&mapping->tree_lock)) {
    spin_unlock(lru_lock);
    ret = LRU_RETRY;
    goto out;
  }
  list_lru_isolate(lru, item);
  spin_unlock(lru_lock);

  if (WARN_ON_ONCE(!node->exceptional)) goto out_invalid;
  if (WARN_ON_ONCE(node->count != node->exceptional)) goto out_invalid;
  for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
    if (node->slots[i]) {
      if (WARN_ON_ONCE(!radix_tree_exceptional_entry(node->slots[i]))) goto out_invalid;
      if (WARN_ON_ONCE(!node->exceptional)) goto out_invalid;
      if (WARN_ON_ONCE(!mapping->nrexceptional)) goto out_invalid;
      node->slots[i] = nullptr;
      node->exceptional--;
      node->count--;
      mapping->nrexceptional--;
    }
  }
  if (WARN_ON_ONCE(node->exceptional)) goto out_invalid;
  __inc_node_state(NODE_DATA(0), WORKINGSET_NODERECLAIM);
  __radix_tree_delete_node(&mapping->page_tree, node, workingset_update_node, mapping);

out_invalid:
  spin_unlock(&mapping->tree_lock);
  ret = LRU_REMOVED_RETRY;
out:
  local_irq_enable();
  cond_resched();
  local_irq_disable();
  spin_lock(lru_lock);
  return ret;
}

unsigned long scan_shadow_nodes(shrinker *, shrink_control *sc) {
  local_irq_disable();
  unsigned long ret =
      list_lru_walk_one(&shadow_nodes, sc->nid, sc->memcg, shadow_lru_isolate, nullptr, &sc->nr_to_scan);
  local_irq_enable();
  return ret;
}

shrinker workingset_shadow_shrinker = {
    .count_objects = count_shadow_nodes,
    .scan_objects = scan_shadow_nodes,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE,
    .list = {},
    .nr_deferred = nullptr,
};

}  // namespace

int workingset_init() {
  bucket_order = workingset_bucket_order(totalram_pages);
  unsigned int max_order = static_cast<unsigned int>(fls(static_cast<unsigned int>(totalram_pages - 1)));
  pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", static_cast<int>(TIMESTAMP_BITS),
          static_cast<int>(max_order), bucket_order);
  int ret = __list_lru_init(&shadow_nodes, false, nullptr);
  if (ret) return ret;
  ret = register_shrinker(&workingset_shadow_shrinker);
  if (ret) list_lru_destroy(&shadow_nodes);
  return ret;
}
device_initcall(workingset_init);

list_lru *workingset_shadow_nodes() { return &shadow_nodes; }
shrinker *workingset_shadow_shrinker_ptr() { return &workingset_shadow_shrinker; }

}  // namespace varnu
