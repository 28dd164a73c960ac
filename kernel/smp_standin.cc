// PLACEHOLDER for the services the cross-CPU calls use from neighbours not
// built yet: the platform's call-function message (second-processor
// issue: while only the boot CPU runs no call is ever queued for another
// CPU) and irq_work (interrupt-core issue: nothing can be raised yet).
// Weak so that the real ones replace them.
#include <varnu/smp.h>

namespace varnu {

__weak void arch_send_call_function_single_ipi(int) {}
__weak void arch_send_call_function_ipi_mask(const cpumask *) {}
__weak void irq_work_run() {}

}  // namespace varnu
