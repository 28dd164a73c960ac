// The set-top platform's interrupts: the dispatcher of the processor's
// eight lines, and the level-2 controller that fans processor lines 2 (bank
// A, CPU 0) and 3 (bank B, CPU 1) out to 96 chip sources and spreads them
// over the two processors.
//
// The mask registers are set/clear pairs, so no shared mask word is ever
// read, modified and written back; each write is followed by a read of the
// same register so that it has reached the controller before the code goes
// on.
#include <mips/io.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/smp.h>
#include <mips/vazudav_hw.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>

namespace varnu {

u32 next_cpu[161];
u32 zzr_irq_state[4];

irq_chip zzr_intc_type = {
    .name = "ZZR L1",
    .irq_startup = nullptr,
    .irq_enable = nullptr,
    .irq_disable = nullptr,
    .irq_ack = zzr_intc_disable,
    .irq_mask = zzr_intc_disable,
    .irq_mask_ack = zzr_intc_disable,
    .irq_unmask = zzr_intc_enable,
    .irq_eoi = nullptr,
    .irq_set_affinity = zzr_intc_set_affinity,
};

namespace {

constexpr unsigned long IM2 = 1UL << 10, IM3 = 1UL << 11;

void __iomem *bank_base(unsigned bank) { return zzr_io(bank ? ZZR_L2_BANK_B : ZZR_L2_BANK_A); }

void __iomem *reg(void __iomem *bank, u32 off, unsigned word) {
  return static_cast<char __iomem *>(bank) + off + 4 * word;
}

void write_reg(void __iomem *bank, u32 off, unsigned word, u32 v) {
  void __iomem *r = reg(bank, off, word);
  iowrite32(v, r);
  (void)ioread32(r);
}

bool cpu1_online() { return cpumask_test_cpu(1, cpu_online_mask); }

// Number 1-96: the word and bit of its line.
unsigned word_of(unsigned irq) { return (irq - 1) / 32; }
u32 bit_of(unsigned irq) { return 1u << ((irq - 1) % 32); }

bool no_hardware(unsigned irq) { return irq > ZZR_L2_LINES && irq <= ZZR_L2_NUMBERS; }

void check_number(unsigned irq) { BUG_ON(irq < 1 || irq > ZZR_L2_NUMBERS); }

void mask_in(unsigned bank, unsigned irq) { write_reg(bank_base(bank), ZZR_L2_MASK_SET, word_of(irq), bit_of(irq)); }
void unmask_in(unsigned bank, unsigned irq) {
  write_reg(bank_base(bank), ZZR_L2_MASK_CLEAR, word_of(irq), bit_of(irq));
}

}  // namespace

void plat_irq_dispatch() {
  unsigned long pending = (read_c0_cause() & read_c0_status() & 0xff00) >> 8;
  while (pending) {
    const unsigned n = __ffs(pending);
    pending &= pending - 1;
    if (n == 2) {
      clear_c0_status(IM2);
      zzr_intc_dispatch(bank_base(0));
      set_c0_status(IM2);
    } else if (n == 3) {
      clear_c0_status(IM3);
      zzr_intc_dispatch(bank_base(1));
      set_c0_status(IM3);
    } else {
      do_IRQ(MIPS_CPU_IRQ_BASE + n);
    }
  }
}

void zzr_intc_dispatch(void __iomem *bank) {
  for (unsigned w = 0; w < 3; w++) {
    u32 pending = ioread32(reg(bank, ZZR_L2_STATUS, w)) & ~ioread32(reg(bank, ZZR_L2_MASK_STATUS, w));
    while (pending) {
      const unsigned irq = 32 * w + __ffs(pending) + 1;
      pending &= pending - 1;
      do_IRQ(irq);
      flip_tp(irq);
    }
  }
}

// Lines whose affinity holds both CPUs alternate between them, one
// interrupt each.  A line the interrupt core left disabled or masked (its
// driver disabled it, or nobody handles it) stays as it is: unmasking it in
// the other bank would let a line the core believes off storm back and
// forth between the processors.
void flip_tp(unsigned int irq) {
  const unsigned cpu = raw_smp_processor_id(), other = cpu ^ 1;
  irq_desc *desc = irq_to_desc(irq);
  if (!desc || !cpumask_test_cpu(static_cast<int>(other), &desc->irq_common_data.affinity)) return;
  // An offline processor has its bank's line masked: nothing goes there.
  if (!cpu_online(other)) return;
  if (irqd_irq_disabled(&desc->irq_data) || irqd_irq_masked(&desc->irq_data)) return;
  next_cpu[irq] = other;
  mask_in(cpu, irq);
  unmask_in(other, irq);
}

void zzr_intc_enable(irq_data *d) {
  const unsigned irq = d->irq;
  if (no_hardware(irq)) return;
  check_number(irq);
  unmask_in(next_cpu[irq], irq);
}

void zzr_intc_disable(irq_data *d) {
  const unsigned irq = d->irq;
  if (no_hardware(irq)) return;
  check_number(irq);
  mask_in(0, irq);
  if (cpu1_online()) mask_in(1, irq);
}

int zzr_intc_set_affinity(irq_data *d, const cpumask *dest, bool) {
  const unsigned irq = d->irq;
  if (!no_hardware(irq)) check_number(irq);
  const unsigned to = cpumask_test_cpu(0, dest) ? 0 : 1;
  unsigned long flags;
  local_irq_save(flags);
  if (!no_hardware(irq)) {
    mask_in(to ^ 1, irq);
    unmask_in(to, irq);
  }
  next_cpu[irq] = to;
  local_irq_restore(flags);
  return 0;
}

// The lines left on CPU 1's bank when it goes offline move to CPU 0's,
// so that no device loses its interrupts while CPU 1 is parked.  Runs on
// CPU 1 with interrupts off; lines the core keeps off stay masked.
void zzr_intc_cpu_offline(unsigned int cpu) {
  if (cpu != 1) return;
  for (unsigned irq = 1; irq <= ZZR_L2_LINES; irq++) {
    if (next_cpu[irq] != 1) continue;
    next_cpu[irq] = 0;
    mask_in(1, irq);
    irq_desc *desc = irq_to_desc(irq);
    if (desc && desc->action && !irqd_irq_disabled(&desc->irq_data) && !irqd_irq_masked(&desc->irq_data))
      unmask_in(0, irq);
  }
}

void __init arch_init_irq() {
  mips_cpu_irq_init();
  for (unsigned w = 0; w < 3; w++) write_reg(bank_base(0), ZZR_L2_MASK_SET, w, 0xffffffff);
  if (cpu1_online())
    for (unsigned w = 0; w < 3; w++) write_reg(bank_base(1), ZZR_L2_MASK_SET, w, 0xffffffff);
  clear_c0_status(ST0_IE | 0xff00);
  for (unsigned irq = 1; irq <= ZZR_L2_NUMBERS; irq++) irq_set_chip_and_handler(irq, &zzr_intc_type, handle_level_irq);
  irq_default_affinity.bits[0] = 1;  // CPU 0 only
  set_c0_status(IM2);                 // CPU 0 takes bank A
  iowrite32(0x00070000, zzr_io(0x10406600));
  void __iomem *r = zzr_io(0x10411010);
  iowrite32(0xffffffff, r);
  (void)ioread32(r);
  r = zzr_io(0x10411008);
  iowrite32(0xffffffff, r);
  (void)ioread32(r);
}

void zzr_irq_standby_enter(int wake_irq) {
  void __iomem *a = bank_base(0);
  for (unsigned w = 0; w < 3; w++) zzr_irq_state[w] = ioread32(reg(a, ZZR_L2_MASK_STATUS, w));
  zzr_irq_state[3] = 0;
  for (unsigned w = 0; w < 3; w++) write_reg(a, ZZR_L2_MASK_SET, w, 0xffffffff);
  if (wake_irq >= 1 && wake_irq <= static_cast<int>(ZZR_L2_LINES)) unmask_in(0, static_cast<unsigned>(wake_irq));
}

void zzr_irq_standby_exit() {
  void __iomem *a = bank_base(0);
  for (unsigned w = 0; w < 3; w++) {
    write_reg(a, ZZR_L2_MASK_SET, w, 0xffffffff);
    write_reg(a, ZZR_L2_MASK_CLEAR, w, ~zzr_irq_state[w]);
  }
}

}  // namespace varnu
