// Host port: the interrupt-enable state of the simulated processor that is
// running.  Same interface as the target's (a Status-like word whose bit 0
// is IE); implemented by the port.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

unsigned long arch_local_save_flags();
unsigned long arch_local_irq_save();
void arch_local_irq_disable();
void arch_local_irq_restore(unsigned long flags);
void arch_local_irq_enable();

inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & 1); }
inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

}  // namespace varnu
