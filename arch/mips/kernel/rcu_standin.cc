// target-only
// PLACEHOLDER for RCU (kernel services issue: call_rcu_sched and the grace
// period machinery).  Until it lands the image never ends a grace period:
// queued callbacks wait on one list and never run, so what they would free
// stays allocated -- never freed early under a reader.  The RCU issue
// deletes this file.  Waiting for a grace period (synchronize_sched,
// rcu_barrier) cannot be done without it and stops the kernel: nothing in the
// image reaches them yet (the slab allocator's retune and destruction do).
#include <varnu/bug.h>
#include <varnu/rcupdate.h>

namespace varnu {

namespace {
rcu_callback *rcu_standin_queue;
}  // namespace

void call_rcu_sched(rcu_callback *head, void (*func)(rcu_callback *head)) {
  head->func = func;
  head->next = rcu_standin_queue;
  rcu_standin_queue = head;
}

// kfree_rcu's callbacks (an offset, not a function) wait on the same list.
void kfree_call_rcu(rcu_callback *head, void (*func)(rcu_callback *head)) { call_rcu_sched(head, func); }

void synchronize_sched() { BUG(); }

void rcu_barrier() { BUG(); }

}  // namespace varnu
