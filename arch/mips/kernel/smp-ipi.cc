// target-only
// The messages the scheduler and the cross-CPU calls send, through the
// platform's operations table, and stopping the other CPUs.  (Host
// programs get these from the host port and the tests' own models.)
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/processor.h>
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

void smp_send_stop() { smp_call_function(stop_this_cpu, nullptr, 0); }

}  // namespace varnu
