// Signal delivery for o32 programs: building the frames a handler runs on,
// the FP context in them, sigreturn, the system-call restart rules, the
// old-style sigaction and sigsuspend, and the return path's hook.
#include <mips/abi.h>
#include <mips/cpu-features.h>
#include <mips/cpu-info.h>
#include <mips/fpu.h>
#include <mips/fpu_emulator.h>
#include <mips/thread_info.h>
#include <mips/ucontext.h>
#include <mips/vdso.h>
#include <varnu/errno.h>
#include <varnu/hrtimer_placeholders.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/mm_struct.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

constexpr u32 DSP_MASK = 0x3f;  // the DSPControl fields a context carries

inline thread_stack_head *ti() { return current_thread_info(); }
inline bool thread_flag(unsigned flag) { return test_bit(flag, &ti()->flags); }

bool cpu_has_fpu() { return cpu_has_option(CPU_OPT_FPU); }
bool cpu_has_dsp() { return boot_cpu_data().ase_bits & CPU_ASE_DSP; }

// The FP registers are live in the FPU (only possible with a real one).
bool is_fpu_owner() { return cpu_has_fpu() && thread_flag(TIF_USEDFPU); }

bool used_math() { return current->flags & PF_USED_MATH; }

template <typename T>
T __user *at(void __user *base, size_t offset) {
  return reinterpret_cast<T __user *>(reinterpret_cast<unsigned long>(base) + offset);
}

// FR=0 keeps a double in each even slot (the odd single in its high half).
inline int fpr_step() { return thread_flag(TIF_32BIT_FPREGS) ? 2 : 1; }

int copy_fp_to_sigcontext(sigcontext __user *sc) {
  const fpu_context &fpu = current->thread.fpu;
  int err = 0;
  for (int i = 0; i < 32; i += fpr_step()) err |= __put_user(fpu.fpr[i], &sc->fpregs[i]);
  err |= __put_user(fpu.fcr31, &sc->fp_csr);
  return err;
}

int copy_fp_from_sigcontext(sigcontext __user *sc) {
  fpu_context &fpu = current->thread.fpu;
  int err = 0;
  u64 v;
  for (int i = 0; i < 32; i += fpr_step()) {
    err |= __get_user(v, &sc->fpregs[i]);
    fpu.fpr[i] = v;
  }
  u32 csr;
  err |= __get_user(csr, &sc->fp_csr);
  fpu.fcr31 = csr;
  return err;
}

// The FP state into the frame.  The copy runs with page faults disabled (so
// FPU ownership cannot change under a direct FPU-to-user store); a page
// that is not present is faulted in by a plain store and the copy retried.
int protected_save_fp_context(sigcontext __user *sc) {
  u32 used = 0;
  if (used_math()) {
    used = USED_FP;
    if (!thread_flag(TIF_32BIT_FPREGS)) used |= USED_FR1;
    if (thread_flag(TIF_HYBRID_FPREGS)) used |= USED_HYBRID_FPRS;
    for (;;) {
      pagefault_disable();
      int err = is_fpu_owner() ? save_fp_context(sc) : copy_fp_to_sigcontext(sc);
      pagefault_enable();
      if (!err) break;
      err = __put_user(u64{0}, &sc->fpregs[0]);
      err |= __put_user(u64{0}, &sc->fpregs[31]);
      err |= __put_user(u32{0}, &sc->fp_csr);
      if (err) return err;
    }
  }
  return __put_user(used, &sc->fp_in_use);
}

// The stored FCSR must not raise an enabled exception the moment it is
// loaded: such bits are cleared in the frame and SIGFPE is sent instead.
int check_and_clear_fpu_exceptions(sigcontext __user *sc) {
  u32 csr;
  int err = __get_user(csr, &sc->fp_csr);
  if (err) return err;
  u32 enabled = FPU_CSR_UNI_X | ((csr & FPU_CSR_ALL_E) << 5);
  if (!(csr & enabled)) return 0;
  csr &= ~enabled;
  err = __put_user(csr, &sc->fp_csr);
  return err ? err : SIGFPE;
}

int protected_restore_fp_context(sigcontext __user *sc) {
  int sig = check_and_clear_fpu_exceptions(sc);
  if (sig < 0) return sig;
  for (;;) {
    pagefault_disable();
    int err = is_fpu_owner() ? restore_fp_context(sc) : copy_fp_from_sigcontext(sc);
    pagefault_enable();
    if (!err) break;
    [[maybe_unused]] u64 d;
    [[maybe_unused]] u32 w;
    err = __get_user(d, &sc->fpregs[0]);
    err |= __get_user(d, &sc->fpregs[31]);
    err |= __get_user(w, &sc->fp_csr);
    if (err) return err;
  }
  return sig;
}

// The extended context after the frame's mask.  This processor has no MSA:
// an MSA record cannot be restored.
int restore_extcontext(sigcontext __user *sc) {
  u32 magic;
  if (__get_user(magic, at<u32>(sc, sizeof(sigcontext) + sizeof(sigset_t)))) return -EFAULT;
  if (magic == END_CONTEXT_MAGIC) return 0;
  if (magic == MSA_CONTEXT_MAGIC) return SIGSYS;
  return -EINVAL;
}

// The alternate stack counts as in use when sp lies inside it; with the
// auto-disarm flag the thread never counts as on it.
bool on_sig_stack(unsigned long sp) {
  if (current->sas_ss_flags & SS_AUTODISARM) return false;
  return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

void set_handler_registers(register_frame *regs, int sig, u32 a1, u32 a2, void __user *frame, void *sig_return,
                           unsigned long handler) {
  regs->regs[4] = static_cast<u32>(sig);
  regs->regs[5] = a1;
  regs->regs[6] = a2;
  regs->regs[29] = static_cast<u32>(reinterpret_cast<unsigned long>(frame));
  regs->regs[31] = static_cast<u32>(reinterpret_cast<unsigned long>(sig_return));
  regs->regs[25] = regs->c0_epc = static_cast<u32>(handler);
}

inline u32 uaddr(const void __user *p) { return static_cast<u32>(reinterpret_cast<unsigned long>(p)); }

const mips_abi *current_abi() {
  const mips_abi *abi = current->thread.abi;
  return abi ? abi : &mips_abi_o32;
}

// Restart the interrupted call: its number back in v0, the a3 it had at
// entry, and the SYSCALL instruction again.
void restart_call(register_frame *regs, u32 number) {
  regs->regs[2] = number;
  regs->regs[7] = regs->regs[26];
  regs->c0_epc -= 4;
}

void handle_signal(ksignal *ksig, register_frame *regs) {
  sigset_t *oldset = thread_flag(TIF_RESTORE_SIGMASK) ? &current->saved_sigmask : &current->blocked;
  dsemul_thread_rollback(regs);

  if (regs->regs[0]) {
    switch (regs->regs[2]) {
      case ERESTART_RESTARTBLOCK:
      case ERESTARTNOHAND:
        regs->regs[2] = EINTR;
        break;
      case ERESTARTSYS:
        if (!(ksig->ka.sa_flags & SA_RESTART)) {
          regs->regs[2] = EINTR;
          break;
        }
        [[fallthrough]];
      case ERESTARTNOINTR:
        restart_call(regs, regs->regs[0]);
        break;
      default:
        break;
    }
    regs->regs[0] = 0;
  }

  const mips_abi *abi = current_abi();
  unsigned long vdso = current->mm ? current->mm->context.vdso : 0;
  int ret;
  if (ksig->ka.sa_flags & SA_SIGINFO)
    ret = abi->setup_rt_frame(reinterpret_cast<void *>(vdso + abi->vdso->off_rt_sigreturn), ksig, regs, oldset);
  else
    ret = abi->setup_frame(reinterpret_cast<void *>(vdso + abi->vdso->off_sigreturn), ksig, regs, oldset);
  signal_setup_done(ret, ksig, 0);
}

}  // namespace

int (*save_fp_context)(sigcontext __user *sc);
int (*restore_fp_context)(sigcontext __user *sc);

constinit const mips_abi mips_abi_o32 = {
    .setup_frame = setup_frame,
    .setup_rt_frame = setup_rt_frame,
    .restart = NR_restart_syscall,
    .off_sc_fpregs = offsetof(sigcontext, fpregs),
    .off_sc_fpc_csr = offsetof(sigcontext, fp_csr),
    .off_sc_used_math = offsetof(sigcontext, fp_in_use),
    .vdso = &vdso_image_o32,
};

// ---- The FP context ---------------------------------------------------------------

int smp_save_fp_context(sigcontext __user *sc) {
#ifndef VARNU_HOST
  if (cpu_has_fpu()) return _save_fp_context(&sc->fpregs, &sc->fp_csr);
#endif
  return copy_fp_to_sigcontext(sc);
}

int smp_restore_fp_context(sigcontext __user *sc) {
#ifndef VARNU_HOST
  if (cpu_has_fpu()) return _restore_fp_context(&sc->fpregs, &sc->fp_csr);
#endif
  return copy_fp_from_sigcontext(sc);
}

int signal_setup() {
  save_fp_context = smp_save_fp_context;
  restore_fp_context = smp_restore_fp_context;
  return 0;
}
arch_initcall(signal_setup);

// ---- The machine context ----------------------------------------------------------

int setup_sigcontext(register_frame *regs, sigcontext __user *sc) {
  int err = __put_user(u64{regs->c0_epc}, &sc->pc);
  err |= __put_user(u64{0}, &sc->regs[0]);
  for (int i = 1; i < 32; i++) err |= __put_user(u64{regs->regs[i]}, &sc->regs[i]);
  err |= __put_user(u64{regs->hi}, &sc->mdhi);
  err |= __put_user(u64{regs->lo}, &sc->mdlo);
  if (cpu_has_dsp()) {
    save_dsp(current);
    const mips_dsp_state &d = current->thread.dsp;
    err |= __put_user(d.dspr[0], &sc->hi1);
    err |= __put_user(d.dspr[1], &sc->lo1);
    err |= __put_user(d.dspr[2], &sc->hi2);
    err |= __put_user(d.dspr[3], &sc->lo2);
    err |= __put_user(d.dspr[4], &sc->hi3);
    err |= __put_user(d.dspr[5], &sc->lo3);
    err |= __put_user(d.dspcontrol & DSP_MASK, &sc->dsp);
  }
  err |= protected_save_fp_context(sc);
  return err;
}

int restore_sigcontext(register_frame *regs, sigcontext __user *sc) {
  // A restartable sleep interrupted before this handler ran ends with EINTR.
  current_restart_block()->fn = do_no_restart_syscall;

  u64 v;
  int err = __get_user(v, &sc->pc);
  regs->c0_epc = static_cast<u32>(v);
  err |= __get_user(v, &sc->mdhi);
  regs->hi = static_cast<u32>(v);
  err |= __get_user(v, &sc->mdlo);
  regs->lo = static_cast<u32>(v);
  if (cpu_has_dsp()) {
    mips_dsp_state &d = current->thread.dsp;
    err |= __get_user(d.dspr[0], &sc->hi1);
    err |= __get_user(d.dspr[1], &sc->lo1);
    err |= __get_user(d.dspr[2], &sc->hi2);
    err |= __get_user(d.dspr[3], &sc->lo2);
    err |= __get_user(d.dspr[4], &sc->hi3);
    err |= __get_user(d.dspr[5], &sc->lo3);
    u32 dsp;
    err |= __get_user(dsp, &sc->dsp);
    d.dspcontrol = (d.dspcontrol & ~DSP_MASK) | (dsp & DSP_MASK);
    restore_dsp(current);
  }
  for (int i = 1; i < 32; i++) {
    err |= __get_user(v, &sc->regs[i]);
    regs->regs[i] = static_cast<u32>(v);
  }
  if (err) return err;

  u32 used;
  err = __get_user(used, &sc->fp_in_use);
  if (!err && (used & USED_FP))
    current->flags |= PF_USED_MATH;
  else
    current->flags &= ~PF_USED_MATH;

  int sig = 0;
  if (err || !(used & USED_FP)) {
    lose_fpu(0);
    if (err) return err;
  } else {
    sig = protected_restore_fp_context(sc);
    if (sig < 0) return sig;
  }
  if (used & USED_EXTCONTEXT) {
    err = restore_extcontext(sc);
    if (err) return err;
  }
  return sig;
}

// ---- Frames --------------------------------------------------------------------------

void __user *get_sigframe(ksignal *ksig, register_frame *regs, size_t size) {
  unsigned long sp = regs->regs[29] - 32;
  if ((ksig->ka.sa_flags & SA_ONSTACK) && current->sas_ss_size && !on_sig_stack(sp))
    sp = current->sas_ss_sp + current->sas_ss_size;
  return reinterpret_cast<void __user *>((sp - size) & ~7UL);
}

int setup_frame(void *sig_return, ksignal *ksig, register_frame *regs, sigset_t *set) {
  auto *frame = static_cast<sigframe __user *>(get_sigframe(ksig, regs, sizeof(sigframe)));
  if (!access_ok(frame, sizeof(*frame))) return -EFAULT;
  int err = setup_sigcontext(regs, &frame->sf_sc);
  err |= __copy_to_user(&frame->sf_mask, set, sizeof(*set)) ? -EFAULT : 0;
  if (err) return -EFAULT;
  set_handler_registers(regs, ksig->sig, 0, uaddr(&frame->sf_sc), frame, sig_return,
                        sa_handler_value(&ksig->ka));
  return 0;
}

int setup_rt_frame(void *sig_return, ksignal *ksig, register_frame *regs, sigset_t *set) {
  auto *frame = static_cast<rt_sigframe __user *>(get_sigframe(ksig, regs, sizeof(rt_sigframe)));
  if (!access_ok(frame, sizeof(*frame))) return -EFAULT;
  int err = copy_siginfo_to_user(&frame->rs_info, &ksig->info);
  err |= __put_user(u32{0}, &frame->rs_uc.uc_flags);
  err |= __put_user(u32{0}, &frame->rs_uc.uc_link);
  err |= __save_altstack(&frame->rs_uc.uc_stack, regs->regs[29]);
  err |= setup_sigcontext(regs, &frame->rs_uc.uc_mcontext);
  err |= __copy_to_user(&frame->rs_uc.uc_sigmask, set, sizeof(*set)) ? -EFAULT : 0;
  if (err) return -EFAULT;
  set_handler_registers(regs, ksig->sig, uaddr(&frame->rs_info), uaddr(&frame->rs_uc), frame, sig_return,
                        sa_handler_value(&ksig->ka));
  return 0;
}

// ---- Returning from a handler ---------------------------------------------------------

namespace {

// The common part of both returns: the mask, then the machine context.
// False when the caller got SIGSEGV and must stop.
bool sigreturn_common(register_frame *regs, void __user *frame, size_t size, size_t mask_off, size_t sc_off) {
  sigset_t blocked;
  if (!access_ok(frame, size) || __copy_from_user(&blocked, at<sigset_t>(frame, mask_off), sizeof(blocked))) {
    force_sig(SIGSEGV, current);
    return false;
  }
  set_current_blocked(&blocked);
  int sig = restore_sigcontext(regs, at<sigcontext>(frame, sc_off));
  if (sig < 0) {
    force_sig(SIGSEGV, current);
    return false;
  }
  if (sig) force_sig(sig, current);
  return true;
}

void __user *user_sp(register_frame *regs) { return reinterpret_cast<void __user *>(uintptr_t{regs->regs[29]}); }

}  // namespace

void do_sigreturn(register_frame *regs) {
  sigreturn_common(regs, user_sp(regs), sizeof(sigframe), offsetof(sigframe, sf_mask), offsetof(sigframe, sf_sc));
}

void do_rt_sigreturn(register_frame *regs) {
  void __user *frame = user_sp(regs);
  if (!sigreturn_common(regs, frame, sizeof(rt_sigframe), offsetof(rt_sigframe, rs_uc.uc_sigmask),
                        offsetof(rt_sigframe, rs_uc.uc_mcontext)))
    return;
  if (restore_altstack(at<void>(frame, offsetof(rt_sigframe, rs_uc.uc_stack)))) force_sig(SIGSEGV, current);
}

// ---- Delivery on the way back to user mode ---------------------------------------------

void do_signal(register_frame *regs) {
  ksignal ksig;
  if (get_signal(&ksig)) {
    handle_signal(&ksig, regs);
    return;
  }
  if (regs->regs[0]) {
    switch (regs->regs[2]) {
      case ERESTARTNOHAND:
      case ERESTARTSYS:
      case ERESTARTNOINTR:
        restart_call(regs, regs->regs[0]);
        break;
      case ERESTART_RESTARTBLOCK:
        restart_call(regs, current_abi()->restart);
        break;
      default:
        break;
    }
    regs->regs[0] = 0;
  }
  // No handler ran: the mask a sigsuspend replaced comes back now.
  if (test_and_clear_bit(TIF_RESTORE_SIGMASK, &ti()->flags)) set_current_blocked(&current->saved_sigmask);
}

void do_notify_resume(register_frame *regs, void *, u32 thread_info_flags) {
  local_irq_enable();
  if (thread_info_flags & (1u << TIF_SIGPENDING)) do_signal(regs);
  if (thread_info_flags & (1u << TIF_NOTIFY_RESUME)) {
    clear_bit(TIF_NOTIFY_RESUME, &ti()->flags);
    if (current->task_works) task_work_run();
    // PLACEHOLDER: the memory controller's over-high reclaim
    // (mem_cgroup_handle_over_high) runs here once control groups have a
    // memory controller.
  }
}

// ---- Old-style calls -----------------------------------------------------------------------

namespace {

// The old sigaction record: flags, handler, a 128-bit mask of which only
// the first word counts.
struct old_sigaction {
  u32 sa_flags;
  u32 sa_handler;
  u32 sa_mask[4];
};
static_assert(sizeof(old_sigaction) == 24);

}  // namespace

long sys_sigaction(int sig, const void __user *act, void __user *oact) {
  k_sigaction new_ka{}, old_ka{};
  if (act) {
    auto *a = static_cast<const old_sigaction __user *>(act);
    u32 handler, flags, mask;
    if (!access_ok(a, sizeof(*a))) return -EFAULT;
    int err = __get_user(handler, &a->sa_handler);
    err |= __get_user(flags, &a->sa_flags);
    err |= __get_user(mask, &a->sa_mask[0]);
    if (err) return -EFAULT;
    sa_set_handler(&new_ka, handler);
    new_ka.sa_flags = flags;
    sigemptyset(&new_ka.sa_mask);
    new_ka.sa_mask.sig[0] = mask;
  }
  int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
  if (!ret && oact) {
    auto *o = static_cast<old_sigaction __user *>(oact);
    if (!access_ok(o, sizeof(*o))) return -EFAULT;
    int err = __put_user(old_ka.sa_flags, &o->sa_flags);
    err |= __put_user(static_cast<u32>(sa_handler_value(&old_ka)), &o->sa_handler);
    err |= __put_user(static_cast<u32>(old_ka.sa_mask.sig[0]), &o->sa_mask[0]);
    for (int i = 1; i < 4; i++) err |= __put_user(u32{0}, &o->sa_mask[i]);
    if (err) return -EFAULT;
  }
  return ret;
}

long sys_sigsuspend(sigset_t __user *uset) { return sys_rt_sigsuspend(uset, sizeof(sigset_t)); }

extern "C" long SyS_sigsuspend(sigset_t __user *uset) __attribute__((alias("sys_sigsuspend")));

}  // namespace varnu
