// target-only
// The processor-side steps that run on the second hardware thread itself:
// its first C code after the vector code, and parking it in play_dead; and
// the vector copies the exception set-up installs for it.
#include <mips/cacheflush.h>
#include <mips/cpu-info.h>
#include <mips/cpu-probe.h>
#include <mips/io.h>
#include <mips/mipsregs.h>
#include <mips/smp-ops.h>
#include <mips/smp.h>
#include <mips/time.h>
#include <mips/traps.h>
#include <mips/zzr_mappings.h>
#include <varnu/bug.h>
#include <varnu/calibrate.h>
#include <varnu/compiler.h>
#include <varnu/cpuhotplug.h>
#include <varnu/irqflags.h>
#include <varnu/sched.h>
#include <varnu/sched_placeholders.h>
#include <varnu/string.h>

extern "C" {
extern const char bmips_reset_nmi_vec[], bmips_reset_nmi_vec_end[];
extern const char bmips_smp_int_vec[], bmips_smp_int_vec_end[];
[[noreturn]] void bmips_park(unsigned long status);
// The TLB set-up of a starting thread, called by the vector code on its
// temporary stack.
void bmips_smp_wired_tlb_setup() { varnu::plat_wired_tlb_setup(); }
}

namespace varnu {

namespace {

bool warned_irqs_on;

}  // namespace

// PLACEHOLDER (scheduler core): ending the idle task's use of a borrowed
// address space.  Tasks do not record a borrowed one yet, so there is
// nothing to give back.
__weak void idle_task_exit() {}

void start_secondary() {
  const unsigned cpu = raw_smp_processor_id();
  cpu_probe();
  per_cpu_trap_init(false);
  r4k_clockevent_init();
  mp_ops->init_secondary();
  cpu_report();
  calibrate_delay();
  cpu_data[cpu].delay_loops = static_cast<u32>(loops_per_jiffy);

  cpumask_set_cpu(cpu, &cpu_coherent_mask);
  notify_cpu_starting(cpu);
  cpumask_set_cpu(cpu, &cpu_callin_map);

  cpumask_set_cpu(cpu, &__cpu_online_mask);
  set_cpu_sibling_map(static_cast<int>(cpu));
  set_cpu_core_map(static_cast<int>(cpu));
  calculate_cpu_foreign_map();

  if (irqs_disabled() == false && !warned_irqs_on) {
    warned_irqs_on = true;
    WARN_ON(1);
  }
  mp_ops->smp_finish();
  cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
  BUG();
}

void play_dead() {
  idle_task_exit();
  r4k_blast_dcache();
  // Cause.IV off, and this CPU's own message bit.  The two message bits
  // are one storage for both threads: the other CPU's bit may hold a
  // message for it right now, so it is left alone, and ours is cleared
  // under the lock that orders every change of them.
  clear_c0_cause(1UL << 23);
  {
    unsigned long flags;
    spin_lock_irqsave(&ipi_lock, flags);
    clear_c0_cause(raw_smp_processor_id() ? (1UL << 9) : (1UL << 8));
    spin_unlock_irqrestore(&ipi_lock, flags);
  }
  ehb();
  unsigned long status = read_c0_status();
  status &= ~((1UL << 15) | bmips_tp1_irqs);
  status |= (1UL << 8) | (1UL << 9) | 0x1UL | (1UL << 22);
  bmips_park(status);
}

// The idle loop of a CPU going offline: one that __cpu_disable took out of
// the call-in map parks; otherwise it goes back to idling.
void arch_cpu_idle_dead() {
  if (!cpumask_test_cpu(static_cast<int>(raw_smp_processor_id()), &cpu_callin_map)) play_dead();
}

void bmips_wr_vec(unsigned long dst, const char *start, const char *end) {
  memcpy(reinterpret_cast<void *>(dst), start, static_cast<size_t>(end - start));
  local_flush_icache_range(dst, dst + static_cast<unsigned long>(end - start));
}

void bmips_nmi_handler_setup() {
  // The reset code must leave room for the temporary stack under the
  // warm-restart vector, which must end before the exception base.
  BUG_ON(bmips_reset_nmi_vec_end - bmips_reset_nmi_vec > 0x200);
  BUG_ON(bmips_smp_int_vec_end - bmips_smp_int_vec > static_cast<long>(BMIPS_EBASE - BMIPS_WARM_RESTART_VEC));
  bmips_wr_vec(BMIPS_RESET_NMI_VEC, bmips_reset_nmi_vec, bmips_reset_nmi_vec_end);
  bmips_wr_vec(BMIPS_WARM_RESTART_VEC, bmips_smp_int_vec, bmips_smp_int_vec_end);
}

}  // namespace varnu
