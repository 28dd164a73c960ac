// Cross-CPU function calls: run a function on another CPU (or several) in
// hard-interrupt context there, optionally waiting for it; and the
// boot-time bring-up of the secondary CPUs.
#pragma once

#include <mips/smp.h>
#include <varnu/cpumask.h>
#include <varnu/llist.h>
#include <varnu/types.h>

namespace varnu {

using smp_call_func_t = void (*)(void *info);

constexpr u32 CSD_FLAG_LOCK = 0x01;
constexpr u32 CSD_FLAG_SYNCHRONOUS = 0x02;

struct smp_call_record {
  llist_link llist;
  smp_call_func_t func;
  void *info;
  u32 flags;
};

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, smp_call_record *csd);
int smp_call_function_any(const cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
int smp_call_function(smp_call_func_t func, void *info, int wait);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
                      unsigned gfp_flags);
void kick_all_cpus_sync();
// Runs func(par) in task context on that CPU (a work item bound to it) and
// returns its result; -ENXIO for a CPU that is not online.  Sleeps.
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
void wake_up_all_idle_cpus();
void generic_smp_call_function_single_interrupt();
void flush_smp_call_function_queue(bool warn_cpu_offline);
int smpcfd_prepare_cpu(unsigned cpu);
int smpcfd_dead_cpu(unsigned cpu);
int smpcfd_dying_cpu(unsigned cpu);
void call_function_init();
void setup_nr_cpu_ids();
void arch_disable_smp_support();
extern unsigned int setup_max_cpus;
// The boot options "nr_cpus", "maxcpus" and "nosmp".
int nrcpus(char *str);
int maxcpus(char *str);
int nosmp(char *str);

// The platform's call-function message (action 2) to one CPU / to a mask
// (processor port: the second-processor issue).
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const cpumask *mask);

// Runs this CPU's raised irq_work items (the interrupt core's irq_work).
void irq_work_run();

// Host tests: every queue empty again.
void smp_reset_for_test();

}  // namespace varnu
