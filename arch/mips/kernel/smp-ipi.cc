// target-only
// The messages the scheduler and the cross-CPU calls send, through the
// platform's operations table, and stopping the other CPUs.  (Host
// programs get these from the host port and the tests' own models.)
#include <mips/smp-ops.h>
#include <mips/smp.h>
#include <mips/processor.h>
#include <varnu/atomic.h>
#include <varnu/irqflags.h>
#include <varnu/smp.h>

namespace varnu {

void smp_send_reschedule(int cpu) { mp_ops->send_ipi_single(cpu, IPI_RESCHEDULE); }

void arch_send_call_function_single_ipi(int cpu) { mp_ops->send_ipi_single(cpu, IPI_CALL_FUNCTION); }

void arch_send_call_function_ipi_mask(const cpumask *mask) { mp_ops->send_ipi_mask(mask, IPI_CALL_FUNCTION); }

namespace {

[[noreturn]] void stop_this_cpu(void *) {
  cpumask_clear_cpu(raw_smp_processor_id(), &__cpu_online_mask);
  calculate_cpu_foreign_map();
  local_irq_disable();
  for (;;) cpu_relax();
}

}  // namespace

// A stopped CPU never comes back, so the others are asked once.  A second
// request (the restart that follows a panic) would otherwise wait for the
// first one's message slot, which a CPU spinning with interrupts off (it
// panicked too and stopped itself) never frees.
void smp_send_stop() {
  static atomic_t stop_sent = ATOMIC_INIT(0);
  if (atomic_xchg(&stop_sent, 1)) return;
  smp_call_function(stop_this_cpu, nullptr, 0);
}

}  // namespace varnu
