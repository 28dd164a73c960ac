// PLACEHOLDER: memory pools (an allocator with a reserve of preallocated
// elements for allocations that must not fail for lack of memory), until
// the physical-memory issue builds them; it then replaces this header and
// lib/mempool_placeholder.cc.  This stand-in never sleeps: where the real
// pool would wait for an element to be freed, it returns NULL.
#pragma once

#include <varnu/gfp.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool {
  spinlock lock;
  int min_nr;    // elements kept in reserve
  int curr_nr;   // elements in the reserve now
  void **elements;
  void *pool_data;
  mempool_alloc_t *alloc;
  mempool_free_t *free;
};

// A pool with min_nr elements made in advance, or NULL.
mempool *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
// Frees the reserve and the pool; every element must have come back.
void mempool_destroy(mempool *pool);
// From the allocator first, then from the reserve; NULL when both are out.
void *mempool_alloc(mempool *pool, gfp_t gfp_mask);
// Refills the reserve first, else gives the element back to the allocator.
void mempool_free(void *element, mempool *pool);

// Callbacks for a pool over a slab cache (pool_data is the cache).
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);

}  // namespace varnu
