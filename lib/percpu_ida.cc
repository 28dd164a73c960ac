// Tag allocator.  Lock order: the pool lock, then a per-CPU cache lock.
// Interrupts are disabled whenever a cache is touched, so allocation in the
// running state and freeing work from interrupt handlers; a CPU's own
// cache is then safe from its own CPU, and other CPUs reach it only under
// its lock (stealing) or under the pool lock.
#include <varnu/percpu_ida.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu {

static_assert(offsetof(percpu_ida, lock) == SMP_CACHE_BYTES, "the global part starts a cache line into the pool");

namespace {

// The page order of a global stack of nr_tags entries; false when it is
// larger than any block the page allocator hands out.
bool freelist_order(unsigned long nr_tags, unsigned *order) {
  const u64 bytes = static_cast<u64>(nr_tags) * sizeof(unsigned);
  unsigned o = 0;
  while ((static_cast<u64>(PAGE_SIZE) << o) < bytes) {
    if (++o >= MAX_ORDER) return false;
  }
  *order = o;
  return true;
}

// Moves the top nr tags of one stack onto another.
void move_tags(unsigned *dst, unsigned *dst_nr, unsigned *src, unsigned *src_nr, unsigned nr) {
  *src_nr -= nr;
  memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned) * nr);
  *dst_nr += nr;
}

// The CPU's cache may hold tags (set and cleared atomically: the mark is
// set without the pool lock).
void mark_cpu(percpu_ida *pool, unsigned cpu) { set_bit(cpu, pool->cpus_with_free_tags.bits); }
void unmark_cpu(percpu_ida *pool, unsigned cpu) { clear_bit(cpu, pool->cpus_with_free_tags.bits); }

// Takes all tags of the first other cache marked as holding some, visiting
// the marked CPUs round-robin after the last one stolen from.  Called with
// the pool lock held, interrupts off and `tags` (this CPU's cache) empty.
void steal_tags(percpu_ida *pool, percpu_ida_cpu *tags) {
  unsigned cpu = pool->last_stolen_cpu;
  for (unsigned left = cpumask_weight(&pool->cpus_with_free_tags); left; left--) {
    cpu = cpumask_next(static_cast<int>(cpu), &pool->cpus_with_free_tags);
    if (cpu >= nr_cpu_ids) {
      cpu = cpumask_first(&pool->cpus_with_free_tags);
      BUG_ON(cpu >= nr_cpu_ids);
    }
    pool->last_stolen_cpu = cpu;
    percpu_ida_cpu *remote = per_cpu_ptr(pool->per_cpu_tag_cache, cpu);
    unmark_cpu(pool, cpu);
    if (remote == tags) continue;
    spin_lock(&remote->lock);
    if (remote->nr_free) {
      memcpy(tags->freelist, remote->freelist, sizeof(unsigned) * remote->nr_free);
      tags->nr_free = remote->nr_free;
      remote->nr_free = 0;
    }
    spin_unlock(&remote->lock);
    if (tags->nr_free) break;
  }
}

// Refills an empty cache with a batch from the global stack (pool lock
// held).
void alloc_global_tags(percpu_ida *pool, percpu_ida_cpu *tags) {
  move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free,
            pool->nr_free < pool->per_cpu_batch ? pool->nr_free : pool->per_cpu_batch);
}

int alloc_local_tag(percpu_ida_cpu *tags) {
  int tag = -ENOSPC;
  spin_lock(&tags->lock);
  if (tags->nr_free) tag = static_cast<int>(tags->freelist[--tags->nr_free]);
  spin_unlock(&tags->lock);
  return tag;
}

}  // namespace

int __percpu_ida_init(percpu_ida *pool, unsigned long nr_tags, unsigned long max_size, unsigned long batch_size,
                      gfp_t gfp) {
  memset(static_cast<void *>(pool), 0, sizeof(*pool));
  init_waitqueue_head(&pool->wait);
  spin_lock_init(&pool->lock);
  pool->nr_tags = static_cast<unsigned>(nr_tags);
  pool->per_cpu_cache_max = static_cast<unsigned>(max_size);
  pool->per_cpu_batch = static_cast<unsigned>(batch_size);

  // Tags are returned as non-negative ints.
  if (nr_tags > 0x80000000UL) {
    pr_err("percpu_ida_init(): nr_tags too large\n");
    return -EINVAL;
  }
  // A batch must fit in a cache and move at least one tag: otherwise a
  // refill or a free would write past the cache's stack.
  if (batch_size == 0 || batch_size > max_size) return -EINVAL;

  unsigned order;
  if (!freelist_order(nr_tags, &order)) return -ENOMEM;
  pool->freelist = reinterpret_cast<unsigned *>(__get_free_pages(gfp, order));
  if (!pool->freelist) return -ENOMEM;
  for (unsigned long i = 0; i < nr_tags; i++) pool->freelist[i] = static_cast<unsigned>(i);
  pool->nr_free = static_cast<unsigned>(nr_tags);

  pool->per_cpu_tag_cache = static_cast<percpu_ida_cpu *>(
      __alloc_percpu_gfp(sizeof(percpu_ida_cpu) + max_size * sizeof(unsigned), sizeof(unsigned), gfp));
  if (!pool->per_cpu_tag_cache) {
    percpu_ida_destroy(pool);
    return -ENOMEM;
  }
  for_each_possible_cpu(cpu) spin_lock_init(&per_cpu_ptr(pool->per_cpu_tag_cache, cpu)->lock);
  return 0;
}

void percpu_ida_destroy(percpu_ida *pool) {
  free_percpu(pool->per_cpu_tag_cache);
  pool->per_cpu_tag_cache = nullptr;
  unsigned order;
  if (pool->freelist && freelist_order(pool->nr_tags, &order))
    free_pages(reinterpret_cast<unsigned long>(pool->freelist), order);
  pool->freelist = nullptr;
}

int percpu_ida_alloc(percpu_ida *pool, int state) {
  wait_entry wait;
  init_wait_entry(&wait, 0);
  unsigned long flags;
  local_irq_save(flags);
  percpu_ida_cpu *tags = this_cpu_ptr(pool->per_cpu_tag_cache);
  int tag = alloc_local_tag(tags);
  if (likely(tag >= 0)) {
    local_irq_restore(flags);
    return tag;
  }
  for (;;) {
    spin_lock(&pool->lock);
    // Queue before looking: a free on another CPU after the look then
    // wakes this task.  With interrupts off and the pool lock held, this
    // CPU's cache needs no lock of its own.
    if (state != TASK_RUNNING) prepare_to_wait(&pool->wait, &wait, state);
    if (!tags->nr_free) alloc_global_tags(pool, tags);
    if (!tags->nr_free) steal_tags(pool, tags);
    if (tags->nr_free) {
      tag = static_cast<int>(tags->freelist[--tags->nr_free]);
      if (tags->nr_free) mark_cpu(pool, raw_smp_processor_id());
    }
    spin_unlock(&pool->lock);
    local_irq_restore(flags);

    if (tag >= 0 || state == TASK_RUNNING) break;
    if (signal_pending_state(state, current)) {
      tag = -ERESTARTSYS;
      break;
    }
    schedule();
    local_irq_save(flags);
    tags = this_cpu_ptr(pool->per_cpu_tag_cache);
  }
  if (state != TASK_RUNNING) finish_wait(&pool->wait, &wait);
  return tag;
}

void percpu_ida_free(percpu_ida *pool, unsigned tag) {
  BUG_ON(tag >= pool->nr_tags);
  unsigned long flags;
  local_irq_save(flags);
  percpu_ida_cpu *tags = this_cpu_ptr(pool->per_cpu_tag_cache);
  spin_lock(&tags->lock);
  tags->freelist[tags->nr_free++] = tag;
  const unsigned nr_free = tags->nr_free;
  spin_unlock(&tags->lock);

  if (nr_free == 1) {
    mark_cpu(pool, raw_smp_processor_id());
    wake_up(&pool->wait);
  }
  if (nr_free == pool->per_cpu_cache_max) {
    spin_lock(&pool->lock);
    // Stealers hold the pool lock too, so the count is stable here.
    if (tags->nr_free == pool->per_cpu_cache_max) {
      move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free, pool->per_cpu_batch);
      wake_up(&pool->wait);
    }
    spin_unlock(&pool->lock);
  }
  local_irq_restore(flags);
}

int percpu_ida_for_each_free(percpu_ida *pool, percpu_ida_cb fn, void *data) {
  unsigned long flags;
  int err = 0;
  local_irq_save(flags);
  for_each_possible_cpu(cpu) {
    percpu_ida_cpu *remote = per_cpu_ptr(pool->per_cpu_tag_cache, cpu);
    spin_lock(&remote->lock);
    for (unsigned i = 0; i < remote->nr_free && !err; i++) err = fn(remote->freelist[i], data);
    spin_unlock(&remote->lock);
    if (err) {
      local_irq_restore(flags);
      return err;
    }
  }
  spin_lock(&pool->lock);
  for (unsigned i = 0; i < pool->nr_free && !err; i++) err = fn(pool->freelist[i], data);
  spin_unlock(&pool->lock);
  local_irq_restore(flags);
  return err;
}

unsigned percpu_ida_free_tags(percpu_ida *pool, int cpu) {
  if (static_cast<unsigned>(cpu) == nr_cpu_ids) return pool->nr_free;
  return per_cpu_ptr(pool->per_cpu_tag_cache, cpu)->nr_free;
}

}  // namespace varnu
