// Interrupt enable and disable on the current processor.
#pragma once

#include <mips/irqflags.h>

// The macro assigns into its argument, so flags must be a writable variable; hand the same value
// to local_irq_restore to undo it.
#define local_irq_save(flags) ((flags) = ::varnu::arch_local_irq_save())
#define local_irq_restore(flags) ::varnu::arch_local_irq_restore(flags)
#define local_irq_disable() ::varnu::arch_local_irq_disable()
#define local_irq_enable() ::varnu::arch_local_irq_enable()
// Assigns into flags, like local_irq_save.
#define local_save_flags(flags) ((flags) = ::varnu::arch_local_save_flags())
#define irqs_disabled() ::varnu::arch_irqs_disabled()
#define irqs_disabled_flags(flags) ::varnu::arch_irqs_disabled_flags(flags)
