// Resizable hash tables: objects with an embedded link, lock-free lookups
// under RCU, bucket locks shared by groups of buckets for writers, and
// automatic resizing in a deferred work item: the table doubles above 75 %
// and, if asked, shrinks below 30 %, while lookups and insertions go on.
//
// During a resize the current table has a future table: insertions go to
// the newest table for buckets already moved, lookups and removals look in
// the current one and then in the future ones.  Bucket chains end in a
// nulls marker, (nulls base + bucket) << 1 | 1.
//
// The inline operations below take the table's parameters as an argument
// the caller passes as a constant, so the compiler folds the key length,
// offsets and hash choice into each call site.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/jhash.h>
#include <varnu/kernel.h>
#include <varnu/lib_service_placeholders.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/types.h>

namespace varnu {

// The link embedded in every object.
struct rhash_link {
  rhash_link *next;
};

// The link of an rhltable object: the chain holds one object per key, the
// others with the same key hang off it through `next`.
struct rhlist_link {
  rhash_link rhead;
  rhlist_link *next;
};

constexpr unsigned int RHT_L1_CACHE_BYTES = 64;  // the data cache line
// The low bits of a hash that do not choose the bucket.
constexpr unsigned int RHT_HASH_RESERVED_SPACE = 5;
// Nonzero nulls bases start here.
constexpr unsigned int RHT_BASE_SHIFT = 27;
constexpr unsigned int RHT_DEFAULT_SIZE = 64;
constexpr unsigned int RHT_MIN_SIZE = 4;
constexpr unsigned int RHT_CHAIN_LIMIT = 16;
constexpr unsigned int RHT_LOCKS_PER_CPU = 32;

struct bucket_table {
  unsigned int size;        // buckets, a power of two
  unsigned int rehash;      // buckets already moved to the future table
  u32 hash_rnd;             // seed, new for every table
  unsigned int locks_mask;  // bucket b uses locks[b & locks_mask]
  spinlock *locks;
  list_link walkers;  // walkers registered on this table
  rcu_callback rcu;
  bucket_table *future_tbl;  // the table a resize fills
  // The heads start a cache line into the table, apart from the fields
  // above that writers change.
  char pad[RHT_L1_CACHE_BYTES - (4 * sizeof(unsigned int) + sizeof(spinlock *) + sizeof(list_link) +
                                 sizeof(rcu_callback) + sizeof(bucket_table *))];
  rhash_link *buckets[];
};
static_assert(offsetof(bucket_table, buckets) == RHT_L1_CACHE_BYTES, "bucket heads start a cache line in");

struct rhashtable;

struct rhashtable_compare_arg {
  rhashtable *ht;
  const void *key;
};

using rht_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void *obj, u32 len, u32 seed);
using rht_obj_cmpfn_t = int (*)(rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
  size_t nelem_hint;         // expected number of elements (0: none)
  size_t key_len;            // bytes
  size_t key_offset;         // of the key in the object
  size_t head_offset;        // of the rhash_link in the object
  unsigned int max_elems;    // hard maximum (0: twice max_size)
  unsigned int max_size;     // buckets (0: none)
  unsigned int min_size;     // buckets
  u32 nulls_base;            // 0, or at least 1 << RHT_BASE_SHIFT
  bool zero_chain_limit;     // keep the chain-length limit at 0
  bool automatic_shrinking;  // shrink below 30 %
  size_t locks_mul;          // bucket locks per CPU (0: 32)
  rht_hashfn_t hashfn;       // key hash (NULL: jhash, or jhash2 for whole words)
  rht_obj_hashfn_t obj_hashfn;
  rht_obj_cmpfn_t obj_cmpfn;  // 0 on a match (NULL: compare the key bytes)
};

struct rhashtable {
  bucket_table *tbl;
  atomic_t nelems;
  unsigned int key_len;     // for the default hash: bytes, or words for jhash2
  unsigned int elasticity;  // the chain-length limit
  rhashtable_params p;
  bool rhlist;
  placeholder_work run_work;  // the deferred resize
  varnu::mutex mutex;         // serialises resizing and destruction
  spinlock lock;              // guards the walker lists
};

struct rhltable {
  rhashtable ht;
};

struct rhashtable_walker {
  list_link list;
  bucket_table *tbl;  // NULL once a resize finished meanwhile
};

struct rhashtable_iter {
  rhashtable *ht;
  rhash_link *p;
  rhlist_link *list;
  rhashtable_walker walker;
  unsigned int slot;
  unsigned int skip;
};

int rhashtable_init(rhashtable *ht, const rhashtable_params *params);
int rhltable_init(rhltable *hlt, const rhashtable_params *params);
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_link *obj);
void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);
inline void rhltable_free_and_destroy(rhltable *hlt, void (*free_fn)(void *ptr, void *arg), void *arg) {
  rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}
inline void rhltable_destroy(rhltable *hlt) { rhashtable_destroy(&hlt->ht); }

void rhashtable_walk_enter(rhashtable *ht, rhashtable_iter *iter);
void rhashtable_walk_exit(rhashtable_iter *iter);
int rhashtable_walk_start(rhashtable_iter *iter);
void *rhashtable_walk_next(rhashtable_iter *iter);
void rhashtable_walk_stop(rhashtable_iter *iter);
inline void rhltable_walk_enter(rhltable *hlt, rhashtable_iter *iter) { rhashtable_walk_enter(&hlt->ht, iter); }

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);

// ---- Inline helpers ----------------------------------------------------------

__always_inline rhash_link *rht_nulls_marker(u32 value) {
  return reinterpret_cast<rhash_link *>((static_cast<uintptr_t>(value) << 1) | 1);
}
__always_inline bool rht_is_a_nulls(const rhash_link *p) { return reinterpret_cast<uintptr_t>(p) & 1; }
__always_inline u32 rht_get_nulls_value(const rhash_link *p) {
  return static_cast<u32>(reinterpret_cast<uintptr_t>(p) >> 1);
}

__always_inline void *rht_obj(const rhashtable *ht, const rhash_link *he) {
  return const_cast<char *>(reinterpret_cast<const char *>(he)) - ht->p.head_offset;
}

__always_inline unsigned int rht_bucket_index(const bucket_table *tbl, u32 hash) {
  return (hash >> RHT_HASH_RESERVED_SPACE) & (tbl->size - 1);
}

__always_inline spinlock *rht_bucket_lock(const bucket_table *tbl, unsigned int hash) {
  return &tbl->locks[hash & tbl->locks_mask];
}

// The bucket of a key, with the caller's constant parameters.
__always_inline unsigned int rht_key_hashfn(const rhashtable *ht, const bucket_table *tbl, const void *key,
                                            const rhashtable_params &params) {
  u32 hash;
  if (!params.key_len)
    hash = ht->p.hashfn(key, ht->key_len, tbl->hash_rnd);
  else if (params.hashfn)
    hash = params.hashfn(key, static_cast<u32>(params.key_len), tbl->hash_rnd);
  else if (params.key_len & 3)
    hash = jhash(key, static_cast<u32>(params.key_len), tbl->hash_rnd);
  else
    hash = jhash2(static_cast<const u32 *>(key), static_cast<u32>(params.key_len / 4), tbl->hash_rnd);
  return rht_bucket_index(tbl, hash);
}

// The bucket of an object.
__always_inline unsigned int rht_head_hashfn(const rhashtable *ht, const bucket_table *tbl, const rhash_link *he,
                                             const rhashtable_params &params) {
  const char *ptr = static_cast<const char *>(rht_obj(ht, he));
  if (params.obj_hashfn)
    return rht_bucket_index(
        tbl, params.obj_hashfn(ptr, static_cast<u32>(params.key_len ? params.key_len : ht->p.key_len), tbl->hash_rnd));
  return rht_key_hashfn(ht, tbl, ptr + params.key_offset, params);
}

// Above 75 % (and allowed to grow).
__always_inline bool rht_grow_above_75(const rhashtable *ht, const bucket_table *tbl) {
  return static_cast<unsigned>(atomic_read(&ht->nelems)) > (tbl->size / 4 * 3) &&
         (!ht->p.max_size || tbl->size < ht->p.max_size);
}
// Below 30 % and above the minimum size.
__always_inline bool rht_shrink_below_30(const rhashtable *ht, const bucket_table *tbl) {
  return static_cast<unsigned>(atomic_read(&ht->nelems)) < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}
// More elements than buckets (and allowed to grow).
__always_inline bool rht_grow_above_100(const rhashtable *ht, const bucket_table *tbl) {
  return static_cast<unsigned>(atomic_read(&ht->nelems)) > tbl->size &&
         (!ht->p.max_size || tbl->size < ht->p.max_size);
}
// At or above the hard maximum of elements.
__always_inline bool rht_grow_above_max(const rhashtable *ht, const bucket_table *tbl) {
  return ht->p.max_elems && static_cast<unsigned>(atomic_read(&ht->nelems)) >= ht->p.max_elems;
}

// 0 when obj holds the key of arg (byte comparison).
__always_inline int rhashtable_compare(rhashtable_compare_arg *arg, const void *obj,
                                       const rhashtable_params &params) {
  const rhashtable *ht = arg->ht;
  size_t len = params.key_len ? params.key_len : ht->p.key_len;
  size_t off = params.key_len ? params.key_offset : ht->p.key_offset;
  // The compiler's own comparison: with a constant length it compares
  // words in place (a call of memcmp otherwise).
  return __builtin_memcmp(static_cast<const char *>(obj) + off, arg->key, len) != 0;
}

__always_inline int rht_compare(rhashtable_compare_arg *arg, const void *obj, const rhashtable_params &params) {
  return params.obj_cmpfn ? params.obj_cmpfn(arg, obj) : rhashtable_compare(arg, obj, params);
}

// ---- Lookup -------------------------------------------------------------------

// The link of the object with key, or NULL; the caller is inside an RCU
// read-side section.
__always_inline rhash_link *__rhashtable_lookup(rhashtable *ht, const void *key, const rhashtable_params &params) {
  rhashtable_compare_arg arg = {ht, key};
  bucket_table *tbl = rcu_dereference(ht->tbl);
  do {
    unsigned int hash = rht_key_hashfn(ht, tbl, key, params);
    for (rhash_link *he = rcu_dereference(tbl->buckets[hash]); !rht_is_a_nulls(he); he = rcu_dereference(he->next))
      if (!rht_compare(&arg, rht_obj(ht, he), params)) return he;
    // Not here: a resize may have moved it to the future table.
    smp_rmb();
    tbl = rcu_dereference(tbl->future_tbl);
  } while (tbl);
  return nullptr;
}

// The object with key, or NULL (inside an RCU read-side section).
__always_inline void *rhashtable_lookup(rhashtable *ht, const void *key, const rhashtable_params &params) {
  rhash_link *he = __rhashtable_lookup(ht, key, params);
  return he ? rht_obj(ht, he) : nullptr;
}

__always_inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key, const rhashtable_params &params) {
  rcu_read_lock();
  void *obj = rhashtable_lookup(ht, key, params);
  rcu_read_unlock();
  return obj;
}

// The first of the objects with key (follow `next` for the others), or
// NULL (inside an RCU read-side section).
__always_inline rhlist_link *rhltable_lookup(rhltable *hlt, const void *key, const rhashtable_params &params) {
  rhash_link *he = __rhashtable_lookup(&hlt->ht, key, params);
  return he ? container_of(he, rhlist_link, rhead) : nullptr;
}

// ---- Insertion ------------------------------------------------------------------

// Inserts obj: with a key, unless an object with that key is there (a
// plain table returns that object; an rhltable adds obj in front of it).
// NULL when inserted, the existing object, or an error pointer.
__always_inline void *__rhashtable_insert_fast(rhashtable *ht, const void *key, rhash_link *obj,
                                               const rhashtable_params &params, bool rhlist) {
  rhashtable_compare_arg arg = {ht, key};
  void *data;
  rhash_link **pprev, *head;
  unsigned int chain = 0;

  rcu_read_lock();
  bucket_table *tbl = rcu_dereference(ht->tbl);
  unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
  spinlock *lock = rht_bucket_lock(tbl, hash);
  spin_lock_bh(lock);

  if (unlikely(READ_ONCE(tbl->future_tbl))) goto slow_path;

  pprev = &tbl->buckets[hash];
  for (head = *pprev; !rht_is_a_nulls(head); pprev = &head->next, head = head->next) {
    chain++;
    if (!key || rht_compare(&arg, rht_obj(ht, head), params)) continue;
    data = rht_obj(ht, head);
    if (!rhlist) goto out;
    {
      rhlist_link *list = container_of(obj, rhlist_link, rhead);
      list->next = container_of(head, rhlist_link, rhead);
      obj->next = head->next;
      rcu_assign_pointer(*pprev, obj);
    }
    goto good;
  }
  if (chain >= ht->elasticity) goto slow_path;

  data = ERR_PTR(-E2BIG);
  if (unlikely(rht_grow_above_max(ht, tbl))) goto out;
  if (unlikely(rht_grow_above_100(ht, tbl))) goto slow_path;

  obj->next = tbl->buckets[hash];
  if (rhlist) container_of(obj, rhlist_link, rhead)->next = nullptr;
  rcu_assign_pointer(tbl->buckets[hash], obj);
  atomic_inc(&ht->nelems);
  if (rht_grow_above_75(ht, tbl)) placeholder_queue_work(&ht->run_work);
good:
  data = nullptr;
out:
  spin_unlock_bh(lock);
  rcu_read_unlock();
  return data;

slow_path:
  spin_unlock_bh(lock);
  rcu_read_unlock();
  return rhashtable_insert_slow(ht, key, obj);
}

// Inserts obj whatever its key: 0 or a negative error.
__always_inline int rhashtable_insert_fast(rhashtable *ht, rhash_link *obj, const rhashtable_params &params) {
  void *ret = __rhashtable_insert_fast(ht, nullptr, obj, params, false);
  return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}

// Inserts obj unless an object with its key is present: 0, -EEXIST or
// another negative error.
__always_inline int rhashtable_lookup_insert_fast(rhashtable *ht, rhash_link *obj, const rhashtable_params &params) {
  const char *key = static_cast<const char *>(rht_obj(ht, obj)) + params.key_offset;
  void *ret = __rhashtable_insert_fast(ht, key, obj, params, false);
  if (IS_ERR(ret)) return static_cast<int>(PTR_ERR(ret));
  return ret ? -EEXIST : 0;
}

// As rhashtable_lookup_insert_fast, returning the object already present
// (NULL when obj went in, or an error pointer).
__always_inline void *rhashtable_lookup_get_insert_fast(rhashtable *ht, rhash_link *obj,
                                                        const rhashtable_params &params) {
  const char *key = static_cast<const char *>(rht_obj(ht, obj)) + params.key_offset;
  return __rhashtable_insert_fast(ht, key, obj, params, false);
}

// Adds obj to an rhltable, next to the objects with the same key: 0 or a
// negative error.
__always_inline int rhltable_insert(rhltable *hlt, rhlist_link *list, const rhashtable_params &params) {
  const char *key = static_cast<const char *>(rht_obj(&hlt->ht, &list->rhead)) + params.key_offset;
  void *ret = __rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true);
  return IS_ERR(ret) ? static_cast<int>(PTR_ERR(ret)) : 0;
}

// ---- Removal ----------------------------------------------------------------------

enum class rht_removed { none, member, duplicate };

// Unlinks obj from one table: a chain member (for an rhltable, the next
// object of the same key takes its place) or, in an rhltable, a duplicate.
__always_inline rht_removed __rhashtable_remove_fast_one(rhashtable *ht, bucket_table *tbl, rhash_link *obj,
                                                         const rhashtable_params &params, bool rhlist) {
  rht_removed done = rht_removed::none;
  unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
  spinlock *lock = rht_bucket_lock(tbl, hash);
  spin_lock_bh(lock);
  rhash_link **pprev = &tbl->buckets[hash];
  for (rhash_link *he = *pprev; !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
    if (he != obj) {
      if (!rhlist) continue;
      rhlist_link **lpprev = &container_of(he, rhlist_link, rhead)->next;
      for (rhlist_link *l = *lpprev; l; lpprev = &l->next, l = l->next) {
        if (&l->rhead != obj) continue;
        rcu_assign_pointer(*lpprev, l->next);
        done = rht_removed::duplicate;
        break;
      }
      if (done != rht_removed::none) break;
      continue;
    }
    rhash_link *next = obj->next;
    done = rht_removed::member;
    if (rhlist) {
      rhlist_link *dup = container_of(obj, rhlist_link, rhead)->next;
      if (dup) {
        // The next object of the key stands in the chain from now on.
        dup->rhead.next = next;
        next = &dup->rhead;
        done = rht_removed::duplicate;
      }
    }
    rcu_assign_pointer(*pprev, next);
    break;
  }
  spin_unlock_bh(lock);
  if (done == rht_removed::member) {
    atomic_dec(&ht->nelems);
    if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)) placeholder_queue_work(&ht->run_work);
  }
  return done;
}

__always_inline int __rhashtable_remove_fast(rhashtable *ht, rhash_link *obj, const rhashtable_params &params,
                                             bool rhlist) {
  rcu_read_lock();
  bucket_table *tbl = rcu_dereference(ht->tbl);
  int err = -ENOENT;
  // The current table first, then the tables a resize is filling.
  while (tbl) {
    if (__rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist) != rht_removed::none) {
      err = 0;
      break;
    }
    smp_rmb();
    tbl = rcu_dereference(tbl->future_tbl);
  }
  rcu_read_unlock();
  return err;
}

// 0, or -ENOENT when obj is in no table.
__always_inline int rhashtable_remove_fast(rhashtable *ht, rhash_link *obj, const rhashtable_params &params) {
  return __rhashtable_remove_fast(ht, obj, params, false);
}

__always_inline int rhltable_remove(rhltable *hlt, rhlist_link *list, const rhashtable_params &params) {
  return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}

}  // namespace varnu
