// target-only
// The processor's idle wait.  r4k_wait (genex.S) enables interrupts and
// runs the 32-byte wait region, which the interrupt stub rolls back to its
// start, so a wake-up that sets need-resched between the test and the
// WAIT is never slept through.
#include <mips/cpu-features.h>
#include <mips/irq.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/printk.h>

namespace varnu {

void (*cpu_wait)();
bool nowait;

// Boot option "nowait".
int __init wait_disable(char *) {
  nowait = true;
  return 1;
}
__setup("nowait", wait_disable);

void __init check_wait() {
  if (nowait) {
    printk("Wait instruction disabled.\n");
    return;
  }
  cpu_wait = cpu_has_mips_r6() ? r4k_wait_irqoff : r4k_wait;
}

void arch_cpu_idle() {
  if (cpu_wait)
    cpu_wait();
  else
    local_irq_enable();
}

}  // namespace varnu
