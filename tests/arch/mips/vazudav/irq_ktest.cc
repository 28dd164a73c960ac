// The platform's interrupt dispatch on the processor, driven through the
// board simulator's test device (boardsim --test-device): level-2 lines
// are served in word order, lowest bit first; the bank-A line before the
// timer; a line nobody handles is reported and stays masked; handlers run
// with interrupts disabled in hard-interrupt context, with the interrupted
// frame in the thread record.
#include "host/ktest.h"
#include "ktest/testdev.h"
#include "ktest/timer_line.h"

#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/thread_info.h>
#include <mips/tlbex.h>
#include <mips/traps.h>
#include <varnu/irq.h>
#include <varnu/errno.h>
#include <varnu/bitops.h>
#include <varnu/irqflags.h>
#include <varnu/string.h>

namespace {

using namespace varnu;

constexpr int MAX_SEEN = 8;
int seen[MAX_SEEN];
int nseen;
bool handler_irqs_enabled;
bool handler_outside_hardirq;
u32 handler_exccode;
bool handler_frame_on_stack;

void reset_seen() {
  nseen = 0;
  handler_irqs_enabled = handler_outside_hardirq = handler_frame_on_stack = false;
  handler_exccode = 99;
}

irqreturn_t record(int irq, void *) {
  if (nseen < MAX_SEEN) seen[nseen++] = irq;
  if (!irqs_disabled()) handler_irqs_enabled = true;
  if (!(current_thread_info()->preempt_count & HARDIRQ_OFFSET)) handler_outside_hardirq = true;
  if (register_frame *regs = current_thread_info()->regs) {
    handler_exccode = cause_exccode(regs->c0_cause);
    const unsigned long base = reinterpret_cast<unsigned long>(current_thread_info());
    const unsigned long at = reinterpret_cast<unsigned long>(regs);
    handler_frame_on_stack = at > base && at + sizeof(*regs) <= base + THREAD_SIZE;
  }
  if (irq <= 96)
    ktest_dev::set_line(static_cast<unsigned>(irq), false);
  else if (irq == 136)
    write_c0_compare(read_c0_count() - 1);  // the next match is far away
  return IRQ_SERVED;
}

// Interrupts on until `want` handlers ran (or a bound), then off again.
void serve(int want) {
  local_irq_enable();
  for (int i = 0; i < 100000 && nseen < want; i++) __asm__ __volatile__("nop");
  local_irq_disable();
}

KTEST_F(IrqDispatch, LevelTwoLinesInWordOrder, KTEST_NEEDS_INTERRUPTS) {
  reset_seen();
  unsigned long flags;
  local_irq_save(flags);
  KTEST_EXPECT_EQ(request_irq(5, record, 0, "test5", nullptr), 0);
  KTEST_EXPECT_EQ(request_irq(40, record, 0, "test40", nullptr), 0);
  KTEST_EXPECT_EQ(request_irq(40, record, 0, "again", nullptr), -EBUSY);
  ktest_dev::set_line(40, true);
  ktest_dev::set_line(5, true);
  serve(2);
  free_irq(5, nullptr);
  free_irq(40, nullptr);
  local_irq_restore(flags);
  KTEST_EXPECT_EQ(nseen, 2);
  KTEST_EXPECT_EQ(seen[0], 5);
  KTEST_EXPECT_EQ(seen[1], 40);
  KTEST_EXPECT_FALSE(handler_irqs_enabled);
  KTEST_EXPECT_FALSE(handler_outside_hardirq);
  KTEST_EXPECT_EQ(handler_exccode, 0u);
  KTEST_EXPECT_TRUE(handler_frame_on_stack);
  // Back outside: the thread record's frame and the counts as before.
  KTEST_EXPECT_EQ(current_thread_info()->regs, nullptr);
  KTEST_EXPECT_EQ(current_thread_info()->preempt_count & IRQ_CONTEXT_MASK, 0);
  // Bank A: every line masked again, processor line 2 enabled.
  KTEST_EXPECT_EQ(ioread32(static_cast<char __iomem *>(zzr_io(ZZR_L2_BANK_A)) + ZZR_L2_MASK_STATUS), 0xffffffffu);
  KTEST_EXPECT_TRUE(read_c0_status() & (1UL << 10));
}

KTEST_F(IrqDispatch, BankABeforeTheTimer, KTEST_NEEDS_INTERRUPTS) {
  reset_seen();
  unsigned long flags;
  local_irq_save(flags);
  KTEST_EXPECT_EQ(request_irq(9, record, 0, "test9", nullptr), 0);
  ktest_timer::loan timer;  // the tick's line, given back at the end
  timer.take();
  KTEST_EXPECT_EQ(request_irq(MIPS_CPU_IRQ_BASE + 7, record, IRQ_REQ_PERCPU, "timer", nullptr), 0);
  // Processor lines 7 (the count/compare timer) and 2 (bank A) both pending.
  write_c0_compare(read_c0_count() + 200);
  for (int i = 0; i < 100000 && !(read_c0_cause() & (0x100UL << 7)); i++) __asm__ __volatile__("nop");
  ktest_dev::set_line(9, true);
  const unsigned long pending = read_c0_cause() & (0x100UL << 7 | 0x100UL << 2);
  serve(2);
  free_irq(9, nullptr);
  free_irq(MIPS_CPU_IRQ_BASE + 7, nullptr);
  local_irq_restore(flags);
  KTEST_EXPECT_EQ(pending, 0x100UL << 7 | 0x100UL << 2);
  KTEST_EXPECT_EQ(nseen, 2);
  KTEST_EXPECT_EQ(seen[0], 9);
  KTEST_EXPECT_EQ(seen[1], 136);
  KTEST_EXPECT_FALSE(read_c0_status() & (0x100UL << 7));  // freed: masked again
  local_irq_save(flags);
  timer.give_back();
  local_irq_restore(flags);
}

// A line the core enabled without a handler is masked by its level flow
// and left pending; a line whose flow handler is the fallback one reports
// "unexpected IRQ # 33" (the simulator scenario reads it).
bool stray_seen;

void stray_flow(irq_desc *desc) {
  stray_seen = true;
  ktest_dev::set_line(33, false);  // the device lets go, as a driver would make it
  handle_bad_irq(desc);
}

KTEST_F(IrqDispatch, StrayLineIsReported, KTEST_NEEDS_INTERRUPTS) {
  reset_seen();
  unsigned long flags;
  local_irq_save(flags);
  enable_irq(33);
  ktest_dev::set_line(33, true);
  serve(1);
  const u32 mask = ioread32(static_cast<char __iomem *>(zzr_io(ZZR_L2_BANK_A)) + ZZR_L2_MASK_STATUS + 4);
  const bool pending = irq_to_desc(33)->istate & IRQS_PENDING;
  disable_irq(33);
  irq_desc *desc = irq_to_desc(33);
  desc->handle_irq = stray_flow;
  stray_seen = false;
  enable_irq(33);
  local_irq_enable();
  for (int i = 0; i < 100000 && !stray_seen; i++) __asm__ __volatile__("nop");
  local_irq_disable();
  disable_irq(33);
  desc->handle_irq = handle_level_irq;
  desc->istate &= ~IRQS_PENDING;
  local_irq_restore(flags);
  KTEST_EXPECT_EQ(nseen, 0);
  KTEST_EXPECT_TRUE(mask & 1);
  KTEST_EXPECT_TRUE(pending);
  KTEST_EXPECT_TRUE(stray_seen);
}

// An interrupt of kernel code never reschedules on its return, even when
// its handler asked for it: the request waits for the next return to user
// mode or scheduling point (the scheduler's stand-in would clear it).
irqreturn_t ask_resched(int irq, void *dev) {
  set_bit(TIF_NEED_RESCHED, &current_thread_info()->flags);
  return record(irq, dev);
}

KTEST_F(IrqDispatch, NoReschedulingOnReturnToKernel, KTEST_NEEDS_INTERRUPTS) {
  reset_seen();
  unsigned long flags;
  local_irq_save(flags);
  KTEST_EXPECT_EQ(request_irq(12, ask_resched, 0, "resched", nullptr), 0);
  ktest_dev::set_line(12, true);
  serve(1);
  free_irq(12, nullptr);
  const bool still = test_bit(TIF_NEED_RESCHED, &current_thread_info()->flags);
  clear_bit(TIF_NEED_RESCHED, &current_thread_info()->flags);
  local_irq_restore(flags);
  KTEST_EXPECT_EQ(nseen, 1);
  KTEST_EXPECT_TRUE(still);
}

// The vectored-interrupt template, copied and patched as set_vi_handler
// would on a processor with vectored interrupts (here with the dispatcher
// as its handler, installed as the handler of code 0), serves an interrupt
// as the interrupt stub does.
alignas(32) u32 vi_copy[64];

KTEST_F(IrqDispatch, VectoredInterruptTemplate, KTEST_NEEDS_INTERRUPTS) {
  const unsigned long n = static_cast<unsigned long>(except_vec_vi_end - rollback_except_vec_vi);
  KTEST_EXPECT_TRUE(n <= sizeof(vi_copy));
  if (n > sizeof(vi_copy)) return;
  varnu::memcpy(vi_copy, rollback_except_vec_vi, n);
  const u32 h = static_cast<u32>(reinterpret_cast<unsigned long>(&plat_irq_dispatch));
  u32 *lui = vi_copy + (except_vec_vi_lui - rollback_except_vec_vi) / 4;
  u32 *ori = vi_copy + (except_vec_vi_ori - rollback_except_vec_vi) / 4;
  *lui = (*lui & 0xffff0000u) | (h >> 16);
  *ori = (*ori & 0xffff0000u) | (h & 0xffffu);
  local_flush_icache_range(reinterpret_cast<unsigned long>(vi_copy), reinterpret_cast<unsigned long>(vi_copy) + n);

  reset_seen();
  unsigned long flags;
  local_irq_save(flags);
  const unsigned long old = set_except_vector(0, vi_copy);
  KTEST_EXPECT_EQ(request_irq(7, record, 0, "vi", nullptr), 0);
  ktest_dev::set_line(7, true);
  serve(1);
  set_except_vector(0, reinterpret_cast<void *>(old));
  free_irq(7, nullptr);
  local_irq_restore(flags);
  KTEST_EXPECT_EQ(nseen, 1);
  KTEST_EXPECT_EQ(seen[0], 7);
  KTEST_EXPECT_FALSE(handler_irqs_enabled);
  KTEST_EXPECT_FALSE(handler_outside_hardirq);
  KTEST_EXPECT_EQ(handler_exccode, 0u);
  KTEST_EXPECT_TRUE(handler_frame_on_stack);
  KTEST_EXPECT_EQ(current_thread_info()->regs, nullptr);
  KTEST_EXPECT_EQ(current_thread_info()->preempt_count & IRQ_CONTEXT_MASK, 0);
}

}  // namespace
