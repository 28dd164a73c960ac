// target-only
// The processor's own system calls (the entry and the table are in
// scall32-o32.S).
#include <mips/cacheflush.h>
#include <mips/cpu-features.h>
#include <mips/register_frame.h>
#include <mips/signal.h>
#include <mips/syscalls.h>
#include <mips/thread_cpu_state.h>
#include <mips/thread_info.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <mips/mipsregs.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/mman.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>

extern "C" [[noreturn]] void sysmips_exit(varnu::register_frame *regs);

namespace varnu {

// pipe returns the read end as the result and the write end in v1.
extern "C" long sysm_pipe() {
  int fd[2];
  int error = do_pipe_flags(fd, 0);
  if (error) return error;
  task_pt_regs(current)->regs[3] = static_cast<u32>(fd[1]);
  return fd[0];
}

extern "C" long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                              unsigned long fd, long offset) {
  if (offset & 4095) return -EINVAL;
  return sys_mmap_pgoff(addr, len, prot, flags, fd, static_cast<unsigned long>(offset >> 12));
}

extern "C" long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                               unsigned long fd, unsigned long pgoff) {
  return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

extern "C" long sys_set_thread_area(unsigned long addr) {
  current_thread_info()->user_thread_pointer = addr;
  if (cpu_has_option(CPU_OPT_ULRI)) write_c0_userlocal(addr);
  return 0;
}

extern "C" long sys_cachectl(char *, int, int) { return -ENOSYS; }

namespace {

// Exchanges the user word at addr for val with load-linked and
// store-conditional; 0 and the old word, or -EFAULT.
int atomic_set_llsc(u32 addr, u32 val, u32 *old) {
  int err = 0;
  u32 prev, tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	ll	%[prev], 0(%[addr])\n"
      "	move	%[tmp], %[val]\n"
      "2:	sc	%[tmp], 0(%[addr])\n"
      "	beqz	%[tmp], 1b\n"
      "	 nop\n"
      "3:\n"
      "	.section .fixup, \"ax\"\n"
      "4:	j	3b\n"
      "	 li	%[err], %[efault]\n"
      "	.previous\n"
      "	.section __ex_table, \"a\"\n"
      "	.word	1b, 4b\n"
      "	.word	2b, 4b\n"
      "	.previous\n"
      "	.set	pop\n"
      : [prev] "=&r"(prev), [tmp] "=&r"(tmp), [err] "+r"(err)
      : [addr] "r"(addr), [val] "r"(val), [efault] "i"(-EFAULT)
      : "memory");
  *old = prev;
  return err;
}

// The same where the processor has no link: the link bit stands in for
// it and a switch to another task clears it.  The new word is written only
// while the link still holds, so a task that ran in between and changed
// the word is never overwritten with a stale exchange.
int atomic_set_emulated(u32 addr, u32 val, u32 *old) {
  u32 __user *p = reinterpret_cast<u32 __user *>(addr);
  for (;;) {
    ll_bit = 1;
    ll_task = current;
    u32 prev;
    if (__get_user(prev, p)) return -EFAULT;
    if (!ll_bit || ll_task != current) continue;
    if (__put_user(val, p)) return -EFAULT;
    *old = prev;
    return 0;
  }
}

}  // namespace

extern "C" long sysmips_with_frame(long cmd, long arg1, long arg2, register_frame *regs) {
  switch (cmd) {
    case MIPS_FLUSH_CACHE:
      __flush_cache_all();
      return 0;
    case MIPS_FIXADE: {
      unsigned long bits = static_cast<unsigned long>(arg1);
      if (bits & ~3UL) return -EINVAL;
      unsigned long *flags = &current_thread_info()->flags;
      if (bits & 1) set_bit(TIF_FIXADE, flags);
      else clear_bit(TIF_FIXADE, flags);
      if (bits & 2) set_bit(TIF_LOGADE, flags);
      else clear_bit(TIF_LOGADE, flags);
      return 0;
    }
    case MIPS_ATOMIC_SET: {
      u32 addr = static_cast<u32>(arg1);
      if ((addr & 3) || !access_ok(reinterpret_cast<const void __user *>(addr), 4)) return -EINVAL;
      u32 old;
      int err = cpu_has_llsc() ? atomic_set_llsc(addr, static_cast<u32>(arg2), &old)
                               : atomic_set_emulated(addr, static_cast<u32>(arg2), &old);
      if (err) return err;
      // The old word goes back as it is, even when it looks like an error.
      regs->regs[2] = old;
      regs->regs[7] = 0;
      sysmips_exit(regs);
    }
    default:
      return -EINVAL;
  }
}

void bad_stack() { do_exit(SIGSEGV); }

}  // namespace varnu
