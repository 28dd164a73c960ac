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
//
// System calls are made the same way: the user code sets its registers,
// runs SYSCALL (sometimes several) and keeps what it needs in callee-saved
// registers, which the final BREAK's frame shows.  A probe function put
// into an unused table slot (number 4017) sees the arguments a call
// receives and returns the result a case asks for.
#include "host/ktest.h"
#include "ktest/console.h"
#include "ktest/testdev.h"

#include <mips/cpu-features.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/syscalls.h>
#include <mips/thread_info.h>
#include <mips/tlbex.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <varnu/bitops.h>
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
  write_c0_entrylo1(((pfn + 1) << 6) | (3 << 3) | 0x4 | 0x2 | 0x1);  // the data page is writable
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

// --- System calls --------------------------------------------------------------------

// User programs for the system-call records, each from prog_<name> to
// prog_<name>_end, run at USER_CODE_VA; the data page is the second page
// (0x00401000, user_pages[1024] on).  Outcomes go to s0-s7 for the BREAK frame.
extern "C" {
extern char prog_numbers[], prog_numbers_end[];
extern char prog_probe[], prog_probe_end[];
extern char prog_keeps[], prog_keeps_end[];
extern char prog_stack_args[], prog_stack_args_end[];
extern char prog_stack_limits[], prog_stack_limits_end[];
extern char prog_indirect[], prog_indirect_end[];
extern char prog_sysmips[], prog_sysmips_end[];
extern char prog_exchange[], prog_exchange_end[];
extern char prog_exchange_refused[], prog_exchange_refused_end[];
extern char prog_misc[], prog_misc_end[];
extern char prog_bench[], prog_bench_syscall[], prog_bench_after[], prog_bench_end[];
extern const unsigned long sys_call_table[];
}

__asm__(R"(
	.text
	.set	push
	.set	noreorder
	.set	noat

/* Numbers outside the table and the indirect call of itself or beyond. */
prog_numbers:
	li	$2, 3999
	syscall
	move	$16, $2
	move	$17, $7
	li	$2, 4366
	syscall
	move	$18, $2
	move	$19, $7
	li	$2, 4000
	li	$4, 4000
	syscall
	move	$20, $2
	move	$21, $7
	li	$2, 4000
	li	$4, 4366
	syscall
	move	$22, $2
	move	$23, $7
	break
prog_numbers_end:

/* One call of the probe slot; the result in s0, the error flag in s1. */
prog_probe:
	li	$2, 4017
	syscall
	move	$16, $2
	move	$17, $7
	break
prog_probe_end:

/* What a call keeps: v1, s0-s7, gp, fp, ra. */
prog_keeps:
	li	$3, 0x30303030
	li	$16, 0x16161616
	li	$17, 0x17171717
	li	$18, 0x18181818
	li	$19, 0x19191919
	li	$20, 0x20202020
	li	$21, 0x21212121
	li	$22, 0x22222222
	li	$23, 0x23232323
	li	$28, 0x28282828
	li	$30, 0x30303031
	li	$31, 0x31313131
	li	$2, 4017
	syscall
	break
prog_keeps_end:

/* Arguments 1-4 from registers, 5-8 from the user stack. */
prog_stack_args:
	li	$29, 0x00401800
	li	$8, 0x55550005
	sw	$8, 16($29)
	li	$8, 0x55550006
	sw	$8, 20($29)
	li	$8, 0x55550007
	sw	$8, 24($29)
	li	$8, 0x55550008
	sw	$8, 28($29)
	li	$4, 1
	li	$5, 2
	li	$6, 3
	li	$7, 4
	li	$2, 4017
	syscall
	move	$16, $2
	move	$17, $7
	break
prog_stack_args_end:

/* Stack pointers onto nothing and at the limit. */
prog_stack_limits:
	/* a stack pointer onto nothing: the call runs with arguments 5-8 zero */
	li	$29, 0x7ffe0000
	li	$2, 4017
	syscall
	move	$16, $2
	move	$17, $7
	/* the highest accepted stack pointer, then the lowest refused one */
	li	$29, 0x7fffffdc
	li	$2, 4017
	syscall
	move	$18, $2
	move	$19, $7
	li	$29, 0x7fffffe0
	li	$2, 4017
	syscall
	move	$20, $2
	move	$21, $7
	break
prog_stack_limits_end:

/* syscall(4017, 11, 12, 13, 14, 15, 16, 17): the probe sees the shift. */
prog_indirect:
	li	$29, 0x00401800
	li	$8, 14
	sw	$8, 16($29)
	li	$8, 15
	sw	$8, 20($29)
	li	$8, 16
	sw	$8, 24($29)
	li	$8, 17
	sw	$8, 28($29)
	li	$4, 4017
	li	$5, 11
	li	$6, 12
	li	$7, 13
	li	$2, 4000
	syscall
	move	$16, $2
	move	$17, $7
	break
prog_indirect_end:

/* sysmips(7, 4), sysmips(7, 1), sysmips(7, 2), sysmips(99, 0), cachectl. */
prog_sysmips:
	li	$2, 4149
	li	$4, 7
	li	$5, 4
	syscall
	move	$16, $2
	move	$17, $7
	li	$2, 4149
	li	$4, 7
	li	$5, 1
	syscall
	move	$18, $2
	li	$2, 4149
	li	$4, 7
	li	$5, 2
	syscall
	move	$19, $2
	li	$2, 4149
	li	$4, 99
	syscall
	move	$20, $2
	move	$21, $7
	li	$2, 4148
	syscall
	move	$22, $2
	move	$23, $7
	break
prog_sysmips_end:

/* sysmips(2001, data page, 0x55) with s0-s7 and fp set: result to gp and ra. */
prog_exchange:
	li	$16, 0x16161616
	li	$17, 0x17171717
	li	$18, 0x18181818
	li	$19, 0x19191919
	li	$20, 0x20202020
	li	$21, 0x21212121
	li	$22, 0x22222222
	li	$23, 0x23232323
	li	$30, 0x30303031
	li	$2, 4149
	li	$4, 2001
	li	$5, 0x00401000
	li	$6, 0x55
	syscall
	move	$28, $2
	move	$31, $7
	break
prog_exchange_end:

/* sysmips(2001, …) at an unaligned, a kernel and an unmapped address. */
prog_exchange_refused:
	li	$2, 4149
	li	$4, 2001
	li	$5, 0x00401002
	syscall
	move	$16, $2
	move	$17, $7
	li	$2, 4149
	li	$4, 2001
	li	$5, 0x80000000
	syscall
	move	$18, $2
	move	$19, $7
	li	$2, 4149
	li	$4, 2001
	li	$5, 0x7ffe0000
	syscall
	move	$20, $2
	move	$21, $7
	break
prog_exchange_refused_end:

/* set_thread_area, then the user-local read; mmap with offset 4097. */
prog_misc:
	li	$4, 0x0badc0de
	li	$2, 4283
	syscall
	move	$16, $2
	.set	mips32r2
	rdhwr	$3, $29
	.set	mips32
	move	$17, $3
	li	$29, 0x00401800
	li	$8, 4097
	sw	$8, 20($29)
	li	$2, 4090
	syscall
	move	$18, $2
	move	$19, $7
	break
prog_misc_end:

/* make bench: one set_thread_area round trip, SYSCALL to the next instruction. */
prog_bench:
	li	$29, 0x00401800		/* arguments 5-8 on a mapped page */
	li	$4, 0x0badc0de
	li	$2, 4283
prog_bench_syscall:
	syscall
prog_bench_after:
	break
prog_bench_end:
	.set	pop
)");

namespace {

constexpr unsigned PROBE_SLOT = 17;  // number 4017 has no function of its own

long probe_result;
int probe_calls;
u32 probe_args[8];

extern "C" long syscall_probe(long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8) {
  const long a[] = {a1, a2, a3, a4, a5, a6, a7, a8};
  for (int i = 0; i < 8; i++) probe_args[i] = static_cast<u32>(a[i]);
  probe_calls++;
  return probe_result;
}

// Runs a user program with the probe in its slot; the BREAK frame is `seen`.
void run_program(const char *start, const char *end) {
  unsigned long *slot = const_cast<unsigned long *>(&sys_call_table[PROBE_SLOT]);
  const unsigned long saved = *slot;
  *slot = reinterpret_cast<unsigned long>(&syscall_probe);
  probe_calls = 0;
  varnu::memset(probe_args, 0xee, sizeof(probe_args));
  run_user_code(reinterpret_cast<const u32 *>(start), static_cast<unsigned long>(end - start));
  *slot = saved;
}

constexpr u32 ENOSYS_NR = 89, EINVAL_NR = 22, EFAULT_NR = 14;

}  // namespace

KTEST_F(Syscall, NumbersOutsideTheTableFailWithEnosys, KTEST_NEEDS_EXCEPTIONS) {
  KTEST_EXPECT_EQ(sys_call_table[PROBE_SLOT], reinterpret_cast<unsigned long>(&sys_ni_syscall));
  run_program(prog_numbers, prog_numbers_end);
  KTEST_EXPECT_EQ(hits, 1);
  const u32 want[] = {ENOSYS_NR, 1, ENOSYS_NR, 1, ENOSYS_NR, 1, ENOSYS_NR, 1};  // 3999, 4366, 4000(4000), 4000(4366)
  for (int i = 0; i < 8; i++) KTEST_EXPECT_EQ(seen.regs[16 + i], want[i]);
}

KTEST_F(Syscall, ResultsFromMinus1133ToMinus1AreErrors, KTEST_NEEDS_EXCEPTIONS) {
  struct {
    long result;
    u32 v0, a3;
  } const cases[] = {
      {-1133, 1133, 1}, {-1, 1, 1}, {-1134, static_cast<u32>(-1134), 0}, {0, 0, 0}, {7, 7, 0}, {-4096, static_cast<u32>(-4096), 0},
  };
  for (const auto &c : cases) {
    probe_result = c.result;
    run_program(prog_probe, prog_probe_end);
    KTEST_EXPECT_EQ(probe_calls, 1);
    KTEST_EXPECT_EQ(seen.regs[16], c.v0);
    KTEST_EXPECT_EQ(seen.regs[17], c.a3);
  }
}

// Both ways in: the plain entry, and the tracing path that a secure
// computing flag (thread flag 4) selects, which saves and reloads the
// callee-saved registers around the tracer's call.
KTEST_F(Syscall, CallKeepsTheRegistersTheConventionPromises, KTEST_NEEDS_EXCEPTIONS) {
  for (int traced = 0; traced < 2; traced++) {
    if (traced) set_bit(4, &current_thread_info()->flags);  // the user record is copied from this one
    probe_result = 0;
    run_program(prog_keeps, prog_keeps_end);
    if (traced) clear_bit(4, &current_thread_info()->flags);
    KTEST_EXPECT_EQ(probe_calls, 1);
    KTEST_EXPECT_EQ(seen.regs[2], 0u);
    KTEST_EXPECT_EQ(seen.regs[7], 0u);
    KTEST_EXPECT_EQ(seen.regs[3], 0x30303030u);
    for (int r = 16; r <= 23; r++) KTEST_EXPECT_EQ(seen.regs[r], static_cast<u32>(0x01010101u * ((r / 10) * 16 + r % 10)));
    KTEST_EXPECT_EQ(seen.regs[28], 0x28282828u);
    KTEST_EXPECT_EQ(seen.regs[30], 0x30303031u);
    KTEST_EXPECT_EQ(seen.regs[31], 0x31313131u);
  }
}

KTEST_F(Syscall, StackArgumentsReachTheFunction, KTEST_NEEDS_EXCEPTIONS) {
  probe_result = 0;
  run_program(prog_stack_args, prog_stack_args_end);
  KTEST_EXPECT_EQ(probe_calls, 1);
  const u32 want[] = {1, 2, 3, 4, 0x55550005, 0x55550006, 0x55550007, 0x55550008};
  for (int i = 0; i < 8; i++) KTEST_EXPECT_EQ(probe_args[i], want[i]);
  KTEST_EXPECT_EQ(seen.regs[17], 0u);
}

KTEST_F(Syscall, StackPointerCheckAndUnreadableArguments, KTEST_NEEDS_EXCEPTIONS) {
  probe_result = 3;
  run_program(prog_stack_limits, prog_stack_limits_end);
  // Stack pointers 0x7ffe0000 and 0x7fffffdc reach the probe with
  // arguments 5-8 zero (nothing is mapped there); 0x7fffffe0 fails first.
  KTEST_EXPECT_EQ(probe_calls, 2);
  KTEST_EXPECT_EQ(seen.regs[16], 3u);
  KTEST_EXPECT_EQ(seen.regs[17], 0u);
  KTEST_EXPECT_EQ(seen.regs[18], 3u);
  KTEST_EXPECT_EQ(seen.regs[19], 0u);
  KTEST_EXPECT_EQ(seen.regs[20], EFAULT_NR);
  KTEST_EXPECT_EQ(seen.regs[21], 1u);
  for (int i = 4; i < 8; i++) KTEST_EXPECT_EQ(probe_args[i], 0u);
}

KTEST_F(Syscall, IndirectCallShiftsTheArguments, KTEST_NEEDS_EXCEPTIONS) {
  probe_result = -5;
  run_program(prog_indirect, prog_indirect_end);
  KTEST_EXPECT_EQ(probe_calls, 1);
  const u32 want[] = {11, 12, 13, 14, 15, 16, 17, 17};  // stack word 7 keeps its value
  for (int i = 0; i < 8; i++) KTEST_EXPECT_EQ(probe_args[i], want[i]);
  KTEST_EXPECT_EQ(seen.regs[16], 5u);
  KTEST_EXPECT_EQ(seen.regs[17], 1u);
  // a0-a2 come back shifted.
  KTEST_EXPECT_EQ(seen.regs[4], 11u);
  KTEST_EXPECT_EQ(seen.regs[5], 12u);
  KTEST_EXPECT_EQ(seen.regs[6], 13u);
}

KTEST_F(Syscall, SysmipsFlagsAndCachectl, KTEST_NEEDS_EXCEPTIONS) {
  // The user program runs on its own thread record copied from this one:
  // read the flags it left there.
  run_program(prog_sysmips, prog_sysmips_end);
  const unsigned long user_flags = reinterpret_cast<thread_stack_head *>(user_kstack)->flags;
  KTEST_EXPECT_EQ(seen.regs[16], EINVAL_NR);
  KTEST_EXPECT_EQ(seen.regs[17], 1u);
  KTEST_EXPECT_EQ(seen.regs[18], 0u);
  KTEST_EXPECT_EQ(seen.regs[19], 0u);
  KTEST_EXPECT_EQ(seen.regs[20], EINVAL_NR);
  KTEST_EXPECT_EQ(seen.regs[21], 1u);
  KTEST_EXPECT_EQ(seen.regs[22], ENOSYS_NR);  // cachectl
  KTEST_EXPECT_EQ(seen.regs[23], 1u);
  // The last sysmips(7, 2): bit 20 cleared, bit 21 set.
  KTEST_EXPECT_FALSE(user_flags & (1UL << TIF_FIXADE));
  KTEST_EXPECT_TRUE(user_flags & (1UL << TIF_LOGADE));
}

KTEST_F(Syscall, SysmipsAtomicExchange, KTEST_NEEDS_EXCEPTIONS) {
  u64 &options = cpu_data[0].option_bits;
  const u64 saved = options;
  for (int pass = 0; pass < 2; pass++) {
    const bool llsc = pass == 0;
    options = llsc ? (saved | CPU_OPT_LLSC) : (saved & ~static_cast<u64>(CPU_OPT_LLSC));
    user_pages[1024] = 0xfffffffbu;  // the first data word: looks like an error, is not
    run_program(prog_exchange, prog_exchange_end);
    options = saved;
    KTEST_EXPECT_EQ(user_pages[1024], 0x55u);
    KTEST_EXPECT_EQ(seen.regs[28], 0xfffffffbu);
    KTEST_EXPECT_EQ(seen.regs[31], 0u);
    // The exchange leaves through the full exit: the callee-saved
    // registers still hold the program's values.
    for (int r = 16; r <= 23; r++) KTEST_EXPECT_EQ(seen.regs[r], static_cast<u32>(0x01010101u * ((r / 10) * 16 + r % 10)));
    KTEST_EXPECT_EQ(seen.regs[30], 0x30303031u);

    options = llsc ? (saved | CPU_OPT_LLSC) : (saved & ~static_cast<u64>(CPU_OPT_LLSC));
    run_program(prog_exchange_refused, prog_exchange_refused_end);
    options = saved;
    const u32 want[] = {EINVAL_NR, 1, EINVAL_NR, 1, EFAULT_NR, 1};  // unaligned, kernel, unmapped
    for (int i = 0; i < 6; i++) KTEST_EXPECT_EQ(seen.regs[16 + i], want[i]);
  }
}

KTEST_F(Syscall, ThreadAreaAndMmapOffset, KTEST_NEEDS_EXCEPTIONS) {
  run_program(prog_misc, prog_misc_end);
  KTEST_EXPECT_EQ(seen.regs[16], 0u);
  KTEST_EXPECT_EQ(seen.regs[17], 0x0badc0deu);
  KTEST_EXPECT_EQ(seen.regs[18], EINVAL_NR);
  KTEST_EXPECT_EQ(seen.regs[19], 1u);
}

// make bench: guest instructions of a whole system call, from the SYSCALL
// instruction to the user instruction after it, for set_thread_area (a
// call whose own work is a few instructions).
KTEST_F(SyscallBench, RoundTrip, KTEST_NEEDS_EXCEPTIONS | KTEST_EXPLICIT) {
  const unsigned long at = USER_CODE_VA + static_cast<unsigned long>(prog_bench_syscall - prog_bench);
  const unsigned long after = USER_CODE_VA + static_cast<unsigned long>(prog_bench_after - prog_bench);
  for (int round = 0; round < 3; round++) {
    ktest_dev::write(ktest_dev::PROBE0_PC, static_cast<u32>(at));
    ktest_dev::write(ktest_dev::PROBE1_PC, static_cast<u32>(after));
    ktest_dev::write(ktest_dev::PROBE_CTRL, 3);
    run_program(prog_bench, prog_bench_end);
    KTEST_EXPECT_EQ(ktest_dev::read(ktest_dev::PROBE_CTRL), 0u);
    const u32 insns = ktest_dev::read(ktest_dev::PROBE1_ICOUNT) - ktest_dev::read(ktest_dev::PROBE0_ICOUNT);
    ktest_console::printf("bench: system call round trip (set_thread_area): %u guest instructions\n", insns);
  }
}
