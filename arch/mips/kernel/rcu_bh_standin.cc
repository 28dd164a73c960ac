// target-only
// PLACEHOLDER for the RCU-bh flavour's entry points (RCU issue, branch
// `rcu`: its grace-period machinery defines them and the merge deletes this
// file).  rcu_sync's operations table names them; no gate of the image uses
// the bh flavour yet.  As in the RCU stand-in, a callback waits forever
// (what it would free stays allocated) and a wait stops the kernel.
#include <varnu/bug.h>
#include <varnu/rcupdate.h>

namespace varnu {

void call_rcu_bh(rcu_callback *head, void (*func)(rcu_callback *head)) { call_rcu_sched(head, func); }

void synchronize_rcu_bh() { BUG(); }

void rcu_barrier_bh() { BUG(); }

}  // namespace varnu
