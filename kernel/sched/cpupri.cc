// The real-time CPU priority map of a root domain: for each CPU, how urgent
// the work it runs is, in 102 levels (0 idle, 1 normal work, 2-101
// real-time priorities 99 down to 0), so that the real-time class can find
// CPUs running less urgent work without looking at their run queues.
// Read without any lock: a CPU is published at its new level before it is
// withdrawn from the old one.
#include <varnu/slab.h>

#include "sched.h"

namespace varnu {

int convert_prio(int prio) {
  if (prio == CPUPRI_INVALID) return CPUPRI_INVALID;
  if (prio == MAX_PRIO) return CPUPRI_IDLE;
  if (prio >= MAX_RT_PRIO) return CPUPRI_NORMAL;
  return MAX_RT_PRIO - prio + 1;
}

int cpupri_init(cpupri *cp) {
  memset(cp->levels, 0, sizeof cp->levels);
  cp->cpu_level = static_cast<int *>(__kmalloc(nr_cpu_ids * sizeof(int), GFP_KERNEL | __GFP_ZERO));
  if (!cp->cpu_level) return -ENOMEM;
  for_each_possible_cpu(cpu) cp->cpu_level[cpu] = CPUPRI_INVALID;
  return 0;
}

void cpupri_cleanup(cpupri *cp) {
  kfree(cp->cpu_level);
  cp->cpu_level = nullptr;
}

// Writers of one CPU are serialised by its run-queue lock; the two CPUs
// update counts and masks concurrently with atomic operations.
void cpupri_set(cpupri *cp, int cpu, int newpri) {
  int *currpri = &cp->cpu_level[cpu];
  int oldpri = *currpri;
  newpri = convert_prio(newpri);
  BUG_ON(newpri >= CPUPRI_NR_LEVELS);
  if (newpri == oldpri) return;
  bool did_add = false;
  if (newpri != CPUPRI_INVALID) {
    cpupri_level *vec = &cp->levels[newpri];
    set_bit(static_cast<unsigned long>(cpu), vec->mask.bits);
    smp_mb__before_atomic();
    atomic_inc(&vec->count);
    did_add = true;
  }
  if (oldpri != CPUPRI_INVALID) {
    cpupri_level *vec = &cp->levels[oldpri];
    if (did_add) smp_mb__after_atomic();
    atomic_dec(&vec->count);
    smp_mb__after_atomic();
    clear_bit(static_cast<unsigned long>(cpu), vec->mask.bits);
  }
  *currpri = newpri;
}

// The lowest level below the task's with a CPU the task may use wins: an
// idle CPU before one running normal work, before one running less urgent
// real-time work.
int cpupri_find(cpupri *cp, task_struct *p, cpumask *lowest_mask) {
  int task_pri = convert_prio(p->prio);
  BUG_ON(task_pri >= CPUPRI_NR_LEVELS);
  for (int idx = 0; idx < task_pri; idx++) {
    cpupri_level *vec = &cp->levels[idx];
    int skip = !atomic_read(&vec->count);
    smp_rmb();
    if (skip) continue;
    if (!cpumask_intersects(&p->cpus_allowed, &vec->mask)) continue;
    if (lowest_mask) {
      cpumask_and(lowest_mask, &p->cpus_allowed, &vec->mask);
      // Emptied meanwhile.
      if (cpumask_empty(lowest_mask)) continue;
    }
    return 1;
  }
  return 0;
}

}  // namespace varnu
