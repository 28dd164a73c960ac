// Root domains: the CPUs that balance with each other and the state their
// classes share (the real-time priority map, the deadline heap and
// admission record, the overload marks).  Only the default root domain
// exists until the scheduling domains are built; CPUs join it at start-up.
#include "sched.h"

namespace varnu {

root_domain def_root_domain;

int init_rootdomain(root_domain *rd) {
  init_dl_bw(&rd->dl_bw);
  if (cpudl_init(&rd->cpudl)) return -ENOMEM;
  if (cpupri_init(&rd->cpupri)) {
    cpudl_cleanup(&rd->cpudl);
    return -ENOMEM;
  }
  return 0;
}

void set_rq_online(rq *rq) {
  if (rq->online) return;
  set_bit(static_cast<unsigned long>(rq->cpu), rq->root->online.bits);
  rq->online = 1;
  for (const sched_class *c = &stop_sched_class; c; c = c->next)
    if (c->rq_online) c->rq_online(rq);
}

void set_rq_offline(rq *rq) {
  if (!rq->online) return;
  for (const sched_class *c = &stop_sched_class; c; c = c->next)
    if (c->rq_offline) c->rq_offline(rq);
  clear_bit(static_cast<unsigned long>(rq->cpu), rq->root->online.bits);
  rq->online = 0;
}

void rq_attach_root(rq *rq, root_domain *rd) {
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  if (rq->root) {
    root_domain *old = rq->root;
    if (cpumask_test_cpu(rq->cpu, &old->online)) set_rq_offline(rq);
    clear_bit(static_cast<unsigned long>(rq->cpu), old->span.bits);
    // Freeing an old domain is the scheduling domains' (after a grace
    // period); the default one is never freed.
    atomic_dec(&old->refcount);
  }
  atomic_inc(&rd->refcount);
  rq->root = rd;
  set_bit(static_cast<unsigned long>(rq->cpu), rd->span.bits);
  if (cpumask_test_cpu(rq->cpu, cpu_active_mask)) set_rq_online(rq);
  spin_unlock_irqrestore(&rq->lock, flags);
}

}  // namespace varnu
