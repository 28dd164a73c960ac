// PLACEHOLDER: services of neighbouring subsystems that softirqs, the
// timer wheel and irq_work call, declared with their own names until the
// issues that own them build them (definitions in
// kernel/irq_placeholders.cc; each line names its owner).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;

// The per-CPU kernel-thread framework (kernel-services issue): a thread
// per CPU that runs thread_fn whenever thread_should_run says so.
struct smp_hotplug_thread {
  task_struct **store;  // per-CPU pointer to each CPU's thread
  int (*thread_should_run)(unsigned int cpu);
  void (*thread_fn)(unsigned int cpu);
  const char *thread_comm;  // "name/%u" with the CPU number
};
// Creates the threads through smpboot_placeholder_create when a host test
// set it; otherwise creates none and returns 0 (kernel threads do not
// exist yet on the target, so softirqs run at interrupt exit and bh-enable).
int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread);
extern int (*smpboot_placeholder_create)(smp_hotplug_thread *plug_thread);

}  // namespace varnu
