// make bench: guest instructions from the assertion of a level-2 line to
// the first instruction of its handler, and from the end of the handler
// (its read of the instruction counter) back to the interrupted
// instruction, counted by the simulator's test device.
#include "host/ktest.h"
#include "ktest/console.h"
#include "ktest/testdev.h"

#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/vazudav.h>
#include <varnu/irq.h>
#include <varnu/irqflags.h>
#include <varnu/sprintf.h>

extern "C" {
void bench_spin();
extern const char bench_interrupted[], bench_after[];
}

__asm__(R"(
	.text
	.set	push
	.set	noreorder
	.globl	bench_spin, bench_interrupted, bench_after
	.type	bench_spin, @function
bench_spin:
	move	$2, $0
bench_interrupted:
	addiu	$2, $2, 1
bench_after:
	jr	$31
	 nop
	.size	bench_spin, . - bench_spin
	.set	pop
)");

namespace {

using namespace varnu;

constexpr unsigned LINE = 21;
u32 handler_end;

irqreturn_t bench_handler(int, void *) {
  ktest_dev::set_line(LINE, false);
  handler_end = ktest_dev::read(ktest_dev::ICOUNT);
  return IRQ_SERVED;
}

KTEST_F(TrapBench, InterruptLatency, KTEST_NEEDS_INTERRUPTS | KTEST_EXPLICIT) {
  unsigned long flags;
  local_irq_save(flags);
  KTEST_EXPECT_EQ(request_irq(LINE, bench_handler, 0, "bench", nullptr), 0);
  for (int round = 0; round < 3; round++) {
    ktest_dev::write(ktest_dev::PROBE0_PC, static_cast<u32>(reinterpret_cast<unsigned long>(&bench_handler)));
    ktest_dev::write(ktest_dev::PROBE1_PC, static_cast<u32>(reinterpret_cast<unsigned long>(bench_after)));
    ktest_dev::write(ktest_dev::PROBE_CTRL, 3);
    ktest_dev::trigger_at(bench_interrupted, LINE);
    local_irq_enable();
    bench_spin();
    local_irq_disable();
    KTEST_EXPECT_EQ(ktest_dev::read(ktest_dev::PROBE_CTRL), 0u);
    const u32 assert_at = ktest_dev::read(ktest_dev::TRIG_ICOUNT);
    const u32 entry = ktest_dev::read(ktest_dev::PROBE0_ICOUNT) - assert_at;
    // Less the counter read itself and the interrupted instruction.
    const u32 back = ktest_dev::read(ktest_dev::PROBE1_ICOUNT) - handler_end - 2;
    ktest_console::printf("bench: interrupt entry: %u guest instructions from the line's assertion to the handler's "
               "first instruction\n",
               entry);
    ktest_console::printf("bench: interrupt return: %u guest instructions from the handler's counter read back to the "
               "interrupted instruction\n",
               back);
  }
  free_irq(LINE, nullptr);
  local_irq_restore(flags);
}

// The same through the per-CPU flow: processor software line 0 (number
// 129), requested while nothing else owns it, made pending with interrupts
// off; counted from the instruction counter read just before interrupts
// are enabled to the handler's first instruction.
irqreturn_t percpu_bench_handler(int, void *) {
  clear_c0_cause(0x100);  // the software request, as a message handler takes it
  handler_end = ktest_dev::read(ktest_dev::ICOUNT);
  return IRQ_SERVED;
}

KTEST_F(TrapBench, PerCpuLineLatency, KTEST_NEEDS_INTERRUPTS | KTEST_EXPLICIT) {
  const unsigned line = MIPS_CPU_IRQ_BASE + 0;
  unsigned long flags;
  local_irq_save(flags);
  irq_desc *desc = irq_to_desc(line);
  if (desc->action) {
    ktest_console::printf("bench: per-CPU line busy, not measured\n");
    local_irq_restore(flags);
    return;
  }
  static int cookie;
  KTEST_EXPECT_EQ(request_irq(line, percpu_bench_handler, IRQ_REQ_PERCPU, "bench", &cookie), 0);
  for (int round = 0; round < 3; round++) {
    handler_end = 0;
    ktest_dev::write(ktest_dev::PROBE0_PC, static_cast<u32>(reinterpret_cast<unsigned long>(&percpu_bench_handler)));
    ktest_dev::write(ktest_dev::PROBE_CTRL, 1);
    set_c0_cause(0x100);
    const u32 start = ktest_dev::read(ktest_dev::ICOUNT);
    local_irq_enable();
    bench_spin();
    local_irq_disable();
    KTEST_EXPECT_TRUE(handler_end != 0);
    const u32 entry = ktest_dev::read(ktest_dev::PROBE0_ICOUNT) - start;
    ktest_console::printf("bench: per-CPU interrupt entry: %u guest instructions from enabling a pending processor line "
               "to the handler's first instruction\n",
               entry);
  }
  KTEST_EXPECT_EQ(kstat_irqs(line) >= 3, true);
  free_irq(line, &cookie);
  local_irq_restore(flags);
}

}  // namespace
