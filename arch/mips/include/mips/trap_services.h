// What the exception entry and the trap handlers need from subsystems that
// are not built yet, with the names and meanings those subsystems will
// give them.
//
// PLACEHOLDER: each declaration below is defined weakly by
// arch/mips/kernel/trap_standins.cc (and target-only ones by
// trap_standins_target.cc) until its owner lands; the owner's definition
// replaces the weak one and the declaration moves to the owner's header:
//   - tasks and signals: do_exit, the current
//     task's command name and pid, its trap record, its saved stack
//     pointer and return address, the used-math flag, the FP mode switch
//     (on the target the task's own, from trap_task_services.cc and
//     process.cc; the weak ones serve host programs);
//   - kernel services: print_modules, __kernel_text_address, rcu_nmi_enter;
//   - trap handlers: the bus-error table search;
//   - tasks and context switch: the task's fault record (fault address,
//     fault direction, fix-up fault address in thread_cpu_state),
//     show_unhandled_signals, init_mm's reference for per_cpu_trap_init;
//   - MMU port (real definitions in arch/mips/mm; the weak ones serve host
//     programs that do not link them): cpu_cache_init, the TLB dumps;
//   - branch emulation: __compute_return_epc;
//   - sequence files: seq_printf (declared in mips/irq.h).
#pragma once

#include <mips/fpu.h>
#include <mips/register_frame.h>
#include <mips/thread_cpu_state.h>
#include <varnu/compiler.h>
#include <varnu/extable.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/signal.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct fpu_context;
struct seq_file;

// Signal information: struct siginfo (<varnu/signal.h>); the handlers
// fill si_signo, si_errno, si_code and si_addr.

// POSIX si_code values the handlers use.  Inside the kernel each carries
// the fault class in its upper half, so that the copy to user space writes
// the fault address (user space sees the low 16 bits).
enum : int {
  ILL_ILLOPC = __SI_CODE(__SI_FAULT, 1),
  FPE_INTDIV = __SI_CODE(__SI_FAULT, 1),
  FPE_INTOVF = __SI_CODE(__SI_FAULT, 2),
  FPE_FLTDIV = __SI_CODE(__SI_FAULT, 3),
  FPE_FLTOVF = __SI_CODE(__SI_FAULT, 4),
  FPE_FLTUND = __SI_CODE(__SI_FAULT, 5),
  FPE_FLTRES = __SI_CODE(__SI_FAULT, 6),
  FPE_FLTINV = __SI_CODE(__SI_FAULT, 7),
  SEGV_MAPERR = __SI_CODE(__SI_FAULT, 1),
  SEGV_ACCERR = __SI_CODE(__SI_FAULT, 2),
  BUS_ADRERR = __SI_CODE(__SI_FAULT, 2),
  TRAP_BRKPT = __SI_CODE(__SI_FAULT, 1),
  TRAP_HWBKPT = __SI_CODE(__SI_FAULT, 4),
};

// Tasks and signals.
[[noreturn]] void do_exit(long code);
const char *trap_task_comm(task_struct *task);
int trap_task_pid(task_struct *task);
void trap_set_last_trap_code(task_struct *task, u32 code);
u32 trap_last_trap_code(task_struct *task);
// The task flag 0x2000: the task has used floating point.
bool trap_task_used_math(task_struct *task);
void trap_set_task_used_math(task_struct *task);
// The memory map's floating-point mode switch is in progress.
bool trap_fp_mode_switch_in_progress(task_struct *task);
// A fatal signal is pending (killable waits end).
bool trap_fatal_signal_pending(task_struct *task);
// The memory map contains the address (SIGSEGV classification).
bool trap_address_mapped(task_struct *task, u32 addr);

// The stack pointer and return address saved at the task's last switch.
void trap_task_saved_sp_ra(task_struct *task, unsigned long *sp, unsigned long *ra);
// The FPU registers between the processor and the task's context:
// mips/fpu.h.

// Kernel services.
void print_modules();
void rcu_nmi_enter();

// The scheduler's (varnu/sched.h), declared here too for the entry code.
void schedule();
void schedule_tail(task_struct *prev);

// Signals and tracing on the way back to user mode (do_notify_resume:
// signal delivery, mips/abi.h; the system-call stops: arch/mips/kernel/ptrace.cc).
void do_notify_resume(register_frame *regs, void *unused, u32 thread_info_flags);
void syscall_trace_leave(register_frame *regs);
// On entry to a traced or filtered system call: the number to run, or
// negative to skip the call.
long syscall_trace_enter(register_frame *regs, long number);

// unwind_stack: mips/thread_cpu_state.h.

// MMU port (exception-table entries: varnu/extable.h).
// The bus-error tables (the kernel's, then the modules'): the entry of
// the instruction, or null.
const extable_entry *search_dbe_tables(unsigned long addr);
void do_page_fault(register_frame *regs, unsigned long write, unsigned long address) __asm__("do_page_fault");
int fixup_exception(register_frame *regs);
void __do_page_fault(register_frame *regs, unsigned long write, unsigned long address);
// The task's fault record in its thread_cpu_state: the address (and
// direction) of its last user fault, and the address of the kernel access
// whose exception-table fix-up is about to run (read by the copy routines'
// fix-ups).
void trap_set_fault_address(task_struct *task, unsigned long address, bool write);
void trap_set_fixup_fault_address(task_struct *task, unsigned long address);
// show_unhandled_signals (tasks): report unhandled fatal signals.
extern int show_unhandled_signals;
void zzr_tlb_init();
void trap_enter_lazy_tlb_init_mm();
void cpu_cache_init();
void dump_tlb_regs();
void dump_tlb_all();

// Branch emulation.
int __compute_return_epc(register_frame *regs);

// Tracing registers (mips/watch.h).
void mips_read_watch_registers();
void mips_clear_watch_registers();

}  // namespace varnu
