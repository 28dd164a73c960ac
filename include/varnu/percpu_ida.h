// Tag allocator: small integer identifiers in [0, nr_tags), handed out from
// per-CPU caches that refill from (and spill into) one global stack in
// batches, and steal from each other when the stack is empty.
#pragma once

#include <varnu/bootmem.h>
#include <varnu/cpumask.h>
#include <varnu/gfp.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

// One CPU's cache: a stack of up to per_cpu_cache_max tags.
struct percpu_ida_cpu {
  spinlock lock;
  unsigned nr_free;
  unsigned freelist[];
};

struct percpu_ida {
  unsigned nr_tags;
  unsigned per_cpu_cache_max;
  unsigned per_cpu_batch;
  percpu_ida_cpu *per_cpu_tag_cache;  // per-CPU
  cpumask cpus_with_free_tags;        // caches that may hold tags; atomic bit operations
  // The global part starts its own cache line, away from the fields above
  // that every allocation reads.
  u8 pad_[SMP_CACHE_BYTES - 3 * sizeof(unsigned) - sizeof(percpu_ida_cpu *) - sizeof(cpumask)];
  spinlock lock;
  unsigned last_stolen_cpu;
  waitqueue_head wait;
  unsigned nr_free;
  unsigned *freelist;  // nr_tags entries, a block of whole pages
};

// The sizes offered to users: move 32 tags at a time, keep up to 48 per CPU.
constexpr unsigned IDA_DEFAULT_PCPU_BATCH_MOVE = 32;
constexpr unsigned IDA_DEFAULT_PCPU_SIZE = IDA_DEFAULT_PCPU_BATCH_MOVE * 3 / 2;

// 0, -EINVAL (too many tags, or a batch that is 0 or larger than the
// per-CPU maximum) or -ENOMEM.
int __percpu_ida_init(percpu_ida *pool, unsigned long nr_tags, unsigned long max_size, unsigned long batch_size,
                      gfp_t gfp);
inline int percpu_ida_init(percpu_ida *pool, unsigned long nr_tags) {
  return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE, GFP_KERNEL);
}
void percpu_ida_destroy(percpu_ida *pool);

// A free tag; with `state` TASK_RUNNING -ENOSPC when none is free (callable
// from interrupts), otherwise sleeps in that state until one is freed, or
// -ERESTARTSYS when a signal the state allows is pending.
int percpu_ida_alloc(percpu_ida *pool, int state);
void percpu_ida_free(percpu_ida *pool, unsigned tag);

typedef int (*percpu_ida_cb)(unsigned tag, void *data);
// Calls fn(tag, data) for every free tag, the per-CPU caches first; stops
// at the first nonzero result and returns it.
int percpu_ida_for_each_free(percpu_ida *pool, percpu_ida_cb fn, void *data);
// Free tags in a CPU's cache, or in the global stack for cpu == nr_cpu_ids.
unsigned percpu_ida_free_tags(percpu_ida *pool, int cpu);

}  // namespace varnu
