// Switchable per-CPU reference counts, for objects that are referenced very
// often and killed rarely.  While the reference is in per-CPU mode a get or
// put changes only this CPU's word and count carries a bias of 2^31, so it
// cannot reach zero; the true value is count plus every CPU's word.
// Killing switches the reference to atomic mode: after a grace period (when
// every CPU sees the mode) the words are folded into count once, and from
// then on the last put calls the release function.
#pragma once

#include <mips/barrier.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/percpu.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

struct percpu_ref;
typedef void(percpu_ref_func_t)(percpu_ref *);

// Flags in the two low bits of the per-CPU pointer word.
constexpr unsigned long __PERCPU_REF_ATOMIC = 1UL << 0;  // in atomic mode
constexpr unsigned long __PERCPU_REF_DEAD = 1UL << 1;    // killed
constexpr unsigned long __PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
constexpr unsigned int __PERCPU_REF_FLAG_BITS = 2;

// percpu_ref_init flags.
constexpr unsigned int PERCPU_REF_INIT_ATOMIC = 1U << 0;  // start (and stay) in atomic mode
constexpr unsigned int PERCPU_REF_INIT_DEAD = 1U << 1;    // start dead, with count 0

// The bias count carries in per-CPU mode.
constexpr unsigned long PERCPU_COUNT_BIAS = 1UL << 31;

struct percpu_ref {
  atomic_t count;
  // Address of the per-CPU word, with the flags in its two low bits; the
  // value 3 alone: atomic, dead and without per-CPU storage.
  unsigned long percpu_count_ptr;
  percpu_ref_func_t *release;
  percpu_ref_func_t *switch_confirmation;  // set while a switch to atomic runs
  bool atomic_forced;
  rcu_callback rcu;
};

// 0 or -ENOMEM.
int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
void percpu_ref_exit(percpu_ref *ref);
void percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_percpu(percpu_ref *ref);
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_reinit(percpu_ref *ref);

inline void percpu_ref_kill(percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// In per-CPU mode: the per-CPU word's address.  A plain load suffices: the
// switch to atomic mode waits a grace period before it trusts count alone,
// and the switch to per-CPU mode publishes the zeroed words with a release.
__always_inline bool __ref_is_percpu(percpu_ref *ref, unsigned long **percpu_countp) {
  const unsigned long v = READ_ONCE(ref->percpu_count_ptr);
  if (unlikely(v & __PERCPU_REF_ATOMIC_DEAD)) return false;
  *percpu_countp = reinterpret_cast<unsigned long *>(v);
  return true;
}

// Adds to this CPU's word; interrupts are off so that an interrupt's get or
// put on the same reference cannot be lost in between.
__always_inline void __percpu_ref_this_cpu_add(unsigned long *percpu_count, unsigned long nr) {
  unsigned long flags;
  local_irq_save(flags);
  *this_cpu_ptr(percpu_count) += nr;
  local_irq_restore(flags);
}

inline void percpu_ref_get_many(percpu_ref *ref, unsigned long nr) {
  unsigned long *percpu_count;
  rcu_read_lock_sched();
  if (__ref_is_percpu(ref, &percpu_count))
    __percpu_ref_this_cpu_add(percpu_count, nr);
  else
    atomic_add(static_cast<int>(nr), &ref->count);
  rcu_read_unlock_sched();
}
inline void percpu_ref_get(percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

// A reference unless the count is zero (atomic mode).
inline bool percpu_ref_tryget(percpu_ref *ref) {
  unsigned long *percpu_count;
  bool ret;
  rcu_read_lock_sched();
  if (__ref_is_percpu(ref, &percpu_count)) {
    __percpu_ref_this_cpu_add(percpu_count, 1);
    ret = true;
  } else {
    ret = atomic_inc_not_zero(&ref->count);
  }
  rcu_read_unlock_sched();
  return ret;
}

// A reference unless the reference has been killed.
inline bool percpu_ref_tryget_live(percpu_ref *ref) {
  unsigned long *percpu_count;
  bool ret = false;
  rcu_read_lock_sched();
  if (__ref_is_percpu(ref, &percpu_count)) {
    __percpu_ref_this_cpu_add(percpu_count, 1);
    ret = true;
  } else if (!(READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)) {
    ret = atomic_inc_not_zero(&ref->count);
  }
  rcu_read_unlock_sched();
  return ret;
}

// The count is compared through the value before the subtraction, so that
// a biased count near the 32-bit limits never overflows a signed sum.
inline void percpu_ref_put_many(percpu_ref *ref, unsigned long nr) {
  unsigned long *percpu_count;
  rcu_read_lock_sched();
  if (__ref_is_percpu(ref, &percpu_count))
    __percpu_ref_this_cpu_add(percpu_count, -nr);
  else if (unlikely(static_cast<unsigned long>(atomic_fetch_sub(static_cast<int>(nr), &ref->count)) == nr))
    ref->release(ref);
  rcu_read_unlock_sched();
}
inline void percpu_ref_put(percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

inline bool percpu_ref_is_dying(percpu_ref *ref) { return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD; }

// True when the reference is in atomic mode with count zero.
inline bool percpu_ref_is_zero(percpu_ref *ref) {
  unsigned long *percpu_count;
  if (__ref_is_percpu(ref, &percpu_count)) return false;
  return !atomic_read(&ref->count);
}

}  // namespace varnu
