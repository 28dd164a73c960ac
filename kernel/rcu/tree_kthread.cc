// Spawning the grace-period threads (early initcall).  Apart from the
// tree so that programs that never spawn them do not link the scheduling
// policy code.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/printk.h>
#include <varnu/rcutree.h>
#include <varnu/sched.h>

#include "kthread_placeholder.h"
#include "tree.h"

namespace varnu {

int rcu_spawn_gp_kthread() {
  int kp = kthread_prio;
  if (kthread_prio < 0)
    kthread_prio = 0;
  else if (kthread_prio > 99)
    kthread_prio = 99;
  if (kthread_prio != kp)
    printk(KERN_ALERT "rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio, kp);
  rcu_scheduler_fully_active = 1;
  // PLACEHOLDER (kernel threads): creation goes through the hook until
  // kthread_create_on_node exists.  Without it the flavours keep no
  // thread and a waiter runs their grace periods (gp_placeholder.cc).
  if (!rcu_placeholders.kthread_create) return 0;
  for_each_rcu_flavor(rsp) {
    task_struct *t = rcu_placeholders.kthread_create(rcu_gp_kthread, rsp, rsp->name);
    BUG_ON(IS_ERR(t));
    rcu_node *rnp = &rsp->node[0];
    unsigned long flags;
    spin_lock_irqsave(&rnp->lock, flags);
    rsp->gp_kthread = t;
    if (kthread_prio) {
      sched_param sp{};
      sp.sched_priority = kthread_prio;
      sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
    }
    spin_unlock_irqrestore(&rnp->lock, flags);
    wake_up_process(t);
  }
  return 0;
}

early_initcall(rcu_spawn_gp_kthread);

}  // namespace varnu
