// Integer ID maps: an `idr` hands out small non-negative ids and maps each
// to a pointer; an `ida` hands out ids alone, one bit each in 992-bit leaf
// chunks of the same tree.
//
// The tree has 64-slot `idr_layer`s; a "full" bitmap per layer lets an
// allocation skip filled subtrees.  The user serialises changes with its
// own lock; lookups may run under RCU.
#pragma once

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

constexpr int IDR_BITS = 6;
constexpr int IDR_SIZE = 1 << IDR_BITS;
constexpr int IDR_MASK = IDR_SIZE - 1;
// Ids are non-negative ints.
constexpr int MAX_IDR_SHIFT = 31;
constexpr unsigned long MAX_IDR_BIT = 1ul << MAX_IDR_SHIFT;
// Layers of a full tree (31 bits, 6 per layer, rounded up).
constexpr int MAX_IDR_LEVEL = (MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS;
// Layers an allocation may need, kept in reserve.
constexpr int MAX_IDR_FREE = MAX_IDR_LEVEL * 2;

struct idr_layer {
  int prefix;  // the id bits above this layer's range
  int layer;   // distance from the bottom (0: slots hold the user's pointers)
  idr_layer *slots[IDR_SIZE];
  int count;  // used slots
  union {
    unsigned long bitmap[IDR_SIZE / BITS_PER_LONG];  // bit i: slot i is full
    rcu_callback rcu_head;                           // while waiting to be freed
  };
};

struct idr {
  idr_layer *hint;  // bottom layer of the last allocation
  idr_layer *top;
  int layers;  // from top down to the bottom; 0 when empty
  int cursor;  // after the last id of cyclic allocation
  spinlock lock;  // guards the free list (and an ida's spare chunk)
  int free_count;
  idr_layer *free_list;  // spare layers linked through slot 0
};

#define IDR_INIT \
  { nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED, 0, nullptr }
#define DEFINE_IDR(name) ::varnu::idr name = IDR_INIT

void idr_init(idr *idp);
void idr_init_cache();
void idr_preload(gfp_t gfp_mask);
// Ends the section idr_preload opened; without kernel preemption the
// reserve already stays with this processor.
inline void idr_preload_end() {}
int idr_alloc(idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
int idr_alloc_cyclic(idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
void *idr_find_slowpath(idr *idp, int id);
void *idr_replace(idr *idp, void *ptr, int id);
void idr_remove(idr *idp, int id);
int idr_for_each(idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(idr *idp, int *nextid);
bool idr_is_empty(idr *idp);
void idr_destroy(idr *idp);

// The pointer stored under id, or NULL.  The layer of the last allocation
// answers without a walk when the id falls in it.
__always_inline void *idr_find(idr *idp, int id) {
  idr_layer *hint = rcu_dereference(idp->hint);
  if (hint && (id & ~IDR_MASK) == hint->prefix) return rcu_dereference(hint->slots[id & IDR_MASK]);
  return idr_find_slowpath(idp, id);
}

// ---- ida ---------------------------------------------------------------------

constexpr int IDA_CHUNK_SIZE = 128;  // bytes per leaf
constexpr int IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / static_cast<int>(sizeof(long)) - 1;
constexpr int IDA_BITMAP_BITS = IDA_BITMAP_LONGS * static_cast<int>(sizeof(long)) * 8;

struct ida_chunk {
  int busy;  // set bits
  unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_chunk) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 992, "ida chunk layout");

struct ida {
  struct idr idr;
  ida_chunk *free_spare;
};

#define IDA_INIT \
  { IDR_INIT, nullptr }
#define DEFINE_IDA(name) ::varnu::ida name = IDA_INIT

void ida_init(ida *ida);
int ida_pre_get(ida *ida, gfp_t gfp_mask);
int ida_get_new_above(ida *ida, int starting_id, int *p_id);
void ida_remove(ida *ida, int id);
void ida_destroy(ida *ida);
int ida_simple_get(ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(ida *ida, unsigned int id);

}  // namespace varnu
