// The processor's ptrace requests: memory words, the thread pointer and
// the watch registers; every other request is the generic code's.
#include <mips/thread_info.h>
#include <mips/watch.h>
#include <varnu/errno.h>
#include <varnu/ptrace.h>
#include <varnu/sched.h>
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

}  // namespace

long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data) {
  switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
      return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
      return generic_ptrace_pokedata(child, addr, data);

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
