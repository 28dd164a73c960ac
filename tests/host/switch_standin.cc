// Host port: the processor's switch assembly does not exist here (the
// port's `resume` switches fibers).  The entry points a new thread starts
// at are distinct addresses that tests compare saved return addresses
// with, and the FPU routines stop the test: the simulated processor has no
// FPU, so nothing may save to or load from one.
#include "host/machine.h"

#include <mips/fpu.h>
#include <mips/thread_cpu_state.h>
#include <varnu/bug.h>

namespace varnu {

extern "C" {
__attribute__((noinline)) void ret_from_fork() { __asm__ __volatile__("" ::: "memory"); }
__attribute__((noinline)) void ret_from_kernel_thread() { __asm__ __volatile__("nop" ::: "memory"); }
__attribute__((noinline)) void ret_from_exception() { __asm__ __volatile__("nop\n\tnop" ::: "memory"); }
__attribute__((noinline)) void ret_from_irq() { __asm__ __volatile__("nop\n\tnop\n\tnop" ::: "memory"); }
}

// A dead task's stack holds its thread record: its fiber goes first.
void arch_release_thread_stack(void *stack);
void arch_release_thread_stack(void *stack) { host::thread_release(static_cast<thread_stack_head *>(stack)); }

void _save_fp(task_struct *) { BUG(); }
void _restore_fp(task_struct *) { BUG(); }
void _init_fpu(u32) { BUG(); }

}  // namespace varnu
