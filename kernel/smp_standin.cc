// PLACEHOLDER for the platform's call-function messages (second-processor
// issue): while only the boot CPU runs no call is ever queued for another
// CPU.
// Weak so that the real ones replace them.
#include <varnu/smp.h>

namespace varnu {

__weak void arch_send_call_function_single_ipi(int) {}
__weak void arch_send_call_function_ipi_mask(const cpumask *) {}

}  // namespace varnu
