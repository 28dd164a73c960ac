// Host port: interrupt enable state of the simulated CPU that runs now, on
// its CP0 Status word.  Disabling clears bits 0-4 (IE, EXL, ERL and KSU);
// restoring takes back only IE.  Enabling is a switch point of the machine
// where pending interrupts are taken.
#include <mips/barrier.h>
#include <mips/irqflags.h>
#include <mips/mipsregs.h>

namespace varnu {

unsigned long arch_local_save_flags() { return read_c0_status(); }

unsigned long arch_local_irq_save() {
  unsigned long old = read_c0_status();
  write_c0_status(old & ~0x1fUL);
  return old;
}

void arch_local_irq_disable() { write_c0_status(read_c0_status() & ~0x1fUL); }

void arch_local_irq_restore(unsigned long flags) {
  write_c0_status((read_c0_status() & ~0x1fUL) | (flags & 1));
  if (flags & 1) __host_switch_point(HOST_SP_IRQ_ENABLE);
}

void arch_local_irq_enable() {
  write_c0_status((read_c0_status() & ~0x1fUL) | 1);
  __host_switch_point(HOST_SP_IRQ_ENABLE);
}

}  // namespace varnu
