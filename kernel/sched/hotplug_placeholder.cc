// PLACEHOLDER for the scheduler's steps of CPU bring-up and removal
// (scheduler issue: sched_cpu_starting/activate/deactivate/dying with the
// domain rebuilds, the deadline admission check and moving the tasks off a
// dying CPU).  Until it lands, "sched:active" only marks the CPU active and
// brings its run queue online, and takes both back on the way down, so
// that tasks bound to the second CPU (its per-CPU threads, its workers)
// run there.
#include <varnu/cpuhotplug.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_hotplug_placeholder.h>
#include <varnu/spinlock.h>

#include "sched.h"

namespace varnu {

int sched_cpu_activate(unsigned int cpu) {
  set_cpu_active(cpu, true);
  rq *rq = cpu_rq(static_cast<int>(cpu));
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  if (rq->root) set_rq_online(rq);
  spin_unlock_irqrestore(&rq->lock, flags);
  return 0;
}

int sched_cpu_deactivate(unsigned int cpu) {
  set_cpu_active(cpu, false);
  synchronize_sched();
  rq *rq = cpu_rq(static_cast<int>(cpu));
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  if (rq->root) set_rq_offline(rq);
  spin_unlock_irqrestore(&rq->lock, flags);
  return 0;
}

}  // namespace varnu
