// Host port: the per-thread record at the base of every kernel stack,
// `thread_stack_head`, and the current thread.  On the target the record
// is found from the current-thread register; here each simulated CPU's
// current record is kept by the port and changed by `resume`.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct register_frame;

// Kernel stacks: 8192 bytes, aligned to their size.
constexpr unsigned long THREAD_SIZE = 8192;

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

// access_limit values: an address passes the user-access check when
// (address & limit) == 0.
constexpr unsigned long USER_ACCESS_LIMIT = 0x80000000UL;
constexpr unsigned long KERNEL_ACCESS_LIMIT = 0;

struct thread_stack_head {
  task_struct *task;               // the owning task
  unsigned long flags;             // thread_flags, changed by atomic bit operations
  unsigned long user_thread_pointer;  // the user TLS pointer
  u32 cpu;                         // the CPU the thread runs on
  int preempt_count;               // preemption, softirq and hardirq nesting
  int emulation_return;            // reserved for an instruction emulator
  unsigned long access_limit;      // user-access mask (USER_/KERNEL_ACCESS_LIMIT)
  register_frame *regs;            // frame of the exception being handled
  long syscall;                    // system call being served
  void *host_thread;               // host port only: the thread's fiber record
};

// The current thread of each simulated CPU and the CPU that runs now
// (tests/host/machine.cc).
extern thread_stack_head *__host_thread_head[2];
extern unsigned __host_running_cpu;

__always_inline thread_stack_head *current_thread_info() {
  return __host_thread_head[__host_running_cpu];
}

}  // namespace varnu
