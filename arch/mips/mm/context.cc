// Switching the calling processor between address spaces.
#include <mips/mipsregs.h>
#include <mips/mmu_context.h>
#include <mips/smp.h>
#include <mips/tlbex.h>
#include <varnu/irqflags.h>

namespace varnu {

// Makes next current on this processor, with interrupts off so the ASID, the miss handler's
// directory and both masks change together.
void switch_mm(mm_struct *prev, mm_struct *next, task_struct *) {
  const unsigned cpu = raw_smp_processor_id();
  unsigned long flags;
  local_irq_save(flags);
  // A word of an older generation (or none) is stale here.
  if ((cpu_context(cpu, next) ^ asid_cache(cpu)) & ~ASID_MASK) get_new_mmu_context(next, cpu);
  // EntryHi carries the ASID that tags the TLB lookups from here on.
  write_c0_entryhi(cpu_asid(cpu, next));
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(next->pgd));
  // Moves this processor's bit from prev's mask to next's.
  if (prev && prev != next) cpumask_clear_cpu(cpu, mm_cpumask(prev));
  cpumask_set_cpu(cpu, mm_cpumask(next));
  local_irq_restore(flags);
}

// Unlike switch_mm, this always takes a fresh context for next, whatever generation its word
// holds.
void activate_mm(mm_struct *prev, mm_struct *next) {
  const unsigned cpu = raw_smp_processor_id();
  unsigned long flags;
  local_irq_save(flags);
  get_new_mmu_context(next, cpu);
  tlbmiss_handler_setup_pgd(reinterpret_cast<unsigned long>(next->pgd));
  if (prev && prev != next) cpumask_clear_cpu(cpu, mm_cpumask(prev));
  cpumask_set_cpu(cpu, mm_cpumask(next));
  local_irq_restore(flags);
}

}  // namespace varnu
