// target-only
// PLACEHOLDER for the processor-port services the scheduler links against
// before their issues land:
// - resume and the processor steps before it (the context-switch issue);
// - the reschedule message to the other CPU (the second-processor issue;
//   until then one CPU runs);
// - the idle step and the dead loop (the interrupt-entry and idle issue:
//   here the idle step only enables interrupts, as with "nowait").
#include <asm/irqflags.h>
#include <asm/switch_to.h>
#include <varnu/bug.h>
#include <varnu/percpu.h>
#include <varnu/sched_placeholders.h>

namespace varnu {

task_struct *resume(task_struct *, task_struct *, thread_stack_head *) { BUG(); }

void smp_send_reschedule(int) {}

void arch_cpu_idle() { arch_local_irq_enable(); }

void arch_cpu_idle_dead() { BUG(); }

}  // namespace varnu
