// Exceptions from user mode: the frame goes directly below this CPU's
// kernelsp, whatever the user stack pointer holds, with the user's Status
// (KSU user, CU0 clear); the user-local read (RDHWR $3, $29) is served by
// the fast path from the thread record below kernelsp, and every other
// RDHWR by the reserved-instruction handler's emulation, as is the
// user-local read with "rdhwr_noopt".
//
// The test runs a few words of user code at 0x00400000 (a wired TLB entry
// onto a kernel page) on a kernel stack of its own; the code ends in a
// BREAK, whose die-chain event the test takes to turn the frame back into
// one that returns to kernel mode.
#include "host/ktest.h"

#include <asm/mipsregs.h>
#include <asm/register_frame.h>
#include <asm/thread_info.h>
#include <asm/tlbex.h>
#include <asm/trap_services.h>
#include <asm/traps.h>
#include <varnu/irqflags.h>
#include <varnu/notifier.h>
#include <varnu/sched.h>
#include <varnu/string.h>

extern "C" {
void user_trip(unsigned long entry, unsigned long user_sp);
extern char user_trip_resume[];
extern unsigned long user_trip_sp, user_trip_gp;
extern char handle_ri[], handle_ri_rdhwr[];
}
extern unsigned long kernelsp[2] __asm__("kernelsp");

__asm__(R"(
	.data
	.balign	4
	.globl	user_trip_sp, user_trip_gp
user_trip_sp:	.word	0
user_trip_gp:	.word	0

	.text
	.set	push
	.set	noreorder
	.set	noat
	.globl	user_trip, user_trip_resume
	.type	user_trip, @function
/* user_trip(entry, user sp): into user mode at entry; back at user_trip_resume. */
user_trip:
	addiu	$29, $29, -48
	sw	$31, 44($29)
	sw	$30, 40($29)
	sw	$28, 36($29)
	sw	$23, 32($29)
	sw	$22, 28($29)
	sw	$21, 24($29)
	sw	$20, 20($29)
	sw	$19, 16($29)
	sw	$18, 12($29)
	sw	$17, 8($29)
	sw	$16, 4($29)
	lui	$8, %hi(user_trip_sp)
	sw	$29, %lo(user_trip_sp)($8)
	lui	$8, %hi(user_trip_gp)
	sw	$28, %lo(user_trip_gp)($8)
	mtc0	$4, $14			/* EPC: the user entry */
	mfc0	$8, $12
	li	$9, ~0x1000001f		/* CU0, KSU, ERL, EXL, IE */
	and	$8, $8, $9
	ori	$8, $8, 0x12		/* user mode, exception level until ERET */
	mtc0	$8, $12
	ssnop
	ssnop
	ssnop
	ehb
	move	$29, $5
	move	$3, $0
	move	$4, $0
	move	$5, $0
	li	$6, 0x66666666
	eret
user_trip_resume:
	lw	$16, 4($29)
	lw	$17, 8($29)
	lw	$18, 12($29)
	lw	$19, 16($29)
	lw	$20, 20($29)
	lw	$21, 24($29)
	lw	$22, 28($29)
	lw	$23, 32($29)
	lw	$28, 36($29)
	lw	$30, 40($29)
	lw	$31, 44($29)
	jr	$31
	 addiu	$29, $29, 48
	.size	user_trip, . - user_trip
	.set	pop
)");

namespace {

using namespace varnu;

constexpr unsigned long USER_CODE_VA = 0x00400000;
constexpr unsigned long USER_SP = 0x7ffe0000;  // nothing there
constexpr unsigned long USER_TP = 0x12345678;
constexpr unsigned long IM5 = 0x100UL << 5;

alignas(8192) u32 user_pages[2048];
alignas(8192) unsigned char user_kstack[8192];

// rdhwr $3, $29 (the fast path); rdhwr $4, $29 and rdhwr $5, $2 (Count)
// through the emulation; rdhwr $6, $4 (no such register: skipped); break.
constexpr u32 user_code[] = {0x7c03e83b, 0x7c04e83b, 0x7c05103b, 0x7c06203b, 0x01dc000d};

bool armed;
int hits;
// The return-path record: the first BREAK leaves work for the return to
// user mode and changes the live Status; the second comes back.
bool work_mode;
u32 flags_at_second;
register_frame *seen_at;
register_frame seen;

int trip_back(notifier *, unsigned long val, void *data) {
  if (!armed || val != DIE_TRAP) return NOTIFY_DONE;
  register_frame *regs = static_cast<die_args *>(data)->regs;
  if (work_mode && hits++ == 0) {
    // Back to user mode past the BREAK, with a reschedule, a signal and a
    // resume notification pending, and an interrupt mask bit changed in
    // the live Status (the simulated processor has no FPU: CU1 reads 0).
    current_thread_info()->flags |= 1u << TIF_NEED_RESCHED | 1u << TIF_SIGPENDING | 1u << TIF_NOTIFY_RESUME;
    set_c0_status(IM5);
    regs->c0_epc += 4;
    return NOTIFY_STOP;
  }
  if (work_mode) {
    flags_at_second = static_cast<u32>(current_thread_info()->flags);
    hits = 1;
  } else {
    hits++;
  }
  seen_at = regs;
  seen = *regs;
  // Back to kernel mode at user_trip_resume on the test's own stack.
  regs->c0_status = (regs->c0_status & ~0x18u) | static_cast<u32>(ST0_CU0);
  regs->c0_epc = static_cast<u32>(reinterpret_cast<unsigned long>(user_trip_resume));
  regs->regs[29] = static_cast<u32>(user_trip_sp);
  regs->regs[28] = static_cast<u32>(user_trip_gp);
  return NOTIFY_STOP;
}
notifier trip_notifier = {trip_back, nullptr, 10};
bool registered;

void run_user_code(const u32 *code = user_code, unsigned long bytes = sizeof(user_code)) {
  if (!registered) {
    register_die_notifier(&trip_notifier);
    registered = true;
  }
  varnu::memcpy(user_pages, code, bytes);
  local_flush_icache_range(reinterpret_cast<unsigned long>(user_pages),
                           reinterpret_cast<unsigned long>(user_pages) + bytes);

  // The user thread's record at the base of its kernel stack.
  thread_stack_head *head = reinterpret_cast<thread_stack_head *>(user_kstack);
  *head = *current_thread_info();
  head->user_thread_pointer = USER_TP;
  head->access_limit = USER_ACCESS_LIMIT;
  head->regs = nullptr;
  head->preempt_count = 0;

  unsigned long flags;
  local_irq_save(flags);
  const unsigned long saved_ksp = kernelsp[0], saved_wired = read_c0_wired(), saved_hi = read_c0_entryhi();
  kernelsp[0] = reinterpret_cast<unsigned long>(user_kstack) + THREAD_SIZE - 32;
  const unsigned long pfn = (reinterpret_cast<unsigned long>(user_pages) & 0x1fffffffUL) >> 12;
  write_c0_wired(1);
  write_c0_index(0);
  write_c0_entryhi(USER_CODE_VA);
  write_c0_entrylo0((pfn << 6) | (3 << 3) | 0x2 | 0x1);
  write_c0_entrylo1(((pfn + 1) << 6) | (3 << 3) | 0x2 | 0x1);
  write_c0_pagemask(0);
  ehb();
  __asm__ __volatile__("tlbwi\n\tehb" ::: "memory");

  // The user thread is the boot task on a second kernel stack: while it
  // runs, its task names that stack, so that the scheduler's flag updates
  // reach the record the return path reads.
  task_struct *task = head->task;
  void *saved_stack = task ? task->stack : nullptr;
  if (task) task->stack = head;

  hits = 0;
  armed = true;
  user_trip(USER_CODE_VA, USER_SP);
  armed = false;

  if (task) task->stack = saved_stack;

  write_c0_index(0);
  write_c0_entryhi(0x80000000UL);
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  ehb();
  __asm__ __volatile__("tlbwi\n\tehb" ::: "memory");
  write_c0_wired(saved_wired);
  write_c0_entryhi(saved_hi);
  kernelsp[0] = saved_ksp;
  local_irq_restore(flags);
}

void check_trip(ktest_ctx *ktest_ctx_) {
  KTEST_EXPECT_EQ(hits, 1);
  const unsigned long frame_at = reinterpret_cast<unsigned long>(user_kstack) + THREAD_SIZE - 32 - FRAME_SIZE;
  KTEST_EXPECT_EQ(reinterpret_cast<unsigned long>(seen_at), frame_at);
  KTEST_EXPECT_EQ(seen.regs[29], USER_SP);
  KTEST_EXPECT_EQ(seen.regs[0], 0u);
  KTEST_EXPECT_EQ(seen.c0_status & (ST0_KSU | ST0_CU0 | ST0_EXL), 0x10u | ST0_EXL);
  KTEST_EXPECT_EQ(cause_exccode(seen.c0_cause), 9u);
  KTEST_EXPECT_EQ(seen.c0_epc, USER_CODE_VA + 16);
  KTEST_EXPECT_EQ(seen.regs[3], USER_TP);
  KTEST_EXPECT_EQ(seen.regs[4], USER_TP);
  KTEST_EXPECT_NE(seen.regs[5], 0u);
  KTEST_EXPECT_EQ(seen.regs[6], 0x66666666u);
}

KTEST_F(TrapUser, FrameBelowKernelspAndUserLocalRead, KTEST_NEEDS_EXCEPTIONS) {
  run_user_code();
  check_trip(ktest_ctx_);
}

KTEST_F(TrapUser, UserLocalReadWithoutTheFastPath, KTEST_NEEDS_EXCEPTIONS) {
  unsigned long flags;
  local_irq_save(flags);
  set_except_vector(10, handle_ri);
  run_user_code();
  set_except_vector(10, handle_ri_rdhwr);
  local_irq_restore(flags);
  check_trip(ktest_ctx_);
}

// The return to user mode runs the pending work (the scheduler and the
// signal-delivery stand-in clear their flags: it waits for the image to
// start the scheduler, since schedule() needs the boot task), and the restored
// Status takes the interrupt mask from the live register, the mode bits
// from the frame.
constexpr u32 work_code[] = {0x0000000d, 0x0000000d};  // break; break

KTEST_F(TrapUser, ReturnToUserRunsTheWorkAndMergesStatus, KTEST_NEEDS_EXCEPTIONS | KTEST_NEEDS_SCHEDULER) {
  const unsigned long live = read_c0_status();
  work_mode = true;
  flags_at_second = ~0u;
  run_user_code(work_code, sizeof(work_code));
  work_mode = false;
  clear_c0_status(IM5);
  KTEST_EXPECT_FALSE(live & IM5);
  KTEST_EXPECT_EQ(hits, 1);
  KTEST_EXPECT_EQ(flags_at_second & TIF_WORK_MASK_BITS, 0u);
  KTEST_EXPECT_EQ(seen.c0_epc, USER_CODE_VA + 4);
  KTEST_EXPECT_EQ(seen.c0_status & (ST0_KSU | ST0_CU0 | ST0_EXL), 0x10u | ST0_EXL);
  KTEST_EXPECT_EQ(seen.c0_status & 0xff00, (live | IM5) & 0xff00);
}

}  // namespace
