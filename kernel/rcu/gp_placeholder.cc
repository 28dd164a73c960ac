// PLACEHOLDER for the grace-period threads (kernel threads do not exist
// yet: the kernel-thread issue of the task subsystem replaces this file).
// While a flavour has no thread, the task that waits for a grace period
// runs it: it asks for one, starts it, reports the quiescent states still
// outstanding -- sound only because the caller made sure that every other
// CPU passed one (the image: no other CPU is online; the host port: it
// watched the other simulated CPU) and the caller itself is in a blocking
// context -- ends it, and invokes this CPU's callbacks that became ready.
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/percpu.h>
#include <varnu/rcutree.h>

#include "gp_placeholder.h"
#include "tree.h"

namespace varnu {

void rcu_placeholder_drive_gp(rcu_flavor *rsp) {
  rcu_node *root = &rsp->node[0];
  unsigned long flags;
  local_irq_save(flags);
  spin_lock(&root->lock);
  rsp->gp_flags = RCU_GP_FLAG_INIT;
  spin_unlock(&root->lock);
  local_irq_restore(flags);
  if (!rcu_gp_init(rsp)) return;
  local_irq_save(flags);
  spin_lock(&root->lock);
  if (root->qsmask)
    rcu_report_qs_rnp(root->qsmask, rsp, root, root->gpnum, flags);
  else
    spin_unlock_irqrestore(&root->lock, flags);
  rsp->gp_flags = 0;
  rcu_gp_cleanup(rsp);
  rsp->gp_flags = 0;
}

namespace {

bool any_queued(rcu_flavor *rsp) {
  if (READ_ONCE(rsp->qlen)) return true;
  for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpu_possible(cpu) && READ_ONCE(per_cpu_ptr(rsp->rda, static_cast<int>(cpu))->qlen)) return true;
  return false;
}

}  // namespace

void rcu_placeholder_barrier(rcu_flavor *rsp) {
  // Three grace periods move every callback through its segments.
  for (int i = 0; i < 3; i++) {
    rcu_placeholder_drive_gp(rsp);
    rcu_cpu_data *rdp = this_cpu_ptr(rsp->rda);
    if (rdp->nxttail[RCU_NEXT_TAIL] == nullptr) continue;  // not served here
    long saved = rdp->blimit;
    rdp->blimit = 2147483647;  // no batch limit: nothing else runs them
    rcu_process_callbacks(nullptr);
    if (rdp->blimit == 2147483647) rdp->blimit = saved;
    if (!any_queued(rsp)) break;
  }
}

}  // namespace varnu
