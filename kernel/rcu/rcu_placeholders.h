// PLACEHOLDER: services RCU needs from neighbours that are not built yet.
// Each names its owner; the owner's interface replaces the declaration
// here (same name and meaning) and its definition in rcu_placeholders.cc
// goes.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct rcu_flavor;

// Interrupt core (irq branch, issue 24): softirq vectors.  Until softirqs
// exist a raised vector stays pending on its CPU until
// softirq_placeholder_run runs it (the host tests do where an interrupt
// exit would); nothing runs them on the target yet.
constexpr unsigned RCU_SOFTIRQ = 9;
struct softirq_action {
  void (*action)(softirq_action *a);
};
void open_softirq(int nr, void (*action)(softirq_action *a));
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
// RCU softirqs run on a CPU (the stall report reads it).
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);
// Runs this CPU's pending vectors, with the caller's interrupt state.
void softirq_placeholder_run();
void softirq_placeholder_reset();

struct rcu_placeholder_hooks {
  // Cross-CPU calls (time branch, issue 25): runs func(info) on `cpu` in
  // interrupt context; 0 or -ENXIO.  Unset: only the calling CPU is served,
  // any other gives -ENXIO.
  int (*smp_call_function_single)(int cpu, void (*func)(void *info), void *info, int wait);
  // Kernel threads (subsystem 6 kernel-thread issue): creates a sleeping
  // thread named `name` running fn(data).  Unset: the grace-period threads
  // cannot be spawned (see rcu_spawn_gp_kthread).
  task_struct *(*kthread_create)(int (*fn)(void *data), void *data, const char *name);
  // While a flavour has no grace-period thread (kernel threads do not exist
  // yet) nothing ends its grace periods: the host port's programs without
  // a scheduler set these to end them in the waiting caller.  Unset (the
  // image): waiting for a grace period on more than one CPU without the
  // thread stops the kernel.
  void (*wait_gp)(rcu_flavor *rsp);
  void (*barrier_gp)(rcu_flavor *rsp);
};
extern rcu_placeholder_hooks rcu_placeholders;

int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);

}  // namespace varnu
