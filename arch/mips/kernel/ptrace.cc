// The processor's ptrace requests: memory words, the thread pointer and
// the watch registers; every other request is the generic code's.  And
// the system-call stops of a thread traced with PTRACE_SYSCALL.
#include <mips/register_frame.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <mips/watch.h>
#include <varnu/errno.h>
#include <varnu/ptrace.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr long PTRACE_PEEKUSR = 3;
constexpr long PTRACE_POKEUSR = 6;
constexpr long PTRACE_GETREGS = 12;
constexpr long PTRACE_SETREGS = 13;
constexpr long PTRACE_GETFPREGS = 14;
constexpr long PTRACE_SETFPREGS = 15;
constexpr long PTRACE_GET_THREAD_AREA = 25;

// A system-call stop for the tracer (marked with 0x80 when it asked for
// that); a signal it hands over on resuming is sent to the thread.
void report_syscall() {
  if (!current->ptrace) return;
  ptrace_notify(SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
  if (current->exit_code) {
    send_sig(current->exit_code, current, 1);
    current->exit_code = 0;
  }
}

}  // namespace

long syscall_trace_enter(register_frame *, long number) {
  current_thread_info()->syscall = number;
  if (test_tsk_thread_flag(current, TIF_SYSCALL_TRACE)) {
    report_syscall();
    // Killed while stopped: the call is not made.
    if (fatal_signal_pending(current)) return -1;
  }
  // PLACEHOLDER: the secure-computing filter (__secure_computing, owned
  // by secure computing) is not built; no thread has its flag yet.
  return number;
}

void syscall_trace_leave(register_frame *) {
  if (test_tsk_thread_flag(current, TIF_SYSCALL_TRACE)) report_syscall();
}

long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data) {
  // Memory peeks and pokes and every other generic request are the
  // generic dispatcher's.
  switch (request) {
    case PTRACE_PEEKUSR:
    case PTRACE_POKEUSR:
    case PTRACE_GETREGS:
    case PTRACE_SETREGS:
    case PTRACE_GETFPREGS:
    case PTRACE_SETFPREGS:
      // PLACEHOLDER: the user-area word map and the register and
      // floating-point register transfers belong to the processor port's
      // register-set code (ptrace_getregs, ptrace_setregs,
      // ptrace_getfpregs, ptrace_setfpregs), not built yet.
      return -EIO;

    case PTRACE_GET_THREAD_AREA:
      return put_user(static_cast<u32>(task_thread_info(child)->user_thread_pointer),
                      reinterpret_cast<u32 __user *>(data));

    case PTRACE_GET_WATCH_REGS:
      return ptrace_get_watch_regs(child, reinterpret_cast<pt_watch_regs __user *>(addr));
    case PTRACE_SET_WATCH_REGS:
      return ptrace_set_watch_regs(child, reinterpret_cast<pt_watch_regs __user *>(addr));

    default:
      return ptrace_request(child, request, addr, data);
  }
}

}  // namespace varnu
