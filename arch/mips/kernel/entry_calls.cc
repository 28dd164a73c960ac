// target-only
// The C calls of the return paths (entry.S), under plain assembler names:
// the scheduler, signal delivery and system-call tracing keep their own
// names and signatures.
#include <mips/register_frame.h>
#include <mips/trap_services.h>

namespace varnu {

void entry_schedule() __asm__("entry_schedule");
void entry_schedule_tail(task_struct *prev) __asm__("entry_schedule_tail");
void entry_notify_resume(register_frame *regs, u32 flags) __asm__("entry_notify_resume");
void entry_syscall_trace_leave(register_frame *regs) __asm__("entry_syscall_trace_leave");
long entry_syscall_trace_enter(register_frame *regs, long number) __asm__("entry_syscall_trace_enter");

void entry_schedule() { schedule(); }
void entry_schedule_tail(task_struct *prev) { schedule_tail(prev); }
void entry_notify_resume(register_frame *regs, u32 flags) { do_notify_resume(regs, nullptr, flags); }
void entry_syscall_trace_leave(register_frame *regs) { syscall_trace_leave(regs); }
long entry_syscall_trace_enter(register_frame *regs, long number) { return syscall_trace_enter(regs, number); }

}  // namespace varnu
