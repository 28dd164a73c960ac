// Resizable hash tables: table allocation, the slow insertion path with
// its same-size rehash for over-long chains, the deferred resize worker,
// walkers, and destruction.
#include <varnu/bug.h>
#include <varnu/random.h>
#include <varnu/cpumask.h>
#include <varnu/rhashtable.h>
#include <varnu/slab.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {

// Tables up to this size come from the general allocator; bigger ones may
// fall back to virtually contiguous memory.
constexpr size_t RHT_KMALLOC_LIMIT = 8 * 4096;

unsigned int roundup_pow_of_two(unsigned long n) {
  unsigned int p = 1;
  while (p < n) p <<= 1;
  return p;
}

unsigned int rounddown_pow_of_two(unsigned long n) {
  unsigned int p = 1;
  while (p <= n / 2) p <<= 1;
  return p;
}

// The bucket of a key or an object with the table's own parameters (the
// hash function chosen at initialisation over ht->key_len).
unsigned int key_hashfn(const rhashtable *ht, const bucket_table *tbl, const void *key) {
  return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

unsigned int head_hashfn(const rhashtable *ht, const bucket_table *tbl, const rhash_link *he) {
  const char *ptr = static_cast<const char *>(rht_obj(ht, he));
  if (ht->p.obj_hashfn)
    return rht_bucket_index(tbl, ht->p.obj_hashfn(ptr, static_cast<u32>(ht->p.key_len), tbl->hash_rnd));
  return key_hashfn(ht, tbl, ptr + ht->p.key_offset);
}

int compare(rhashtable *ht, const void *key, const rhash_link *he) {
  rhashtable_compare_arg arg = {ht, key};
  const void *obj = rht_obj(ht, he);
  if (ht->p.obj_cmpfn) return ht->p.obj_cmpfn(&arg, obj);
  return __builtin_memcmp(static_cast<const char *>(obj) + ht->p.key_offset, key, ht->p.key_len) != 0;
}

void bucket_table_free(bucket_table *tbl) {
  kfree(tbl->locks);
  kvfree(tbl);
}

void bucket_table_free_rcu(rcu_callback *head) { bucket_table_free(container_of(head, bucket_table, rcu)); }

int alloc_bucket_locks(rhashtable *ht, bucket_table *tbl, gfp_t gfp) {
  unsigned int nr_pcpus = min(nr_cpu_ids, 64u);
  unsigned int size = roundup_pow_of_two(static_cast<unsigned long>(nr_pcpus) * ht->p.locks_mul);
  // At most one lock per two buckets.
  size = min(size, tbl->size >> 1);
  if (gfp != GFP_KERNEL) gfp |= __GFP_NOWARN | __GFP_NORETRY;
  tbl->locks = static_cast<spinlock *>(kmalloc_array(size, sizeof(spinlock), gfp));
  if (!tbl->locks) return -ENOMEM;
  for (unsigned int i = 0; i < size; i++) spin_lock_init(&tbl->locks[i]);
  tbl->locks_mask = size - 1;
  return 0;
}

bucket_table *bucket_table_alloc(rhashtable *ht, size_t nbuckets, gfp_t gfp) {
  size_t size = sizeof(bucket_table) + nbuckets * sizeof(rhash_link *);
  bucket_table *tbl = nullptr;
  if (size <= RHT_KMALLOC_LIMIT || gfp != GFP_KERNEL)
    tbl = static_cast<bucket_table *>(kzalloc(size, gfp | __GFP_NOWARN | __GFP_NORETRY));
  if (!tbl && gfp == GFP_KERNEL) tbl = static_cast<bucket_table *>(vzalloc(size));
  if (!tbl) return nullptr;

  tbl->size = static_cast<unsigned int>(nbuckets);
  if (alloc_bucket_locks(ht, tbl, gfp) < 0) {
    bucket_table_free(tbl);
    return nullptr;
  }
  list_init(&tbl->walkers);
  get_random_bytes(&tbl->hash_rnd, sizeof(tbl->hash_rnd));
  for (size_t i = 0; i < nbuckets; i++) tbl->buckets[i] = rht_nulls_marker(ht->p.nulls_base + static_cast<u32>(i));
  return tbl;
}

bucket_table *rhashtable_last_table(bucket_table *tbl) {
  bucket_table *next;
  while ((next = rcu_dereference(tbl->future_tbl))) tbl = next;
  return tbl;
}

// Moves the last object of an old bucket to the head of its bucket in the
// newest table; -ENOENT when the old bucket is empty.  Taking the last
// keeps every object reachable from the old bucket head for lock-free
// readers at every moment.
int rehash_one(rhashtable *ht, unsigned int old_hash) {
  bucket_table *old_tbl = ht->tbl;
  bucket_table *new_tbl = rhashtable_last_table(old_tbl->future_tbl);
  rhash_link **pprev = &old_tbl->buckets[old_hash];
  rhash_link *entry = *pprev;
  if (rht_is_a_nulls(entry)) return -ENOENT;
  rhash_link *next;
  for (;;) {
    next = entry->next;
    if (rht_is_a_nulls(next)) break;
    pprev = &entry->next;
    entry = next;
  }
  unsigned int new_hash = head_hashfn(ht, new_tbl, entry);
  spinlock *new_lock = rht_bucket_lock(new_tbl, new_hash);
  spin_lock(new_lock);  // nested inside the old bucket's lock
  entry->next = new_tbl->buckets[new_hash];
  rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
  spin_unlock(new_lock);
  // The old chain now ends before it, at the marker that ended it.
  rcu_assign_pointer(*pprev, next);
  return 0;
}

void rehash_chain(rhashtable *ht, unsigned int old_hash) {
  bucket_table *old_tbl = ht->tbl;
  spinlock *lock = rht_bucket_lock(old_tbl, old_hash);
  spin_lock_bh(lock);
  while (!rehash_one(ht, old_hash)) {
  }
  old_tbl->rehash++;
  spin_unlock_bh(lock);
}

int rehash_attach(rhashtable *ht, bucket_table *old_tbl, bucket_table *new_tbl) {
  // Under the first bucket lock so two attaches cannot both succeed.
  spin_lock_bh(&old_tbl->locks[0]);
  if (old_tbl->future_tbl) {
    spin_unlock_bh(&old_tbl->locks[0]);
    return -EEXIST;
  }
  // From now on insertions go to the new, empty table.
  rcu_assign_pointer(old_tbl->future_tbl, new_tbl);
  spin_unlock_bh(&old_tbl->locks[0]);
  return 0;
}

// Moves every object of the current table into its future table, then
// makes that the current one; -EAGAIN when another resize was attached
// meanwhile.
int rehash_table(rhashtable *ht) {
  bucket_table *old_tbl = ht->tbl;
  bucket_table *new_tbl = old_tbl->future_tbl;
  if (!new_tbl) return 0;
  for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) rehash_chain(ht, old_hash);

  rcu_assign_pointer(ht->tbl, new_tbl);
  // Walkers of the old table learn of the new one at their next start.
  spin_lock(&ht->lock);
  for (rhashtable_walker *w : list_entries(&old_tbl->walkers, rhashtable_walker, list)) w->tbl = nullptr;
  spin_unlock(&ht->lock);
  call_rcu_sched(&old_tbl->rcu, bucket_table_free_rcu);
  return new_tbl->future_tbl ? -EAGAIN : 0;
}

int rehash_alloc(rhashtable *ht, bucket_table *old_tbl, unsigned int size) {
  bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
  if (!new_tbl) return -ENOMEM;
  int err = rehash_attach(ht, old_tbl, new_tbl);
  if (err) bucket_table_free(new_tbl);
  return err;
}

// Attaches a smaller table when the count allows; 0 when nothing is to do.
int rhashtable_shrink(rhashtable *ht) {
  bucket_table *old_tbl = ht->tbl;
  unsigned int nelems = static_cast<unsigned>(atomic_read(&ht->nelems));
  unsigned int size = nelems ? roundup_pow_of_two(nelems * 3 / 2) : ht->p.min_size;
  if (size < ht->p.min_size) size = ht->p.min_size;
  if (old_tbl->size <= size) return 0;
  // A resize is attached already: it runs now; shrinking waits for the
  // next pass.
  if (old_tbl->future_tbl) return 0;
  return rehash_alloc(ht, old_tbl, size);
}

void rht_deferred_worker(placeholder_work *work) {
  rhashtable *ht = container_of(work, rhashtable, run_work);
  int err = 0;
  mutex_lock(&ht->mutex);
  bucket_table *tbl = rhashtable_last_table(ht->tbl);
  if (rht_grow_above_75(ht, tbl))
    err = rehash_alloc(ht, tbl, tbl->size * 2);
  else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
    err = rhashtable_shrink(ht);
  if (!err) err = rehash_table(ht);
  mutex_unlock(&ht->mutex);
  if (err) placeholder_queue_work(&ht->run_work);
}

// The table refused the insertion with -EAGAIN (too long a chain, or more
// elements than buckets): start a rehash.  0 means try again.
int rhashtable_insert_rehash(rhashtable *ht, bucket_table *tbl) {
  bucket_table *old_tbl = rcu_dereference(ht->tbl);
  unsigned int size = tbl->size;
  int err = -EBUSY;
  if (rht_grow_above_75(ht, tbl))
    size *= 2;
  else if (old_tbl != tbl)  // a resize runs already: do not start another
    goto fail;

  err = -ENOMEM;
  {
    bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
    if (!new_tbl) goto fail;
    err = rehash_attach(ht, tbl, new_tbl);
    if (err) {
      bucket_table_free(new_tbl);
      if (err == -EEXIST) err = 0;
    } else {
      placeholder_queue_work(&ht->run_work);
    }
  }
  return err;

fail:
  // Someone else started a rehash: try again in the new table.
  if (likely(rcu_dereference(tbl->future_tbl))) return 0;
  // The worker retries the allocation where it may sleep.
  if (err == -ENOMEM) placeholder_queue_work(&ht->run_work);
  return err;
}

// Looks key up in one bucket (rhltable: on a match, adds obj in front of
// it and returns NULL).  The existing object; NULL when done; -EAGAIN when
// the chain reached the limit; -ENOENT otherwise.
void *lookup_one(rhashtable *ht, bucket_table *tbl, unsigned int hash, const void *key, rhash_link *obj) {
  unsigned int count = 0;
  rhash_link **pprev = &tbl->buckets[hash];
  for (rhash_link *head = *pprev; !rht_is_a_nulls(head); pprev = &head->next, head = head->next) {
    count++;
    if (!key || compare(ht, key, head)) continue;
    if (!ht->rhlist) return rht_obj(ht, head);
    rhlist_link *list = container_of(obj, rhlist_link, rhead);
    list->next = container_of(head, rhlist_link, rhead);
    obj->next = head->next;
    rcu_assign_pointer(*pprev, obj);
    return nullptr;
  }
  return count >= ht->elasticity ? ERR_PTR(-EAGAIN) : ERR_PTR(-ENOENT);
}

// Inserts obj at the head of the bucket after lookup_one found no match:
// NULL when inserted (or when lookup_one was done); the future table when
// there is one (the caller continues there); -EEXIST when an object
// matched; -EAGAIN, -E2BIG as they come.
bucket_table *insert_one(rhashtable *ht, bucket_table *tbl, unsigned int hash, rhash_link *obj, void *data) {
  if (!IS_ERR_OR_NULL(data)) return ERR_PTR<bucket_table>(-EEXIST);
  if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT) return ERR_CAST<bucket_table>(data);

  bucket_table *new_tbl = rcu_dereference(tbl->future_tbl);
  if (new_tbl) return new_tbl;
  if (PTR_ERR(data) != -ENOENT) return ERR_CAST<bucket_table>(data);

  if (unlikely(rht_grow_above_max(ht, tbl))) return ERR_PTR<bucket_table>(-E2BIG);
  if (unlikely(rht_grow_above_100(ht, tbl))) return ERR_PTR<bucket_table>(-EAGAIN);

  obj->next = tbl->buckets[hash];
  if (ht->rhlist) container_of(obj, rhlist_link, rhead)->next = nullptr;
  rcu_assign_pointer(tbl->buckets[hash], obj);
  atomic_inc(&ht->nelems);
  if (rht_grow_above_75(ht, tbl)) placeholder_queue_work(&ht->run_work);
  return nullptr;
}

void *try_insert(rhashtable *ht, const void *key, rhash_link *obj) {
  bucket_table *tbl = rcu_dereference(ht->tbl);
  unsigned int hash;
  spinlock *lock;
  // The oldest table whose bucket is not moved yet takes the insertion.
  for (;;) {
    hash = head_hashfn(ht, tbl, obj);
    lock = rht_bucket_lock(tbl, hash);
    spin_lock_bh(lock);
    if (tbl->rehash <= hash) break;
    spin_unlock_bh(lock);
    tbl = rcu_dereference(tbl->future_tbl);
  }

  void *data = lookup_one(ht, tbl, hash, key, obj);
  bucket_table *new_tbl = insert_one(ht, tbl, hash, obj, data);
  if (PTR_ERR(new_tbl) != -EEXIST) data = ERR_CAST<void>(new_tbl);

  // On into the future tables, each bucket lock nested in the first one.
  while (!IS_ERR_OR_NULL(new_tbl)) {
    tbl = new_tbl;
    hash = head_hashfn(ht, tbl, obj);
    spinlock *nested = rht_bucket_lock(tbl, hash);
    spin_lock(nested);
    data = lookup_one(ht, tbl, hash, key, obj);
    new_tbl = insert_one(ht, tbl, hash, obj, data);
    if (PTR_ERR(new_tbl) != -EEXIST) data = ERR_CAST<void>(new_tbl);
    spin_unlock(nested);
  }
  spin_unlock_bh(lock);

  if (PTR_ERR(data) == -EAGAIN) {
    int err = rhashtable_insert_rehash(ht, tbl);
    data = ERR_PTR(err ? err : -EAGAIN);
  }
  return data;
}

void free_one(rhashtable *ht, rhash_link *obj, void (*free_fn)(void *ptr, void *arg), void *arg) {
  if (!ht->rhlist) {
    free_fn(rht_obj(ht, obj), arg);
    return;
  }
  rhlist_link *list = container_of(obj, rhlist_link, rhead);
  do {
    obj = &list->rhead;
    list = list->next;
    free_fn(rht_obj(ht, obj), arg);
  } while (list);
}

}  // namespace

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed) {
  return jhash2(static_cast<const u32 *>(key), length, seed);
}

int rhashtable_init(rhashtable *ht, const rhashtable_params *params) {
  if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn)) return -EINVAL;
  if (params->nulls_base && params->nulls_base < (1u << RHT_BASE_SHIFT)) return -EINVAL;

  memset(ht, 0, sizeof(*ht));
  mutex_init(&ht->mutex);
  spin_lock_init(&ht->lock);
  ht->p = *params;

  if (params->min_size) ht->p.min_size = roundup_pow_of_two(params->min_size);
  if (ht->p.min_size < RHT_MIN_SIZE) ht->p.min_size = RHT_MIN_SIZE;
  if (params->max_size) ht->p.max_size = rounddown_pow_of_two(params->max_size);
  if (params->max_elems)
    ht->p.max_elems = rounddown_pow_of_two(params->max_elems);
  else
    ht->p.max_elems = ht->p.max_size * 2;  // 0 (no limit) without a maximum size

  unsigned int size = RHT_DEFAULT_SIZE;
  if (params->nelem_hint) {
    size = roundup_pow_of_two(params->nelem_hint * 4 / 3);
    if (size < ht->p.min_size) size = ht->p.min_size;
  }
  ht->elasticity = params->zero_chain_limit ? 0 : RHT_CHAIN_LIMIT;
  ht->p.locks_mul = params->locks_mul ? roundup_pow_of_two(params->locks_mul) : RHT_LOCKS_PER_CPU;

  ht->key_len = static_cast<unsigned int>(ht->p.key_len);
  if (!params->hashfn) {
    ht->p.hashfn = jhash;
    if (!(ht->key_len & 3)) {
      ht->key_len /= 4;
      ht->p.hashfn = rhashtable_jhash2;
    }
  }

  bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
  if (!tbl) return -ENOMEM;
  atomic_set(&ht->nelems, 0);
  rcu_assign_pointer(ht->tbl, tbl);
  placeholder_init_work(&ht->run_work, rht_deferred_worker);
  return 0;
}

int rhltable_init(rhltable *hlt, const rhashtable_params *params) {
  // Duplicates hang off chain members: a nulls marker could not tell a
  // reader where it ended.
  if (params->nulls_base) return -EINVAL;
  int err = rhashtable_init(&hlt->ht, params);
  hlt->ht.rhlist = true;
  return err;
}

void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_link *obj) {
  void *data;
  do {
    rcu_read_lock();
    data = try_insert(ht, key, obj);
    rcu_read_unlock();
  } while (PTR_ERR(data) == -EAGAIN);
  return data;
}

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg) {
  placeholder_cancel_work_sync(&ht->run_work);
  mutex_lock(&ht->mutex);
  // A rehash may have been attached and never run (insertions already
  // went to the future table): every table of the chain holds objects.
  bucket_table *tbl = ht->tbl;
  while (tbl) {
    if (free_fn) {
      for (unsigned int i = 0; i < tbl->size; i++) {
        rhash_link *pos = tbl->buckets[i];
        while (!rht_is_a_nulls(pos)) {
          rhash_link *next = pos->next;
          free_one(ht, pos, free_fn, arg);
          pos = next;
        }
      }
    }
    bucket_table *next = tbl->future_tbl;
    bucket_table_free(tbl);
    tbl = next;
  }
  ht->tbl = nullptr;
  mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }

// ---- Walks --------------------------------------------------------------------

void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter) {
  iter->ht = ht;
  iter->p = nullptr;
  iter->list = nullptr;
  iter->slot = 0;
  iter->skip = 0;
  spin_lock(&ht->lock);
  iter->walker.tbl = ht->tbl;
  list_add(&iter->walker.list, &iter->walker.tbl->walkers);
  spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(rhashtable_iter *iter) {
  spin_lock(&iter->ht->lock);
  if (iter->walker.tbl) list_del(&iter->walker.list);
  spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start(rhashtable_iter *iter) {
  rhashtable *ht = iter->ht;
  rcu_read_lock();
  spin_lock(&ht->lock);
  if (iter->walker.tbl) list_del(&iter->walker.list);
  spin_unlock(&ht->lock);
  if (!iter->walker.tbl) {
    // The table was replaced while the walk stood still: go on in the
    // current one from the same bucket and count.
    iter->walker.tbl = rcu_dereference(ht->tbl);
    return -EAGAIN;
  }
  return 0;
}

void *rhashtable_walk_next(rhashtable_iter *iter) {
  bucket_table *tbl = iter->walker.tbl;
  rhashtable *ht = iter->ht;
  bool rhlist = ht->rhlist;
  rhash_link *p = iter->p;
  rhlist_link *list = iter->list;

  if (p) {
    // From the current object: its duplicates first, then the chain.
    if (!rhlist || !(list = rcu_dereference(list->next))) {
      p = rcu_dereference(p->next);
      list = container_of(p, rhlist_link, rhead);
    }
    if (!rht_is_a_nulls(p)) {
      iter->skip++;
      iter->p = p;
      iter->list = list;
      return rht_obj(ht, rhlist ? &list->rhead : p);
    }
    // The bucket is done.
    iter->skip = 0;
    iter->slot++;
  }

  for (; iter->slot < tbl->size; iter->slot++) {
    // Skip what this bucket already returned.
    unsigned int skip = iter->skip;
    for (p = rcu_dereference(tbl->buckets[iter->slot]); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
      if (rhlist) {
        list = container_of(p, rhlist_link, rhead);
        do {
          if (!skip) goto found;
          skip--;
          list = rcu_dereference(list->next);
        } while (list);
        continue;
      }
      if (!skip) goto found;
      skip--;
    }
    iter->skip = 0;
    continue;
  found:
    iter->skip++;
    iter->p = p;
    iter->list = list;
    return rht_obj(ht, rhlist ? &list->rhead : p);
  }

  iter->p = nullptr;
  // See a table a resize attached.
  smp_rmb();
  iter->walker.tbl = rcu_dereference(tbl->future_tbl);
  if (iter->walker.tbl) {
    iter->slot = 0;
    iter->skip = 0;
    return ERR_PTR(-EAGAIN);
  }
  return nullptr;
}

void rhashtable_walk_stop(rhashtable_iter *iter) {
  rhashtable *ht = iter->ht;
  bucket_table *tbl = iter->walker.tbl;
  if (tbl) {
    spin_lock(&ht->lock);
    if (tbl->rehash < tbl->size)
      list_add(&iter->walker.list, &tbl->walkers);  // a resize will tell it
    else
      iter->walker.tbl = nullptr;  // fully moved: restart in the new table
    spin_unlock(&ht->lock);
  }
  iter->p = nullptr;
  rcu_read_unlock();
}

}  // namespace varnu
