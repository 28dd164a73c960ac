// PLACEHOLDER definitions of the services of other subsystems that the
// scheduler calls (see include/varnu/sched_placeholders.h): each does what
// the hook a test set asks, or the conservative default noted there.  Each
// goes when its owner lands.
#include <varnu/sched_placeholders.h>
#include <varnu/sprintf.h>

#include "sched.h"

namespace varnu {

sched_placeholder_hooks sched_placeholders;



// Cpusets: none in use.
void cpuset_cpus_allowed(task_struct *, cpumask *mask) { cpumask_copy(mask, cpu_possible_mask); }

// Fair load balancing and the wake-up CPU choice: stay where the task was.
void trigger_load_balance(rq *) {}
int idle_balance(rq *) { return 0; }
int select_task_rq_fair(task_struct *, int prev_cpu, int, int) { return prev_cpu; }
void update_max_interval() {}
void init_sched_fair_class() {}

// Real-time and deadline push and pull: nothing moves between CPUs.
void push_rt_tasks(rq *) {}
void pull_rt_task(rq *) {}
int select_task_rq_rt(task_struct *, int cpu, int, int) { return cpu; }
void task_woken_rt(rq *, task_struct *) {}
void push_dl_tasks(rq *) {}
void pull_dl_task(rq *) {}
int push_dl_task(rq *) { return 0; }
int select_task_rq_dl(task_struct *, int cpu, int, int) { return cpu; }
void task_woken_dl(rq *, task_struct *) {}

}  // namespace varnu
