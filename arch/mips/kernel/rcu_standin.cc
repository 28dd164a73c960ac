// target-only
// PLACEHOLDER for RCU (kernel services issue: call_rcu_sched and the grace
// period machinery).  Until it lands the image never ends a grace period:
// queued callbacks wait on one list and never run, so what they would free
// stays allocated -- never freed early under a reader.  synchronize_sched
// is only a full barrier, which suffices while nothing that uses it runs
// on the second processor.  The RCU issue deletes this file.
#include <asm/barrier.h>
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

void synchronize_sched() { smp_mb(); }

}  // namespace varnu
