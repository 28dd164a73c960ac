// Approximate per-CPU counters.  A CPU changes only its own delta, with
// interrupts disabled; count changes only under the counter's lock.  All
// counters are listed so that the deltas of a CPU that went offline can be
// folded into their counts.
#include <varnu/percpu_counter.h>

#include <varnu/bug.h>
#include <varnu/cpuhotplug.h>
#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/minmax.h>
#include <varnu/preempt.h>

namespace varnu {

// A CPU's delta is folded into count once it would reach plus or minus this value; it is
// recomputed on hotplug.
int percpu_counter_batch = 32;

namespace {

list_link percpu_counters = LIST_LINK_INIT(percpu_counters);
DEFINE_SPINLOCK(percpu_counters_lock);

}  // namespace

int __percpu_counter_init(percpu_counter *fbc, s64 amount, gfp_t gfp, lock_class_key *) {
  spin_lock_init(&fbc->lock);
  fbc->count = amount;
  fbc->counters = static_cast<s32 *>(__alloc_percpu_gfp(sizeof(s32), alignof(s32), gfp & ~__GFP_ZERO));
  if (!fbc->counters) return -ENOMEM;
  unsigned long flags;
  spin_lock_irqsave(&percpu_counters_lock, flags);
  // Listed so that percpu_counter_cpu_dead can fold a departing CPU's delta into count.
  list_add(&fbc->list, &percpu_counters);
  spin_unlock_irqrestore(&percpu_counters_lock, flags);
  return 0;
}

void percpu_counter_destroy(percpu_counter *fbc) {
  // A counter whose init failed or that was already destroyed has no counters and is skipped.
  if (!fbc->counters) return;
  unsigned long flags;
  spin_lock_irqsave(&percpu_counters_lock, flags);
  list_del(&fbc->list);
  spin_unlock_irqrestore(&percpu_counters_lock, flags);
  free_percpu(fbc->counters);
  fbc->counters = nullptr;
}

void percpu_counter_set(percpu_counter *fbc, s64 amount) {
  unsigned long flags;
  spin_lock_irqsave(&fbc->lock, flags);
  // Clearing the deltas under the lock makes a sum taken afterwards equal amount.
  for_each_possible_cpu(cpu) *per_cpu_ptr(fbc->counters, cpu) = 0;
  fbc->count = amount;
  spin_unlock_irqrestore(&fbc->lock, flags);
}

void __percpu_counter_add(percpu_counter *fbc, s64 amount, s32 batch) {
  preempt_disable();
  s32 *delta = this_cpu_ptr(fbc->counters);
  const s32 seen = READ_ONCE(*delta);
  const s64 c = seen + amount;
  unsigned long flags;
  // With batch 32 and seen 30, an add of 1 gives c of 31 and stays local, while an add of 2 gives
  // 32 and folds all 32 into count.
  if (c > -batch && c < batch) {
    local_irq_save(flags);
    *delta += static_cast<s32>(amount);
    local_irq_restore(flags);
  } else {
    spin_lock_irqsave(&fbc->lock, flags);
    fbc->count += c;
    // Only what was folded goes: an interrupt's add since the read stays.
    *delta -= seen;
    spin_unlock_irqrestore(&fbc->lock, flags);
  }
  preempt_enable();
}

s64 __percpu_counter_sum(percpu_counter *fbc) {
  unsigned long flags;
  spin_lock_irqsave(&fbc->lock, flags);
  s64 ret = fbc->count;
  // Only online CPUs are summed; the delta of a CPU that went offline was folded by
  // percpu_counter_cpu_dead.
  for_each_online_cpu(cpu) ret += READ_ONCE(*per_cpu_ptr(fbc->counters, cpu));
  spin_unlock_irqrestore(&fbc->lock, flags);
  return ret;
}

int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch) {
  s64 count = percpu_counter_read(fbc);
  // Each online CPU may hold less than batch unfolded: with batch 32 and 4 CPUs the slack is 128,
  // so a count of 1000 against 800 returns 1 without summing.
  const s64 slack = static_cast<s64>(batch) * cpumask_weight(cpu_online_mask);
  const s64 distance = count > rhs ? count - rhs : rhs - count;
  // The rough count is far enough from rhs to decide.
  if (distance > slack) return count > rhs ? 1 : -1;
  count = __percpu_counter_sum(fbc);
  if (count > rhs) return 1;
  if (count < rhs) return -1;
  return 0;
}

int compute_batch_value(unsigned int) {
  const int nr = static_cast<int>(cpumask_weight(cpu_online_mask));
  // At least 32, else twice the online CPUs: 40 CPUs give 80.
  percpu_counter_batch = max(32, nr * 2);
  return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu) {
  compute_batch_value(cpu);
  spin_lock_irq(&percpu_counters_lock);
  for (percpu_counter *fbc : list_entries(&percpu_counters, percpu_counter, list)) {
    unsigned long flags;
    spin_lock_irqsave(&fbc->lock, flags);
    s32 *delta = per_cpu_ptr(fbc->counters, cpu);
    // The dead CPU's delta moves into count under the counter's lock, so sums stay exact.
    fbc->count += *delta;
    *delta = 0;
    spin_unlock_irqrestore(&fbc->lock, flags);
  }
  spin_unlock_irq(&percpu_counters_lock);
  return 0;
}

int __init percpu_counter_startup() {
  int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value, nullptr);
  WARN_ON(ret < 0);
  // The dead-state callback is registered without being run now.
  ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr, percpu_counter_cpu_dead);
  WARN_ON(ret < 0);
  return 0;
}

device_initcall(percpu_counter_startup);

}  // namespace varnu
