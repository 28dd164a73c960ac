// Read-copy-update: readers run without locks; an updater that unlinks an
// object frees it only after a grace period, once every CPU has passed a
// quiescent state.  The kernel is not preemptible: a read-side section is
// any code between two quiescent states, so entering and leaving one only
// keeps the compiler from moving accesses across it.
#pragma once

#include <asm/barrier.h>
#include <varnu/compiler.h>

namespace varnu {

// Two words embedded in the object to reclaim.  A function value below 4096
// is the record's byte offset in a kmalloc block that is freed with kfree.
struct rcu_callback {
  rcu_callback *next;
  void (*func)(rcu_callback *head);
};

void call_rcu_sched(rcu_callback *head, void (*func)(rcu_callback *head));
void call_rcu_bh(rcu_callback *head, void (*func)(rcu_callback *head));
void kfree_call_rcu(rcu_callback *head, void (*func)(rcu_callback *head));
// Waits for a full grace period.
void synchronize_sched();
void synchronize_rcu_bh();
// Waits until every callback queued before has run.
void rcu_barrier();
void rcu_barrier_bh();

inline void call_rcu(rcu_callback *head, void (*func)(rcu_callback *head)) { call_rcu_sched(head, func); }
inline void synchronize_rcu() { synchronize_sched(); }
inline void rcu_barrier_sched() { rcu_barrier(); }

}  // namespace varnu

#define rcu_read_lock() barrier()
#define rcu_read_unlock() barrier()
#define rcu_read_lock_sched() barrier()
#define rcu_read_unlock_sched() barrier()
// Loads a pointer published with rcu_assign_pointer.
#define rcu_dereference(p) (::varnu::READ_ONCE(p))
// Publishes a pointer after the object it points to is initialised.
#define rcu_assign_pointer(p, v) (::varnu::smp_store_release(&(p), (v)))
// Frees the kmalloc block `ptr` after a grace period; `field` is its
// rcu_callback member.
#define kfree_rcu(ptr, field)                                                          \
  ::varnu::kfree_call_rcu(&(ptr)->field, reinterpret_cast<void (*)(::varnu::rcu_callback *)>( \
                                             offsetof(__typeof__(*(ptr)), field)))
