// PLACEHOLDER definitions of services that other subsystems own and that
// the kernel library's text helpers need before those subsystems exist: the
// console levels (kernel log), the CPU masks and the hooks of
// lib_placeholders.h.  (printk and the allocator are the host port's
// stand-ins on the host and arch/mips/kernel/service_standins.cc's on the
// target.)  Each goes when its owner
// lands (see the notes on the hooks).
#include <varnu/lib_placeholders.h>
#include <varnu/printk.h>

namespace varnu {

lib_placeholder_hooks lib_placeholders;

// PLACEHOLDER for the console levels of the kernel log.
int console_printk[4] = {7, 4, 1, 7};

}  // namespace varnu

#include <varnu/cpumask.h>

namespace varnu {

// PLACEHOLDER for the CPU masks of the scheduler and start-up code: both
// ids possible and present, the boot CPU online and active (the processor
// hot-plug code keeps them once it exists).
unsigned int nr_cpu_ids = NR_CPUS;
cpumask __cpu_online_mask = {{1}};
cpumask __cpu_active_mask = {{1}};
cpumask __cpu_possible_mask = {{3}};
cpumask __cpu_present_mask = {{3}};

}  // namespace varnu
