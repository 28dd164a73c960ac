// Sleepable RCU: independent domains whose readers may sleep inside their
// read-side sections.  A domain's grace period waits only for its own
// readers and is found by counting them: each CPU has a pair of lock counts
// (entries minus exits) and a pair of sequence counts (entries), and the
// low bit of the domain's completed counter selects the pair new readers
// use.  A grace period flips that bit once and waits, for each index, until
// the lock counts summed over the CPUs are zero with the sequence sum
// unchanged around the sum.
//
// Callbacks pass through four batches: new (queued while processing runs),
// first check (before a flip), second check (after one flip) and done.
// Processing belongs to one owner at a time: a waiter that found the domain
// idle, or the domain's delayed work item, which polls every jiffy until
// every batch is empty.
#pragma once

#include <varnu/percpu.h>
#include <varnu/preempt.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

// Per-CPU reader counters of a domain.
struct srcu_array {
  unsigned long c[2];    // lock counts of index 0 and 1
  unsigned long seq[2];  // sequence counts of index 0 and 1
};
static_assert(sizeof(srcu_array) == 4 * sizeof(unsigned long));

// A singly linked callback list with the address of its last next word.
struct rcu_batch {
  rcu_callback *head;
  rcu_callback **tail;  // &head when empty
};

struct srcu_struct {
  unsigned long completed;  // low bit: the index new readers use
  srcu_array *per_cpu_ref;  // per-CPU
  spinlock queue_lock;      // guards batch_queue and running
  bool running;             // the processing is owned (by a waiter or the work item)
  rcu_batch batch_queue;    // new
  rcu_batch batch_check0;   // not yet through a flip
  rcu_batch batch_check1;   // through one flip
  rcu_batch batch_done;     // ready to invoke
  delayed_work work;        // runs process_srcu
};

// A statically defined domain starts 300 grace periods before its counter
// wraps, so that code comparing counters meets the wrap early.
constexpr unsigned long SRCU_STATIC_COMPLETED_START = static_cast<unsigned long>(-300L);

void process_srcu(work_item *work);

// 0, or -ENOMEM when the per-CPU counters cannot be allocated (the domain
// must not be used then).
int init_srcu_struct(srcu_struct *sp);
// Frees the counters of an idle domain; with readers still counted it warns
// and leaves the domain alone.
void cleanup_srcu_struct(srcu_struct *sp);

// The caller keeps preemption disabled; returns the index for the unlock.
int __srcu_read_lock(srcu_struct *sp);
void __srcu_read_unlock(srcu_struct *sp, int idx);

// Enters a read-side section (which may sleep); returns the index to hand to
// srcu_read_unlock, possibly on another CPU.
inline int srcu_read_lock(srcu_struct *sp) {
  preempt_disable();
  int idx = __srcu_read_lock(sp);
  preempt_enable();
  return idx;
}
inline void srcu_read_unlock(srcu_struct *sp, int idx) { __srcu_read_unlock(sp, idx); }

// Runs func(head) once every reader that may have seen what the caller
// unlinked has left.  Any context.
void call_srcu(srcu_struct *sp, rcu_callback *head, void (*func)(rcu_callback *head));
// Waits for a grace period of the domain; sleeps.
void synchronize_srcu(srcu_struct *sp);
// As synchronize_srcu, polling the readers longer before sleeping.
void synchronize_srcu_expedited(srcu_struct *sp);
// Waits until every callback queued before has run.
void srcu_barrier(srcu_struct *sp);
unsigned long srcu_batches_completed(srcu_struct *sp);

}  // namespace varnu

#define __SRCU_BATCH_INIT(b) {.head = nullptr, .tail = &(b).head}
#define __SRCU_STRUCT_INIT(name)                                                        \
  {                                                                                     \
    .completed = ::varnu::SRCU_STATIC_COMPLETED_START, .per_cpu_ref = &name##_srcu_array, \
    .queue_lock = __SPIN_LOCK_UNLOCKED, .running = false,                                \
    .batch_queue = __SRCU_BATCH_INIT(name.batch_queue),                                 \
    .batch_check0 = __SRCU_BATCH_INIT(name.batch_check0),                               \
    .batch_check1 = __SRCU_BATCH_INIT(name.batch_check1),                               \
    .batch_done = __SRCU_BATCH_INIT(name.batch_done),                                   \
    .work = __DELAYED_WORK_INITIALIZER(name.work, ::varnu::process_srcu),               \
  }

// A domain with its per-CPU counters `name`_srcu_array, usable at once
// (constant-initialised: no constructor runs before it can be used).
#define DEFINE_SRCU(name)                                 \
  DEFINE_PER_CPU(::varnu::srcu_array, name##_srcu_array); \
  constinit ::varnu::srcu_struct name = __SRCU_STRUCT_INIT(name)
#define DEFINE_STATIC_SRCU(name)                                 \
  static DEFINE_PER_CPU(::varnu::srcu_array, name##_srcu_array); \
  static constinit ::varnu::srcu_struct name = __SRCU_STRUCT_INIT(name)
