// PLACEHOLDER: memory pools, see include/varnu/mempool_placeholder.h (the
// physical-memory issue replaces this file).
#include <varnu/irqflags.h>
#include <varnu/mempool_placeholder.h>
#include <varnu/slab.h>

namespace varnu {

// The zeroed allocation starts curr_nr at 0; the reserve is then filled with min_nr elements from
// alloc_fn, and one failed allocation undoes the whole pool.
mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data) {
  mempool *pool = static_cast<mempool *>(kzalloc(sizeof(*pool), GFP_KERNEL));
  if (!pool) return nullptr;
  pool->elements = static_cast<void **>(kmalloc_array(min_nr, sizeof(void *), GFP_KERNEL));
  if (!pool->elements) {
    kfree(pool);
    return nullptr;
  }
  spin_lock_init(&pool->lock);
  pool->min_nr = min_nr;
  pool->pool_data = pool_data;
  pool->alloc = alloc_fn;
  pool->free = free_fn;
  while (pool->curr_nr < min_nr) {
    void *element = alloc_fn(GFP_KERNEL, pool_data);
    if (!element) {
      // curr_nr counts the elements made so far, so destroy frees exactly those before freeing the
      // arrays.
      mempool_destroy(pool);
      return nullptr;
    }
    pool->elements[pool->curr_nr++] = element;
  }
  return pool;
}

void mempool_destroy(mempool *pool) {
  if (!pool) return;
  while (pool->curr_nr) pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
  kfree(pool->elements);
  kfree(pool);
}

// Returns null only when the allocator fails and the reserve is empty; it never waits for an
// element to be freed.
void *mempool_alloc(mempool *pool, gfp_t gfp_mask) {
  // The allocator is tried without dipping into the emergency reserves and
  // without complaint; the pool's own reserve is the fallback.
  void *element = pool->alloc((gfp_mask | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN), pool->pool_data);
  if (element) return element;
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  // The reserve is a stack: the last element returned to it goes out first.
  if (pool->curr_nr) element = pool->elements[--pool->curr_nr];
  spin_unlock_irqrestore(&pool->lock, flags);
  return element;
}

void mempool_free(void *element, mempool *pool) {
  if (!element) return;
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  // Refills the reserve up to min_nr; any surplus element goes back through free_fn after the lock
  // is dropped.
  if (pool->curr_nr < pool->min_nr) {
    pool->elements[pool->curr_nr++] = element;
    element = nullptr;
  }
  spin_unlock_irqrestore(&pool->lock, flags);
  if (element) pool->free(element, pool->pool_data);
}

// pool_data is taken to be the kmem_cache these two adaptors allocate from and free to.
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data) {
  return kmem_cache_alloc(static_cast<kmem_cache *>(pool_data), gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data) {
  kmem_cache_free(static_cast<kmem_cache *>(pool_data), element);
}

}  // namespace varnu
