// make bench: guest instructions per tick on the boot CPU, from the first
// instruction of the timer interrupt's exception entry to its return,
// counted by the simulator's test device around a WAIT that only the tick
// ends.  No timer of the wheel is due: the cost is the tick itself
// (jiffies and timekeeping update, process times, the softirq check).
#include "host/ktest.h"
#include "ktest/console.h"
#include "ktest/boot_initcalls.h"
#include "ktest/testdev.h"

#include <mips/irq.h>
#include <mips/vazudav.h>
#include <varnu/irq.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/sprintf.h>

extern "C" {
// Enables interrupts, reads the instruction counter at `icount`, waits,
// reads it again and disables interrupts; returns the difference.
varnu::u32 bench_tick_wait(volatile void *icount);
}

__asm__(R"(
	.text
	.set	push
	.set	noreorder
	.globl	bench_tick_wait
	.type	bench_tick_wait, @function
bench_tick_wait:
	mfc0	$10, $12
	ori	$10, $10, 1
	mtc0	$10, $12
	nop
	nop
	nop
	lw	$8, 0($4)
	wait
	lw	$9, 0($4)
	mfc0	$10, $12
	ori	$10, $10, 1
	xori	$10, $10, 1
	mtc0	$10, $12
	nop
	nop
	nop
	jr	$31
	 subu	$2, $9, $8
	.size	bench_tick_wait, . - bench_tick_wait
	.set	pop
)");

namespace {

using namespace varnu;

// Straight to the console: the bench lines must start the line.
void line(const char *text) {
  ktest_console::write(text);
}

KTEST_F(TickBench, InstructionsPerTick, KTEST_NEEDS_INTERRUPTS | KTEST_EXPLICIT) {
  ktest_boot_initcalls();
  irq_desc *timer = irq_to_desc(MIPS_CPU_IRQ_BASE + 7);
  KTEST_EXPECT_TRUE(timer && timer->action);
  if (!timer || !timer->action) return;
  unsigned long flags;
  local_irq_save(flags);
  u32 best = ~0u, worst = 0;
  int measured = 0;
  for (int round = 0; round < 20; round++) {
    // Start just after a tick, so that the next one ends the wait.
    local_irq_enable();
    const unsigned long j = READ_ONCE(jiffies);
    while (READ_ONCE(jiffies) == j) {
    }
    local_irq_disable();
    const unsigned long j0 = READ_ONCE(jiffies);
    const unsigned handled = kstat_irqs_cpu(timer->irq_data.irq, 0);
    // Less the first counter read and the WAIT.
    const u32 n = bench_tick_wait(ktest_dev::reg(ktest_dev::ICOUNT)) - 2;
    // Only a wait that the tick alone ended counts.
    if (READ_ONCE(jiffies) != j0 + 1 || kstat_irqs_cpu(timer->irq_data.irq, 0) != handled + 1) continue;
    measured++;
    if (n < best) best = n;
    if (n > worst) worst = n;
  }
  KTEST_EXPECT_GE(measured, 10);
  char text[160];
  snprintf(text, sizeof(text),
           "bench: tick with no timer due: %u guest instructions from the timer interrupt to its return "
           "(least of %d ticks, most %u)\n",
           best, measured, worst);
  line(text);
  local_irq_restore(flags);
}

}  // namespace
