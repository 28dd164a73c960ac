// The context switch on the processor: two kernel threads made with
// copy_thread (as fork makes them: the parent's records copied, the
// scheduler's fork steps, then copy_thread) switch back and forth through
// the scheduler and `resume`.  Before each switch a thread loads a table
// of values into s0-s7 and fp; after it is switched back in it checks the
// registers, its stack pointer, `current`, the thread record in gp,
// kernelsp and the Status interrupt mask (which the other thread has
// scrambled in its saved copy meanwhile: the CPU's mask must win).
//
// make bench: guest instructions per switch between the two threads.
#include "host/ktest.h"
#include "ktest/console.h"
#include "ktest/task.h"
#include "ktest/testdev.h"

#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/switch_to.h>
#include <mips/thread_cpu_state.h>
#include <mips/trap_services.h>
#include <mips/vazudav.h>
#include <varnu/sprintf.h>
#include <varnu/sched.h>
#include <varnu/start_kernel.h>
#include <varnu/string.h>

// switch_probe(in, out): loads s0-s7 and fp from in[0..8], stores the
// stack pointer in out[10], calls switch_probe_sleep (which switches to
// the other thread), and after the switch back stores s0-s7, fp and sp in
// out[0..9].  The caller's callee-saved registers are kept.
extern "C" {
void switch_probe(const unsigned long *in, unsigned long *out);
void switch_probe_sleep();
}

__asm__(R"(
	.text
	.set	push
	.set	noreorder
	.globl	switch_probe
	.type	switch_probe, @function
switch_probe:
	addiu	$29, $29, -64
	sw	$31, 60($29)
	sw	$30, 56($29)
	sw	$23, 52($29)
	sw	$22, 48($29)
	sw	$21, 44($29)
	sw	$20, 40($29)
	sw	$19, 36($29)
	sw	$18, 32($29)
	sw	$17, 28($29)
	sw	$16, 24($29)
	sw	$5, 16($29)
	lw	$16, 0($4)
	lw	$17, 4($4)
	lw	$18, 8($4)
	lw	$19, 12($4)
	lw	$20, 16($4)
	lw	$21, 20($4)
	lw	$22, 24($4)
	lw	$23, 28($4)
	lw	$30, 32($4)
	jal	switch_probe_sleep
	 sw	$29, 40($5)
	lw	$5, 16($29)
	sw	$16, 0($5)
	sw	$17, 4($5)
	sw	$18, 8($5)
	sw	$19, 12($5)
	sw	$20, 16($5)
	sw	$21, 20($5)
	sw	$22, 24($5)
	sw	$23, 28($5)
	sw	$30, 32($5)
	sw	$29, 36($5)
	lw	$16, 24($29)
	lw	$17, 28($29)
	lw	$18, 32($29)
	lw	$19, 36($29)
	lw	$20, 40($29)
	lw	$21, 44($29)
	lw	$22, 48($29)
	lw	$23, 52($29)
	lw	$30, 56($29)
	lw	$31, 60($29)
	jr	$31
	 addiu	$29, $29, 64
	.size	switch_probe, . - switch_probe
	.set	pop
)");

namespace {

using namespace varnu;

constexpr int ROUNDS = 8;
constexpr int BENCH_ROUNDS = 64;
constexpr unsigned long MAGIC = 0x5717c4ed;

using ktest::kthread;

// One side of the ping-pong.
struct side {
  kthread *k;
  side *peer;
  unsigned long seed;
  int rounds;
  // What the thread saw when it started.
  void *arg_seen;
  task_struct *current_at_start;
  unsigned long sp_at_start;
  // Per round: the table of registers, sp, current, gp, kernelsp, status.
  unsigned long in[ROUNDS][9];
  unsigned long out[ROUNDS][11];
  task_struct *current_after[ROUNDS];
  unsigned long gp_after[ROUNDS];
  unsigned long kernelsp_after[ROUNDS];
  unsigned long im_before[ROUNDS], im_after[ROUNDS];
  unsigned long canary;
  bool finished;
  bool scramble_peer_status;
  u32 icount_start, icount_end;
};

kthread threads[8];
side sides[8];

side *side_of(task_struct *t) {
  for (side &s : sides)
    if (s.k && &s.k->task == t) return &s;
  return nullptr;
}

[[noreturn]] void sleep_forever() {
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
  }
}

[[noreturn]] int ping_pong(void *arg) {
  side *s = static_cast<side *>(arg);
  s->arg_seen = arg;
  s->current_at_start = current;
  __asm__ __volatile__("move %0, $29" : "=r"(s->sp_at_start));
  volatile unsigned long canary = MAGIC ^ s->seed;
  for (int r = 0; r < s->rounds; r++) {
    if (r < ROUNDS) {
      for (int i = 0; i < 9; i++) s->in[r][i] = (s->seed << 16) ^ static_cast<unsigned long>(r << 8) ^ (0x01010101u * i);
      s->im_before[r] = read_c0_status() & 0xff00;
      switch_probe(s->in[r], s->out[r]);
      s->current_after[r] = current;
      __asm__ __volatile__("move %0, $28" : "=r"(s->gp_after[r]));
      s->kernelsp_after[r] = kernelsp[0];
      s->im_after[r] = read_c0_status() & 0xff00;
    } else {
      unsigned long in[9] = {}, out[11];
      switch_probe(in, out);
    }
  }
  s->canary = canary;
  s->finished = true;
  // The peer is asleep in its last switch: let it finish too.
  wake_up_process(&s->peer->k->task);
  sleep_forever();
}

}  // namespace

extern "C" void switch_probe_sleep() {
  side *s = side_of(current);
  if (s->scramble_peer_status) {
    // The sleeping peer's saved Status gets a different interrupt mask and
    // interrupt-enable bit: the switch must keep those of the CPU.
    unsigned long &st = s->peer->k->task.thread.cp0_status;
    st = (st ^ 0xfc00) & ~1UL;
  }
  set_current_state(TASK_UNINTERRUPTIBLE);
  wake_up_process(&s->peer->k->task);
  schedule();
}

namespace {

// A kernel thread as fork makes one from the current task.
void make_thread(kthread &k, side &s, const char *name) {
  ktest::make_kernel_thread(k, reinterpret_cast<unsigned long>(&ping_pong), reinterpret_cast<unsigned long>(&s), name);
}

void run_pair(int first, int rounds, bool scramble) {
  for (int i = first; i < first + 2; i++) {
    varnu::memset(&sides[i], 0, sizeof(sides[i]));
    sides[i].k = &threads[i];
    sides[i].peer = &sides[first + (i - first + 1) % 2];
    sides[i].seed = 0xa0 + static_cast<unsigned long>(i);
    sides[i].rounds = rounds;
    sides[i].scramble_peer_status = scramble;
  }
  make_thread(threads[first], sides[first], "switch-a");
  make_thread(threads[first + 1], sides[first + 1], "switch-b");
}

void start_pair(int first) {
  wake_up_new_task(&threads[first].task);
  wake_up_new_task(&threads[first + 1].task);
  // The boot thread is the idle task: it runs again once both sleep.
  for (int spin = 0; spin < 1000 && !(sides[first].finished && sides[first + 1].finished); spin++) schedule();
}

KTEST_F(SwitchThreads, CopyThreadPreparesAKernelThread, KTEST_NEEDS_SCHEDULER) {
  run_pair(0, ROUNDS, true);
  for (int i = 0; i < 2; i++) {
    task_struct &t = threads[i].task;
    const register_frame *f = task_pt_regs(&t);
    KTEST_EXPECT_EQ(reinterpret_cast<unsigned long>(f),
                    reinterpret_cast<unsigned long>(&threads[i].stack) + THREAD_SIZE - 32 - sizeof(register_frame));
    KTEST_EXPECT_EQ(t.thread.reg29, reinterpret_cast<unsigned long>(f));
    KTEST_EXPECT_EQ(t.thread.reg31, reinterpret_cast<unsigned long>(&ret_from_kernel_thread));
    KTEST_EXPECT_EQ(t.thread.reg16, reinterpret_cast<unsigned long>(&ping_pong));
    KTEST_EXPECT_EQ(t.thread.reg17, reinterpret_cast<unsigned long>(&sides[i]));
    KTEST_EXPECT_EQ(t.thread.cp0_status & 0x60000000UL, 0u);
    KTEST_EXPECT_EQ(f->c0_status, t.thread.cp0_status | ST0_EXL);
    u32 nonzero = 0;
    for (u32 r : f->regs) nonzero |= r;
    KTEST_EXPECT_EQ(nonzero, 0u);
    KTEST_EXPECT_EQ(threads[i].stack.head.access_limit, KERNEL_ACCESS_LIMIT);
  }
}

KTEST_F(SwitchThreads, PingPongKeepsRegistersStackAndCurrent, KTEST_NEEDS_SCHEDULER) {
  task_struct *boot = current;
  const unsigned long boot_gp = reinterpret_cast<unsigned long>(current_thread_info());
  run_pair(2, ROUNDS, true);
  start_pair(2);
  KTEST_EXPECT_EQ(current, boot);
  KTEST_EXPECT_EQ(reinterpret_cast<unsigned long>(current_thread_info()), boot_gp);
  KTEST_EXPECT_EQ(kernelsp[0], boot_gp + THREAD_SIZE - 32);
  for (int i = 2; i < 4; i++) {
    side &s = sides[i];
    const unsigned long base = reinterpret_cast<unsigned long>(&threads[i].stack);
    KTEST_EXPECT_TRUE(s.finished);
    // The thread started in its function with its argument, on its stack.
    KTEST_EXPECT_EQ(s.arg_seen, static_cast<void *>(&s));
    KTEST_EXPECT_EQ(s.current_at_start, &threads[i].task);
    KTEST_EXPECT_GT(s.sp_at_start, base + sizeof(thread_stack_head));
    KTEST_EXPECT_LT(s.sp_at_start, base + THREAD_SIZE - 32 - sizeof(register_frame));
    KTEST_EXPECT_EQ(s.canary, MAGIC ^ s.seed);
    for (int r = 0; r < ROUNDS; r++) {
      for (int reg = 0; reg < 9; reg++) KTEST_EXPECT_EQ(s.out[r][reg], s.in[r][reg]);
      KTEST_EXPECT_EQ(s.out[r][9], s.out[r][10]);  // sp after == sp before
      KTEST_EXPECT_EQ(s.current_after[r], &threads[i].task);
      KTEST_EXPECT_EQ(s.gp_after[r], base);
      KTEST_EXPECT_EQ(s.kernelsp_after[r], base + THREAD_SIZE - 32);
      KTEST_EXPECT_EQ(s.im_after[r], s.im_before[r]);
    }
  }
  // Each thread was switched out once per round and once more to sleep.
  KTEST_EXPECT_GE(threads[2].task.voluntary_switches + threads[2].task.involuntary_switches,
                  static_cast<unsigned long>(ROUNDS));
}

KTEST_F(SwitchThreads, WaitChannelOfASleepingThread, KTEST_NEEDS_SCHEDULER) {
  // Both threads of the pair sleep after their rounds: the report names
  // the kernel text that called into the scheduler.
  run_pair(4, 2, false);
  start_pair(4);
  KTEST_EXPECT_TRUE(sides[4].finished && sides[5].finished);
  frame_info_init();
  KTEST_EXPECT_GE(schedule_mfi.return_slot, 0);
  for (int i = 4; i < 6; i++) {
    const unsigned long w = get_wchan(&threads[i].task);
    // The saved return address of the scheduler's frame leads back into
    // the scheduler's text (schedule called it).
    KTEST_EXPECT_TRUE(in_sched_functions(thread_saved_pc(&threads[i].task)));
    KTEST_EXPECT_TRUE(__kernel_text_address(w));
    KTEST_EXPECT_FALSE(in_sched_functions(w));
  }
  KTEST_EXPECT_EQ(get_wchan(current), 0u);
}

// make bench: the instructions the CPU retires per switch while two
// kernel threads wake each other and sleep (wake-up, schedule, the
// processor steps and resume).
KTEST_F(SwitchBench, PingPong, KTEST_NEEDS_SCHEDULER | KTEST_EXPLICIT) {
  run_pair(6, BENCH_ROUNDS, false);
  const u32 start = ktest_dev::read(ktest_dev::ICOUNT);
  start_pair(6);
  const u32 end = ktest_dev::read(ktest_dev::ICOUNT);
  KTEST_EXPECT_TRUE(sides[6].finished && sides[7].finished);
  // 2 * BENCH_ROUNDS switches between the threads, plus the first two and
  // the last two through the boot thread.
  const u32 switches = 2 * BENCH_ROUNDS + 4;
  char text[160];
  snprintf(text, sizeof(text), "bench: context switch between two kernel threads: %u guest instructions per switch (%u switches)\n",
           (end - start) / switches, switches);
  ktest_console::write(text);
  KTEST_EXPECT_GT(end - start, 0u);
}

}  // namespace
