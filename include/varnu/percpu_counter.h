// Approximate per-CPU counters: each CPU keeps a small signed delta and
// folds it into the shared 64-bit count under the counter's lock only when
// the delta reaches the batch, so the common add touches local memory
// only.  The value is count plus every CPU's delta; reading count alone is
// fast and off by at most batch x CPUs.
#pragma once

#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/percpu.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct lock_class_key;

struct percpu_counter {
  spinlock lock;  // taken with interrupts disabled
  s64 count;      // the folded total
  list_link list;  // on percpu_counters
  s32 *counters;  // per-CPU deltas
};

// The default fold threshold: max(32, 2 x online CPUs).
extern int percpu_counter_batch;

// 0 or -ENOMEM.  The lock class is accepted for callers that name one.
int __percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp, lock_class_key *key);
inline int percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp) {
  return __percpu_counter_init(fbc, amount, gfp, nullptr);
}
// Nothing happens for a counter that was never initialised.
void percpu_counter_destroy(percpu_counter *fbc);
void percpu_counter_set(percpu_counter *fbc, s64 amount);
void __percpu_counter_add(percpu_counter *fbc, s64 amount, s32 batch);
// The exact value: count plus the deltas of the online CPUs.
s64 __percpu_counter_sum(percpu_counter *fbc);
// -1, 0 or 1 as the value is below, equal to or above rhs; sums only when
// the rough count is within batch x online CPUs of rhs.
int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch);

// Processor hot-plug: the batch follows the online CPUs; a dead CPU's
// deltas are folded into every counter's count.
int compute_batch_value(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);
int percpu_counter_startup();

inline int percpu_counter_compare(percpu_counter *fbc, s64 rhs) {
  return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
inline void percpu_counter_add(percpu_counter *fbc, s64 amount) {
  __percpu_counter_add(fbc, amount, percpu_counter_batch);
}
inline void percpu_counter_inc(percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
inline void percpu_counter_dec(percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
inline void percpu_counter_sub(percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }

inline s64 percpu_counter_sum(percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
inline s64 percpu_counter_sum_positive(percpu_counter *fbc) {
  s64 ret = __percpu_counter_sum(fbc);
  return ret < 0 ? 0 : ret;
}
// The rough value: count alone.
inline s64 percpu_counter_read(percpu_counter *fbc) { return fbc->count; }
// The rough value, never negative: a counter that only ever grows may read
// below zero for a while because deltas of other CPUs are not folded yet.
inline s64 percpu_counter_read_positive(percpu_counter *fbc) {
  s64 ret = READ_ONCE(fbc->count);
  return ret >= 0 ? ret : 0;
}
inline bool percpu_counter_initialized(percpu_counter *fbc) { return fbc->counters != nullptr; }

}  // namespace varnu
