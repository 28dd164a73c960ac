// PLACEHOLDER definitions for kernel/rcu/rcu_placeholders.h: softirq
// vectors (interrupt core), cross-CPU calls (time branch), kernel-thread
// creation.  Each goes when its owner lands.
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/percpu.h>
#include <asm/smp.h>

#include "rcu_placeholders.h"

namespace varnu {

// Hook table used by smp_call_function_single below; as a namespace-scope object it starts zeroed,
// so each hook stays unset until a port assigns it.
rcu_placeholder_hooks rcu_placeholders;

namespace {
// Indexed by softirq number 0 to 9; a slot with a null action is skipped by
// softirq_placeholder_run even when its bit is pending.
softirq_action softirq_vec[10];
DEFINE_PER_CPU(unsigned long, softirq_pending);
DEFINE_PER_CPU(unsigned int, softirq_counts);
}  // namespace

void open_softirq(int nr, void (*action)(softirq_action *a)) { softirq_vec[nr].action = action; }

void raise_softirq_irqoff(unsigned int nr) { *this_cpu_ptr(&softirq_pending) |= 1ul << nr; }

void raise_softirq(unsigned int nr) {
  unsigned long flags;
  local_irq_save(flags);
  raise_softirq_irqoff(nr);
  local_irq_restore(flags);
}

unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu) {
  return irq == RCU_SOFTIRQ ? per_cpu(softirq_counts, cpu) : 0;
}

void softirq_placeholder_run() {
  unsigned long flags;
  local_irq_save(flags);
  // The pending bits are taken and cleared before any action runs, so a vector an action raises
  // again waits for the next call instead of running twice in this one.
  unsigned long pending = *this_cpu_ptr(&softirq_pending);
  *this_cpu_ptr(&softirq_pending) = 0;
  for (unsigned nr = 0; nr < 10; nr++) {
    if (!(pending & (1ul << nr)) || !softirq_vec[nr].action) continue;
    if (nr == RCU_SOFTIRQ) (*this_cpu_ptr(&softirq_counts))++;
    softirq_vec[nr].action(&softirq_vec[nr]);
  }
  local_irq_restore(flags);
}

void softirq_placeholder_reset() {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    per_cpu(softirq_pending, static_cast<int>(cpu)) = 0;
    per_cpu(softirq_counts, static_cast<int>(cpu)) = 0;
  }
}

int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait) {
  // A call aimed at the current CPU runs here with interrupts off, as a cross-CPU interrupt would;
  // any other CPU is left to the hook, and without it the call fails with -ENXIO.
  if (static_cast<unsigned>(cpu) == raw_smp_processor_id()) {
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
    return 0;
  }
  if (rcu_placeholders.smp_call_function_single)
    return rcu_placeholders.smp_call_function_single(cpu, func, info, wait);
  return -ENXIO;
}

}  // namespace varnu
