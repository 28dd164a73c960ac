// target-only
// PLACEHOLDER for the processor-port services the scheduler links against
// before their issues land:
// - the reschedule message to the other CPU (the second-processor issue;
//   until then one CPU runs);
// - the dead loop of a stopped CPU (the CPU hot-plug issue).
#include <asm/irqflags.h>
#include <varnu/bug.h>
#include <varnu/percpu.h>
#include <varnu/sched_placeholders.h>

namespace varnu {

void smp_send_reschedule(int) {}

void arch_cpu_idle_dead() { BUG(); }

}  // namespace varnu
