// PLACEHOLDER for the parking side of kernel threads (kernel-thread
// branch): see <varnu/kthread_park_placeholder.h>.  The flag bits and the
// parked completion a kthread record will carry, kept per task in a small
// table until that record exists.
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/completion.h>
#include <varnu/cpumask.h>
#include <varnu/err.h>
#include <varnu/kthread_park_placeholder.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned long KTHREAD_IS_PER_CPU = 0;
constexpr unsigned long KTHREAD_SHOULD_PARK = 2;
constexpr unsigned long KTHREAD_IS_PARKED = 3;

struct park_record {
  task_struct *task;
  unsigned long flags;
  unsigned int cpu;
  completion parked;
};

// Two CPUs, a handful of per-CPU thread kinds each.
constexpr unsigned int MAX_RECORDS = 16;
park_record records[MAX_RECORDS];
spinlock records_lock = __SPIN_LOCK_UNLOCKED;

// The record of k, made on first use; a new task at a reused address starts
// afresh through kthread_create_on_cpu.
park_record *record_of(task_struct *k, bool fresh = false) {
  unsigned long irqflags;
  park_record *free = nullptr, *found = nullptr;
  spin_lock_irqsave(&records_lock, irqflags);
  for (auto &r : records) {
    if (r.task == k) {
      found = &r;
      break;
    }
    if (!r.task && !free) free = &r;
  }
  if (!found && free) {
    found = free;
    fresh = true;
  }
  if (found && fresh) {
    found->task = k;
    found->flags = 0;
    found->cpu = 0;
    init_completion(&found->parked);
  }
  spin_unlock_irqrestore(&records_lock, irqflags);
  BUG_ON(!found);
  return found;
}

void __kthread_bind_mask(task_struct *p, const cpumask *mask, long state) {
  if (!wait_task_inactive(p, state)) {
    WARN_ON(1);
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&p->pi_lock, flags);
  do_set_cpus_allowed(p, mask);
  p->flags |= PF_NO_SETAFFINITY;
  spin_unlock_irqrestore(&p->pi_lock, flags);
}

void __kthread_bind(task_struct *p, unsigned int cpu, long state) {
  cpumask m;
  cpumask_clear(&m);
  cpumask_set_cpu(cpu, &m);
  __kthread_bind_mask(p, &m, state);
}

}  // namespace

task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt) {
  task_struct *p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
  if (IS_ERR(p)) return p;
  kthread_bind(p, cpu);
  park_record *r = record_of(p, true);
  set_bit(KTHREAD_IS_PER_CPU, &r->flags);
  r->cpu = cpu;
  return p;
}

void kthread_bind(task_struct *p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

bool kthread_should_park() { return test_bit(KTHREAD_SHOULD_PARK, &record_of(current)->flags); }

void kthread_parkme() {
  park_record *r = record_of(current);
  for (;;) {
    set_current_state(TASK_PARKED);
    if (!test_bit(KTHREAD_SHOULD_PARK, &r->flags)) break;
    if (!test_bit(KTHREAD_IS_PARKED, &r->flags)) {
      set_bit(KTHREAD_IS_PARKED, &r->flags);
      complete(&r->parked);
    }
    schedule();
  }
  clear_bit(KTHREAD_IS_PARKED, &r->flags);
  __set_current_state(TASK_RUNNING);
}

int kthread_park(task_struct *k) {
  // (An exiting task is refused with -ENOSYS once tasks record exiting.)
  park_record *r = record_of(k);
  if (!test_bit(KTHREAD_IS_PARKED, &r->flags)) {
    set_bit(KTHREAD_SHOULD_PARK, &r->flags);
    if (k != current) {
      wake_up_process(k);
      wait_for_completion(&r->parked);
    }
  }
  return 0;
}

void kthread_unpark(task_struct *k) {
  park_record *r = record_of(k);
  clear_bit(KTHREAD_SHOULD_PARK, &r->flags);
  if (test_and_clear_bit(KTHREAD_IS_PARKED, &r->flags)) {
    if (test_bit(KTHREAD_IS_PER_CPU, &r->flags)) __kthread_bind(k, r->cpu, TASK_PARKED);
    wake_up_state(k, TASK_PARKED);
  }
}

void kthread_park_placeholder_reset() {
  for (auto &r : records) r.task = nullptr;
}

}  // namespace varnu
