// Entering and leaving hard-interrupt context.  Every hard interrupt and
// inter-processor interrupt is bracketed by irq_enter and irq_exit; the
// outermost irq_exit runs the softirqs raised meanwhile (or leaves them to
// the CPU's ksoftirqd).  The context tests (in_irq, in_interrupt ...) are
// in preempt.h.
#pragma once

#include <varnu/preempt.h>

namespace varnu {

void irq_enter();
void irq_exit();

}  // namespace varnu
