// The slab allocator: caches of equally sized objects carved from blocks
// of pages, with a lock-free per-CPU stack of free objects in front of each
// cache and, behind it, a shared stack and the partial, full and free slab
// lists of the node under a spin lock.  Also the array sizing and run-time
// tuning, the reaper pass, shrinking, CPU coming and going and start-up.
#include <mips/page.h>
#include <mips/smp.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/page-flags.h>
#include <varnu/panic.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/string.h>
#include <varnu/vmstat.h>

#include "mm_placeholders.h"
#include "slab.h"

namespace varnu {

int slab_max_order;
bool slab_max_order_set;
int use_alien_caches = 1;

namespace {

// The static node parts of "kmem_cache" and of the 128-byte class, used
// only until start-up replaces them.
kmem_cache_node init_kmem_cache_node[2];

// Caps a refill at this many objects while the array has not been touched since the reaper last
// cleared its mark, so an idle cache takes only a small batch from the node. Example: a batchcount
// of 60 on an untouched array becomes 16.
constexpr u32 BATCHREFILL_LIMIT = 16;

// Allocation flags: the bits slab pages are never requested with, the
// reclaim bits and the placement bits.
constexpr gfp_t GFP_SLAB_BUG_MASK = __GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK;
// Only these reclaim bits and the placement bits from the caller's flags reach the page allocator
// when a slab is built. The cache's own allocflags are then added to them.
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
                                   __GFP_REPEAT | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
                                   __GFP_NOMEMALLOC | __GFP_ATOMIC;
// Off-slab freelists are allocated without these placement bits.
constexpr gfp_t GFP_CONSTRAINT_MASK = __GFP_HARDWALL | __GFP_THISNODE;

// Only one node is kept: every cache's lists, shared array and counters live in node[0].
__always_inline slab_array *cpu_cache_get(kmem_cache *c) { return this_cpu_ptr(c->cpu_cache); }
__always_inline kmem_cache_node *get_node(kmem_cache *c) { return c->node[0]; }

// The slab's words in its head page descriptor.
__always_inline char *slab_s_mem(page *p) { return reinterpret_cast<char *>(p->mapping); }
// A slab's head page holds its state in reused page words. mapping holds the first object's
// address after colouring, index holds the freelist, _mapcount holds the count of objects in use
// and private_ holds the owning cache.
__always_inline u8 *slab_freelist(page *p) { return reinterpret_cast<u8 *>(p->index); }
__always_inline void set_slab_freelist(page *p, void *fl) { p->index = reinterpret_cast<unsigned long>(fl); }
__always_inline int &slab_active(page *p) { return p->_mapcount.counter; }
__always_inline kmem_cache *slab_owner(page *p) { return reinterpret_cast<kmem_cache *>(p->private_); }

__always_inline void *index_to_obj(kmem_cache *c, page *p, unsigned int idx) { return slab_s_mem(p) + c->size * idx; }
__always_inline unsigned int obj_to_index(kmem_cache *c, page *p, const void *obj) {
  // Divides the byte offset by the object size with a precomputed reciprocal. Example: with a size
  // of 128, an object 384 bytes past s_mem has index 3.
  u32 offset = static_cast<u32>(static_cast<const char *>(obj) - slab_s_mem(p));
  return reciprocal_divide(offset, c->reciprocal_buffer_size);
}

// free_limit and next_reap are left to the caller, which sets both after this.
void kmem_cache_node_init(kmem_cache_node *n) {
  spin_lock_init(&n->list_lock);
  list_init(&n->slabs_partial);
  list_init(&n->slabs_full);
  list_init(&n->slabs_free);
  n->total_slabs = n->free_slabs = n->free_objects = 0;
  n->shared = nullptr;
  n->alien = nullptr;
  n->colour_next = 0;
  n->free_touched = 0;
}

// The entry slots follow the header in the same allocation. avail counts the filled slots from
// entry[0] upward, and the top slot is handed out first.
void init_arraycache(slab_array *ac, u32 limit, u32 batch) {
  ac->avail = 0;
  ac->limit = limit;
  ac->batchcount = batch;
  ac->touched = 0;
}

// Sizes each CPU's array as the header plus one pointer per entry. It initialises the array of
// every CPU id below nr_cpu_ids, not only the online ones, so a CPU coming up later already finds
// an empty array.
slab_array *alloc_kmem_cache_cpus(u32 entries, u32 batchcount, gfp_t gfp) {
  size_t size = sizeof(void *) * entries + sizeof(slab_array);
  auto *cpu_cache = static_cast<slab_array *>(__alloc_percpu_gfp(size, sizeof(void *), gfp));
  if (!cpu_cache) return nullptr;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) init_arraycache(per_cpu_ptr(cpu_cache, cpu), entries, batchcount);
  return cpu_cache;
}

// A single kmalloc'd array used as a node's shared array, which is reached only under the list
// lock or through READ_ONCE.
slab_array *alloc_arraycache(u32 entries, u32 batchcount, gfp_t gfp) {
  size_t bytes = sizeof(void *) * entries + sizeof(slab_array);
  auto *ac = static_cast<slab_array *>(__kmalloc(bytes, gfp));
  if (ac) init_arraycache(ac, entries, batchcount);
  return ac;
}

// Releasing the pages of a slab.
void kmem_freepages(kmem_cache *c, page *p) {
  // Undoes what cache_grow_begin did to the page. _mapcount goes back to -1 because it held the
  // in-use count, and mapping and private_ go back to zero because they held s_mem and the owner.
  int nr = 1 << c->gfporder;
  mod_zone_page_state(page_zone(p), (c->flags & SLAB_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE, -nr);
  BUG_ON(!PageSlab(p));
  __ClearPageActive(p);  // the reserve mark
  __ClearPageSlab(p);
  atomic_set(&p->_mapcount, -1);
  p->mapping = nullptr;
  p->private_ = 0;
  __free_pages(p, c->gfporder);
}

void kmem_rcu_free(rcu_callback *head) {
  // The page's lru link was used as the RCU head. The static_assert in slab_destroy guarantees
  // that it is large enough.
  page *p = container_of(reinterpret_cast<list_link *>(head), page, lru);
  kmem_freepages(slab_owner(p), p);
}

void slab_destroy(kmem_cache *c, page *p) {
  // The freelist pointer is read first, because kmem_freepages clears the page words that hold it.
  void *freelist = slab_freelist(p);
  if (unlikely(c->flags & SLAB_RCU_FREE_PAGES)) {
    static_assert(sizeof(list_link) >= sizeof(rcu_callback));
    call_rcu_sched(reinterpret_cast<rcu_callback *>(&p->lru), kmem_rcu_free);
  } else {
    kmem_freepages(c, p);
  }
  // An off-slab freelist goes back at once, even when the pages wait.
  if (c->flags & CFLGS_OFF_SLAB) kmem_cache_free(c->freelist_cache, freelist);
}

// Called after the list lock is dropped, so that pages are returned to the page allocator without
// holding it.
void slabs_destroy(kmem_cache *c, list_link *list) {
  while (!list_empty(list)) {
    page *p = list_first_entry(list, page, lru);
    list_del(&p->lru);
    slab_destroy(c, p);
  }
}

// Gives one object back to its slab.
void slab_put_obj(kmem_cache *c, page *p, void *obj) {
  // The freelist is a stack of byte-wide indices. Freeing pops the in-use count and writes the
  // freed index into the slot just vacated, so the next allocation reuses this object first.
  unsigned int idx = obj_to_index(c, p, obj);
  // An object freed into a slab with nothing in use was freed twice.
  BUG_ON(slab_active(p) <= 0);
  slab_active(p)--;
  // In an object-freelist slab that was full, the freelist was cleared, so the freed object itself
  // becomes the storage for the index bytes.
  if (!slab_freelist(p)) set_slab_freelist(p, obj);
  slab_freelist(p)[slab_active(p)] = static_cast<u8>(idx);
}

void *slab_get_obj(kmem_cache *c, page *p) {
  // freelist[active] is the index of the next free object. Example: with 3 in use, freelist[3]
  // names the object handed out next.
  void *obj = index_to_obj(c, p, slab_freelist(p)[slab_active(p)]);
  slab_active(p)++;
  return obj;
}

// The slab free routine (list lock held).
void free_block(kmem_cache *c, void **objpp, int nr_objects, kmem_cache_node *n, list_link *list) {
  // Each object's slab is taken off whichever list it is on and re-filed. A slab left with nothing
  // in use goes to the head of the free list, and any other slab goes to the partial tail.
  n->free_objects += nr_objects;
  for (int i = 0; i < nr_objects; i++) {
    void *objp = objpp[i];
    page *p = virt_to_head_page(objp);
    list_del(&p->lru);
    slab_put_obj(c, p, objp);
    if (slab_active(p) == 0) {
      list_add(&p->lru, &n->slabs_free);
      n->free_slabs++;
    } else {
      list_add_tail(&p->lru, &n->slabs_partial);
    }
  }
  // Keeps the node's free objects at or under free_limit by handing whole free slabs to the
  // caller's list for destruction after the lock is dropped. Slabs are taken from the tail, which
  // holds those freed longest ago because new ones go to the head.
  while (n->free_objects > n->free_limit && !list_empty(&n->slabs_free)) {
    n->free_objects -= c->num;
    page *p = list_last_entry(&n->slabs_free, page, lru);
    list_move(&p->lru, list);
    n->free_slabs--;
    n->total_slabs--;
  }
}

void fixup_slab_list(kmem_cache *c, kmem_cache_node *n, page *p) {
  list_del(&p->lru);
  // A slab with every object in use goes to the full list. For an object-freelist slab, the object
  // holding the freelist has been handed out too, so the pointer is cleared until slab_put_obj
  // supplies a new one.
  if (static_cast<u32>(slab_active(p)) == c->num) {
    list_add(&p->lru, &n->slabs_full);
    if (c->flags & CFLGS_OBJFREELIST_SLAB) set_slab_freelist(p, nullptr);
  } else {
    list_add(&p->lru, &n->slabs_partial);
  }
}

page *get_first_slab(kmem_cache_node *n) {
  // Partial slabs are preferred so that free slabs stay whole and can be released. Falling back to
  // a free slab marks free_touched, which makes the reaper skip one free-list drain, and the slab
  // leaves the free count because fixup_slab_list re-files it as partial or full.
  page *p = list_first_entry_or_null(&n->slabs_partial, page, lru);
  if (!p) {
    n->free_touched = 1;
    p = list_first_entry_or_null(&n->slabs_free, page, lru);
    if (p) n->free_slabs--;
  }
  return p;
}

u32 alloc_block(kmem_cache *c, slab_array *ac, page *p, u32 batchcount) {
  // A slab on the partial or free list always has a free object.
  BUG_ON(static_cast<u32>(slab_active(p)) >= c->num);
  // Takes objects until the slab is full or the batch is used up. It returns what is left of the
  // batch so the caller can go on to the next slab.
  while (static_cast<u32>(slab_active(p)) < c->num && batchcount) {
    batchcount--;
    ac->entry[ac->avail++] = slab_get_obj(c, p);
  }
  return batchcount;
}

// Building a slab (interrupts disabled on entry and on return).
page *cache_grow_begin(kmem_cache *c, gfp_t flags) {
  // Bits that slab pages never use are removed, and the caller is warned with a stack dump. The
  // allocation then goes on with the corrected flags.
  if (unlikely(flags & GFP_SLAB_BUG_MASK)) {
    gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
    flags &= ~GFP_SLAB_BUG_MASK;
    printk(KERN_WARNING "Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid,
           &invalid, flags, &flags);
    dump_stack();
  }
  gfp_t local_flags = flags & (GFP_CONSTRAINT_MASK | GFP_RECLAIM_MASK);
  // Interrupts are enabled only when the page allocation may sleep. They are disabled again on
  // every return path, which keeps the entry-and-return state.
  bool blocking = gfpflags_allow_blocking(local_flags);
  if (blocking) local_irq_enable();

  gfp_t page_flags = local_flags | c->allocflags | __GFP_NOTRACK;
  if (c->flags & SLAB_RECLAIMABLE) page_flags |= __GFP_RECLAIMABLE;
  // The zonelist is always node 0's, since only one node is kept.
  page *p = __alloc_pages_nodemask(page_flags, c->gfporder, node_zonelist(0, page_flags), nullptr);
  if (!p) {
    if (blocking) local_irq_disable();
    return nullptr;
  }
  int nr = 1 << c->gfporder;
  mod_zone_page_state(page_zone(p), (c->flags & SLAB_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE, nr);
  __SetPageSlab(p);

  // The colour of this slab: a local copy, so that racing builders never
  // see a cursor past the last colour.
  kmem_cache_node *n = get_node(c);
  // The cursor advances before use and wraps at c->colour. Example: with 3 colours, successive
  // slabs get offsets 1, 2, 0, 1 times colour_off. With 0 colours, every slab gets offset 0.
  u32 colour = READ_ONCE(n->colour_next) + 1;
  if (colour >= c->colour) colour = 0;
  WRITE_ONCE(n->colour_next, colour);
  char *addr = static_cast<char *>(page_address(p));
  char *s_mem = addr + colour * c->colour_off;

  void *freelist = nullptr;
  if (c->flags & CFLGS_OFF_SLAB) {
    // An off-slab freelist comes from another cache. If that fails, the page accounting and the
    // Slab flag are undone and the pages are freed before returning null.
    freelist = kmem_cache_alloc(c->freelist_cache, local_flags & ~GFP_CONSTRAINT_MASK);
    if (!freelist) {
      __ClearPageSlab(p);
      mod_zone_page_state(page_zone(p),
                          (c->flags & SLAB_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE, -nr);
      __free_pages(p, c->gfporder);
      if (blocking) local_irq_disable();
      return nullptr;
    }
  } else if (!(c->flags & CFLGS_OBJFREELIST_SLAB)) {
    // An on-slab freelist takes the last freelist_size bytes of the slab's pages, past the last
    // object and the colour slack.
    freelist = addr + (PAGE_SIZE << c->gfporder) - c->freelist_size;
  }
  p->mapping = reinterpret_cast<address_space *>(s_mem);
  slab_active(p) = 0;
  p->private_ = reinterpret_cast<unsigned long>(c);
  set_slab_freelist(p, freelist);

  // An object-freelist cache keeps its index bytes inside the last object. Creation allows this
  // layout only without a constructor, so no constructor can overwrite the indices.
  if (c->flags & CFLGS_OBJFREELIST_SLAB) set_slab_freelist(p, index_to_obj(c, p, c->num - 1));
  for (u32 i = 0; i < c->num; i++) {
    if (c->ctor) c->ctor(index_to_obj(c, p, i));
    // The indices start in order, so the first allocation from a new slab gets object 0.
    slab_freelist(p)[i] = static_cast<u8>(i);
  }
  if (blocking) local_irq_disable();
  return p;
}

void cache_grow_end(kmem_cache *c, page *p) {
  // A failed build passes null, which is ignored so that callers can always pair this with
  // cache_grow_begin.
  if (!p) return;
  kmem_cache_node *n = get_node(c);
  spin_lock(&n->list_lock);
  n->total_slabs++;
  if (!slab_active(p)) {
    list_add_tail(&p->lru, &n->slabs_free);
    n->free_slabs++;
  } else if (static_cast<u32>(slab_active(p)) == c->num) {
    list_add(&p->lru, &n->slabs_full);
    if (c->flags & CFLGS_OBJFREELIST_SLAB) set_slab_freelist(p, nullptr);
  } else {
    list_add(&p->lru, &n->slabs_partial);
  }
  // free_objects grows only by the objects the builder did not already move into a per-CPU array.
  n->free_objects += c->num - slab_active(p);
  spin_unlock(&n->list_lock);
}

void *cache_alloc_refill(kmem_cache *c, gfp_t flags) {
  slab_array *ac = cpu_cache_get(c);
  // The refill moves at most batchcount objects.
  u32 batchcount = ac->batchcount;
  if (!ac->touched && batchcount > BATCHREFILL_LIMIT) batchcount = BATCHREFILL_LIMIT;
  kmem_cache_node *n = get_node(c);
  // A refill is only entered with an empty array.
  BUG_ON(ac->avail > 0 || !n);

  slab_array *shared = READ_ONCE(n->shared);
  // Unlocked peek: the lock is taken only when the node may have something to give.
  if (n->free_objects || (shared && shared->avail)) {
    spin_lock(&n->list_lock);
    shared = n->shared;
    if (shared) {
      u32 nr = shared->avail;
      if (nr > batchcount) nr = batchcount;
      // The transfer is bounded by the batch, by what the shared array holds and by the room left
      // in this CPU's array. The top entries of the shared array are taken, and the last one
      // copied is returned at once.
      if (nr > ac->limit - ac->avail) nr = ac->limit - ac->avail;
      if (nr) {
        shared->avail -= nr;
        memcpy(&ac->entry[ac->avail], &shared->entry[shared->avail], sizeof(void *) * nr);
        ac->avail += nr;
        shared->touched = 1;
        spin_unlock(&n->list_lock);
        ac->touched = 1;
        return ac->entry[--ac->avail];
      }
    }
    while (batchcount > 0) {
      page *p = get_first_slab(n);
      if (!p) break;
      batchcount = alloc_block(c, ac, p, batchcount);
      fixup_slab_list(c, n, p);
    }
    // The array was empty on entry, so avail is exactly the number of objects just taken from
    // slabs.
    n->free_objects -= ac->avail;
    spin_unlock(&n->list_lock);
  }

  if (unlikely(!ac->avail)) {
    // __GFP_NOFAIL is removed for the slab's pages, so a failure here yields null instead of
    // looping.
    page *p = cache_grow_begin(c, flags & ~__GFP_NOFAIL);
    // Interrupts may have been enabled: this CPU's array may have changed.
    ac = cpu_cache_get(c);
    // The objects are moved only if the array is still empty, since another path may have refilled
    // it while interrupts were on. Either way, cache_grow_end files the new slab.
    if (!ac->avail && p) alloc_block(c, ac, p, batchcount);
    cache_grow_end(c, p);
    if (!ac->avail) return nullptr;
  }
  ac->touched = 1;
  return ac->entry[--ac->avail];
}

// The fast path pops the top of this CPU's array with interrupts already disabled by the caller.
__always_inline void *____cache_alloc(kmem_cache *c, gfp_t flags) {
  slab_array *ac = cpu_cache_get(c);
  if (likely(ac->avail)) {
    ac->touched = 1;
    return ac->entry[--ac->avail];
  }
  return cache_alloc_refill(c, flags);
}

__always_inline void *slab_alloc(kmem_cache *c, gfp_t flags) {
  flags &= gfp_allowed_mask;
  unsigned long irqflags;
  local_irq_save(irqflags);
  void *objp = ____cache_alloc(c, flags);
  local_irq_restore(irqflags);
  // Zeroing is done after interrupts are restored and covers object_size, not the padded size.
  if (unlikely(flags & __GFP_ZERO) && objp) memset(objp, 0, c->object_size);
  return objp;
}

// Frees the oldest batchcount entries at the bottom of the array. They go into the shared array if
// it has room, clipped to that room, otherwise back to their slabs. The rest are then moved down.
// Example: a limit of 120, a batch of 60 and 20 free shared slots moves 20 objects and leaves 100.
void cache_flusharray(kmem_cache *c, slab_array *ac) {
  u32 batchcount = ac->batchcount;
  kmem_cache_node *n = get_node(c);
  LIST_LINK(list);
  spin_lock(&n->list_lock);
  slab_array *shared = n->shared;
  bool done = false;
  if (shared) {
    u32 max = shared->limit - shared->avail;
    if (max) {
      if (batchcount > max) batchcount = max;
      memcpy(&shared->entry[shared->avail], ac->entry, sizeof(void *) * batchcount);
      shared->avail += batchcount;
      done = true;
    }
  }
  if (!done) free_block(c, ac->entry, batchcount, n, &list);
  spin_unlock(&n->list_lock);
  slabs_destroy(c, &list);
  ac->avail -= batchcount;
  memmove(ac->entry, &ac->entry[batchcount], sizeof(void *) * ac->avail);
}

__always_inline void ___cache_free(kmem_cache *c, void *objp) {
  slab_array *ac = cpu_cache_get(c);
  // A full array is flushed before the push, so the store always has a free slot.
  if (unlikely(ac->avail >= ac->limit)) cache_flusharray(c, ac);
  ac->entry[ac->avail++] = objp;
}

// Gives back every object of an array to the slabs (list lock held);
// released slabs go onto list.
void free_array(kmem_cache *c, slab_array *ac, kmem_cache_node *n, list_link *list) {
  // Used when an array is being emptied or replaced.
  free_block(c, ac->entry, ac->avail, n, list);
  ac->avail = 0;
}

// The reaper's drain of one array: the oldest fifth of its capacity.
void drain_array(kmem_cache *c, kmem_cache_node *n, slab_array *ac) {
  // An array used since the last pass only loses its mark, so a busy array gets one untouched
  // interval before it is drained.
  if (!ac || !ac->avail) return;
  if (ac->touched) {
    ac->touched = 0;
    return;
  }
  LIST_LINK(list);
  unsigned long irqflags;
  spin_lock_irqsave(&n->list_lock, irqflags);
  // Frees a fifth of the limit, rounded up, from the bottom. If fewer objects than that are
  // present, half of them are freed, rounded up. Example: a limit of 120 gives 24, but with only
  // 10 present 5 are freed.
  u32 tofree = (ac->limit + 4) / 5;
  if (tofree > ac->avail) tofree = (ac->avail + 1) / 2;
  free_block(c, ac->entry, tofree, n, &list);
  ac->avail -= tofree;
  memmove(ac->entry, &ac->entry[tofree], sizeof(void *) * ac->avail);
  spin_unlock_irqrestore(&n->list_lock, irqflags);
  slabs_destroy(c, &list);
}

// Up to count free slabs of the node back to the page allocator.
int drain_freelist(kmem_cache *c, kmem_cache_node *n, int count) {
  int nr_freed = 0;
  // The lock is taken per slab and dropped before slab_destroy, so interrupts are not held off for
  // the whole drain. The list is checked again under the lock because the unlocked test can race.
  while (nr_freed < count && !list_empty(&n->slabs_free)) {
    unsigned long irqflags;
    spin_lock_irqsave(&n->list_lock, irqflags);
    if (list_empty(&n->slabs_free)) {
      spin_unlock_irqrestore(&n->list_lock, irqflags);
      break;
    }
    page *p = list_last_entry(&n->slabs_free, page, lru);
    list_del(&p->lru);
    n->free_slabs--;
    n->total_slabs--;
    n->free_objects -= c->num;
    spin_unlock_irqrestore(&n->list_lock, irqflags);
    slab_destroy(c, p);
    nr_freed++;
  }
  return nr_freed;
}

// Empties the array of one CPU (interrupts disabled by the caller).
void do_drain_cpu(kmem_cache *c, unsigned int cpu) {
  slab_array *ac = per_cpu_ptr(c->cpu_cache, cpu);
  kmem_cache_node *n = get_node(c);
  LIST_LINK(list);
  spin_lock(&n->list_lock);
  free_array(c, ac, n, &list);
  spin_unlock(&n->list_lock);
  slabs_destroy(c, &list);
}

// PLACEHOLDER for on_each_cpu and kick_all_cpus_sync (the cross-CPU call
// issue): the other online CPUs' arrays are emptied from this CPU, which is
// sound only while they are not inside the allocator; the host tests keep
// the other CPU out of it when they shrink, retune or destroy.
void drain_all_cpus(kmem_cache *c) {
  // Only online CPUs are drained, and every drain takes the same list lock.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!cpumask_test_cpu(cpu, cpu_online_mask)) continue;
    unsigned long irqflags;
    local_irq_save(irqflags);
    do_drain_cpu(c, cpu);
    local_irq_restore(irqflags);
  }
}

// Here this is only a full barrier ordering the store of the new per-CPU array pointer before the
// old arrays are drained.
void kick_all_cpus_sync() { smp_mb(); }

u32 num_online_cpus_now() {
  u32 n = 0;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpumask_test_cpu(cpu, cpu_online_mask)) n++;
  return n;
}

// Makes sure the node part exists and recomputes its free limit.
int init_cache_node(kmem_cache *c, gfp_t gfp) {
  kmem_cache_node *n = get_node(c);
  if (n) {
    unsigned long irqflags;
    spin_lock_irqsave(&n->list_lock, irqflags);
    // The free limit allows one batch per online CPU plus one more, and one slab's worth. Example:
    // 2 CPUs, a batch of 60 and 31 objects per slab give 211.
    n->free_limit = (1 + num_online_cpus_now()) * c->batchcount + c->num;
    spin_unlock_irqrestore(&n->list_lock, irqflags);
    return 0;
  }
  n = static_cast<kmem_cache_node *>(kmem_cache_alloc(kmalloc_caches[KMALLOC_SHIFT_LOW], gfp));
  if (!n) return -ENOMEM;
  kmem_cache_node_init(n);
  // The cache's address spreads the first reap time over one period, so caches do not all reap on
  // the same tick.
  n->next_reap = jiffies + REAPTIMEOUT_NODE + reinterpret_cast<unsigned long>(c) % REAPTIMEOUT_NODE;
  n->free_limit = (1 + num_online_cpus_now()) * c->batchcount + c->num;
  c->node[0] = n;
  return 0;
}

int setup_kmem_cache_node(kmem_cache *c, gfp_t gfp, bool force_change) {
  // While use_alien_caches is nonzero, this returns -ENOMEM with nothing changed. kmem_cache_init
  // clears it.
  if (use_alien_caches) return -ENOMEM;
  slab_array *new_shared = nullptr;
  if (c->shared) {
    // The shared array holds shared times batchcount entries. It is allocated before the lock is
    // taken, so a failure leaves the node as it was.
    new_shared = alloc_arraycache(c->shared * c->batchcount, SHARED_ARRAY_BATCH_MARKER, gfp);
    if (!new_shared) return -ENOMEM;
  }
  int ret = init_cache_node(c, gfp);
  if (ret) {
    kfree(new_shared);
    return ret;
  }
  kmem_cache_node *n = get_node(c);
  slab_array *old_shared = nullptr;
  LIST_LINK(list);
  unsigned long irqflags;
  spin_lock_irqsave(&n->list_lock, irqflags);
  // With force_change, the old shared array is emptied into the slabs under the lock before being
  // swapped out. Without force_change, an existing shared array is kept and the new one is freed.
  if (n->shared && force_change) free_array(c, n->shared, n, &list);
  if (!n->shared || force_change) {
    old_shared = n->shared;
    n->shared = new_shared;
    new_shared = nullptr;
  }
  spin_unlock_irqrestore(&n->list_lock, irqflags);
  slabs_destroy(c, &list);
  // Refill may still read the old array with interrupts disabled.
  if (old_shared && force_change) synchronize_sched();
  kfree(old_shared);
  kfree(new_shared);
  return 0;
}

int __do_tune_cpucache(kmem_cache *c, int limit, int batchcount, int shared, gfp_t gfp) {
  // The new arrays are installed before the old ones are drained, so allocations go on during the
  // change. The cache-wide limit, batch and shared values are then set to the new ones.
  slab_array *cpu_cache = alloc_kmem_cache_cpus(limit, batchcount, gfp);
  if (!cpu_cache) return -ENOMEM;
  slab_array *prev = c->cpu_cache;
  c->cpu_cache = cpu_cache;
  kick_all_cpus_sync();
  c->batchcount = batchcount;
  c->limit = limit;
  c->shared = shared;
  if (prev) {
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
      if (!cpumask_test_cpu(cpu, cpu_online_mask)) continue;
      kmem_cache_node *n = get_node(c);
      LIST_LINK(list);
      unsigned long irqflags;
      spin_lock_irqsave(&n->list_lock, irqflags);
      free_array(c, per_cpu_ptr(prev, cpu), n, &list);
      spin_unlock_irqrestore(&n->list_lock, irqflags);
      slabs_destroy(c, &list);
    }
    free_percpu(prev);
  }
  return setup_kmem_cache_node(c, gfp, true);
}

int setup_cpu_cache(kmem_cache *c, gfp_t gfp) {
  // Once slab_state reaches FULL, caches get their tuned arrays at once. Earlier, each cache gets
  // boot-sized arrays and a node part that depends on the start-up stage.
  if (slab_state >= FULL) return enable_cpucache(c, gfp);
  c->cpu_cache = alloc_kmem_cache_cpus(BOOT_CPUCACHE_ENTRIES, BOOT_CPUCACHE_ENTRIES, gfp);
  if (!c->cpu_cache) return -ENOMEM;
  if (slab_state == DOWN) {
    // The first cache, kmem_cache, uses static node part 0 and the KMALLOC_SHIFT_LOW class uses
    // part 1, since nothing can yet allocate a node part. Later boot caches allocate theirs from
    // that class.
    c->node[0] = &init_kmem_cache_node[0];
  } else if (slab_state == PARTIAL) {
    c->node[0] = &init_kmem_cache_node[1];
  } else {
    auto *n = static_cast<kmem_cache_node *>(kmem_cache_alloc(kmalloc_caches[KMALLOC_SHIFT_LOW], gfp));
    if (!n) panic("slab: no memory for the node part of %s", c->name);
    c->node[0] = n;
    kmem_cache_node_init(n);
  }
  c->node[0]->next_reap = jiffies + REAPTIMEOUT_NODE + reinterpret_cast<unsigned long>(c) % REAPTIMEOUT_NODE;
  // These cache-wide values stay in force until enable_cpucache retunes the cache. The arrays
  // themselves keep BOOT_CPUCACHE_ENTRIES as their limit.
  c->batchcount = 1;
  c->limit = 1;
  return 0;
}

// The order search: sets num and the order, returns the left-over bytes.
size_t calculate_slab_order(kmem_cache *c, size_t size, unsigned long flags) {
  size_t left_over = 0;
  // Tries orders upward, and each fitting order overwrites num and gfporder, so the last fit is
  // kept. An on-slab freelist costs one byte per object. Example with 4096-byte pages and size
  // 128: 4096/129 gives 31 objects with 97 bytes left, and 97*8 is at most 4096, so order 0 is
  // accepted.
  for (u32 order = 0; order <= SLAB_MAX_ORDER_LIMIT; order++) {
    size_t slab_size = PAGE_SIZE << order;
    size_t per_object = (flags & (CFLGS_OBJFREELIST_SLAB | CFLGS_OFF_SLAB)) ? size : size + 1;
    size_t num = slab_size / per_object;
    size_t remainder = slab_size % per_object;
    if (!num) continue;
    // Freelist indices are single bytes, so a count above SLAB_OBJ_MAX_NUM ends the search.
    if (num > SLAB_OBJ_MAX_NUM) break;
    if (flags & CFLGS_OFF_SLAB) {
      // An off-slab freelist must come from a cache that keeps its own freelist on-slab and whose
      // objects are no bigger than half of this size.
      kmem_cache *freelist_cache = kmalloc_slab(num, 0);
      if (ZERO_OR_NULL_PTR(freelist_cache)) continue;
      if (freelist_cache->flags & CFLGS_OFF_SLAB) continue;
      if (freelist_cache->size > size / 2) continue;
    }
    c->num = static_cast<u32>(num);
    c->gfporder = order;
    left_over = remainder;
    // The search stops at the first fit for reclaimable caches, at slab_max_order, or once the
    // waste is at most an eighth of the slab.
    if (flags & SLAB_RECLAIMABLE) break;
    if (order >= static_cast<u32>(slab_max_order)) break;
    if (left_over * 8 <= slab_size) break;
  }
  return left_over;
}

int cpuup_canceled_one(kmem_cache *c, unsigned int cpu) {
  kmem_cache_node *n = get_node(c);
  if (!n) return 0;
  LIST_LINK(list);
  slab_array *shared = nullptr;
  unsigned long irqflags;
  spin_lock_irqsave(&n->list_lock, irqflags);
  // The departing CPU's batch is taken off the free limit, and its array is emptied into the
  // slabs. The shared array is released only when no CPU remains online.
  n->free_limit -= c->batchcount;
  slab_array *ac = per_cpu_ptr(c->cpu_cache, cpu);
  free_block(c, ac->entry, ac->avail, n, &list);
  ac->avail = 0;
  if (num_online_cpus_now() == 0) {
    shared = n->shared;
    if (shared) free_block(c, shared->entry, shared->avail, n, &list);
    n->shared = nullptr;
    n->alien = nullptr;
  }
  spin_unlock_irqrestore(&n->list_lock, irqflags);
  kfree(shared);
  slabs_destroy(c, &list);
  return 0;
}

void cpuup_canceled(unsigned int cpu) {
  for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list)) cpuup_canceled_one(c, cpu);
  for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list)) {
    kmem_cache_node *n = get_node(c);
    // The free-object count is passed as the slab limit. The drain also stops once the free list
    // is empty.
    if (n) drain_freelist(c, n, static_cast<int>(n->free_objects));
  }
}

}  // namespace

// --- The page of an object -----------------------------------------------

page *virt_to_slab(const void *obj) { return virt_to_head_page(obj); }

kmem_cache *slab_cache_of(const void *obj) {
  // The object's head page leads to the cache through its private word, so kfree needs no size.
  page *p = virt_to_head_page(obj);
  // kfree of memory that is not a slab object would corrupt another
  // owner's page words: stop instead.
  BUG_ON(!PageSlab(p));
  return slab_owner(p);
}

// --- Layout --------------------------------------------------------------

int __kmem_cache_create(kmem_cache *c, unsigned long flags) {
  // The size is rounded to a multiple of 4 and then of the alignment, with a floor of
  // SLAB_OBJ_MIN_SIZE. Example: 10 bytes with an alignment of 8 become 16.
  size_t size = (c->size + 3) & ~size_t(3);
  if (c->align < 4) c->align = 4;
  size_t align = static_cast<size_t>(c->align);
  c->colour_off = align > SLAB_CACHE_LINE ? static_cast<u32>(align) : SLAB_CACHE_LINE;
  gfp_t gfp = slab_is_available() ? GFP_KERNEL : GFP_NOWAIT;
  size = (size + align - 1) & ~(align - 1);
  if (size < SLAB_OBJ_MIN_SIZE) size = (SLAB_OBJ_MIN_SIZE + align - 1) & ~(align - 1);

  size_t left_over = 0;
  bool done = false;
  // Layouts are tried in order. First comes a freelist inside a free object, allowed only without
  // a constructor or RCU page freeing and only if num index bytes fit in one object. Next comes an
  // off-slab freelist, used when the leftover cannot hold num bytes. Last comes an on-slab
  // freelist.
  if (!c->ctor && !(flags & SLAB_RCU_FREE_PAGES)) {
    c->num = 0;
    left_over = calculate_slab_order(c, size, flags | CFLGS_OBJFREELIST_SLAB);
    if (c->num && c->num <= static_cast<u32>(c->object_size)) {
      flags |= CFLGS_OBJFREELIST_SLAB;
      done = true;
    }
  }
  if (!done && !(flags & SLAB_NO_LEAK_SCAN)) {
    c->num = 0;
    left_over = calculate_slab_order(c, size, flags | CFLGS_OFF_SLAB);
    if (c->num && left_over < c->num) {
      flags |= CFLGS_OFF_SLAB;
      done = true;
    }
  }
  if (!done) {
    c->num = 0;
    left_over = calculate_slab_order(c, size, flags);
    if (!c->num) return -E2BIG;
  }

  // The leftover bytes become colours. Example: 97 left over with a colour_off of 32 would give 3
  // colours.
  c->colour = static_cast<u32>(left_over / c->colour_off);
  c->freelist_size = c->num;
  c->flags = static_cast<u32>(flags);
  c->allocflags = __GFP_COMP;
  if (flags & SLAB_DMA_PAGES) c->allocflags |= GFP_DMA;
  c->size = static_cast<u32>(size);
  c->reciprocal_buffer_size = reciprocal_value(static_cast<u32>(size));
  // The freelist cache for an off-slab layout is looked up by the freelist's byte size.
  c->freelist_cache = (flags & CFLGS_OFF_SLAB) ? kmalloc_slab(c->freelist_size, 0) : nullptr;

  // A failure here releases the per-CPU and node parts set up so far.
  int err = setup_cpu_cache(c, gfp);
  if (err) {
    __kmem_cache_release(c);
    return err;
  }
  return 0;
}

unsigned long kmem_cache_flags(unsigned long, unsigned long flags, const char *, void (*)(void *)) { return flags; }

void __kmem_cache_release(kmem_cache *c) {
  free_percpu(c->cpu_cache);
  c->cpu_cache = nullptr;
  kmem_cache_node *n = c->node[0];
  if (n) {
    kfree(n->shared);
    if (n != &init_kmem_cache_node[0] && n != &init_kmem_cache_node[1]) kfree(n);
    c->node[0] = nullptr;
  }
}

// --- Allocation and free --------------------------------------------------

void *kmem_cache_alloc(kmem_cache *c, gfp_t flags) { return slab_alloc(c, flags); }

void *__kmalloc(size_t size, gfp_t flags) {
  kmem_cache *c = kmalloc_slab(size, flags);
  // A zero-size or unserved size returns kmalloc_slab's result unchanged.
  if (unlikely(ZERO_OR_NULL_PTR(c))) return c;
  return slab_alloc(c, flags);
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long) { return __kmalloc(size, flags); }

void kmem_cache_free(kmem_cache *c, void *objp) {
  // A null cache or null object is ignored.
  if (!c || !objp) return;
  unsigned long irqflags;
  local_irq_save(irqflags);
  ___cache_free(c, objp);
  local_irq_restore(irqflags);
}

void kfree(const void *objp) {
  if (unlikely(ZERO_OR_NULL_PTR(objp))) return;
  // The cache is found before interrupts are disabled.
  kmem_cache *c = slab_cache_of(objp);
  unsigned long irqflags;
  local_irq_save(irqflags);
  ___cache_free(c, const_cast<void *>(objp));
  local_irq_restore(irqflags);
}

size_t ksize(const void *objp) {
  // A null pointer stops the kernel, while ZERO_SIZE_PTR has size 0. Otherwise the requested
  // object_size is returned, not the padded size.
  BUG_ON(!objp);
  if (unlikely(objp == ZERO_SIZE_PTR)) return 0;
  return static_cast<size_t>(slab_cache_of(objp)->object_size);
}

// All or nothing: if any allocation fails, the objects already taken are freed and 0 is returned.
// Zeroing happens only after every object is obtained.
int kmem_cache_alloc_bulk(kmem_cache *c, gfp_t flags, size_t count, void **p) {
  flags &= gfp_allowed_mask;
  unsigned long irqflags;
  local_irq_save(irqflags);
  size_t i;
  for (i = 0; i < count; i++) {
    void *objp = ____cache_alloc(c, flags);
    if (unlikely(!objp)) break;
    p[i] = objp;
  }
  local_irq_restore(irqflags);
  if (i < count) {
    for (size_t j = 0; j < i; j++) kmem_cache_free(c, p[j]);
    return 0;
  }
  if (unlikely(flags & __GFP_ZERO))
    for (i = 0; i < count; i++) memset(p[i], 0, c->object_size);
  return static_cast<int>(count);
}

void kmem_cache_free_bulk(kmem_cache *orig, size_t count, void **p) {
  unsigned long irqflags;
  local_irq_save(irqflags);
  for (size_t i = 0; i < count; i++) {
    // With no cache given, each object's own cache is used.
    kmem_cache *c = orig ? orig : slab_cache_of(p[i]);
    if (!c) continue;
    ___cache_free(c, p[i]);
  }
  local_irq_restore(irqflags);
}

void get_slabinfo(kmem_cache *c, slabinfo *sinfo) {
  // The counters are read together under the lock. Objects sitting in per-CPU or shared arrays are
  // not counted in free_objects, so they show as active.
  kmem_cache_node *n = get_node(c);
  unsigned long total_slabs = 0, free_slabs = 0, free_objs = 0, shared_avail = 0;
  if (n) {
    unsigned long irqflags;
    spin_lock_irqsave(&n->list_lock, irqflags);
    total_slabs = n->total_slabs;
    free_slabs = n->free_slabs;
    free_objs = n->free_objects;
    if (n->shared) shared_avail = n->shared->avail;
    spin_unlock_irqrestore(&n->list_lock, irqflags);
  }
  unsigned long num_objs = total_slabs * c->num;
  sinfo->active_objs = num_objs - free_objs;
  sinfo->num_objs = num_objs;
  sinfo->active_slabs = total_slabs - free_slabs;
  sinfo->num_slabs = total_slabs;
  sinfo->shared_avail = shared_avail;
  sinfo->limit = c->limit;
  sinfo->batchcount = c->batchcount;
  sinfo->shared = c->shared;
  sinfo->objects_per_slab = c->num;
  sinfo->cache_order = c->gfporder;
}

// --- Tuning ----------------------------------------------------------------

int do_tune_cpucache(kmem_cache *c, int limit, int batchcount, int shared, gfp_t gfp) {
  // Child caches of the memory controller do not exist here.
  return __do_tune_cpucache(c, limit, batchcount, shared, gfp);
}

int enable_cpucache(kmem_cache *c, gfp_t gfp) {
  int limit;
  // Larger objects get smaller arrays. Example: a 2048-byte object on a 4096-byte page gets a
  // limit of 24 and a batch of 12, and a shared array of 8 batches when there is more than one CPU
  // id.
  if (c->size > 131072)
    limit = 1;
  else if (c->size > PAGE_SIZE)
    limit = 8;
  else if (c->size > 1024)
    limit = 24;
  else if (c->size > 256)
    limit = 54;
  else
    limit = 120;
  int shared = 0;
  if (c->size <= PAGE_SIZE && nr_cpu_ids > 1) shared = 8;
  int batchcount = (limit + 1) / 2;
  int err = do_tune_cpucache(c, limit, batchcount, shared, gfp);
  if (err) printk(KERN_ERR "enable_cpucache failed for %s, error %d\n", c->name, -err);
  return err;
}

// Empties every online CPU's array and the shared array into the slabs, then frees every free
// slab. It returns 1 while any slab still has objects in use.
int __kmem_cache_shrink(kmem_cache *c) {
  drain_all_cpus(c);
  kmem_cache_node *n = get_node(c);
  if (!n) return 0;
  LIST_LINK(list);
  unsigned long irqflags;
  spin_lock_irqsave(&n->list_lock, irqflags);
  if (n->shared) free_array(c, n->shared, n, &list);
  spin_unlock_irqrestore(&n->list_lock, irqflags);
  slabs_destroy(c, &list);
  drain_freelist(c, n, static_cast<int>(n->free_objects));
  return (!list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial)) ? 1 : 0;
}

int __kmem_cache_shutdown(kmem_cache *c) { return __kmem_cache_shrink(c); }

// One pass of the reaper on this CPU.  PLACEHOLDER for its periodic work
// item (the workqueue issue): nothing queues it yet; the pass itself is
// complete and the caller requeues.
void cache_reap_cpu() {
  // If the mutex is held, the pass is skipped and no caches are touched.
  if (!mutex_trylock(&slab_mutex)) return;
  for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list)) {
    kmem_cache_node *n = get_node(c);
    if (!n) continue;
    unsigned long irqflags;
    local_irq_save(irqflags);
    drain_array(c, n, cpu_cache_get(c));
    local_irq_restore(irqflags);
    // This CPU's array is drained on every pass. The shared array and free slabs are drained only
    // once the node's reap time has passed.
    if (time_after(n->next_reap, jiffies)) continue;
    n->next_reap = jiffies + REAPTIMEOUT_NODE;
    drain_array(c, n, n->shared);
    if (n->free_touched) {
      n->free_touched = 0;
    } else {
      // The number of slabs freed is free_limit over five slabs' worth of objects, rounded up.
      // Example: a free_limit of 211 and 31 objects per slab give 2.
      u32 per = 5 * c->num;
      drain_freelist(c, n, static_cast<int>((n->free_limit + per - 1) / per));
    }
    mm_cond_resched();
  }
  mutex_unlock(&slab_mutex);
}

// --- CPUs coming and going --------------------------------------------------

int slab_prepare_cpu(unsigned int cpu) {
  // Every cache gets a node part first, and then its shared array. Any failure undoes the CPU's
  // part through cpuup_canceled.
  mutex_lock(&slab_mutex);
  int err = 0;
  for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list)) {
    if (init_cache_node(c, GFP_KERNEL)) {
      err = -ENOMEM;
      break;
    }
  }
  if (!err) {
    for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list)) {
      if (setup_kmem_cache_node(c, GFP_KERNEL, false)) {
        err = -ENOMEM;
        break;
      }
    }
  }
  if (err) cpuup_canceled(cpu);
  mutex_unlock(&slab_mutex);
  return err;
}

int slab_dead_cpu(unsigned int cpu) {
  mutex_lock(&slab_mutex);
  cpuup_canceled(cpu);
  mutex_unlock(&slab_mutex);
  return 0;
}

// --- Boot options ------------------------------------------------------------

int slab_max_order_setup(char *str) {
  int v = 0;
  // An unparsable value gives 0, and the value is clamped to the range 0 to SLAB_MAX_ORDER_LIMIT.
  // Returning 1 marks the option as handled.
  if (kstrtoint(str, 0, &v) != 0) v = 0;
  if (v < 0) v = 0;
  if (v > static_cast<int>(SLAB_MAX_ORDER_LIMIT)) v = SLAB_MAX_ORDER_LIMIT;
  slab_max_order = v;
  slab_max_order_set = true;
  return 1;
}

int noaliencache_setup(char *) {
  use_alien_caches = 0;
  return 1;
}

// --- Start-up ---------------------------------------------------------------

kmem_cache kmem_cache_boot = {
    .cpu_cache = nullptr,
    .batchcount = 1,
    .limit = BOOT_CPUCACHE_ENTRIES,
    .shared = 1,
    .size = sizeof(kmem_cache),
    .reciprocal_buffer_size = {},
    .flags = 0,
    .num = 0,
    .gfporder = 0,
    .allocflags = 0,
    .colour = 0,
    .colour_off = 0,
    .freelist_cache = nullptr,
    .freelist_size = 0,
    .ctor = nullptr,
    .name = "kmem_cache",
    .list = {},
    .refcount = 0,
    .object_size = 0,
    .align = 0,
    .memcg_params = {},
    .node = {},
};

void kmem_cache_init() {
  kmem_cache_cachep = &kmem_cache_boot;
  use_alien_caches = 0;
  kmem_cache_node_init(&init_kmem_cache_node[0]);
  kmem_cache_node_init(&init_kmem_cache_node[1]);

  // Without the boot option, machines with more than 32 MiB of pages allow order-1 slabs.
  if (!slab_max_order_set && totalram_pages > (32UL << 20) >> PAGE_SHIFT) slab_max_order = 1;

  // Start-up runs in stages. kmem_cache is created on static node part 0 while the state is DOWN,
  // and then the KMALLOC_SHIFT_LOW class is created on part 1 under PARTIAL.
  create_boot_cache(kmem_cache_cachep, "kmem_cache", sizeof(kmem_cache), SLAB_LINE_ALIGN);
  list_add(&kmem_cache_cachep->list, &slab_caches);
  slab_state = PARTIAL;

  kmalloc_caches[KMALLOC_SHIFT_LOW] =
      create_kmalloc_cache(kmalloc_info[KMALLOC_SHIFT_LOW].name, kmalloc_info[KMALLOC_SHIFT_LOW].size,
                           SLAB_LINE_ALIGN);
  // From PARTIAL_NODE on, new caches allocate their node part from the KMALLOC_SHIFT_LOW class.
  slab_state = PARTIAL_NODE;
  setup_kmalloc_cache_index_table();

  // The static node parts give way to allocated copies.
  kmem_cache *owners[2] = {kmem_cache_cachep, kmalloc_caches[KMALLOC_SHIFT_LOW]};
  for (int i = 0; i < 2; i++) {
    kmem_cache_node *old = owners[i]->node[0];
    auto *n = static_cast<kmem_cache_node *>(kmem_cache_alloc(kmalloc_caches[KMALLOC_SHIFT_LOW], GFP_NOWAIT));
    if (!n) panic("slab: no memory for the node part of %s", owners[i]->name);
    // The allocation above may have grown the 128-byte class itself.
    unsigned long irqflags;
    local_irq_save(irqflags);
    *n = *old;
    // A copied node part would still link into the static list heads, so the lock and the heads
    // are reinitialised and the slabs are spliced across.
    spin_lock_init(&n->list_lock);
    list_init(&n->slabs_partial);
    list_init(&n->slabs_full);
    list_init(&n->slabs_free);
    list_splice(&old->slabs_partial, &n->slabs_partial);
    list_splice(&old->slabs_full, &n->slabs_full);
    list_splice(&old->slabs_free, &n->slabs_free);
    owners[i]->node[0] = n;
    local_irq_restore(irqflags);
  }

  create_kmalloc_caches(SLAB_LINE_ALIGN);
}

void kmem_cache_init_late() {
  // Every cache, the boot ones included, is retuned from boot arrays to size-based arrays. The
  // state reaches FULL only afterwards.
  slab_state = UP;
  mutex_lock(&slab_mutex);
  for (kmem_cache *c : list_entries(&slab_caches, kmem_cache, list))
    if (enable_cpucache(c, GFP_NOWAIT)) panic("slab: cannot set up the arrays of %s", c->name);
  mutex_unlock(&slab_mutex);
  slab_state = FULL;
}

// Frees each cache's per-CPU arrays and puts the boot cache, the static node parts and the options
// back to their values before start-up.
void slab_core_reset_for_test() {
  for (kmem_cache *c : list_entries_safe(&slab_caches, kmem_cache, list)) {
    free_percpu(c->cpu_cache);
    c->cpu_cache = nullptr;
  }
  kmem_cache_boot = {};
  kmem_cache_boot.batchcount = 1;
  kmem_cache_boot.limit = BOOT_CPUCACHE_ENTRIES;
  kmem_cache_boot.shared = 1;
  kmem_cache_boot.size = sizeof(kmem_cache);
  kmem_cache_boot.name = "kmem_cache";
  init_kmem_cache_node[0] = {};
  init_kmem_cache_node[1] = {};
  slab_max_order = 0;
  slab_max_order_set = false;
  use_alien_caches = 1;
}

}  // namespace varnu
