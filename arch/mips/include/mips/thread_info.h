// The per-thread record at the base of every kernel stack,
// `thread_stack_head`, and the current thread, which the current-thread
// register ($28) points at while the kernel runs.  Assembly sees the field
// offsets it needs as plain numbers (checked against the record below).
#pragma once

#define TSH_TASK 0          /* thread_stack_head.task */
#define TSH_FLAGS 4         /* thread_stack_head.flags */
#define TSH_TP 8            /* thread_stack_head.user_thread_pointer */
#define TSH_CPU 12          /* thread_stack_head.cpu */
#define TSH_PREEMPT_COUNT 16 /* thread_stack_head.preempt_count */
#define TSH_ACCESS_LIMIT 24 /* thread_stack_head.access_limit */
#define TSH_REGS 28         /* thread_stack_head.regs */

/* Kernel stacks: 8 KiB, aligned to their size, the record at the base. */
#define THREAD_SIZE_BYTES 8192

/* thread_flags masks tested by the return paths. */
#define TIF_WORK_MASK_BITS 0x66             /* signal, resched, notify resume, bit 6 */
#define TIF_WORK_SYSCALL_EXIT_BITS 0x84080008 /* syscall trace, and bits 3, 19, 26 */
#define TIF_ALLWORK_MASK_BITS 0x8408006e    /* both */

/*
 * Byte offset of thread_cpu_state.fixup_fault_address inside task_struct
 * (TASK_THREAD + 380, mips/thread_cpu_state.h; checked in process.cc): the
 * fault path stores the failing address there before the exception-table
 * fix-up runs, and the copy, fill and checksum fix-ups read it back through
 * thread_stack_head.task.  It must stay below 32768 (a load offset).
 */
#define TASK_FIXUP_FAULT_ADDRESS 852

#ifndef __ASSEMBLY__

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct register_frame;

// Kernel stacks: 8192 bytes, aligned to their size.
constexpr unsigned long THREAD_SIZE = THREAD_SIZE_BYTES;

// thread_flags bits.
enum : unsigned {
  TIF_SIGPENDING = 1,         // signal pending
  TIF_NEED_RESCHED = 2,       // reschedule needed
  TIF_SECCOMP = 4,            // secure computing
  TIF_NOTIFY_RESUME = 5,      // notify on resume
  TIF_RESTORE_SIGMASK = 9,    // restore the signal mask
  TIF_USEDFPU = 16,           // FP registers live in the FPU
  TIF_MEMDIE = 18,            // out-of-memory victim
  TIF_FIXADE = 20,            // fix address errors in software
  TIF_LOGADE = 21,            // log address errors
  TIF_LOAD_WATCH = 25,        // load the watch registers
  TIF_32BIT_FPREGS = 27,      // 32-bit FP registers (FR=0 mode)
  TIF_HYBRID_FPREGS = 28,     // hybrid FP registers (FRE mode)
  TIF_USEDMSA = 29,           // MSA used
  TIF_MSA_CTX_LIVE = 30,      // MSA context live
  TIF_SYSCALL_TRACE = 31,     // system-call trace
};
static_assert(TIF_WORK_MASK_BITS == (1u << TIF_SIGPENDING | 1u << TIF_NEED_RESCHED | 1u << TIF_NOTIFY_RESUME | 1u << 6));
static_assert(TIF_WORK_SYSCALL_EXIT_BITS == (1u << TIF_SYSCALL_TRACE | 1u << 3 | 1u << 19 | 1u << 26));
static_assert(TIF_ALLWORK_MASK_BITS == (TIF_WORK_MASK_BITS | TIF_WORK_SYSCALL_EXIT_BITS));

// access_limit values: an address passes the user-access check when
// (address & limit) == 0.
constexpr unsigned long USER_ACCESS_LIMIT = 0x80000000UL;
constexpr unsigned long KERNEL_ACCESS_LIMIT = 0;

struct thread_stack_head {
  task_struct *task;                  // the owning task
  unsigned long flags;                // thread_flags, changed by atomic bit operations
  unsigned long user_thread_pointer;  // the user TLS pointer
  u32 cpu;                            // the CPU the thread runs on
  int preempt_count;                  // preemption, softirq and hardirq nesting
  int emulation_return;               // reserved for an instruction emulator
  unsigned long access_limit;         // user-access mask (USER_/KERNEL_ACCESS_LIMIT)
  register_frame *regs;               // frame of the exception being handled
  long syscall;                       // system call being served
};

static_assert(offsetof(thread_stack_head, task) == TSH_TASK);
static_assert(offsetof(thread_stack_head, flags) == TSH_FLAGS);
static_assert(offsetof(thread_stack_head, user_thread_pointer) == TSH_TP);
static_assert(offsetof(thread_stack_head, cpu) == TSH_CPU);
static_assert(offsetof(thread_stack_head, preempt_count) == TSH_PREEMPT_COUNT);
static_assert(offsetof(thread_stack_head, regs) == TSH_REGS);
static_assert(offsetof(thread_stack_head, access_limit) == TSH_ACCESS_LIMIT);

// A kernel stack with its record at the base.
union thread_union {
  thread_stack_head head;
  unsigned long stack[THREAD_SIZE_BYTES / sizeof(unsigned long)];
};
static_assert(sizeof(thread_union) == THREAD_SIZE_BYTES);

__always_inline thread_stack_head *current_thread_info() {
  thread_stack_head *t;
  __asm__("move	%0, $28" : "=r"(t));
  return t;
}

}  // namespace varnu

#endif  // __ASSEMBLY__
