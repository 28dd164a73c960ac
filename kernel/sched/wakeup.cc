// Task wake-up: making a sleeping or new task runnable and choosing the CPU
// it is queued on.  A wake-up onto a CPU that does not share this CPU's
// cache never touches that CPU's run queue: the task goes onto the
// target's lock-free pending list, and the push that found the list empty
// interrupts the target, which queues the whole batch itself.
#include <varnu/uaccess.h>
#include <varnu/workqueue.h>

#include "sched.h"

namespace varnu {

void __sched_fork(unsigned long clone_flags, task_struct *p);
void __set_task_cpu(task_struct *p, unsigned int cpu);

int cpus_share_cache(int this_cpu, int that_cpu) {
  return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

void resched_curr(rq *rq) {
  task_struct *curr = rq->curr;
  if (test_tsk_need_resched(curr)) return;
  set_tsk_need_resched(curr);
  int cpu = cpu_of(rq);
  if (static_cast<unsigned>(cpu) != smp_processor_id()) smp_send_reschedule(cpu);
}

void resched_cpu(int cpu) {
  rq *rq = cpu_rq(cpu);
  unsigned long flags;
  local_irq_save(flags);
  if (spin_trylock(&rq->lock)) {
    resched_curr(rq);
    spin_unlock(&rq->lock);
  }
  local_irq_restore(flags);
}

void check_preempt_curr(rq *rq, task_struct *p, int flags) {
  const sched_class *curr_class = rq->curr->sched_class;
  if (p->sched_class == curr_class) {
    curr_class->check_preempt_curr(rq, p, flags);
  } else {
    for (const sched_class *c = &stop_sched_class; c; c = c->next) {
      if (c == curr_class) break;
      if (c == p->sched_class) {
        resched_curr(rq);
        break;
      }
    }
  }
  // The coming schedule need not read the clock again.
  if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr)) rq->clock_skip_flags |= RQCF_REQ_SKIP;
}

void ttwu_do_wakeup(rq *rq, task_struct *p, int wake_flags) {
  check_preempt_curr(rq, p, wake_flags);
  p->state = TASK_RUNNING;
  if (p->sched_class->task_woken) p->sched_class->task_woken(rq, p);
  if (rq->idle_since) {
    s64 sample = static_cast<s64>(rq->clock - rq->idle_since);
    s64 avg = static_cast<s64>(rq->idle_avg);
    avg += (sample - avg) >> 3;
    u64 bound = 2 * rq->idle_balance_cost_max;
    rq->idle_avg = static_cast<u64>(avg) > bound ? bound : static_cast<u64>(avg);
    rq->idle_since = 0;
  }
}

void ttwu_do_activate(rq *rq, task_struct *p, int wake_flags) {
  if (p->contributes_to_load) rq->uninterruptible_count--;
  activate_task(rq, p, ENQUEUE_WAKEUP | ((wake_flags & WF_MIGRATED) ? ENQUEUE_MIGRATED : 0));
  p->queued = 1;
  if (p->flags & PF_WQ_WORKER) wq_worker_waking_up(p, cpu_of(rq));
  ttwu_do_wakeup(rq, p, wake_flags);
}

// A task that set its sleeping state but is still queued (it has not yet
// called schedule, or is only being switched away from): it only needs to
// run again.
static int ttwu_remote(task_struct *p, int wake_flags) {
  int ret = 0;
  rq *rq = __task_rq_lock(p);
  if (task_on_rq_queued(p)) {
    update_rq_clock(rq);
    ttwu_do_wakeup(rq, p, wake_flags);
    ret = 1;
  }
  __task_rq_unlock(rq);
  return ret;
}

// The CPU a waking, forked or executing task should go to.
int select_task_rq(task_struct *p, int cpu, int sd_flags, int wake_flags) {
  if (p->allowed_count > 1)
    cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
  else
    cpu = static_cast<int>(cpumask_first(&p->cpus_allowed));
  if (unlikely(!cpumask_test_cpu(cpu, &p->cpus_allowed) || !cpu_online(static_cast<unsigned>(cpu))))
    cpu = select_fallback_rq(static_cast<int>(task_cpu(p)), p);
  return cpu;
}

static void ttwu_queue(task_struct *p, int cpu, int wake_flags) {
  if (!cpus_share_cache(static_cast<int>(smp_processor_id()), cpu)) {
    p->remote_wakeup = (wake_flags & WF_MIGRATED) ? 1 : 0;
    if (llist_add(&p->wake_link, &cpu_rq(cpu)->wake_pending)) smp_send_reschedule(cpu);
    return;
  }
  rq *rq = cpu_rq(cpu);
  spin_lock(&rq->lock);
  ttwu_do_activate(rq, p, wake_flags);
  spin_unlock(&rq->lock);
}

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags) {
  unsigned long flags;
  int success = 0;

  // Pairs with the sleeper's state store and barrier: either we see its
  // new state, or it sees the condition we made true.
  smp_mb();
  spin_lock_irqsave(&p->pi_lock, flags);
  if (!(p->state & static_cast<long>(state))) goto out;

  smp_rmb();
  if (p->queued && ttwu_remote(p, wake_flags)) goto woken;

  // p may still be being switched away from on its CPU: its saved context
  // is complete only once on_cpu drops.
  smp_rmb();
  while (READ_ONCE(p->on_cpu)) cpu_relax();
  smp_mb();

  p->contributes_to_load = (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN) &&
                           !(p->state & TASK_NOLOAD);
  p->state = TASK_WAKING;

  {
    int cpu = select_task_rq(p, p->last_wake_cpu, SD_BALANCE_WAKE, wake_flags);
    if (task_cpu(p) != static_cast<unsigned>(cpu)) {
      wake_flags |= WF_MIGRATED;
      set_task_cpu(p, static_cast<unsigned>(cpu));
    }
    ttwu_queue(p, cpu, wake_flags);
  }
woken:
  success = 1;
out:
  spin_unlock_irqrestore(&p->pi_lock, flags);
  return success;
}

int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }

int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

void sched_ttwu_pending() {
  rq *rq = this_rq();
  llist_link *list = llist_del_all(&rq->wake_pending);
  if (!list) return;
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  while (list) {
    task_struct *p = container_of(list, task_struct, wake_link);
    list = list->next;
    ttwu_do_activate(rq, p, p->remote_wakeup ? WF_MIGRATED : 0);
  }
  spin_unlock_irqrestore(&rq->lock, flags);
}

void scheduler_ipi() {
  if (llist_empty(&this_rq()->wake_pending)) return;
  irq_enter();
  sched_ttwu_pending();
  irq_exit();
}

void kick_process(task_struct *p) {
  unsigned cpu = task_cpu(p);
  if (cpu != smp_processor_id() && task_curr(p)) smp_send_reschedule(static_cast<int>(cpu));
}

int wake_up_if_idle(int cpu) {
  rq *rq = cpu_rq(cpu);
  if (!is_idle_task(READ_ONCE(rq->curr))) return 0;
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  if (is_idle_task(rq->curr)) smp_send_reschedule(cpu);
  spin_unlock_irqrestore(&rq->lock, flags);
  return 0;
}

// --- Wake queues -------------------------------------------------------------------

void wake_q_add(wake_q_head *head, task_struct *task) {
  wake_q_node *node = &task->wake_q;
  // Already on a wake queue (ours or another's): that one wakes it.
  if (cmpxchg(&node->next, static_cast<wake_q_node *>(nullptr), WAKE_Q_TAIL)) return;
  get_task_struct(task);
  *head->lastp = node;
  head->lastp = &node->next;
}

void wake_up_q(wake_q_head *head) {
  wake_q_node *node = head->first;
  while (node != WAKE_Q_TAIL) {
    BUG_ON(!node);
    task_struct *task = container_of(node, task_struct, wake_q);
    node = node->next;
    // Cleared first, so the task can be queued again at once.
    WRITE_ONCE(task->wake_q.next, static_cast<wake_q_node *>(nullptr));
    wake_up_process(task);
    put_task_struct(task);
  }
}

// --- New tasks -------------------------------------------------------------------------

static int normal_prio(const task_struct *p) {
  if (dl_policy(static_cast<int>(p->policy))) return MAX_DL_PRIO - 1;
  if (rt_policy(static_cast<int>(p->policy))) return MAX_RT_PRIO - 1 - static_cast<int>(p->rt_prio);
  return p->nice_prio;
}

int sched_fork(unsigned long clone_flags, task_struct *p) {
  unsigned cpu = smp_processor_id();
  __sched_fork(clone_flags, p);
  // No wake-up reaches the task before wake_up_new_task.
  p->state = TASK_NEW;
  // An inherited boost is not passed on.
  p->prio = current->base_prio;
  if (unlikely(p->reset_on_fork)) {
    if (dl_policy(static_cast<int>(p->policy)) || rt_policy(static_cast<int>(p->policy))) {
      p->policy = SCHED_NORMAL;
      p->nice_prio = NICE_TO_PRIO(0);
      p->rt_prio = 0;
    } else if (PRIO_TO_NICE(p->nice_prio) < 0) {
      p->nice_prio = NICE_TO_PRIO(0);
    }
    p->prio = p->base_prio = normal_prio(p);
    set_load_weight(p);
    p->reset_on_fork = 0;
  }
  if (dl_prio(p->prio)) return -EAGAIN;
  p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
  init_entity_runnable_average(&p->se);

  unsigned long flags;
  spin_lock_irqsave(&p->pi_lock, flags);
  __set_task_cpu(p, cpu);
  if (p->sched_class->task_fork) p->sched_class->task_fork(p);
  spin_unlock_irqrestore(&p->pi_lock, flags);

  p->on_cpu = 0;
  task_thread_info(p)->preempt_count = 0;
  plist_link_init(&p->push_node, MAX_PRIO);
  rb_clear_node(&p->dl_push_node);
  return 0;
}

void wake_up_new_task(task_struct *p) {
  unsigned long flags;
  spin_lock_irqsave(&p->pi_lock, flags);
  p->state = TASK_RUNNING;
  __set_task_cpu(p, static_cast<unsigned>(select_task_rq(p, static_cast<int>(task_cpu(p)), SD_BALANCE_FORK, 0)));
  rq *rq = __task_rq_lock(p);
  update_rq_clock(rq);
  post_init_entity_util_avg(&p->se);
  activate_task(rq, p, 0);
  p->queued = 1;
  check_preempt_curr(rq, p, WF_FORK);
  if (p->sched_class->task_woken) p->sched_class->task_woken(rq, p);
  task_rq_unlock(rq, p, flags);
}

void schedule_tail(task_struct *prev) {
  rq *rq = finish_task_switch(prev);
  if (unlikely(READ_ONCE(rq->balance_callback))) balance_callback_run(rq);
  // clone's store-pid-in-child request; a failed write is ignored.
  if (current->set_child_tid) (void)put_user(current->pid, current->set_child_tid);
}

}  // namespace varnu
