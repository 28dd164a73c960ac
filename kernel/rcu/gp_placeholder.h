// PLACEHOLDER for the grace-period threads' absence (fork: kthreadd needs
// kernel_thread): a program that cannot make kernel threads yet -- the
// image until kthreadd runs, and the host port's programs without one --
// keeps no "rcu_sched"/"rcu_bh" thread, and the wait hooks end the
// flavours' grace periods in the waiting caller.  The threads themselves
// are made with kthread_create (<varnu/kthread.h>) where that works.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct rcu_flavor;

struct rcu_placeholder_hooks {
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
