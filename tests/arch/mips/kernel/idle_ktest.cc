// The idle wait against the interrupt that wakes it: the simulator's test
// device raises a line when the processor reaches each instruction of
// r4k_wait and its wait region in turn; the handler sets need-resched.
// arch_cpu_idle must come back at once every time, never sleeping through
// the wake-up in WAIT.  A count/compare interrupt a little later is the
// backstop that ends a lost wake-up (and counts as a failure).  Without
// the rollback stub the same race does lose the wake-up.
#include "host/ktest.h"
#include "ktest/testdev.h"
#include "ktest/timer_line.h"

#include <mips/irq.h>
#include <mips/mipsregs.h>
#include <mips/thread_info.h>
#include <mips/traps.h>
#include <varnu/bitops.h>
#include <varnu/irq.h>
#include <varnu/irqflags.h>

extern "C" char handle_int[], rollback_handle_int[];

namespace {

using namespace varnu;

constexpr unsigned WAKE_LINE = 20;
constexpr unsigned long BACKSTOP_COUNTS = 200000;

int wakes;
bool backstop;

irqreturn_t wake(int, void *) {
  ktest_dev::set_line(WAKE_LINE, false);
  set_bit(TIF_NEED_RESCHED, &current_thread_info()->flags);
  wakes++;
  return IRQ_SERVED;
}

irqreturn_t late(int, void *) {
  backstop = true;
  write_c0_compare(read_c0_count() - 1);
  return IRQ_SERVED;
}

struct race_result {
  int wakes;
  bool backstop, resched, trigger_left;
};

// One idle entry with the wake-up raised at `at`.
race_result race(const char *at) {
  local_irq_disable();
  clear_bit(TIF_NEED_RESCHED, &current_thread_info()->flags);
  wakes = 0;
  backstop = false;
  request_irq(WAKE_LINE, wake, 0, "wake", nullptr);
  // The backstop borrows the timer line from the tick's clock events.
  ktest_timer::loan timer;
  timer.take();
  request_irq(MIPS_CPU_IRQ_BASE + 7, late, IRQ_REQ_PERCPU, "backstop", nullptr);
  write_c0_compare(read_c0_count() + BACKSTOP_COUNTS);
  ktest_dev::trigger_at(at, WAKE_LINE);
  arch_cpu_idle();
  local_irq_disable();
  race_result r = {wakes, backstop, test_bit(TIF_NEED_RESCHED, &current_thread_info()->flags),
                   ktest_dev::trigger_armed()};
  free_irq(WAKE_LINE, nullptr);
  free_irq(MIPS_CPU_IRQ_BASE + 7, nullptr);
  write_c0_compare(read_c0_count() - 1);
  timer.give_back();
  clear_bit(TIF_NEED_RESCHED, &current_thread_info()->flags);
  ktest_dev::write(ktest_dev::TRIG_CTRL, 0);
  ktest_dev::set_line(WAKE_LINE, false);
  return r;
}

// Every instruction from r4k_wait to the end of the wait region, but the
// delay slot of the need-resched branch (an interrupt there is taken at the
// branch, which is the slot before).
constexpr int SLOTS = 24;
struct slot {
  int index;
};
constexpr slot slots[SLOTS] = {{0},  {1},  {2},  {3},  {4},  {5},  {6},  {7},  {8},  {9},  {10}, {11},
                               {12}, {13}, {14}, {15}, {16}, {17}, {18}, {19}, {20}, {21}, {22}, {23}};

KTEST_TABLE_F(IdleWait, WakeUpNeverLost, KTEST_NEEDS_INTERRUPTS, slots, c) {
  const char *first = reinterpret_cast<const char *>(r4k_wait);
  const char *region = __r4k_wait;
  const char *at = first + 4 * c.index;
  if (at >= region + 32 || at == region + 12) return;
  KTEST_EXPECT_EQ(cpu_wait, r4k_wait);
  unsigned long flags;
  local_save_flags(flags);
  race_result r = race(at);
  local_irq_restore(flags);
  KTEST_EXPECT_EQ(r.wakes, 1);
  KTEST_EXPECT_FALSE(r.backstop);
  KTEST_EXPECT_TRUE(r.resched);
  KTEST_EXPECT_FALSE(r.trigger_left);
}

// The region is 32 bytes, 32-byte aligned, with WAIT as its last word.
KTEST_F(IdleWait, Region, KTEST_NEEDS_INTERRUPTS) {
  const unsigned long region = reinterpret_cast<unsigned long>(__r4k_wait);
  KTEST_EXPECT_EQ(region & 31, 0UL);
  KTEST_EXPECT_EQ(*reinterpret_cast<const u32 *>(region + 28), 0x42000020u);  // wait
  KTEST_EXPECT_EQ(exception_handlers[0], reinterpret_cast<unsigned long>(rollback_handle_int));
}

// The same race without the rollback: an interrupt after the flag test
// returns to the WAIT, which sleeps until the backstop.
KTEST_F(IdleWait, LostWithoutTheRollback, KTEST_NEEDS_INTERRUPTS) {
  unsigned long flags;
  local_save_flags(flags);
  local_irq_disable();
  set_except_vector(0, handle_int);
  race_result r = race(__r4k_wait + 16);
  set_except_vector(0, rollback_handle_int);
  local_irq_restore(flags);
  KTEST_EXPECT_EQ(r.wakes, 1);
  KTEST_EXPECT_TRUE(r.backstop);
}

// "nowait": no idle routine; arch_cpu_idle only enables interrupts.
KTEST_F(IdleWait, NoWait, KTEST_NEEDS_INTERRUPTS) {
  void (*saved)() = cpu_wait;
  cpu_wait = nullptr;  // as before the boot-time choice
  nowait = true;
  check_wait();
  KTEST_EXPECT_EQ(cpu_wait, nullptr);
  unsigned long flags;
  local_irq_save(flags);
  arch_cpu_idle();
  KTEST_EXPECT_FALSE(irqs_disabled());
  local_irq_restore(flags);
  nowait = false;
  check_wait();
  KTEST_EXPECT_EQ(cpu_wait, saved);
}

}  // namespace
