// The processor's side of signal delivery: the per-thread signal ABI record,
// the frame builders, sigreturn, the FP-context copies and the return-path
// hook.  Frame layouts: mips/sigcontext.h and mips/ucontext.h.
#pragma once

#include <mips/register_frame.h>
#include <mips/sigcontext.h>
#include <varnu/signal.h>
#include <varnu/types.h>

namespace varnu {

struct vdso_image;

// sigaction flags of this processor's ABI.
constexpr unsigned SA_SIGINFO = 0x00000008;
constexpr unsigned SA_ONSTACK = 0x08000000;
constexpr unsigned SA_RESTART = 0x10000000;

// The restart call's number (ERESTART_RESTARTBLOCK with no handler).
constexpr unsigned NR_restart_syscall = 4253;

struct mips_abi {
  int (*setup_frame)(void *sig_return, ksignal *ksig, register_frame *regs, sigset_t *set);
  int (*setup_rt_frame)(void *sig_return, ksignal *ksig, register_frame *regs, sigset_t *set);
  unsigned int restart;
  unsigned int off_sc_fpregs;
  unsigned int off_sc_fpc_csr;
  unsigned int off_sc_used_math;
  const vdso_image *vdso;
};

// The o32 record (the only ABI of this system).
extern const mips_abi mips_abi_o32;

int setup_frame(void *sig_return, ksignal *ksig, register_frame *regs, sigset_t *set);
int setup_rt_frame(void *sig_return, ksignal *ksig, register_frame *regs, sigset_t *set);
// Where a frame of `size` bytes goes on the user stack.
void __user *get_sigframe(ksignal *ksig, register_frame *regs, size_t size);
// 0, a negative error, or (restore only) a positive signal to send.
int setup_sigcontext(register_frame *regs, sigcontext __user *sc);
int restore_sigcontext(register_frame *regs, sigcontext __user *sc);

// The return path's work on the way to user mode (thread-flags snapshot).
void do_signal(register_frame *regs);
void do_notify_resume(register_frame *regs, void *unused, u32 thread_info_flags);

// The bodies of sigreturn (4119) and rt_sigreturn (4193): they take the
// user register frame itself; the system-call entries (target) leave
// through syscall_exit so that the restored v0 and a3 stand.
void do_sigreturn(register_frame *regs) __asm__("do_sigreturn");
void do_rt_sigreturn(register_frame *regs) __asm__("do_rt_sigreturn");

// The FP context between the thread and a sigcontext.  The pointers are set
// at the "arch" initcall level; each returns 0 or -EFAULT.
extern int (*save_fp_context)(sigcontext __user *sc);
extern int (*restore_fp_context)(sigcontext __user *sc);
int smp_save_fp_context(sigcontext __user *sc);
int smp_restore_fp_context(sigcontext __user *sc);
// The live FPU to and from user memory (processors with an FPU; every user
// access has a fix-up returning -EFAULT).
extern "C" int _save_fp_context(void __user *fpregs, void __user *csr);
extern "C" int _restore_fp_context(void __user *fpregs, void __user *csr);
int signal_setup();

extern "C" {
long sys_sigaction(int sig, const void __user *act, void __user *oact);
long sys_sigsuspend(sigset_t __user *uset);
long SyS_sigsuspend(sigset_t __user *uset);
}

}  // namespace varnu
