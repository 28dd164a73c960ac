// The processor part of every task (`thread_cpu_state`, the `thread` member
// of task_struct): the registers saved at the last switch-out, the
// floating-point context, the delay-slot emulation state, the DSP and watch
// registers and the fault records; and the thread-creation, program-start
// and stack-unwinding interfaces of the port.
//
// Assembly (the switch routine) sees the field offsets inside task_struct
// as plain numbers; process.cc checks them against the structures.
#pragma once

/* Byte offset of task_struct.thread, and of its fields the switch uses. */
#define TASK_THREAD 472
#define THREAD_REG16 (TASK_THREAD + 0)
#define THREAD_REG17 (TASK_THREAD + 4)
#define THREAD_REG18 (TASK_THREAD + 8)
#define THREAD_REG19 (TASK_THREAD + 12)
#define THREAD_REG20 (TASK_THREAD + 16)
#define THREAD_REG21 (TASK_THREAD + 20)
#define THREAD_REG22 (TASK_THREAD + 24)
#define THREAD_REG23 (TASK_THREAD + 28)
#define THREAD_REG29 (TASK_THREAD + 32)
#define THREAD_REG30 (TASK_THREAD + 36)
#define THREAD_REG31 (TASK_THREAD + 40)
#define THREAD_STATUS (TASK_THREAD + 44)
#define THREAD_FPU (TASK_THREAD + 48)
#define THREAD_FCR31 (THREAD_FPU + 256)

#ifndef __ASSEMBLY__

#include <mips/atomic.h>
#include <mips/fpu_context.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct register_frame;
struct cpumask;
struct mips_abi;

// DSP accumulators 1-3 (hi1, lo1, hi2, lo2, hi3, lo3) and DSPControl.
struct mips_dsp_state {
  u32 dspr[6];
  u32 dspcontrol;
};

// The watch registers (address with the I/R/W bits, then the masks).
struct mips_watch_state {
  u32 watchlo[4];
  u16 watchhi[4];
};

struct thread_cpu_state {
  // Callee-saved registers at the last switch-out.  A new kernel thread
  // keeps its function in reg16 and its argument in reg17.
  unsigned long reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;
  unsigned long reg29;  // kernel stack pointer
  unsigned long reg30;  // frame pointer (s8)
  unsigned long reg31;  // where the thread continues when switched in
  unsigned long cp0_status;
  fpu_context fpu;
  // The delay-slot emulation: the frame held (or BD_EMUFRAME_NONE), the
  // branch and continuation addresses of an emulation in progress.
  atomic_t emul_frame;
  unsigned long emul_branch_pc;
  unsigned long emul_continue_pc;
  mips_dsp_state dsp;
  mips_watch_state watch;
  unsigned long fault_address;        // last user fault address
  unsigned long fixup_fault_address;  // last kernel fault on a user address
  unsigned long fault_was_write;
  unsigned long last_trap_code;
  const mips_abi *abi;  // the signal ABI
};

// The unwinder's analysis of one function's prologue.
struct frame_analysis {
  unsigned long func;       // start address
  unsigned long func_size;  // bytes to analyse
  int frame_size;           // bytes the prologue subtracts from sp (0: none)
  int return_slot;          // word index from sp of the saved ra, or -1
};

// --- Thread creation, program start, exit ---------------------------------

int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long thread_argument, task_struct *p);
void start_thread(register_frame *regs, unsigned long pc, unsigned long sp);
void exit_thread(task_struct *tsk);
int arch_dup_task_struct(task_struct *dst, task_struct *src);
unsigned long arch_align_stack(unsigned long sp);

// The DSP accumulators 1-3 and DSPControl between the processor and the
// task's record (processors with the DSP extension only).
void save_dsp(task_struct *t);
void restore_dsp(const task_struct *t);

// The user register frame at the top of a task's kernel stack.
register_frame *task_pt_regs(const task_struct *tsk);

// --- The floating-point mode of a process (process-control requests) ------

constexpr unsigned PR_FP_MODE_FR = 1;   // 64-bit FP registers
constexpr unsigned PR_FP_MODE_FRE = 2;  // FR=0 emulation on FR=1 hardware
int mips_get_process_fp_mode(task_struct *task);
int mips_set_process_fp_mode(task_struct *task, unsigned int value);
// Run on the other processors by a mode switch (argument: the address
// space): a thread of it running there gives up its live FPU.
void prepare_for_fp_mode_switch(void *info);

// --- The stack unwinder and the wait channel -----------------------------

extern frame_analysis schedule_mfi;
// 0 nested (return_slot found), 1 leaf, -1 no function.
int get_frame_info(frame_analysis *info);
int frame_info_init();
unsigned long thread_saved_pc(task_struct *tsk);
unsigned long unwind_stack_by_address(unsigned long stack_base, unsigned long *sp, unsigned long pc,
                                      unsigned long *ra);
unsigned long unwind_stack(task_struct *task, unsigned long *sp, unsigned long pc, unsigned long *ra);
unsigned long get_wchan(task_struct *task);

// --- Stack dumps of other CPUs -------------------------------------------

// Prints the stacks of the CPUs of mask: this CPU's own first unless
// exclude_self, then every other CPU's from its cross-CPU call handler,
// waiting until they are all printed.
void arch_trigger_cpumask_backtrace(const cpumask *mask, bool exclude_self);
// The handler: the register frame this CPU's interrupt arrived on (when it
// has one), then its stack.
void arch_dump_stack(void *info);

// The entry points a new thread starts at (entry.S).
extern "C" void ret_from_fork() __asm__("ret_from_fork");
extern "C" void ret_from_kernel_thread() __asm__("ret_from_kernel_thread");
extern "C" void ret_from_exception() __asm__("ret_from_exception");
extern "C" void ret_from_irq() __asm__("ret_from_irq");


}  // namespace varnu

#endif  // __ASSEMBLY__
