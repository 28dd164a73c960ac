// Integer ID maps: 64-slot layers with "full" bitmaps, a per-CPU layer
// reserve, cyclic allocation, and the bit-per-id `ida` on top.
#include <varnu/bitmap.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/irqflags.h>
#include <varnu/lib_placeholders.h>
#include <varnu/limits.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

kmem_cache *idr_layer_cache;

// This processor's reserve: zeroed layers chained through slot 0.
DEFINE_PER_CPU(idr_layer *, idr_preload_head) = nullptr;
DEFINE_PER_CPU(int, idr_preload_cnt) = 0;

// Serialises ida_simple_get and ida_simple_remove of every ida.
DEFINE_SPINLOCK(simple_ida_lock);

// PLACEHOLDER for in_interrupt() of the interrupt accounting (scheduler and
// interrupts issues): the library's hook, "no" while unset.
bool in_interrupt_context() {
  return lib_placeholders.in_irq_softirq_or_nmi && lib_placeholders.in_irq_softirq_or_nmi();
}

// Largest id a tree of `layers` layers holds.
__always_inline s64 idr_max(int layers) {
  int bits = min(layers * IDR_BITS, MAX_IDR_SHIFT);
  return (s64(1) << bits) - 1;
}

// The id bits above the range of a layer at `layer`.
__always_inline int idr_layer_prefix_mask(int layer) { return static_cast<int>(~idr_max(layer + 1)); }

// A kernel warning with the map's message.
void not_allocated_warning(const char *what, int id) {
  WARN_ON(true);
  printk(KERN_WARNING "%s called for id=%d which is not allocated.\n", what, id);
}

idr_layer *get_from_free_list(idr *idp) {
  unsigned long flags;
  spin_lock_irqsave(&idp->lock, flags);
  idr_layer *p = idp->free_list;
  if (p) {
    idp->free_list = p->slots[0];
    idp->free_count--;
    p->slots[0] = nullptr;
  }
  spin_unlock_irqrestore(&idp->lock, flags);
  return p;
}

// Caller holds idp->lock.
void move_to_free_list_locked(idr *idp, idr_layer *p) {
  p->slots[0] = idp->free_list;
  idp->free_list = p;
  idp->free_count++;
}

void move_to_free_list(idr *idp, idr_layer *p) {
  unsigned long flags;
  spin_lock_irqsave(&idp->lock, flags);
  move_to_free_list_locked(idp, p);
  spin_unlock_irqrestore(&idp->lock, flags);
}

idr_layer *idr_layer_alloc(gfp_t gfp_mask, idr *layer_idr) {
  // An ida takes layers only from the free list its ida_pre_get filled.
  if (layer_idr) return get_from_free_list(layer_idr);

  idr_layer *n = static_cast<idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask | __GFP_NOWARN));
  if (n) return n;
  if (!in_interrupt_context()) {
    idr_layer **head = this_cpu_ptr(&idr_preload_head);
    n = *head;
    if (n) {
      *head = n->slots[0];
      (*this_cpu_ptr(&idr_preload_cnt))--;
      n->slots[0] = nullptr;
      return n;
    }
  }
  return static_cast<idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
}

void idr_layer_rcu_free(rcu_callback *head) {
  kmem_cache_free(idr_layer_cache, container_of(head, idr_layer, rcu_head));
}

// Frees a layer that is no longer reachable, after the grace period that
// lets lock-free readers leave it.
void free_layer(idr *idp, idr_layer *p) {
  if (idp->hint == p) WRITE_ONCE(idp->hint, nullptr);
  call_rcu_sched(&p->rcu_head, idr_layer_rcu_free);
}

// Marks id full in its bottom layer and every ancestor that fills up.
void idr_mark_full(idr_layer **pa, int id) {
  idr_layer *p = pa[0];
  int l = 0;
  __set_bit(id & IDR_MASK, p->bitmap);
  while (bitmap_full(p->bitmap, IDR_SIZE)) {
    if (!(p = pa[++l])) break;
    id >>= IDR_BITS;
    __set_bit(id & IDR_MASK, p->bitmap);
  }
}

// Finds the lowest free id at or above *starting_id in the tree as it is,
// building missing layers on the way; pa receives the path, bottom layer
// first.  -EAGAIN (with *starting_id updated) when the tree must grow.
int sub_alloc(idr *idp, s64 *starting_id, idr_layer **pa, gfp_t gfp_mask, idr *layer_idr) {
  s64 id = *starting_id;
restart:
  idr_layer *p = idp->top;
  int l = idp->layers;
  pa[l--] = nullptr;
  for (;;) {
    int n = static_cast<int>((id >> (IDR_BITS * l)) & IDR_MASK);
    int m = static_cast<int>(find_next_zero_bit(p->bitmap, IDR_SIZE, n));
    if (m == IDR_SIZE) {
      // Nothing free here: on to the first id after this layer's range.
      l++;
      s64 oid = id;
      id = (id | ((s64(1) << (IDR_BITS * l)) - 1)) + 1;
      if (id > idr_max(idp->layers)) {
        *starting_id = id;
        return -EAGAIN;
      }
      p = pa[l];
      BUG_ON(!p);
      // Still inside the parent's range: go on there; else from the top.
      int sh = IDR_BITS * (l + 1);
      if ((oid >> sh) == (id >> sh)) continue;
      goto restart;
    }
    if (m != n) {
      int sh = IDR_BITS * l;
      id = ((id >> sh) ^ n ^ m) << sh;
    }
    if (id >= static_cast<s64>(MAX_IDR_BIT)) return -ENOSPC;
    if (l == 0) break;
    if (!p->slots[m]) {
      idr_layer *nl = idr_layer_alloc(gfp_mask, layer_idr);
      if (!nl) return -ENOMEM;
      nl->layer = l - 1;
      nl->prefix = static_cast<int>(id) & idr_layer_prefix_mask(nl->layer);
      rcu_assign_pointer(p->slots[m], nl);
      p->count++;
    }
    pa[l--] = p;
    p = p->slots[m];
  }
  pa[l] = p;
  return static_cast<int>(id);
}

// Grows the tree until it covers the starting id and finds a free slot.
int idr_get_empty_slot(idr *idp, int starting_id, idr_layer **pa, gfp_t gfp_mask, idr *layer_idr) {
  s64 id = starting_id;
build_up:
  // Every id from here up is taken (the search ran off the top of the id
  // space): no tree height can help.
  if (id >= static_cast<s64>(MAX_IDR_BIT)) return -ENOSPC;
  idr_layer *p = idp->top;
  int layers = idp->layers;
  if (unlikely(!p)) {
    p = idr_layer_alloc(gfp_mask, layer_idr);
    if (!p) return -ENOMEM;
    p->layer = 0;
    layers = 1;
  }
  while (id > idr_max(layers)) {
    layers++;
    if (!p->count) {
      // An empty tree: the top just covers more.
      WARN_ON_ONCE(p->prefix);
      p->layer++;
      continue;
    }
    idr_layer *nl = idr_layer_alloc(gfp_mask, layer_idr);
    if (!nl) {
      // Undo the growth: the layers added above the real top go to the
      // free list, cleared.
      unsigned long flags;
      spin_lock_irqsave(&idp->lock, flags);
      for (idr_layer *q = p; q && q != idp->top;) {
        idr_layer *below = q->slots[0];
        q->slots[0] = nullptr;
        q->count = 0;
        bitmap_zero(q->bitmap, IDR_SIZE);
        move_to_free_list_locked(idp, q);
        q = below;
      }
      spin_unlock_irqrestore(&idp->lock, flags);
      return -ENOMEM;
    }
    nl->slots[0] = p;
    nl->count = 1;
    nl->layer = layers - 1;
    // Layers added above the top cover the ids from 0 (each sits in slot 0
    // of the next): no id bits above their range.
    nl->prefix = 0;
    if (bitmap_full(p->bitmap, IDR_SIZE)) __set_bit(0, nl->bitmap);
    p = nl;
  }
  rcu_assign_pointer(idp->top, p);
  idp->layers = layers;
  int v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
  if (v == -EAGAIN) goto build_up;
  return v;
}

void idr_fill_slot(idr *idp, void *ptr, int id, idr_layer **pa) {
  rcu_assign_pointer(idp->hint, pa[0]);
  rcu_assign_pointer(pa[0]->slots[id & IDR_MASK], static_cast<idr_layer *>(ptr));
  pa[0]->count++;
  idr_mark_full(pa, id);
}

// Frees id in the tree (the top at `shift` bits): clears the full bits on
// its path, the slot, and every layer that became empty.
void sub_remove(idr *idp, int shift, int id) {
  idr_layer *p = idp->top;
  // pa[i]: the word that points at the i-th layer of the path, top first.
  idr_layer **pa[MAX_IDR_LEVEL + 1];
  idr_layer ***paa = &pa[0];
  *paa = nullptr;
  *++paa = &idp->top;
  while (shift > 0 && p) {
    int n = (id >> shift) & IDR_MASK;
    __clear_bit(n, p->bitmap);
    *++paa = &p->slots[n];
    p = p->slots[n];
    shift -= IDR_BITS;
  }
  int n = id & IDR_MASK;
  if (likely(p && test_bit(n, p->bitmap))) {
    __clear_bit(n, p->bitmap);
    WRITE_ONCE(p->slots[n], nullptr);
    // Up the path: each layer that drops to no used slot is unlinked from
    // the word pointing at it, and its parent loses a slot in turn.
    idr_layer *to_free = nullptr;
    while (*paa && !--((**paa)->count)) {
      if (to_free) free_layer(idp, to_free);
      to_free = **paa;
      WRITE_ONCE(**paa, nullptr);
      paa--;
    }
    if (!*paa) idp->layers = 0;
    if (to_free) free_layer(idp, to_free);
  } else {
    not_allocated_warning("idr_remove", id);
  }
}

// Calls fn(id, pointer) for the non-NULL pointers with ids >= start in
// ascending order, skipping the range below every missing layer; stops at
// and returns fn's first nonzero result.
template <typename F>
int idr_walk(idr *idp, s64 start, F fn) {
  idr_layer *top = rcu_dereference(idp->top);
  if (!top || start < 0) return 0;
  int levels = top->layer + 1;
  s64 max = idr_max(levels);
  idr_layer *pa[MAX_IDR_LEVEL + 1];
  int l = levels - 1;
  pa[l] = top;
  s64 id = start;
  while (id <= max) {
    idr_layer *p = pa[l];
    while (l > 0) {
      idr_layer *c = rcu_dereference(p->slots[(id >> (IDR_BITS * l)) & IDR_MASK]);
      if (!c) break;
      pa[--l] = p = c;
    }
    s64 next;
    if (l == 0) {
      for (int s = static_cast<int>(id & IDR_MASK); s < IDR_SIZE; s++) {
        void *q = rcu_dereference(p->slots[s]);
        if (q) {
          int r = fn(static_cast<int>((id & ~s64(IDR_MASK)) + s), q);
          if (r) return r;
        }
      }
      next = (id | IDR_MASK) + 1;
    } else {
      // No layer below: skip the whole range of the missing one.
      next = ((id >> (IDR_BITS * l)) + 1) << (IDR_BITS * l);
    }
    // Climb while the next id leaves the range of the current layer.
    while (l < levels - 1 && (next >> (IDR_BITS * (l + 1))) != (id >> (IDR_BITS * (l + 1)))) l++;
    id = next;
  }
  return 0;
}

int idr_has_entry(int, void *, void *) { return 1; }

// Fills the map's own free list (the ida's layer supply) to MAX_IDR_FREE.
bool __idr_pre_get(idr *idp, gfp_t gfp_mask) {
  while (READ_ONCE(idp->free_count) < MAX_IDR_FREE) {
    idr_layer *nl = static_cast<idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
    if (!nl) return false;
    move_to_free_list(idp, nl);
  }
  return true;
}

// Keeps chunk as the spare unless there is one; frees it otherwise.
void free_chunk(ida *ida, ida_chunk *chunk) {
  unsigned long flags;
  spin_lock_irqsave(&ida->idr.lock, flags);
  if (!ida->free_spare) {
    ida->free_spare = chunk;
    chunk = nullptr;
  }
  spin_unlock_irqrestore(&ida->idr.lock, flags);
  kfree(chunk);
}

int ida_free_chunk_cb(int, void *p, void *) {
  kfree(p);
  return 0;
}

}  // namespace

// ---- idr --------------------------------------------------------------------

void idr_init_cache() {
  idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, SLAB_FAIL_PANIC, nullptr);
}

void idr_init(idr *idp) {
  memset(idp, 0, sizeof(*idp));
  spin_lock_init(&idp->lock);
}

void idr_preload(gfp_t gfp_mask) {
  // The reserve serves allocations in process context that hold a lock.
  WARN_ON_ONCE(in_interrupt_context());
  // Each allocation may sleep; the count is read again after it.
  while (*this_cpu_ptr(&idr_preload_cnt) < MAX_IDR_FREE) {
    idr_layer *nl = static_cast<idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
    if (!nl) break;
    idr_layer **head = this_cpu_ptr(&idr_preload_head);
    nl->slots[0] = *head;
    *head = nl;
    (*this_cpu_ptr(&idr_preload_cnt))++;
  }
}

int idr_alloc(idr *idp, void *ptr, int start, int end, gfp_t gfp_mask) {
  int max = end > 0 ? end - 1 : INT_MAX;
  if (WARN_ON_ONCE(start < 0)) return -EINVAL;
  if (unlikely(max < start)) return -ENOSPC;

  idr_layer *pa[MAX_IDR_LEVEL + 1];
  int id = idr_get_empty_slot(idp, start, pa, gfp_mask, nullptr);
  if (unlikely(id < 0)) return id;
  if (unlikely(id > max)) return -ENOSPC;
  idr_fill_slot(idp, ptr, id, pa);
  return id;
}

int idr_alloc_cyclic(idr *idp, void *ptr, int start, int end, gfp_t gfp_mask) {
  int id = idr_alloc(idp, ptr, max(start, idp->cursor), end, gfp_mask);
  if (id == -ENOSPC) id = idr_alloc(idp, ptr, start, end, gfp_mask);
  // After the largest id the cursor turns negative and the next call
  // starts from start again.
  if (likely(id >= 0)) idp->cursor = static_cast<int>(static_cast<unsigned>(id) + 1);
  return id;
}

void *idr_find_slowpath(idr *idp, int id) {
  if (id < 0) return nullptr;
  idr_layer *p = rcu_dereference(idp->top);
  if (!p) return nullptr;
  int n = (p->layer + 1) * IDR_BITS;
  if (id > idr_max(p->layer + 1)) return nullptr;
  BUG_ON(n == 0);
  while (n > 0 && p) {
    n -= IDR_BITS;
    p = rcu_dereference(p->slots[(id >> n) & IDR_MASK]);
  }
  return p;
}

void *idr_replace(idr *idp, void *ptr, int id) {
  if (id < 0) return ERR_PTR(-EINVAL);
  idr_layer *p = idp->top;
  if (!p) return ERR_PTR(-ENOENT);
  if (id > idr_max(p->layer + 1)) return ERR_PTR(-ENOENT);
  int n = p->layer * IDR_BITS;
  while (n > 0 && p) {
    p = p->slots[(id >> n) & IDR_MASK];
    n -= IDR_BITS;
  }
  n = id & IDR_MASK;
  if (unlikely(!p || !test_bit(n, p->bitmap))) return ERR_PTR(-ENOENT);
  void *old = p->slots[n];
  rcu_assign_pointer(p->slots[n], static_cast<idr_layer *>(ptr));
  return old;
}

void idr_remove(idr *idp, int id) {
  if (id < 0) return;
  if (id > idr_max(idp->layers) || !idp->top) {
    not_allocated_warning("idr_remove", id);
    return;
  }
  sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);
  // One layer less when the top holds only slot 0.
  idr_layer *top = idp->top;
  if (top && top->count == 1 && idp->layers > 1 && top->slots[0]) {
    idr_layer *p = top->slots[0];
    rcu_assign_pointer(idp->top, p);
    idp->layers--;
    top->count = 0;
    bitmap_zero(top->bitmap, IDR_SIZE);
    free_layer(idp, top);
  }
}

int idr_for_each(idr *idp, int (*fn)(int id, void *p, void *data), void *data) {
  return idr_walk(idp, 0, [&](int id, void *p) { return fn(id, p, data); });
}

void *idr_get_next(idr *idp, int *nextidp) {
  void *found = nullptr;
  int found_id = 0;
  idr_walk(idp, *nextidp, [&](int id, void *p) {
    found = p;
    found_id = id;
    return 1;
  });
  if (found) *nextidp = found_id;
  return found;
}

bool idr_is_empty(idr *idp) { return !idr_for_each(idp, idr_has_entry, nullptr); }

void idr_destroy(idr *idp) {
  idr_layer *top = idp->top;
  WRITE_ONCE(idp->top, nullptr);
  WRITE_ONCE(idp->hint, nullptr);
  if (top) {
    // Depth first; a layer is freed once its last slot was passed.
    idr_layer *pa[MAX_IDR_LEVEL + 1];
    int pos[MAX_IDR_LEVEL + 1];
    int top_layer = top->layer, l = top_layer;
    pa[l] = top;
    pos[l] = 0;
    for (;;) {
      if (l > 0 && pos[l] < IDR_SIZE) {
        idr_layer *c = pa[l]->slots[pos[l]++];
        if (c) {
          pa[--l] = c;
          pos[l] = 0;
        }
        continue;
      }
      free_layer(idp, pa[l]);
      if (l == top_layer) break;
      l++;
    }
  }
  idp->layers = 0;
  while (idp->free_count) kmem_cache_free(idr_layer_cache, get_from_free_list(idp));
}

// ---- ida ----------------------------------------------------------------------

void ida_init(ida *ida) {
  memset(ida, 0, sizeof(*ida));
  idr_init(&ida->idr);
}

int ida_pre_get(ida *ida, gfp_t gfp_mask) {
  if (!__idr_pre_get(&ida->idr, gfp_mask)) return 0;
  if (!ida->free_spare) {
    ida_chunk *chunk = static_cast<ida_chunk *>(kmalloc(sizeof(ida_chunk), gfp_mask));
    if (!chunk) return 0;
    free_chunk(ida, chunk);
  }
  return 1;
}

int ida_get_new_above(ida *ida, int starting_id, int *p_id) {
  idr_layer *pa[MAX_IDR_LEVEL + 1];
  int idr_id = starting_id / IDA_BITMAP_BITS;
  int offset = starting_id % IDA_BITMAP_BITS;
restart:
  int t = idr_get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
  if (t < 0) return t == -ENOMEM ? -EAGAIN : t;
  if (static_cast<s64>(t) * IDA_BITMAP_BITS >= static_cast<s64>(MAX_IDR_BIT)) return -ENOSPC;
  if (t != idr_id) offset = 0;
  idr_id = t;

  ida_chunk *chunk = reinterpret_cast<ida_chunk *>(pa[0]->slots[t & IDR_MASK]);
  if (!chunk) {
    unsigned long flags;
    spin_lock_irqsave(&ida->idr.lock, flags);
    chunk = ida->free_spare;
    ida->free_spare = nullptr;
    spin_unlock_irqrestore(&ida->idr.lock, flags);
    if (!chunk) return -EAGAIN;
    memset(chunk, 0, sizeof(*chunk));
    rcu_assign_pointer(pa[0]->slots[t & IDR_MASK], reinterpret_cast<idr_layer *>(chunk));
    pa[0]->count++;
  }

  t = static_cast<int>(find_next_zero_bit(chunk->bitmap, IDA_BITMAP_BITS, offset));
  if (t == IDA_BITMAP_BITS) {
    // This chunk is full from offset on: the next one.
    idr_id++;
    offset = 0;
    goto restart;
  }
  s64 id = static_cast<s64>(idr_id) * IDA_BITMAP_BITS + t;
  if (id >= static_cast<s64>(MAX_IDR_BIT)) return -ENOSPC;

  __set_bit(t, chunk->bitmap);
  if (++chunk->busy == IDA_BITMAP_BITS) idr_mark_full(pa, idr_id);
  *p_id = static_cast<int>(id);

  // Give back one reserved layer per allocation, so the reserve does not
  // keep growing.
  if (ida->idr.free_list || ida->free_spare) {
    idr_layer *p = get_from_free_list(&ida->idr);
    if (p) kmem_cache_free(idr_layer_cache, p);
  }
  return 0;
}

void ida_remove(ida *ida, int id) {
  idr_layer *p = ida->idr.top;
  int shift = (ida->idr.layers - 1) * IDR_BITS;
  int idr_id = id / IDA_BITMAP_BITS;
  int offset = id % IDA_BITMAP_BITS;
  ida_chunk *chunk;
  int n;

  if (id < 0 || idr_id > idr_max(ida->idr.layers)) goto err;

  // Clear the full bits on the path (the bottom one included).
  while (shift > 0 && p) {
    n = (idr_id >> shift) & IDR_MASK;
    __clear_bit(n, p->bitmap);
    p = p->slots[n];
    shift -= IDR_BITS;
  }
  if (!p) goto err;
  n = idr_id & IDR_MASK;
  __clear_bit(n, p->bitmap);

  chunk = reinterpret_cast<ida_chunk *>(p->slots[n]);
  if (!chunk || !test_bit(offset, chunk->bitmap)) goto err;

  __clear_bit(offset, chunk->bitmap);
  if (--chunk->busy == 0) {
    // The slot counts as allocated for the inner removal.
    __set_bit(n, p->bitmap);
    idr_remove(&ida->idr, idr_id);
    free_chunk(ida, chunk);
  }
  return;
err:
  not_allocated_warning("ida_remove", id);
}

void ida_destroy(ida *ida) {
  // The chunks still holding ids are the inner map's pointers, which
  // idr_destroy leaves alone: free them here.
  idr_for_each(&ida->idr, ida_free_chunk_cb, nullptr);
  idr_destroy(&ida->idr);
  kfree(ida->free_spare);
  ida->free_spare = nullptr;
}

int ida_simple_get(ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask) {
  BUG_ON(static_cast<int>(start) < 0);
  BUG_ON(static_cast<int>(end) < 0);
  unsigned int max;
  if (end == 0) {
    max = 0x80000000u;
  } else {
    BUG_ON(end < start);
    max = end - 1;
  }
  int ret, id;
  for (;;) {
    if (!ida_pre_get(ida, gfp_mask)) return -ENOMEM;
    unsigned long flags;
    spin_lock_irqsave(&simple_ida_lock, flags);
    ret = ida_get_new_above(ida, static_cast<int>(start), &id);
    if (!ret) {
      if (static_cast<unsigned>(id) > max) {
        ida_remove(ida, id);
        ret = -ENOSPC;
      } else {
        ret = id;
      }
    }
    spin_unlock_irqrestore(&simple_ida_lock, flags);
    if (ret != -EAGAIN) return ret;
  }
}

void ida_simple_remove(ida *ida, unsigned int id) {
  BUG_ON(static_cast<int>(id) < 0);
  unsigned long flags;
  spin_lock_irqsave(&simple_ida_lock, flags);
  ida_remove(ida, static_cast<int>(id));
  spin_unlock_irqrestore(&simple_ida_lock, flags);
}

}  // namespace varnu
