// Host port: RCU grace periods.
// PLACEHOLDER for RCU (the grace-period machinery, call_rcu_sched and
// friends, synchronize_sched, rcu_barrier): the RCU issue replaces this
// file.  Until then callbacks wait in one queue until the test ends a grace
// period explicitly (host::rcu_grace_period); synchronize_sched waits until
// the other simulated CPU has passed a quiescent state (a context switch or
// a wait) or is not running; rcu_barrier does both.
#include <cstdint>

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/rcupdate.h>
#include <varnu/slab.h>

namespace varnu::host {

namespace {
rcu_callback *head;
rcu_callback **tail = &head;
unsigned long pending;

void queue(rcu_callback *h, void (*func)(rcu_callback *)) {
  h->next = nullptr;
  h->func = func;
  *tail = h;
  tail = &h->next;
  pending++;
}
}  // namespace

void rcu_grace_period() {
  rcu_callback *list = head;
  head = nullptr;
  tail = &head;
  while (list) {
    rcu_callback *h = list;
    list = h->next;
    pending--;
    uintptr_t f = reinterpret_cast<uintptr_t>(h->func);
    if (f < 4096)
      kfree(reinterpret_cast<char *>(h) - f);
    else
      h->func(h);
  }
}

unsigned long rcu_callbacks_pending() { return pending; }

void rcu_standin_reset() {
  head = nullptr;
  tail = &head;
  pending = 0;
}

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

void call_rcu_sched(rcu_callback *h, void (*func)(rcu_callback *)) { queue(h, func); }
void call_rcu_bh(rcu_callback *h, void (*func)(rcu_callback *)) { queue(h, func); }
void kfree_call_rcu(rcu_callback *h, void (*func)(rcu_callback *)) { queue(h, func); }

void synchronize_sched() {
  unsigned other = 1 - this_cpu();
  u64 seen = quiescent_count(other);
  while (cpu_running(other) && !cpu_waiting(other) && quiescent_count(other) == seen) yield();
}

void synchronize_rcu_bh() { synchronize_sched(); }

void rcu_barrier() {
  synchronize_sched();
  rcu_grace_period();
}

void rcu_barrier_bh() { rcu_barrier(); }

}  // namespace varnu
