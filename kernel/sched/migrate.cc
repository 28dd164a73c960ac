// Task migration and CPU affinity.  A queued task is moved by taking it
// off one run queue and putting it on the other while it is marked as
// migrating; a running (or waking) task is moved by the stopper thread of
// its CPU, which runs in the highest class, so the task is off the CPU when
// it is moved.
#include <varnu/stop_machine.h>
#include <varnu/ratelimit.h>

#include "sched.h"

namespace varnu {

// The task to move and the CPU to move it to, handed by address to migration_cpu_stop through a
// stopper call.
struct migration_arg {
  task_struct *task;
  int dest_cpu;
};

// The class hook and the migration count run only when the CPU really changes; the task's CPU
// field is written in either case.
void set_task_cpu(task_struct *p, unsigned int new_cpu) {
  if (task_cpu(p) != new_cpu) {
    if (p->sched_class->migrate_task_rq) p->sched_class->migrate_task_rq(p);
    p->se.migrations++;
  }
  __set_task_cpu(p, new_cpu);
}

void set_cpus_allowed_common(task_struct *p, const cpumask *new_mask) {
  cpumask_copy(&p->cpus_allowed, new_mask);
  p->allowed_count = static_cast<int>(cpumask_weight(new_mask));
}

// The task is taken off its queue and out of its running role so that the class changes the mask
// while the task is detached, then put back in the reverse order; DEQUEUE_SAVE and ENQUEUE_RESTORE
// mark the pair as one change rather than a sleep and a wake-up.
void do_set_cpus_allowed(task_struct *p, const cpumask *new_mask) {
  rq *rq = task_rq(p);
  bool queued = task_on_rq_queued(p);
  bool running = rq->curr == p;
  if (queued) dequeue_task(rq, p, DEQUEUE_SAVE);
  if (running) p->sched_class->put_prev_task(rq, p);
  p->sched_class->set_cpus_allowed(p, new_mask);
  if (queued) enqueue_task(rq, p, ENQUEUE_RESTORE);
  if (running) p->sched_class->set_curr_task(rq);
}

// The first pass takes the first online and active CPU the task allows. Failing that, the loop
// widens step by step: an allowed online CPU (kernel threads may also use inactive ones), then the
// cpuset hook, then every possible CPU, then BUG. For example, a task allowed only on an offline
// CPU 3 ends with the possible mask and the first usable online CPU.
int select_fallback_rq(int cpu, task_struct *p) {
  for_each_online_cpu(dest) {
    if (cpu_active(static_cast<unsigned>(dest)) && cpumask_test_cpu(dest, &p->cpus_allowed)) return dest;
  }
  enum { cpuset, possible, fail } state = cpuset;
  int dest_cpu;
  for (;;) {
    dest_cpu = -1;
    for_each_cpu(dest, &p->cpus_allowed) {
      if (!cpu_online(static_cast<unsigned>(dest))) continue;
      if (!cpu_active(static_cast<unsigned>(dest)) && !(p->flags & PF_KTHREAD)) continue;
      dest_cpu = dest;
      break;
    }
    if (dest_cpu >= 0) break;
    switch (state) {
      case cpuset:
        if (sched_placeholders.cpuset_cpus_allowed_fallback) sched_placeholders.cpuset_cpus_allowed_fallback(p);
        state = possible;
        break;
      case possible:
        do_set_cpus_allowed(p, cpu_possible_mask);
        state = fail;
        break;
      case fail:
        BUG();
    }
  }
  // The state moves off cpuset only when the mask had to be widened; only tasks with an mm are
  // reported, at most 10 messages per 5 seconds.
  if (state != cpuset && p->mm) {
    static DEFINE_RATELIMIT_STATE(fallback_rs, 5 * HZ, 10);
    if (___ratelimit(&fallback_rs, "select_fallback_rq"))
      printk_deferred("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
  }
  return dest_cpu;
}

// The caller holds the old queue's lock; the new queue's lock is returned held, so the caller
// unlocks the returned queue. Between the two locks the task is on no queue, and queued == 2 marks
// it as migrating.
rq *move_queued_task(rq *rq, task_struct *p, int new_cpu) {
  WRITE_ONCE(p->queued, 2);
  dequeue_task(rq, p, 0);
  set_task_cpu(p, static_cast<unsigned>(new_cpu));
  spin_unlock(&rq->lock);

  rq = cpu_rq(new_cpu);
  spin_lock(&rq->lock);
  BUG_ON(task_cpu(p) != static_cast<unsigned>(new_cpu));
  enqueue_task(rq, p, 0);
  WRITE_ONCE(p->queued, 1);
  check_preempt_curr(rq, p, 0);
  return rq;
}

// The task's affinity or the CPU's state may have changed since the move was asked for; the
// unchanged, still locked queue is then returned.
static rq *__migrate_task(rq *rq, task_struct *p, int dest_cpu) {
  if (unlikely(!cpu_active(static_cast<unsigned>(dest_cpu)))) return rq;
  if (!cpumask_test_cpu(dest_cpu, &p->cpus_allowed)) return rq;
  return move_queued_task(rq, p, dest_cpu);
}

// Runs in the stopper of the task's old CPU.
int migration_cpu_stop(void *data) {
  migration_arg *arg = static_cast<migration_arg *>(data);
  task_struct *p = arg->task;
  rq *rq = this_rq();

  local_irq_disable();
  // A pending remote wake-up of p must be queued first.
  sched_ttwu_pending();
  spin_lock(&p->pi_lock);
  spin_lock(&rq->lock);
  // If the task left this queue in the meantime, there is nothing to do. A task that is not queued
  // is only given the destination as its next wake-up CPU.
  if (task_rq(p) == rq) {
    if (task_on_rq_queued(p))
      rq = __migrate_task(rq, p, arg->dest_cpu);
    else
      p->last_wake_cpu = arg->dest_cpu;
  }
  // This may be the destination's queue, as returned by __migrate_task.
  spin_unlock(&rq->lock);
  spin_unlock(&p->pi_lock);
  local_irq_enable();
  return 0;
}

// The host tests' scheduler harness serves its own stopper tasks through
// the hook; otherwise the CPU stoppers do.
static int stop_cpu_for_migration(unsigned int cpu, int (*fn)(void *), void *arg) {
  if (sched_placeholders.stop_one_cpu) return sched_placeholders.stop_one_cpu(cpu, fn, arg);
  return stop_one_cpu(cpu, fn, arg);
}

// A kernel thread may be placed on an online CPU that is not active. An unchanged mask succeeds
// with no work, and a mask with no valid CPU gives -EINVAL. If the task's current CPU stays
// allowed, it is not moved.
int __set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask, bool check) {
  const cpumask *cpu_valid_mask = cpu_active_mask;
  unsigned long flags;
  int ret = 0;
  rq *rq = task_rq_lock(p, &flags);

  if (p->flags & PF_KTHREAD) cpu_valid_mask = cpu_online_mask;
  if (check && (p->flags & PF_NO_SETAFFINITY)) {
    ret = -EINVAL;
    goto out;
  }
  if (cpumask_equal(&p->cpus_allowed, new_mask)) goto out;
  if (!cpumask_intersects(new_mask, cpu_valid_mask)) {
    ret = -EINVAL;
    goto out;
  }
  do_set_cpus_allowed(p, new_mask);
  if (p->flags & PF_KTHREAD) {
    WARN_ON(cpumask_intersects(new_mask, cpu_online_mask) && !cpumask_intersects(new_mask, cpu_active_mask) &&
            p->allowed_count != 1);
  }
  if (cpumask_test_cpu(static_cast<int>(task_cpu(p)), new_mask)) goto out;
  {
    // The earlier intersection check makes sure this finds a CPU.
    int dest_cpu = static_cast<int>(cpumask_first_and(cpu_valid_mask, new_mask));
    // A running or waking task cannot be moved by queue operations, so the locks are dropped and
    // the stopper of its CPU moves it.
    if (p->on_cpu || p->state == TASK_WAKING) {
      migration_arg arg = {p, dest_cpu};
      int cpu = cpu_of(rq);
      task_rq_unlock(rq, p, flags);
      stop_cpu_for_migration(static_cast<unsigned>(cpu), migration_cpu_stop, &arg);
      return 0;
    }
    if (task_on_rq_queued(p)) rq = move_queued_task(rq, p, dest_cpu);
  }
out:
  task_rq_unlock(rq, p, flags);
  return ret;
}

int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask) { return __set_cpus_allowed_ptr(p, new_mask, false); }

// At exec the class may choose another CPU; the task is moved only if that CPU differs from the
// current one and is active.
void sched_exec() {
  task_struct *p = current;
  unsigned long flags;
  spin_lock_irqsave(&p->pi_lock, flags);
  int dest_cpu = select_task_rq(p, static_cast<int>(task_cpu(p)), SD_BALANCE_EXEC, 0);
  if (static_cast<unsigned>(dest_cpu) == smp_processor_id()) goto unlock;
  if (likely(cpu_active(static_cast<unsigned>(dest_cpu)))) {
    migration_arg arg = {p, dest_cpu};
    spin_unlock_irqrestore(&p->pi_lock, flags);
    stop_cpu_for_migration(task_cpu(p), migration_cpu_stop, &arg);
    return;
  }
unlock:
  spin_unlock_irqrestore(&p->pi_lock, flags);
}

// --- Swapping two tasks' CPUs ----------------------------------------------------

struct migration_swap_arg {
  task_struct *src_task;
  task_struct *dst_task;
  int src_cpu;
  int dst_cpu;
};

// Both queues are locked by the caller. A queued task is moved with queued == 2 while it is in
// between; a sleeping one only gets its next wake-up CPU.
static void __migrate_swap_task(task_struct *p, int cpu) {
  if (task_on_rq_queued(p)) {
    rq *src_rq = task_rq(p);
    rq *dst_rq = cpu_rq(cpu);
    p->queued = 2;
    deactivate_task(src_rq, p, 0);
    set_task_cpu(p, static_cast<unsigned>(cpu));
    activate_task(dst_rq, p, 0);
    p->queued = 1;
    check_preempt_curr(dst_rq, p, 0);
  } else {
    p->last_wake_cpu = cpu;
  }
}

int migrate_swap_stop(void *data) {
  migration_swap_arg *arg = static_cast<migration_swap_arg *>(data);
  int ret = -EAGAIN;
  if (!cpu_active(static_cast<unsigned>(arg->src_cpu)) || !cpu_active(static_cast<unsigned>(arg->dst_cpu)))
    return -EAGAIN;
  rq *src_rq = cpu_rq(arg->src_cpu);
  rq *dst_rq = cpu_rq(arg->dst_cpu);
  task_struct *a = arg->src_task, *b = arg->dst_task;
  spinlock *l1 = &a->pi_lock, *l2 = &b->pi_lock;
  // Taking the two pi_locks in address order keeps two swaps of the same pair from deadlocking.
  if (l2 < l1) {
    spinlock *t = l1;
    l1 = l2;
    l2 = t;
  }
  spin_lock(l1);
  spin_lock(l2);
  double_rq_lock(src_rq, dst_rq);
  // The checks made in migrate_swap are repeated under the locks, since either task may have moved
  // or changed affinity before the stopper ran; -EAGAIN then reports that nothing was swapped.
  if (task_cpu(a) == static_cast<unsigned>(arg->src_cpu) && task_cpu(b) == static_cast<unsigned>(arg->dst_cpu) &&
      cpumask_test_cpu(arg->dst_cpu, &a->cpus_allowed) && cpumask_test_cpu(arg->src_cpu, &b->cpus_allowed)) {
    __migrate_swap_task(a, arg->dst_cpu);
    __migrate_swap_task(b, arg->src_cpu);
    ret = 0;
  }
  double_rq_unlock(src_rq, dst_rq);
  spin_unlock(l2);
  spin_unlock(l1);
  return ret;
}

// Fails with -EINVAL when the tasks share a CPU, a CPU is inactive, or either task does not allow
// the other's CPU.
int migrate_swap(task_struct *cur, task_struct *p) {
  migration_swap_arg arg = {cur, p, static_cast<int>(task_cpu(cur)), static_cast<int>(task_cpu(p))};
  if (arg.src_cpu == arg.dst_cpu) return -EINVAL;
  if (!cpu_active(static_cast<unsigned>(arg.src_cpu)) || !cpu_active(static_cast<unsigned>(arg.dst_cpu)))
    return -EINVAL;
  if (!cpumask_test_cpu(arg.dst_cpu, &arg.src_task->cpus_allowed)) return -EINVAL;
  if (!cpumask_test_cpu(arg.src_cpu, &arg.dst_task->cpus_allowed)) return -EINVAL;
  if (sched_placeholders.stop_two_cpus)
    return sched_placeholders.stop_two_cpus(static_cast<unsigned>(arg.dst_cpu), static_cast<unsigned>(arg.src_cpu),
                                            migrate_swap_stop, &arg);
  return stop_two_cpus(static_cast<unsigned>(arg.dst_cpu), static_cast<unsigned>(arg.src_cpu), migrate_swap_stop, &arg);
}

// --- Waiting until a task is off every CPU ------------------------------------------


unsigned long wait_task_inactive(task_struct *p, long match_state) {
  // Spins while the task runs, then checks under its queue lock: a running task is retried, and a
  // queued one is waited out 1 ms at a time. It returns 0 once the task's state stops matching
  // match_state.
  for (;;) {
    while (READ_ONCE(p->on_cpu)) {
      if (match_state && unlikely(READ_ONCE(p->state) != match_state)) return 0;
      cpu_relax();
    }
    unsigned long flags;
    rq *rq = task_rq_lock(p, &flags);
    bool running = p->on_cpu;
    bool queued = task_on_rq_queued(p);
    unsigned long ncsw = 0;
    // The top bit makes the result non-zero even with no voluntary switches, so a count of 0
    // yields 0x80000000 and 0 is left to mean failure.
    if (!match_state || p->state == match_state) ncsw = p->voluntary_switches | 0x80000000UL;
    task_rq_unlock(rq, p, flags);
    if (unlikely(!ncsw)) return 0;
    if (unlikely(running)) continue;
    if (unlikely(queued)) {
      // Preempted but runnable: let it run for a tick.
      ktime_t to = NSEC_PER_MSEC;
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_hrtimeout(&to, HRTIMER_MODE_REL);
      continue;
    }
    return ncsw;
  }
}

}  // namespace varnu
