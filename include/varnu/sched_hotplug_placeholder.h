// PLACEHOLDER: the scheduler's "sched:active" callbacks, declared with
// their own names until the scheduler issue builds them
// (kernel/sched/hotplug_placeholder.cc; both go then).
#pragma once

namespace varnu {

int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);

}  // namespace varnu
