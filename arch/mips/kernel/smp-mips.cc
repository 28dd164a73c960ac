// The processor port's side of the second CPU: the platform table, the
// topology maps and the bring-up handshake with a starting CPU.
#include <mips/delay.h>
#include <mips/mmu_context.h>
#include <mips/processor.h>
#include <mips/smp-ops.h>
#include <mips/smp.h>
#include <varnu/irqflags.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/smp.h>

namespace varnu {

// The platform table, installed by register_smp_ops; smp_prepare_cpus, __cpu_up, __cpu_disable and
// __cpu_die all call through it without a null check, so registration has to come first.
const smp_platform_ops *mp_ops;

// A starting CPU sets its own bit here in start_secondary; __cpu_up waits on that bit, and
// arch_cpu_idle_dead parks a CPU whose bit is clear.
cpumask cpu_callin_map;
cpumask cpu_coherent_mask;
cpumask cpu_sibling_map[NR_CPUS];
cpumask cpu_core_map[NR_CPUS];
// CPUs that have already run set_cpu_sibling_map, so each new CPU is paired only with CPUs whose
// maps already exist.
cpumask cpu_sibling_setup_map;
cpumask cpu_core_setup_map;
cpumask cpu_foreign_map[NR_CPUS];
int smp_num_siblings = 1;
int __cpu_number_map[NR_CPUS] = {0, 1};
int __cpu_logical_map[NR_CPUS] = {0, 1};

void register_smp_ops(const smp_platform_ops *ops) {
  // A later registration replaces the earlier one, with a warning.
  if (mp_ops) printk(KERN_WARNING "Overriding previously set SMP ops\n");
  mp_ops = ops;
}

namespace {

// Two CPUs share a core only when both their package ids and their core ids match.
bool same_core(int a, int b) {
  return cpu_data[a].package_id == cpu_data[b].package_id && cpu_data[a].core_id == cpu_data[b].core_id;
}

}  // namespace

// The CPU adds itself to the setup map first, so the loop below also pairs it with itself; for
// example CPU 1 on CPU 0's core, with CPU 0 already set up, gets {0,1}, and CPU 0's map gains bit
// 1.
void set_cpu_sibling_map(int cpu) {
  cpumask_set_cpu(static_cast<unsigned>(cpu), &cpu_sibling_setup_map);
  if (smp_num_siblings > 1) {
    for_each_cpu(k, &cpu_sibling_setup_map) {
      if (!same_core(cpu, static_cast<int>(k))) continue;
      cpumask_set_cpu(k, &cpu_sibling_map[cpu]);
      cpumask_set_cpu(static_cast<unsigned>(cpu), &cpu_sibling_map[k]);
    }
  } else {
    // With one sibling per core, each CPU's sibling set is just itself.
    cpumask_clear(&cpu_sibling_map[cpu]);
    cpumask_set_cpu(static_cast<unsigned>(cpu), &cpu_sibling_map[cpu]);
  }
}

// Like the sibling map, but CPUs only need the same package id, whatever their core.
void set_cpu_core_map(int cpu) {
  cpumask_set_cpu(static_cast<unsigned>(cpu), &cpu_core_setup_map);
  for_each_cpu(k, &cpu_core_setup_map) {
    if (cpu_data[cpu].package_id != cpu_data[k].package_id) continue;
    cpumask_set_cpu(k, &cpu_core_map[cpu]);
    cpumask_set_cpu(static_cast<unsigned>(cpu), &cpu_core_map[k]);
  }
}

// Needs the sibling maps to be current. For example, with online CPUs 0 and 1 on one core, temp is
// {0}, and since both have {0,1} as siblings, both foreign maps end up empty.
void calculate_cpu_foreign_map() {
  // One online CPU per core.
  cpumask temp;
  cpumask_clear(&temp);
  for_each_online_cpu(i) {
    bool core_present = false;
    for_each_cpu(k, &temp) {
      if (same_core(static_cast<int>(i), static_cast<int>(k))) {
        core_present = true;
        break;
      }
    }
    if (!core_present) cpumask_set_cpu(i, &temp);
  }
  for_each_online_cpu(i) {
    cpumask_copy(&cpu_foreign_map[i], &temp);
    cpu_foreign_map[i].bits[0] &= ~cpu_sibling_map[i].bits[0];
  }
}

// CPU 0 counts as possible, online and already called in, so nothing ever waits for it to check
// in.
void smp_prepare_boot_cpu() {
  cpumask_set_cpu(0, &__cpu_possible_mask);
  cpumask_set_cpu(0, &__cpu_online_mask);
  cpumask_set_cpu(0, &cpu_callin_map);
}

void smp_prepare_cpus(unsigned int max) {
  // (The address space has no branch-delay emulation page state to clear
  // yet: it comes with that emulation's page.)
  for_each_possible_cpu(c) cpu_context(c, &init_mm) = 0;
  current_thread_info()->cpu = 0;
  // The platform's preparation runs before CPU 0's topology maps are built, and the foreign map is
  // computed last because it reads the sibling map.
  mp_ops->prepare_cpus(max);
  set_cpu_sibling_map(0);
  set_cpu_core_map(0);
  calculate_cpu_foreign_map();
  // Every possible CPU starts out in the coherent mask, and start_secondary sets its own bit
  // again.
  cpumask_copy(&cpu_coherent_mask, cpu_possible_mask);
}

void smp_cpus_done(unsigned int) {}

// After handing the start to the platform, the caller polls in 100 µs steps and yields between
// them; the result is always 0.
int __cpu_up(unsigned int cpu, task_struct *idle) {
  mp_ops->boot_secondary(static_cast<int>(cpu), idle);
  // No time-out: a CPU that never calls in keeps the caller here.
  while (!cpumask_test_cpu(static_cast<int>(cpu), &cpu_callin_map)) {
    udelay(100);
    schedule();
  }
  return 0;
}

int setup_profiling_timer(unsigned int) { return 0; }

int __cpu_disable() { return mp_ops->cpu_disable(); }

void __cpu_die(unsigned int cpu) { mp_ops->cpu_die(cpu); }

// Puts the shared state back to its starting values: no ops table, empty maps, one sibling per
// core, and identity CPU numbering for every index rather than just the first two.
void smp_ops_reset_for_test() {
  mp_ops = nullptr;
  cpumask_clear(&cpu_callin_map);
  cpumask_clear(&cpu_coherent_mask);
  cpumask_clear(&cpu_sibling_setup_map);
  cpumask_clear(&cpu_core_setup_map);
  for (unsigned i = 0; i < NR_CPUS; i++) {
    cpumask_clear(&cpu_sibling_map[i]);
    cpumask_clear(&cpu_core_map[i]);
    cpumask_clear(&cpu_foreign_map[i]);
    __cpu_number_map[i] = __cpu_logical_map[i] = static_cast<int>(i);
  }
  smp_num_siblings = 1;
  bmips_smp_reset_for_test();
}

}  // namespace varnu
