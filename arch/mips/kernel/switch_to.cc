// The processor steps the scheduler runs at every switch, just before
// `resume` (mips/switch_to.h): the outgoing thread gives up the FPU, the
// incoming thread's pending FP exceptions become a signal, the DSP
// registers change hands, the LL link is cleared and UserLocal is loaded.
#include <mips/cpu-features.h>
#include <mips/fpu.h>
#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/switch_to.h>
#include <mips/thread_cpu_state.h>
#include <mips/traps.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

bool cpu_has_dsp() { return boot_cpu_data().ase_bits & CPU_ASE_DSP; }

}  // namespace

void mips_prepare_switch(task_struct *prev, task_struct *next) {
  // 1. The outgoing thread gives up the FPU (its registers saved).
  lose_fpu(1);
  // 2. FP exceptions the incoming thread left pending (the unimplemented-
  // operation cause, and every cause whose enable is set) become a signal.
  if (next->flags & PF_USED_MATH) {
    const u32 fcr31 = next->thread.fpu.fcr31;
    const u32 pending = fcr31 & static_cast<u32>(fcr31_cause_mask(fcr31));
    if (pending) {
      next->thread.fpu.fcr31 = fcr31 & ~pending;
      force_fcr31_sig(pending, reinterpret_cast<void *>(static_cast<unsigned long>(task_pt_regs(next)->c0_epc)),
                      next);
    }
  }
  // 3. The DSP accumulators and control word.
  if (cpu_has_dsp()) {
    save_dsp(prev);
    restore_dsp(next);
  }
  // 4. The LL link does not survive a switch.
  if (cpu_has_option(CPU_OPT_RW_LLB))
    write_c0_lladdr(0);
  else
    ll_bit = 0;
  // 5. The incoming thread's TLS pointer for RDHWR 29.
  if (cpu_has_option(CPU_OPT_ULRI)) write_c0_userlocal(task_thread_info(next)->user_thread_pointer);
}

}  // namespace varnu
