// The processor's own interrupt controller: its eight lines (two software
// interrupts, five hardware lines, the timer) as interrupt numbers 129-136,
// masked and unmasked in Status IM0-IM7.  Each line is per-CPU: both
// processors have their own mask.
#include <mips/cpu-features.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <varnu/init.h>
#include <varnu/irqdomain.h>
#include <varnu/panic.h>

namespace varnu {

namespace {

unsigned long line_bit(const irq_data *d) { return 0x100UL << (d->irq - MIPS_CPU_IRQ_BASE); }

}  // namespace

void unmask_mips_irq(irq_data *d) {
  set_c0_status(line_bit(d));
  ehb();
}

void mask_mips_irq(irq_data *d) {
  clear_c0_status(line_bit(d));
  ehb();
}

// The software lines of a processor with several virtual processing
// elements: the pending bit is cleared with the others stopped.
unsigned int mips_mt_cpu_irq_startup(irq_data *d) {
  unsigned long vpflags = dvpe();
  clear_c0_cause(line_bit(d));
  evpe(vpflags);
  unmask_mips_irq(d);
  return 0;
}

void mips_mt_cpu_irq_ack(irq_data *d) {
  unsigned long vpflags = dvpe();
  clear_c0_cause(line_bit(d));
  evpe(vpflags);
  mask_mips_irq(d);
}

irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .irq_startup = nullptr,
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mask_mips_irq,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mask_mips_irq,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
    .irq_set_affinity = nullptr,
};

irq_chip mips_mt_cpu_irq_controller = {
    .name = "MIPS",
    .irq_startup = mips_mt_cpu_irq_startup,
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mips_mt_cpu_irq_ack,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mips_mt_cpu_irq_ack,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
    .irq_set_affinity = nullptr,
};

int mips_cpu_intc_map(irq_domain *, unsigned int irq, unsigned long hw) {
  irq_chip *chip = (hw < 2 && (boot_cpu_data().ase_bits & CPU_ASE_MT)) ? &mips_mt_cpu_irq_controller
                                                                       : &mips_cpu_irq_controller;
  irq_set_chip_and_handler(irq, chip, handle_percpu_irq);
  return 0;
}

const irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

void __init __mips_cpu_irq_init(void *node) {
  clear_c0_status(0xff00);
  clear_c0_cause(0xff00);
  if (!irq_domain_add_legacy(node, 8, MIPS_CPU_IRQ_BASE, 0, &mips_cpu_intc_irq_domain_ops, nullptr))
    panic("Failed to add irqdomain for MIPS CPU");
}

void __init mips_cpu_irq_init() { __mips_cpu_irq_init(nullptr); }

int __init mips_cpu_irq_of_init(void *node, void *) {
  __mips_cpu_irq_init(node);
  return 0;
}

}  // namespace varnu
