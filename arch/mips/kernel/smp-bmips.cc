// The two-thread platform's CPU operations: register-22 set-up and CPU
// numbering, the cold start (release from reset) and warm restart
// (wake-up message to a parked thread) of CPU 1, the inter-processor
// messages over the two software interrupts, and taking CPU 1 offline.
//
// The two software-interrupt bits of Cause are one storage that both
// threads see; software interrupt 0 reaches CPU 0 and 1 reaches CPU 1,
// whichever thread raises it.  So every raise and clear of those bits, and
// every change of the pending message words, is made under `ipi_lock`.
#include <mips/cacheflush.h>
#include <mips/cpu-info.h>
#include <mips/io.h>
#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/smp-ops.h>
#include <mips/smp.h>
#include <mips/thread_info.h>
#include <mips/time.h>
#include <mips/tlbflush.h>
#include <mips/traps.h>
#include <mips/vazudav.h>
#include <mips/vazudav_hw.h>
#include <mips/register_frame.h>
#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/irqflags.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/smp.h>

namespace varnu {

unsigned long bmips_smp_boot_sp;
unsigned long bmips_smp_boot_gp;
cpumask bmips_booted_mask;
unsigned long bmips_tp1_irqs = 0x800;
spinlock ipi_lock = __SPIN_LOCK_UNLOCKED;
unsigned int max_cpus = 1;
int bmips_cpu_offset;

namespace {

// Pending message bits per target CPU.
unsigned int ipi_action_mask[NR_CPUS];

constexpr unsigned long C_SW0 = 1UL << 8, C_SW1 = 1UL << 9, CAUSE_IV_BIT = 1UL << 23;
constexpr unsigned long STATUS_IE = 0x1, STATUS_IM0 = 1UL << 8, STATUS_IM1 = 1UL << 9, STATUS_IM7 = 1UL << 15;

// The software interrupt that reaches a CPU.
unsigned long sw_bit(int cpu) { return cpu ? C_SW1 : C_SW0; }

// The relocation-vector register of a hardware thread, in the core
// register block that register 22 select 6 locates.
void __iomem *reset_vec_reg(int thread) {
  const u32 block = static_cast<u32>(read_c0_bmips22(6) & 0x7ffc0000UL);
  return zzr_io(block + (thread ? 0x38000u : 0x30000u));
}

void write_reset_vec(int thread, unsigned long value) {
  iowrite32(static_cast<u32>(value), reset_vec_reg(thread));
  mb();
  ehb();
}

}  // namespace

// ---- Messages -----------------------------------------------------------------

void bmips43xx_send_ipi_single(int cpu, unsigned int action) {
  unsigned long flags;
  spin_lock_irqsave(&ipi_lock, flags);
  set_c0_cause(sw_bit(cpu));
  ipi_action_mask[cpu] |= action;
  ehb();
  spin_unlock_irqrestore(&ipi_lock, flags);
}

void bmips43xx_send_ipi_mask(const cpumask *mask, unsigned int action) {
  for_each_cpu(c, mask) bmips43xx_send_ipi_single(static_cast<int>(c), action);
}

irqreturn_t bmips43xx_ipi_interrupt(int irq, void *) {
  const int cpu = irq - static_cast<int>(MIPS_CPU_IRQ_BASE);
  unsigned long flags;
  spin_lock_irqsave(&ipi_lock, flags);
  const unsigned int action = ipi_action_mask[cpu];
  ipi_action_mask[cpu] = 0;
  clear_c0_cause(sw_bit(cpu));
  spin_unlock_irqrestore(&ipi_lock, flags);
  if (action & IPI_RESCHEDULE) scheduler_ipi();
  if (action & IPI_CALL_FUNCTION) generic_smp_call_function_single_interrupt();
  return IRQ_SERVED;
}

unsigned int bmips_ipi_pending(int cpu) { return ipi_action_mask[cpu]; }

void bmips_smp_reset_for_test() {
  for (unsigned &m : ipi_action_mask) m = 0;
  cpumask_clear(&bmips_booted_mask);
  bmips_smp_boot_sp = bmips_smp_boot_gp = 0;
  max_cpus = 1;
  bmips_cpu_offset = 0;
}

// The other core generation's message register (never registered here:
// this platform runs BMIPS4380 only).
void bmips5000_send_ipi_single(int cpu, unsigned int action) {
  write_c0_bmips22(2, (static_cast<unsigned long>(cpu + bmips_cpu_offset) << 9) +
                          ((action & IPI_CALL_FUNCTION) ? 0x100UL : 0UL) + 0x3000UL);
}

void bmips5000_send_ipi_mask(const cpumask *mask, unsigned int action) {
  for_each_cpu(c, mask) bmips5000_send_ipi_single(static_cast<int>(c), action);
}

// ---- Set-up -------------------------------------------------------------------

void bmips_smp_setup() {
  write_c0_bmips22(2, read_c0_bmips22(2) & ~0x30UL);
  write_c0_bmips22(0, read_c0_bmips22(0) | 0x30000UL);

  const int boot_thread = static_cast<int>(read_c0_bmips22(3) >> 31);
  // Route the interrupt lines between the threads for this boot thread.
  write_c0_bmips22(1, (read_c0_bmips22(1) & ~0xf8018000UL) | (boot_thread ? 0xe8018000UL : 0x10018000UL));

  max_cpus = bmips_smp_enabled ? 2 : 1;
  if (!board_ebase_setup) board_ebase_setup = bmips_ebase_setup;

  // The boot thread is CPU 0; the others follow in thread order.
  cpumask_clear(&__cpu_possible_mask);
  cpumask_clear(&__cpu_present_mask);
  __cpu_number_map[boot_thread] = 0;
  __cpu_logical_map[0] = boot_thread;
  int next = 1;
  for (int i = 0; i < static_cast<int>(max_cpus); i++) {
    if (i == boot_thread) continue;
    __cpu_number_map[i] = next;
    __cpu_logical_map[next] = i;
    next++;
  }
  // The first max_cpus logical CPUs: with one CPU only the boot thread,
  // whichever thread that is.
  for (unsigned c = 0; c < max_cpus; c++) {
    cpumask_set_cpu(c, &__cpu_possible_mask);
    cpumask_set_cpu(c, &__cpu_present_mask);
  }
}

void bmips_prepare_cpus(unsigned int) {
  if (request_irq(MIPS_CPU_IRQ_BASE + 0, bmips43xx_ipi_interrupt, IRQ_REQ_PERCPU, "smp_ipi0", nullptr))
    panic("Can't request IPI0 interrupt");
  if (request_irq(MIPS_CPU_IRQ_BASE + 1, bmips43xx_ipi_interrupt, IRQ_REQ_PERCPU, "smp_ipi1", nullptr))
    panic("Can't request IPI1 interrupt");
}

void bmips_ebase_setup() {
  write_reset_vec(0, RESET_FROM_KSEG0);
  board_nmi_handler_setup = bmips_nmi_handler_setup;
  ebase = BMIPS_EBASE;
}

// ---- Bring-up -----------------------------------------------------------------

void bmips_boot_secondary(int cpu, task_struct *idle) {
  const unsigned long area = reinterpret_cast<unsigned long>(idle->stack);
  bmips_smp_boot_sp = area + THREAD_SIZE - 32 - sizeof(register_frame);
  bmips_smp_boot_gp = area;
  mb();

  pr_info("SMP: Booting CPU%d...\n", cpu);
  const int thread = cpu_logical_map(cpu);
  if (cpumask_test_cpu(cpu, &bmips_booted_mask)) {
    // Parked in play_dead: the empty message wakes it at the warm-restart
    // vector.
    write_reset_vec(thread, RESET_FROM_KSEG0);
    bmips43xx_send_ipi_single(cpu, 0);
    return;
  }
  write_reset_vec(thread, RESET_FROM_KSEG1);
  if (thread == 1) write_c0_bmips22(2, read_c0_bmips22(2) | 0x1UL);
  cpumask_set_cpu(static_cast<unsigned>(cpu), &bmips_booted_mask);
}

void bmips_init_secondary() {
  unsigned long flags;
  spin_lock_irqsave(&ipi_lock, flags);
  clear_c0_cause(sw_bit(static_cast<int>(raw_smp_processor_id())));
  spin_unlock_irqrestore(&ipi_lock, flags);
}

void bmips_smp_finish() {
  pr_info("SMP: CPU%d is running\n", static_cast<int>(raw_smp_processor_id()));
  // The first tick one tick away.
  write_c0_compare(read_c0_count() + mips_hpt_frequency / 1000);
  ehb();
  set_c0_status(STATUS_IE | STATUS_IM0 | STATUS_IM1 | STATUS_IM7 | bmips_tp1_irqs);
  ehb();
}

// ---- Hot-unplug ---------------------------------------------------------------

int bmips_cpu_disable() {
  const unsigned cpu = raw_smp_processor_id();
  if (cpu == 0) return -EBUSY;
  pr_info("SMP: CPU%d is offline\n", static_cast<int>(cpu));
  cpumask_clear_cpu(cpu, &__cpu_online_mask);
  calculate_cpu_foreign_map();
  cpumask_clear_cpu(cpu, &cpu_callin_map);
  // This CPU's bank would hold its lines masked while it is parked: they
  // move to CPU 0 first.
  zzr_intc_cpu_offline(cpu);
  clear_c0_status(STATUS_IM7);
  ehb();
  local_flush_tlb_all();
  r4k_blast_icache();
  return 0;
}

void bmips_cpu_die(unsigned int) {}

const smp_platform_ops bmips43xx_smp_ops = {
    .send_ipi_single = bmips43xx_send_ipi_single,
    .send_ipi_mask = bmips43xx_send_ipi_mask,
    .init_secondary = bmips_init_secondary,
    .smp_finish = bmips_smp_finish,
    .boot_secondary = bmips_boot_secondary,
    .smp_setup = bmips_smp_setup,
    .prepare_cpus = bmips_prepare_cpus,
    .cpu_disable = bmips_cpu_disable,
    .cpu_die = bmips_cpu_die,
};

const smp_platform_ops bmips5000_smp_ops = {
    .send_ipi_single = bmips5000_send_ipi_single,
    .send_ipi_mask = bmips5000_send_ipi_mask,
    .init_secondary = bmips_init_secondary,
    .smp_finish = bmips_smp_finish,
    .boot_secondary = bmips_boot_secondary,
    .smp_setup = bmips_smp_setup,
    .prepare_cpus = bmips_prepare_cpus,
    .cpu_disable = bmips_cpu_disable,
    .cpu_die = bmips_cpu_die,
};

}  // namespace varnu
