// Interrupts of the processor port and the set-top platform: the numbers,
// the dispatcher that the interrupt stub calls, the processor-line and
// level-2 controller chips, the boot-time set-up, the idle wait and the
// standby hooks.
//
// Numbers: 1-96 are the level-2 lines (word w, bit b is 32w + b + 1),
// 97-128 carry the level-2 chip without hardware behind them, 129-136 are
// the processor's lines 0-7 (0 and 1 the software interrupts of the
// inter-processor messages, 2 level-2 bank A, 3 bank B, 7 the timer).
#pragma once

#include <mips/atomic.h>
#include <varnu/compiler.h>
#include <varnu/cpumask.h>
#include <varnu/irq.h>
#include <varnu/types.h>

#ifndef __iomem
#define __iomem
#endif

namespace varnu {

constexpr unsigned int MIPS_CPU_IRQ_BASE = 129;
constexpr unsigned int ZZR_L2_LINES = 96;     // lines with hardware behind them
constexpr unsigned int ZZR_L2_NUMBERS = 128;  // numbers that carry the level-2 chip

// The level-2 controller banks: A feeds processor line 2 (CPU 0), B line 3
// (CPU 1).  Per bank three words each of status, mask status, mask set and
// mask clear.
constexpr u32 ZZR_L2_BANK_A = 0x10411400;
constexpr u32 ZZR_L2_BANK_B = 0x10411600;
enum : u32 {
  ZZR_L2_STATUS = 0x00,
  ZZR_L2_MASK_STATUS = 0x0c,
  ZZR_L2_MASK_SET = 0x18,
  ZZR_L2_MASK_CLEAR = 0x24,
};

// Called by the interrupt stub with interrupts disabled.
void plat_irq_dispatch() __asm__("plat_irq_dispatch");
void zzr_intc_dispatch(void __iomem *bank);
void do_IRQ(unsigned int irq);
void flip_tp(unsigned int irq);
// Moves the level-2 lines routed to `cpu` (1) back to CPU 0 before it goes
// offline.
void zzr_intc_cpu_offline(unsigned int cpu);

// One word per number (0-160): the bank the line is unmasked in, 0 (A,
// CPU 0) or 1 (B, CPU 1).
extern u32 next_cpu[161];
// Bank-A mask-status words saved by zzr_irq_standby_enter, and a fourth
// word (0).
extern u32 zzr_irq_state[4];

// The level-2 chip ("ZZR L1") and its operations.
extern irq_chip zzr_intc_type;
void zzr_intc_enable(irq_data *d);
void zzr_intc_disable(irq_data *d);
int zzr_intc_set_affinity(irq_data *d, const cpumask *dest, bool force);

// The processor-line chips ("MIPS") and their domain.
extern irq_chip mips_cpu_irq_controller;
extern irq_chip mips_mt_cpu_irq_controller;
extern const irq_domain_ops mips_cpu_intc_irq_domain_ops;
void unmask_mips_irq(irq_data *d);
void mask_mips_irq(irq_data *d);
unsigned int mips_mt_cpu_irq_startup(irq_data *d);
void mips_mt_cpu_irq_ack(irq_data *d);
int mips_cpu_intc_map(irq_domain *d, unsigned int irq, unsigned long hw);
void mips_cpu_irq_init();
int mips_cpu_irq_of_init(void *node, void *parent);
void __mips_cpu_irq_init(void *node);

// Boot: once on the boot CPU with interrupts disabled.
void init_IRQ();
void arch_init_irq();

// Standby: keep only the wake-up line (1-96) of bank A, then put the
// bank-A masks back.
void zzr_irq_standby_enter(int wake_irq);
void zzr_irq_standby_exit();

// Spurious and unexpected interrupts.
extern atomic_t irq_err_count;
void spurious_interrupt();
void ack_bad_irq(unsigned int irq);
struct seq_file;
void seq_printf(seq_file *m, const char *fmt, ...) __printf(2, 3);
int arch_show_interrupts(seq_file *p, int prec);

// The idle wait.  arch_cpu_idle is called with interrupts disabled and
// returns with them enabled.
extern void (*cpu_wait)();
extern bool nowait;
void check_wait();
void arch_cpu_idle();
int wait_disable(char *s);
extern "C" void r4k_wait();
extern "C" void r4k_wait_irqoff();
extern "C" char __r4k_wait[];

}  // namespace varnu
