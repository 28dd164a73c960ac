// Threads on the processor: how a new thread is prepared for its first
// switch-in (copy_thread), how a program start resets the user context
// (start_thread), the lazy FPU lose rule and the process-wide
// floating-point mode.
#include <mips/cpu-features.h>
#include <mips/fpu.h>
#include <mips/fpu_emulator.h>
#include <varnu/irqflags.h>
#include <varnu/random.h>
#include <mips/mipsregs.h>
#include <mips/register_frame.h>
#include <mips/thread_cpu_state.h>
#include <mips/trap_services.h>
#include <mips/traps.h>
#include <varnu/bitops.h>
#include <varnu/cpumask.h>
#include <varnu/diagnostics.h>
#include <varnu/errno.h>
#include <varnu/lib_service_placeholders.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/personality.h>
#include <varnu/mm_struct.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched/task.h>
#include <varnu/smp.h>
#include <varnu/string.h>

namespace varnu {

extern int randomize_va_space;  // the kernel.randomize_va_space setting

#ifndef VARNU_HOST
// The switch routine and the copy fix-ups address these fields by number.
static_assert(offsetof(task_struct, thread) == TASK_THREAD);
static_assert(offsetof(task_struct, thread) + offsetof(thread_cpu_state, reg16) == THREAD_REG16);
static_assert(offsetof(task_struct, thread) + offsetof(thread_cpu_state, reg23) == THREAD_REG23);
static_assert(offsetof(task_struct, thread) + offsetof(thread_cpu_state, reg29) == THREAD_REG29);
static_assert(offsetof(task_struct, thread) + offsetof(thread_cpu_state, reg30) == THREAD_REG30);
static_assert(offsetof(task_struct, thread) + offsetof(thread_cpu_state, reg31) == THREAD_REG31);
static_assert(offsetof(task_struct, thread) + offsetof(thread_cpu_state, cp0_status) == THREAD_STATUS);
static_assert(offsetof(task_struct, thread) + offsetof(thread_cpu_state, fpu) == THREAD_FPU);
static_assert(offsetof(task_struct, thread) + offsetof(thread_cpu_state, fpu.fcr31) == THREAD_FCR31);
static_assert(offsetof(task_struct, thread) + offsetof(thread_cpu_state, fixup_fault_address) ==
              TASK_FIXUP_FAULT_ADDRESS);
static_assert(THREAD_FPU % 8 == 0, "the FP save area takes doubleword stores");
#endif

namespace {

constexpr unsigned long ST0_CU2 = 0x40000000UL;
constexpr unsigned long ST0_FR = 0x04000000UL;
constexpr unsigned long KSU_USER = 0x10UL;
constexpr u32 FIR_F64 = 1u << 22;

bool cpu_has_fpu() { return cpu_has_option(CPU_OPT_FPU); }
bool cpu_has_dsp() { return boot_cpu_data().ase_bits & CPU_ASE_DSP; }

}  // namespace

void save_dsp(task_struct *t) {
#ifndef VARNU_HOST
  mips_dsp_state &d = t->thread.dsp;
  __asm__ __volatile__(
      ".set push\n\t.set mips32r2\n\t.set dsp\n\t"
      "mfhi %0, $ac1\n\tmflo %1, $ac1\n\tmfhi %2, $ac2\n\tmflo %3, $ac2\n\t"
      "mfhi %4, $ac3\n\tmflo %5, $ac3\n\trddsp %6, 0x3f\n\t.set pop"
      : "=r"(d.dspr[0]), "=r"(d.dspr[1]), "=r"(d.dspr[2]), "=r"(d.dspr[3]), "=r"(d.dspr[4]), "=r"(d.dspr[5]),
        "=r"(d.dspcontrol));
#else
  (void)t;
#endif
}

void restore_dsp(const task_struct *t) {
#ifndef VARNU_HOST
  const mips_dsp_state &d = t->thread.dsp;
  __asm__ __volatile__(
      ".set push\n\t.set mips32r2\n\t.set dsp\n\t"
      "mthi %0, $ac1\n\tmtlo %1, $ac1\n\tmthi %2, $ac2\n\tmtlo %3, $ac2\n\t"
      "mthi %4, $ac3\n\tmtlo %5, $ac3\n\twrdsp %6, 0x3f\n\t.set pop" ::"r"(d.dspr[0]),
      "r"(d.dspr[1]), "r"(d.dspr[2]), "r"(d.dspr[3]), "r"(d.dspr[4]), "r"(d.dspr[5]), "r"(d.dspcontrol));
#else
  (void)t;
#endif
}

register_frame *task_pt_regs(const task_struct *tsk) {
  char *top = static_cast<char *>(tsk->stack) + THREAD_SIZE - 32;
  return reinterpret_cast<register_frame *>(top) - 1;
}

// ---- The lose rule ---------------------------------------------------------------

void lose_fpu(int save) {
  unsigned long flags;
  local_irq_save(flags);
  thread_stack_head *ti = current_thread_info();
  if (cpu_has_fpu() && test_bit(TIF_USEDFPU, &ti->flags)) {
    if (save) _save_fp(current);
    clear_c0_status(ST0_CU1);
    ehb();
  } else if (read_c0_status() & ST0_CU1) {
    warn_slowpath_fmt("arch/mips/include/mips/fpu", 184, "Orphaned FPU left enabled");
    clear_c0_status(ST0_CU1);
    ehb();
  }
  task_pt_regs(current)->c0_status &= ~static_cast<u32>(ST0_CU1);
  clear_bit(TIF_USEDFPU, &ti->flags);
  local_irq_restore(flags);
}

// ---- Creating threads -----------------------------------------------------------------

int arch_dup_task_struct(task_struct *dst, task_struct *src) {
  // The live FP and DSP registers go to the parent's record first, so that
  // the child's copy is current.
  if (src == current) {
    if (cpu_has_fpu() && test_bit(TIF_USEDFPU, &current_thread_info()->flags)) _save_fp(src);
    if (cpu_has_dsp()) save_dsp(src);
  }
  memcpy(dst, src, sizeof(*dst));
  return 0;
}

int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long thread_argument, task_struct *p) {
  thread_stack_head *ti = task_thread_info(p);
  register_frame *childregs = task_pt_regs(p);
  // 1. PLACEHOLDER: the set-child-tid and clear-child-tid pointers are
  // task fields of the tasks issue, which clears them here.
  // 2.
  p->thread.reg29 = reinterpret_cast<unsigned long>(childregs);
  // 3.
  p->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | ST0_CU2);
  // 4. A kernel thread: ret_from_kernel_thread calls the function in s0
  // with the argument in s1.
  if (p->flags & PF_KTHREAD) {
    memset(childregs, 0, sizeof(*childregs));
    ti->access_limit = KERNEL_ACCESS_LIMIT;
    p->thread.reg31 = reinterpret_cast<unsigned long>(&ret_from_kernel_thread);
    p->thread.reg16 = usp;
    p->thread.reg17 = thread_argument;
    childregs->c0_status = static_cast<u32>(p->thread.cp0_status | ST0_EXL);
    return 0;
  }
  // 5. A user thread: the parent's frame, returning 0 without error.
  *childregs = *task_pt_regs(current);
  childregs->regs[7] = 0;
  childregs->regs[2] = 0;
  if (usp) childregs->regs[29] = static_cast<u32>(usp);
  ti->access_limit = USER_ACCESS_LIMIT;
  p->thread.reg31 = reinterpret_cast<unsigned long>(&ret_from_fork);
  childregs->c0_status &= ~static_cast<u32>(ST0_CU1 | ST0_CU2);
  clear_bit(TIF_USEDFPU, &ti->flags);
  clear_bit(TIF_USEDMSA, &ti->flags);
  clear_bit(TIF_MSA_CTX_LIVE, &ti->flags);
  atomic_set(&p->thread.emul_frame, static_cast<int>(BD_EMUFRAME_NONE));
  if (clone_flags & CLONE_SETTLS) ti->user_thread_pointer = task_pt_regs(current)->regs[7];
  return 0;
}

void start_thread(register_frame *regs, unsigned long pc, unsigned long sp) {
  // 1. User mode, no coprocessor access, FR=0.
  regs->c0_status = static_cast<u32>((regs->c0_status & ~(ST0_CU0 | ST0_CU1 | ST0_FR | ST0_KSU)) | KSU_USER);
  // 2.
  lose_fpu(0);
  // 3.
  clear_bit(TIF_MSA_CTX_LIVE, &current_thread_info()->flags);
  current->flags &= ~PF_USED_MATH;
  atomic_set(&current->thread.emul_frame, static_cast<int>(BD_EMUFRAME_NONE));
  // 4.
  if (cpu_has_dsp()) {
    memset(&current->thread.dsp, 0, sizeof(current->thread.dsp));
    restore_dsp(current);
  }
  // 5.
  regs->c0_epc = static_cast<u32>(pc);
  regs->regs[29] = static_cast<u32>(sp);
}

void exit_thread(task_struct *tsk) {
  if (!(tsk->flags & PF_KTHREAD)) dsemul_thread_cleanup(tsk);
}

unsigned long arch_align_stack(unsigned long sp) {
  if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
    sp -= get_random_int() & 0xfff;
  return sp & ~7UL;
}

void trap_task_saved_sp_ra(task_struct *task, unsigned long *sp, unsigned long *ra) {
  *sp = task->thread.reg29;
  *ra = task->thread.reg31;
}

// ---- The floating-point mode -------------------------------------------------------

int mips_get_process_fp_mode(task_struct *task) {
  int value = 0;
  if (!test_tsk_thread_flag(task, TIF_32BIT_FPREGS)) value |= PR_FP_MODE_FR;
  if (test_tsk_thread_flag(task, TIF_HYBRID_FPREGS)) value |= PR_FP_MODE_FRE;
  return value;
}

// Run on every other processor by a mode switch: the thread running there,
// if it uses the address space being switched, gives up its live FPU.
void prepare_for_fp_mode_switch(void *info) {
  mm_struct *mm = static_cast<mm_struct *>(info);
  if (current->mm == mm) lose_fpu(1);
}

bool trap_fp_mode_switch_in_progress(task_struct *task) {
  return task && task->mm && atomic_read(&task->mm->context.fp_mode_switch);
}

int mips_set_process_fp_mode(task_struct *task, unsigned int value) {
  // 1. What this processor cannot do.
  if (value & ~(PR_FP_MODE_FR | PR_FP_MODE_FRE)) return -EOPNOTSUPP;
  if ((value & PR_FP_MODE_FR) && cpu_has_fpu() && !(boot_cpu_data().fpu_ident & FIR_F64)) return -EOPNOTSUPP;
  if ((value & PR_FP_MODE_FRE) && cpu_has_fpu() && !cpu_has_option(CPU_OPT_FRE)) return -EOPNOTSUPP;
  if (!(value & PR_FP_MODE_FR) && cpu_has_fpu() && cpu_has_mips_r6()) return -EOPNOTSUPP;
  // The switch stays on this processor: the cross-CPU call goes to the
  // others.
  preempt_disable();
  // 2. The caller's own live registers go back to its record first.
  if (same_thread_group(task, current)) lose_fpu(1);

  // 3. From here no thread of the address space can take the FPU: the
  // Coprocessor Unusable handler waits while the flag is set.
  mm_struct *mm = task->mm;
  if (mm) {
    atomic_set(&mm->context.fp_mode_switch, 1);
    smp_mb__after_atomic();
  }

  // 4. Threads running on other processors give up their live registers.
  mm_struct *cur_mm = current->mm;
  if (cur_mm && cpumask_weight(cpu_online_mask) > 1) {
    const int max_users = task->mm == cur_mm ? 1 : 0;
    if (atomic_read(&cur_mm->mm_users) > max_users) smp_call_function(prepare_for_fp_mode_switch, cur_mm, 1);
  }

  // 5. Every thread of the group takes the new mode.
  rcu_read_lock();
  task_struct *t = task;
  do {
    if (value & PR_FP_MODE_FR) {
      clear_tsk_thread_flag(t, TIF_32BIT_FPREGS);
    } else {
      set_tsk_thread_flag(t, TIF_32BIT_FPREGS);
      clear_tsk_thread_flag(t, TIF_MSA_CTX_LIVE);
    }
    if (value & PR_FP_MODE_FRE)
      set_tsk_thread_flag(t, TIF_HYBRID_FPREGS);
    else
      clear_tsk_thread_flag(t, TIF_HYBRID_FPREGS);
    t = next_thread(t);
  } while (t != task);
  rcu_read_unlock();

  // 6.
  if (mm) atomic_set(&mm->context.fp_mode_switch, 0);
  preempt_enable();
  return 0;
}

// ---- Stack dumps of other CPUs -------------------------------------------------

void arch_dump_stack(void *) {
  // Run from the cross-CPU call message: the frame the message interrupted.
  register_frame *regs = current_thread_info()->regs;
  if (regs) show_regs(regs);
  dump_stack();
}

void arch_trigger_cpumask_backtrace(const cpumask *mask, bool exclude_self) {
  preempt_disable();
  const int cpu = static_cast<int>(raw_smp_processor_id());
  if (cpumask_test_cpu(cpu, mask) && !exclude_self) dump_stack();
  // smp_call_function_many never calls this CPU's own handler.
  smp_call_function_many(mask, arch_dump_stack, nullptr, true);
  preempt_enable();
}

}  // namespace varnu
