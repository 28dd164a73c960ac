// Scalable bitmaps and bitmap queues.
// cpumask.h first: it declares NR_CPUS as a constant, which the processor
// headers (through bitops.h) would otherwise define as a macro before it.
#include <varnu/cpumask.h>

#include <mips/barrier.h>
#include <mips/thread_info.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/math.h>
#include <varnu/percpu.h>
#include <varnu/prandom.h>
#include <varnu/sbitmap.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// The allocation hints live in per-CPU storage: each processor starts its
// searches where its last allocation ended.
unsigned int *sbq_hint(sbitmap_queue *sbq, unsigned int cpu) { return per_cpu_ptr(sbq->alloc_hint, cpu); }
unsigned int sbq_this_cpu() { return raw_smp_processor_id(); }

}  // namespace

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int) {
  if (shift < 0) {
    shift = 5;  // a whole 32-bit word
    // A small bitmap still spreads over at least four words.
    if (depth >= 4)
      while ((4U << shift) > depth) shift--;
  }
  if (shift > 5) return -EINVAL;  // more than 32 bits per word
  unsigned int bits_per_word = 1U << shift;

  sb->shift = shift;
  sb->depth = depth;
  sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
  if (depth == 0) {
    sb->map = nullptr;
    return 0;
  }
  sb->map = static_cast<sbitmap_map_word *>(kcalloc(sb->map_nr, sizeof(*sb->map), flags));
  if (!sb->map) return -ENOMEM;
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    sb->map[i].depth = min(depth, bits_per_word);
    depth -= sb->map[i].depth;
  }
  return 0;
}

void sbitmap_free(sbitmap *sb) {
  kfree(sb->map);
  sb->map = nullptr;
}

void sbitmap_resize(sbitmap *sb, unsigned int depth) {
  unsigned int bits_per_word = 1U << sb->shift;
  sb->depth = depth;
  sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    sb->map[i].depth = min(depth, bits_per_word);
    depth -= sb->map[i].depth;
  }
}

namespace {

// A clear bit at or after hint below depth, now set; -1 when the word is
// full.  Without wrap the search never goes back below the hint.
int __sbitmap_get_word(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap) {
  unsigned int orig_hint = hint;
  int nr;
  for (;;) {
    nr = static_cast<int>(find_next_zero_bit(word, depth, hint));
    if (unlikely(static_cast<unsigned int>(nr) >= depth)) {
      // Search once more from the start of the word, but only on the
      // first pass of a search that began past bit 0.
      if (orig_hint && hint && wrap) {
        hint = orig_hint = 0;
        continue;
      }
      return -1;
    }
    if (!test_and_set_bit(nr, word)) break;
    // Another processor took it: go on after it.
    hint = nr + 1;
    if (hint >= depth - 1) hint = 0;
  }
  return nr;
}

}  // namespace

int sbitmap_get(sbitmap *sb, unsigned int alloc_hint, bool round_robin) {
  int nr = -1;
  unsigned int index = SB_NR_TO_INDEX(sb, alloc_hint);
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    nr = __sbitmap_get_word(&sb->map[index].word, sb->map[index].depth, SB_NR_TO_BIT(sb, alloc_hint),
                            !round_robin);
    if (nr != -1) {
      nr += index << sb->shift;
      break;
    }
    // The next word, from its first bit.
    index++;
    alloc_hint = index << sb->shift;
    if (index >= sb->map_nr) {
      index = 0;
      alloc_hint = 0;
    }
  }
  return nr;
}

bool sbitmap_any_bit_set(const sbitmap *sb) {
  for (unsigned int i = 0; i < sb->map_nr; i++)
    if (sb->map[i].word) return true;
  return false;
}

bool sbitmap_any_bit_clear(const sbitmap *sb) {
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    const sbitmap_map_word *word = &sb->map[i];
    if (find_first_zero_bit(&word->word, word->depth) < word->depth) return true;
  }
  return false;
}

unsigned int sbitmap_weight(const sbitmap *sb) {
  unsigned int weight = 0;
  for (unsigned int i = 0; i < sb->map_nr; i++) {
    const sbitmap_map_word *word = &sb->map[i];
    unsigned long mask = word->depth >= BITS_PER_LONG ? ~0UL : (1UL << word->depth) - 1;
    weight += hweight32(static_cast<unsigned>(word->word & mask));
  }
  return weight;
}

// --- Queues ------------------------------------------------------------------------

namespace {

unsigned int sbq_calc_wake_batch(unsigned int depth) {
  // One wake-up per batch of freed bits: 8 when the depth allows 8 per
  // wait slot, fewer for smaller depths, at least 1.
  return min<unsigned int>(SBQ_WAKE_BATCH, max<unsigned int>(1, depth / SBQ_WAIT_QUEUES));
}

int sbq_index_inc(int index) { return (index + 1) & (SBQ_WAIT_QUEUES - 1); }

void sbq_index_atomic_inc(atomic_t *index) {
  int old = atomic_read(index);
  int nw = sbq_index_inc(old);
  atomic_cmpxchg(index, old, nw);
}

// The first slot with waiters from the wake index on; the index moves to it.
sbitmap_wait_slot *sbq_wake_ptr(sbitmap_queue *sbq) {
  int wake_index = atomic_read(&sbq->wake_index);
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    sbitmap_wait_slot *ws = &sbq->ws[wake_index];
    if (waitqueue_active(&ws->wait)) {
      int o = atomic_read(&sbq->wake_index);
      if (wake_index != o) atomic_cmpxchg(&sbq->wake_index, o, wake_index);
      return ws;
    }
    wake_index = sbq_index_inc(wake_index);
  }
  return nullptr;
}

void sbq_wake_up(sbitmap_queue *sbq) {
  // The bit is cleared before the waiters are looked for.
  smp_mb__after_atomic();
  sbitmap_wait_slot *ws = sbq_wake_ptr(sbq);
  if (!ws) return;
  int wait_cnt = atomic_dec_return(&ws->wait_cnt);
  if (unlikely(wait_cnt < 0)) wait_cnt = atomic_inc_return(&ws->wait_cnt);
  if (wait_cnt == 0) {
    atomic_add(static_cast<int>(sbq->wake_batch), &ws->wait_cnt);
    sbq_index_atomic_inc(&sbq->wake_index);
    wake_up(&ws->wait);
  }
}

void set_hint(sbitmap_queue *sbq, unsigned int cpu, unsigned int hint) {
  unsigned long flags;
  local_irq_save(flags);
  *sbq_hint(sbq, cpu) = hint;
  local_irq_restore(flags);
}

}  // namespace

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
                            int node) {
  int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
  if (ret) return ret;

  sbq->alloc_hint =
      static_cast<unsigned int *>(__alloc_percpu_gfp(sizeof(unsigned int), alignof(unsigned int), flags));
  if (!sbq->alloc_hint) {
    sbitmap_free(&sbq->sb);
    return -ENOMEM;
  }
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    *sbq_hint(sbq, cpu) = depth && !round_robin ? prandom_u32() % depth : 0;

  sbq->wake_batch = sbq_calc_wake_batch(depth);
  atomic_set(&sbq->wake_index, 0);

  sbq->ws = static_cast<sbitmap_wait_slot *>(kcalloc(SBQ_WAIT_QUEUES, sizeof(*sbq->ws), flags));
  if (!sbq->ws) {
    free_percpu(sbq->alloc_hint);
    sbitmap_free(&sbq->sb);
    return -ENOMEM;
  }
  static lock_class_key sbq_wait_key;
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    __init_waitqueue_head(&sbq->ws[i].wait, "sbq->ws[i].wait", &sbq_wait_key);
    atomic_set(&sbq->ws[i].wait_cnt, static_cast<int>(sbq->wake_batch));
  }
  sbq->round_robin = round_robin;
  return 0;
}

void sbitmap_queue_free(sbitmap_queue *sbq) {
  kfree(sbq->ws);
  sbq->ws = nullptr;
  free_percpu(sbq->alloc_hint);
  sbq->alloc_hint = nullptr;
  sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth) {
  sbq->wake_batch = sbq_calc_wake_batch(depth);
  sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(sbitmap_queue *sbq) {
  unsigned long flags;
  local_irq_save(flags);
  unsigned int cpu = sbq_this_cpu();
  unsigned int hint = *sbq_hint(sbq, cpu);
  unsigned int depth = READ_ONCE(sbq->sb.depth);
  if (unlikely(hint >= depth)) {
    hint = depth ? prandom_u32() % depth : 0;
    *sbq_hint(sbq, cpu) = hint;
  }
  local_irq_restore(flags);

  int nr = sbitmap_get(&sbq->sb, hint, sbq->round_robin);

  if (nr == -1) {
    // Full: start over from the beginning next time.
    set_hint(sbq, cpu, 0);
  } else if (static_cast<unsigned int>(nr) == hint || unlikely(sbq->round_robin)) {
    // Took the hint (or go round in order): the next bit next time.
    hint = nr + 1;
    if (hint >= depth - 1) hint = 0;
    set_hint(sbq, cpu, hint);
  }
  return nr;
}

void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu) {
  clear_bit(SB_NR_TO_BIT(&sbq->sb, nr), &sbq->sb.map[SB_NR_TO_INDEX(&sbq->sb, nr)].word);
  sbq_wake_up(sbq);
  if (likely(!sbq->round_robin && nr < sbq->sb.depth)) set_hint(sbq, cpu, nr);
}

void sbitmap_queue_wake_all(sbitmap_queue *sbq) {
  // Whatever was freed before is seen by the woken waiters.
  smp_mb();
  int wake_index = atomic_read(&sbq->wake_index);
  for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
    sbitmap_wait_slot *ws = &sbq->ws[wake_index];
    if (waitqueue_active(&ws->wait)) wake_up(&ws->wait);
    wake_index = sbq_index_inc(wake_index);
  }
}

}  // namespace varnu
