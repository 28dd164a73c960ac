// The processor port's side of interrupt handling: the generic entry of
// one interrupt number, the boot-time set-up, and the count of spurious
// interrupts shown in /proc/interrupts.
#include <mips/irq.h>
#include <varnu/atomic.h>
#include <varnu/init.h>
#include <varnu/printk.h>

namespace varnu {

atomic_t irq_err_count;

void do_IRQ(unsigned int irq) {
  irq_enter();
  generic_handle_irq(irq);
  irq_exit();
}

void spurious_interrupt() { atomic_inc(&irq_err_count); }

void ack_bad_irq(unsigned int irq) { printk("unexpected IRQ # %d\n", static_cast<int>(irq)); }

int arch_show_interrupts(seq_file *p, int prec) {
  seq_printf(p, "%*s: %10u\n", prec, "ERR", static_cast<unsigned>(atomic_read(&irq_err_count)));
  return 0;
}

void __init init_IRQ() {
  for (unsigned int i = 0; i < NR_IRQS; i++) irq_modify_status(i, 0, IRQ_NOPROBE);
  arch_init_irq();
}

}  // namespace varnu
