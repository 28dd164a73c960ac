// Scalable bitmaps: a bitmap spread over cache-line-sized words so that
// processors allocating bits at once touch different lines, and the queue
// form with per-processor allocation hints and eight wait slots woken in
// batches (the block layer's tag allocator waits on them).
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/types.h>
#include <varnu/wait_placeholder.h>

namespace varnu {

constexpr unsigned int SB_CACHE_LINE = 64;
constexpr int SBQ_WAIT_QUEUES = 8;
constexpr unsigned int SBQ_WAKE_BATCH = 8;

// One word per cache line (allocations of these are only as aligned as the
// allocator makes them; the padding keeps the words a line apart).
struct sbitmap_map_word {
  unsigned long word;   // the bits
  unsigned long depth;  // bits used in this word
  char pad[SB_CACHE_LINE - 2 * sizeof(unsigned long)];
};
static_assert(sizeof(sbitmap_map_word) == SB_CACHE_LINE);

struct sbitmap {
  unsigned int depth;   // usable bits
  unsigned int shift;   // log2 of the bits per word
  unsigned int map_nr;  // words
  sbitmap_map_word *map;
};

struct sbitmap_wait_slot {
  atomic_t wait_cnt;
  wait_queue_head wait;
  char pad[SB_CACHE_LINE - sizeof(atomic_t) - sizeof(wait_queue_head)];
};
static_assert(sizeof(sbitmap_wait_slot) == SB_CACHE_LINE);

struct sbitmap_queue {
  sbitmap sb;
  unsigned int *alloc_hint;  // per-CPU
  unsigned int wake_batch;
  atomic_t wake_index;
  sbitmap_wait_slot *ws;
  bool round_robin;
};

// Bit b lives in word b >> shift at bit b & (2^shift - 1).
__always_inline unsigned int SB_NR_TO_INDEX(const sbitmap *sb, unsigned int bitnr) { return bitnr >> sb->shift; }
__always_inline unsigned int SB_NR_TO_BIT(const sbitmap *sb, unsigned int bitnr) {
  return bitnr & ((1U << sb->shift) - 1U);
}

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node);
void sbitmap_free(sbitmap *sb);
void sbitmap_resize(sbitmap *sb, unsigned int depth);
int sbitmap_get(sbitmap *sb, unsigned int alloc_hint, bool round_robin);
bool sbitmap_any_bit_set(const sbitmap *sb);
bool sbitmap_any_bit_clear(const sbitmap *sb);
unsigned int sbitmap_weight(const sbitmap *sb);

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
                            int node);
// Releases what sbitmap_queue_init_node allocated.
void sbitmap_queue_free(sbitmap_queue *sbq);
void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(sbitmap_queue *sbq);
void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_wake_all(sbitmap_queue *sbq);

}  // namespace varnu
