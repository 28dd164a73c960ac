// Address errors and the platform's opcode simulation.
//
// The cores raise an address error (exception codes 4 and 5) for a halfword
// or word access whose address is not naturally aligned, and for a user
// access to a kernel address.  do_ade (mips/traps.h) emulates the common
// misaligned integer and floating-point loads and stores, counts them, and
// otherwise turns the exception into a signal or an oops.  The reserved-
// instruction handler asks zzr_simulate_opcode about the instructions these
// cores do not implement.
#pragma once

#include <mips/atomic.h>
#include <mips/register_frame.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

// What do_ade does with an address error ("unaligned_action" in debugfs).
enum : u32 {
  UNALIGNED_ACTION_QUIET = 0,   // emulate
  UNALIGNED_ACTION_SIGNAL = 1,  // never emulate: SIGBUS, or an oops in kernel mode
  UNALIGNED_ACTION_SHOW = 2,    // print the registers, then emulate
};
extern u32 unaligned_action;
// Instructions emulated since boot ("unaligned_instructions").
extern u32 unaligned_instructions;

// The platform's counters (the vazudav attributes "rdhwr_count" and
// "unaligned_fp_count"): RDHWR instructions simulated and misaligned
// floating-point accesses emulated.
extern atomic_t zzr_rdhwr_count;
extern atomic_t zzr_unaligned_fp_count;

// Emulates one misaligned floating-point load or store of the current
// thread at addr; insn points at the instruction word.  0, -EINVAL for an
// address outside the thread's limit (or a form that moves no data), or
// -EFAULT when a user byte faulted.
int zzr_unaligned_fp(void __user *addr, const u32 *insn, register_frame *regs);

// Simulates an instruction the cores do not implement: RDHWR of the user
// thread pointer (hardware register 29) and MFC0 of PRId.  0 when it did
// (the caller advances EPC), -1 otherwise.
int zzr_simulate_opcode(register_frame *regs, u32 insn);

// The debugfs files "unaligned_instructions" and "unaligned_action" in the
// processor's directory: -ENODEV without that directory, -ENOMEM when a
// file cannot be made, else 0.
int debugfs_unaligned();

}  // namespace varnu
