// PLACEHOLDER for kernel threads (the kernel-thread issue of the task
// subsystem): RCU's grace-period threads "rcu_sched" and "rcu_bh" are
// created through these hooks until kthread_create_on_node exists, and
// while a flavour has no thread the wait hooks end its grace periods.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct rcu_flavor;

struct rcu_placeholder_hooks {
  // Creates a sleeping thread named `name` running fn(data).  Unset: the
  // grace-period threads cannot be spawned (see rcu_spawn_gp_kthread).
  task_struct *(*kthread_create)(int (*fn)(void *data), void *data, const char *name);
  // While a flavour has no grace-period thread nothing ends its grace
  // periods: the host port's programs without a scheduler, and the image
  // until kernel threads exist, set these to end them in the waiting
  // caller.  Unset: waiting for a grace period on more than one CPU
  // without the thread stops the kernel.
  void (*wait_gp)(rcu_flavor *rsp);
  void (*barrier_gp)(rcu_flavor *rsp);
};
extern rcu_placeholder_hooks rcu_placeholders;

// The waiter-driven grace period (gp_placeholder.cc): the caller is in a
// blocking context and every other CPU passed a quiescent state.  One
// grace period; or grace periods until this CPU's callbacks queued so
// far (and the adopted orphans) ran.
void rcu_placeholder_drive_gp(rcu_flavor *rsp);
void rcu_placeholder_barrier(rcu_flavor *rsp);

}  // namespace varnu
