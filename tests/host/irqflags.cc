// Host port: interrupt-enable state.  PLACEHOLDER: one processor's Status
// word, until the port simulates two processors and delivers interrupts.
#include <asm/irqflags.h>

namespace varnu {

namespace {
unsigned long host_status = 0x10000000;  // CU0, interrupts off, as at entry
}

unsigned long arch_local_save_flags() { return host_status; }

unsigned long arch_local_irq_save() {
  unsigned long old = host_status;
  host_status &= ~0x1fUL;
  return old;
}

void arch_local_irq_disable() { host_status &= ~0x1fUL; }

void arch_local_irq_restore(unsigned long flags) { host_status = (host_status & ~0x1fUL) | (flags & 1); }

void arch_local_irq_enable() { host_status = (host_status & ~0x1fUL) | 1; }

}  // namespace varnu
