// The software floating-point unit: what the processor port calls, and the
// per-thread, per-address-space and per-CPU state it keeps.
//
// The emulator runs coprocessor-1 instructions of user threads on their
// saved register frame and floating-point context.  It reports its outcome
// as a signal number (0, SIGILL, SIGFPE, SIGBUS or SIGSEGV), never as an
// error number; the caller sends the signal.
#pragma once

#include <mips/dsemul_mm_state.h>
#include <mips/fpu_context.h>
#include <mips/register_frame.h>
#include <mips/signal.h>
#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct mm_struct;

// ---------------------------------------------------------------------------
// Entry points for the processor port.

// Emulates the floating-point instruction at regs->c0_epc (or in the delay
// slot behind it when Cause.BD is set).  one_insn = 1: only that instruction
// (a hardware FPU is present); 0: the following floating-point instructions
// too.  On SIGBUS and SIGSEGV the faulting address is stored in *fault_addr.
// On return the frame and the context hold the new user state; the caller
// clears the raised-and-enabled Cause bits and sends the signal.
int fpu_emulator_cop1Handler(register_frame *xcp, fpu_context *ctx, int one_insn,
                             u32 *fault_addr);

// Performs the branch or jump `insn` at regs->c0_epc: stores where execution
// continues after its delay slot and writes any link register.  Returns 1 for
// a branch or jump, 0 (nothing written) otherwise.  The emulator passes sizes
// 4 and 4 and compact = 0.
int isBranchInstr(register_frame *regs, u32 insn, u32 next_insn, u32 insn_size,
                  u32 next_size, int compact, u32 *contpc);

// ---------------------------------------------------------------------------
// Delay-slot emulation frames: a taken floating-point branch whose delay slot
// holds an ordinary instruction runs that instruction from a frame in the
// page at EMUPAGE_BASE, followed by BREAK 514.

constexpr u32 EMUPAGE_BASE = 0x7FFFF000u;
constexpr u32 EMUPAGE_SIZE = 4096;
constexpr int EMUFRAME_COUNT = 512;
constexpr int BD_EMUFRAME_NONE = static_cast<int>(0x80000000u);
constexpr u32 BRK_MEMU = 514;                    // break code of the frame end
constexpr u32 BREAK_MATH = 0x0000000Du | (BRK_MEMU << 16);  // 0x0202000D

struct emuframe {
  u32 emul;      // the delay-slot instruction
  u32 badinst;   // BREAK 514
};
ASSERT_SIZE(emuframe, 8);

// Per thread (part of the thread's processor state).
struct dsemul_thread_state {
  atomic_t emul_frame;     // index of the frame held, or BD_EMUFRAME_NONE
  u32 emul_branch_pc;      // address of the emulated branch
  u32 emul_continue_pc;    // where execution resumes after the delay slot
};
#define DSEMUL_THREAD_STATE_INIT \
  { ATOMIC_INIT(::varnu::BD_EMUFRAME_NONE), 0, 0 }


// Returns -1 when ir is 0 (nothing to run), 0 when the frame is armed and
// regs->c0_epc points at it, SIGBUS when no frame could be had or written.
int mips_dsemul(register_frame *regs, u32 ir, u32 branch_pc, u32 cont_pc);
// BREAK 514: true when the current thread held a frame, now released, with
// EPC at the continuation PC.
bool do_dsemulret(register_frame *xcp);
// Before a signal frame is built: true when the thread was inside its frame
// and the frame was released (EPC moved so the work is redone or resumed).
bool dsemul_thread_rollback(register_frame *regs);
// Thread exit: true when the task held a frame, now released.
bool dsemul_thread_cleanup(task_struct *tsk);
// Address-space teardown: frees the frame map.
void dsemul_mm_cleanup(mm_struct *mm);
void free_emuframe(int idx, mm_struct *mm);

// ---------------------------------------------------------------------------
// Statistics: one record per CPU, incremented without a lock by the CPU the
// thread runs on.  The offsets are those the debugfs files name.

struct fpuemustats {
  u32 emulated;
  u32 loads;
  u32 stores;
  u32 cp1ops;
  u32 cp1xops;
  u32 errors;
  u32 ieee754_inexact;
  u32 ieee754_underflow;
  u32 ieee754_overflow;
  u32 ieee754_zerodiv;
  u32 ieee754_invalidop;
  u32 ds_emul;
};
ASSERT_OFFSET(fpuemustats, emulated, 0);
ASSERT_OFFSET(fpuemustats, errors, 20);
ASSERT_OFFSET(fpuemustats, ieee754_inexact, 24);
ASSERT_OFFSET(fpuemustats, ds_emul, 44);
ASSERT_SIZE(fpuemustats, 48);

constexpr int FPUEMU_NR_CPUS = 2;
// Each CPU's copy on its own cache line (64 bytes on this processor).
struct alignas(64) fpuemu_cpu_stats {
  fpuemustats s;
};
extern fpuemu_cpu_stats fpuemu_stats[FPUEMU_NR_CPUS];

// The debugfs files "fpuemustats/<counter>" (an "arch" initcall).
int debugfs_fpuemu();
// Sum over the online CPUs of the 32-bit counter at byte offset `data`.
int fpuemu_stat_get(void *data, u64 *val);

// ---------------------------------------------------------------------------
// Condition codes: the FCSR bit of condition code n.
extern const u32 fpucondbit[8];

}  // namespace varnu
