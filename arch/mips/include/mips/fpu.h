// Lazy ownership of the floating-point unit.  A thread's FP registers are
// live in the FPU only while its TIF_USEDFPU flag is set (and Status.CU1
// with it); otherwise its `fpu_context` is authoritative.  The FPU is never
// handed over at a switch: the next FP instruction of a thread without it
// takes a Coprocessor Unusable exception, whose handler restores the
// registers and sets the flag again.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct task_struct;

// The FPU registers between the processor and the task's context: f0, f2,
// ..., f30 as doubles at byte 8 * n, then FCSR (the FR=0 register model).
void _save_fp(task_struct *task) __asm__("_save_fp");
void _restore_fp(task_struct *task) __asm__("_restore_fp");
// Status.CU1 on, FCSR = fcsr, every single register 0xFFFFFFFF.
void _init_fpu(u32 fcsr) __asm__("_init_fpu");

// The current thread gives up the FPU (saving its registers first when
// `save`); an FPU left enabled without an owner is reported and switched
// off.  Clears CU1 in the thread's user frame and its TIF_USEDFPU flag.
void lose_fpu(int save);

// The current thread takes the FPU in its register mode (nothing to do
// without an FPU or when it owns it already): its registers are reloaded
// from its context, or made fresh from the saved FCSR when `init`.  0, or
// -EOPNOTSUPP when the mode cannot be had.
int own_fpu(bool init);

}  // namespace varnu
