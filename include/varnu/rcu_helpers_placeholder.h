// PLACEHOLDER for the update-side helpers of the RCU core (RCU issue,
// branch `rcu`, which defines them in <varnu/rcupdate.h>,
// <varnu/rcutree.h> and kernel/rcu/update.cc): the wait record, its
// callback, and the switches that make grace periods expedited or normal.
// Sleepable RCU needs them before the core lands; the merge with the RCU
// core deletes this header and kernel/rcu/helpers_placeholder.cc.  Until
// then there is no early-boot window: a grace period is expedited exactly
// when `rcu_expedited` is set and normal exactly when `rcu_normal` is.
#pragma once

#include <varnu/completion.h>
#include <varnu/rcupdate.h>

namespace varnu {

// A wait record: queued with wakeme_after_rcu, its completion is completed
// when the callback runs.
struct rcu_synchronize {
  rcu_callback head;
  ::varnu::completion completion;
};

void wakeme_after_rcu(rcu_callback *head);
bool rcu_gp_is_expedited();
bool rcu_gp_is_normal();
extern int rcu_expedited;
extern int rcu_normal;

}  // namespace varnu
