// The second hardware thread: the platform operations table that brings a
// CPU up and takes it down and carries the inter-processor messages, the
// CPU topology maps, and the two-thread platform's vectors and state.
#pragma once

#include <varnu/cpumask.h>
#include <varnu/irq.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

// Inter-processor message kinds: bits accumulated per target CPU.  A
// message without bits only wakes the target.
constexpr unsigned int IPI_RESCHEDULE = 1;
constexpr unsigned int IPI_CALL_FUNCTION = 2;

struct smp_platform_ops {
  void (*send_ipi_single)(int cpu, unsigned int action);
  void (*send_ipi_mask)(const cpumask *mask, unsigned int action);
  void (*init_secondary)();
  void (*smp_finish)();
  void (*boot_secondary)(int cpu, task_struct *idle);
  void (*smp_setup)();
  void (*prepare_cpus)(unsigned int max_cpus);
  int (*cpu_disable)();
  void (*cpu_die)(unsigned int cpu);
};

// The registered table (null until registered).
extern const smp_platform_ops *mp_ops;
void register_smp_ops(const smp_platform_ops *ops);

// Topology maps and the CPUs that called in.
extern cpumask cpu_callin_map;
extern cpumask cpu_coherent_mask;
extern cpumask cpu_sibling_map[NR_CPUS];
extern cpumask cpu_core_map[NR_CPUS];
extern cpumask cpu_sibling_setup_map;
extern cpumask cpu_core_setup_map;
extern cpumask cpu_foreign_map[NR_CPUS];
extern int smp_num_siblings;
// Hardware thread to logical CPU, and back.
extern int __cpu_number_map[NR_CPUS];
extern int __cpu_logical_map[NR_CPUS];
inline int cpu_number_map(int thread) { return __cpu_number_map[thread]; }
inline int cpu_logical_map(int cpu) { return __cpu_logical_map[cpu]; }

void set_cpu_sibling_map(int cpu);
void set_cpu_core_map(int cpu);
void calculate_cpu_foreign_map();

void smp_prepare_boot_cpu();
void smp_prepare_cpus(unsigned int max_cpus);
void smp_cpus_done(unsigned int max_cpus);
int __cpu_up(unsigned int cpu, task_struct *idle);
// The first C code on a secondary CPU.
[[noreturn]] void start_secondary() __asm__("start_secondary");
void smp_send_stop();
int setup_profiling_timer(unsigned int multiplier);
// The idle loop's exit for an offlined CPU.
[[noreturn]] void play_dead();
// Hot-unplug on the CPU going down / after it is dead.
int __cpu_disable();
void __cpu_die(unsigned int cpu);

// ---- The two-thread platform --------------------------------------------

extern const smp_platform_ops bmips43xx_smp_ops;
extern const smp_platform_ops bmips5000_smp_ops;

// Stack pointer and thread area handed to the CPU being started (read by
// the start-up code before any stack exists).
extern unsigned long bmips_smp_boot_sp __asm__("bmips_smp_boot_sp");
extern unsigned long bmips_smp_boot_gp __asm__("bmips_smp_boot_gp");
extern cpumask bmips_booted_mask;
extern unsigned long bmips_tp1_irqs;
extern spinlock ipi_lock;
extern unsigned int max_cpus;
extern int bmips_cpu_offset;

// The relocation-vector register values: the reset vector at the uncached
// (cold start) or the cached (warm restart) view of physical 0.
constexpr unsigned long RESET_FROM_KSEG1 = 0xa0080800;
constexpr unsigned long RESET_FROM_KSEG0 = 0x80080800;
// Where the reset/NMI code and the warm-restart code are copied.
constexpr unsigned long BMIPS_RESET_NMI_VEC = 0x80000000;
constexpr unsigned long BMIPS_WARM_RESTART_VEC = 0x80000380;
constexpr unsigned long BMIPS_EBASE = 0x80000400;

void bmips43xx_send_ipi_single(int cpu, unsigned int action);
void bmips43xx_send_ipi_mask(const cpumask *mask, unsigned int action);
void bmips5000_send_ipi_single(int cpu, unsigned int action);
void bmips5000_send_ipi_mask(const cpumask *mask, unsigned int action);
irqreturn_t bmips43xx_ipi_interrupt(int irq, void *dev_id);
void bmips_smp_setup();
void bmips_prepare_cpus(unsigned int max_cpus);
void bmips_boot_secondary(int cpu, task_struct *idle);
void bmips_init_secondary();
void bmips_smp_finish();
int bmips_cpu_disable();
void bmips_cpu_die(unsigned int cpu);
// The pending message bits of a CPU (tests).
unsigned int bmips_ipi_pending(int cpu);

// Exception-base hook of the platform (installed as board_ebase_setup) and
// the vector copies it installs as board_nmi_handler_setup.
void bmips_ebase_setup();
void bmips_nmi_handler_setup();
void bmips_wr_vec(unsigned long dst, const char *start, const char *end);

// Host tests: every map and the platform state back to the boot state.
void smp_ops_reset_for_test();
void bmips_smp_reset_for_test();

}  // namespace varnu
