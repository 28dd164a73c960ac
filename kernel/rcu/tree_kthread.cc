// Spawning the grace-period threads (early initcall).  Apart from the
// tree so that programs that never spawn them do not link the scheduling
// policy code.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/kthread.h>
#include <varnu/printk.h>
#include <varnu/rcutree.h>
#include <varnu/sched.h>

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
  // PLACEHOLDER (fork): until kthreadd runs a program has no way to make
  // threads (the image until fork lands, the host port's programs without
  // a scheduler).  The flavours then keep no thread and a waiter runs
  // their grace periods (gp_placeholder.cc).
  if (!kthreadd_task) return 0;
  for_each_rcu_flavor(rsp) {
    task_struct *t = kthread_create(rcu_gp_kthread, rsp, "%s", rsp->name);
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
