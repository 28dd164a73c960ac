// PLACEHOLDER for the interrupt core's entry and exit accounting and
// softirq enabling (the interrupts-and-time issue replaces this file): the
// hard-interrupt nesting and the softirq-disable count in preempt_count;
// no softirq is served yet.
#include <varnu/bug.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>
#include <varnu/spinlock.h>

namespace varnu {

void irq_enter() { __preempt_count_add(HARDIRQ_OFFSET); }

void irq_exit() { __preempt_count_sub(HARDIRQ_OFFSET); }

// Must not be used in hard-interrupt context.  The warning for a call
// with interrupts disabled comes with the interrupt core's softirq
// handling: host test programs run their boot thread with interrupts off
// and release _bh locks there, and nothing can run pending softirqs yet.
void __local_bh_enable_ip(unsigned long, unsigned int cnt) {
  WARN_ON_ONCE(in_irq());
  __preempt_count_sub(static_cast<int>(cnt));
}

}  // namespace varnu
