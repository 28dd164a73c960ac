// Pools of preallocated scatterlist arrays for the storage drivers: five
// slab caches of 8 to 128 entries, each behind a memory pool with a reserve
// of two arrays, so that a table of up to 128 entries can be had without
// sleeping even when memory is short.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/kernel.h>
#include <varnu/mempool_placeholder.h>
#include <varnu/printk.h>
#include <varnu/scatterlist.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

constexpr int SG_MEMPOOL_SIZE = 2;

struct sg_pool {
  unsigned int size;  // entries per array
  const char *name;
  kmem_cache *slab;
  mempool *pool;
};

sg_pool sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},    {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr},  {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};
static_assert(ARRAY_SIZE(sg_pools) == 5 && SG_CHUNK_SIZE == 128);

// Up to 8 entries: "sgpool-8"; else the smallest power of two that holds them.
unsigned int sg_pool_index(unsigned int nents) {
  BUG_ON(nents > SG_CHUNK_SIZE);
  if (nents <= 8) return 0;
  unsigned int index = 0;
  while ((8u << index) < nents) index++;
  return index;
}

void sg_pool_free(scatterlist *sgl, unsigned int nents) {
  mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask) {
  return static_cast<scatterlist *>(mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp_mask));
}

void sg_pool_destroy_all() {
  for (sg_pool &sgp : sg_pools) {
    mempool_destroy(sgp.pool);
    kmem_cache_destroy(sgp.slab);
    sgp.pool = nullptr;
    sgp.slab = nullptr;
  }
}

}  // namespace

void sg_free_table_chained(sg_table *table, bool first_chunk) {
  if (first_chunk && table->orig_nents <= SG_CHUNK_SIZE) return;
  __sg_free_table(table, SG_CHUNK_SIZE, first_chunk, sg_pool_free);
}

int sg_alloc_table_chained(sg_table *table, int nents, scatterlist *first_chunk) {
  BUG_ON(!nents);
  if (first_chunk && nents <= static_cast<int>(SG_CHUNK_SIZE)) {
    table->sgl = first_chunk;
    table->nents = table->orig_nents = nents;
    sg_init_table(first_chunk, nents);
    return 0;
  }
  int ret = __sg_alloc_table(table, nents, SG_CHUNK_SIZE, first_chunk, GFP_ATOMIC, sg_pool_alloc);
  if (unlikely(ret)) sg_free_table_chained(table, first_chunk != nullptr);
  return ret;
}

// Device-level initcall.
int sg_pool_init() {
  for (sg_pool &sgp : sg_pools) {
    sgp.slab = kmem_cache_create(sgp.name, sgp.size * sizeof(scatterlist), 0, SLAB_LINE_ALIGN, nullptr);
    if (!sgp.slab) {
      printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", sgp.name);
      sg_pool_destroy_all();
      return -ENOMEM;
    }
    sgp.pool = mempool_create(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab, sgp.slab);
    if (!sgp.pool) {
      printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", sgp.name);
      sg_pool_destroy_all();
      return -ENOMEM;
    }
  }
  return 0;
}

void sg_pool_exit() { sg_pool_destroy_all(); }

device_initcall(sg_pool_init);

}  // namespace varnu
