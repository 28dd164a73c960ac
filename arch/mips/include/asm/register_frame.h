// The registers of an interrupted context, saved on the kernel stack at every
// exception, interrupt and system call.  Every C handler receives a pointer to
// it; the return path restores the processor from it.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct register_frame {
  u32 args[8];      // o32 argument save area; not part of the saved state
  u32 regs[32];     // general registers r0-r31
  u32 c0_status;
  u32 hi;
  u32 lo;
  u32 c0_badvaddr;
  u32 c0_cause;
  u32 c0_epc;
};
ASSERT_OFFSET(register_frame, regs, 32);
ASSERT_OFFSET(register_frame, c0_status, 160);
ASSERT_OFFSET(register_frame, hi, 164);
ASSERT_OFFSET(register_frame, lo, 168);
ASSERT_OFFSET(register_frame, c0_badvaddr, 172);
ASSERT_OFFSET(register_frame, c0_cause, 176);
ASSERT_OFFSET(register_frame, c0_epc, 180);
ASSERT_SIZE(register_frame, 184);

// CP0 Cause: the exception was taken in a branch delay slot.
constexpr u32 CAUSEF_BD = 0x80000000u;

}  // namespace varnu
