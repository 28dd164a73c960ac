// The registers of an interrupted context, saved on the kernel stack at every
// exception, interrupt and system call.  Every C handler receives a pointer to
// it; the return path restores the processor from it.
//
// 46 words: an o32 argument area (words 0-7, so that the frame doubles as the
// stack of a called function), r0-r31, then Status, HI, LO, BadVAddr, Cause
// and EPC.  The assembly entry and return code sees the byte offsets below as
// plain numbers; the structure is checked against them.
#pragma once

#define FRAME_R(n) (32 + 4 * (n)) /* general register n */
#define FRAME_STATUS 160
#define FRAME_HI 164
#define FRAME_LO 168
#define FRAME_BADVADDR 172
#define FRAME_CAUSE 176
#define FRAME_EPC 180
#define FRAME_SIZE 184

#ifndef __ASSEMBLY__

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct register_frame {
  u32 args[8];   // o32 argument save area; not part of the saved state
  u32 regs[32];  // general registers r0-r31
  u32 c0_status;
  u32 hi;
  u32 lo;
  u32 c0_badvaddr;
  u32 c0_cause;
  u32 c0_epc;
};
ASSERT_OFFSET(register_frame, args, 0);
ASSERT_OFFSET(register_frame, regs, 32);
ASSERT_OFFSET(register_frame, c0_status, 160);
ASSERT_OFFSET(register_frame, hi, 164);
ASSERT_OFFSET(register_frame, lo, 168);
ASSERT_OFFSET(register_frame, c0_badvaddr, 172);
ASSERT_OFFSET(register_frame, c0_cause, 176);
ASSERT_OFFSET(register_frame, c0_epc, 180);
ASSERT_SIZE(register_frame, 184);
static_assert(offsetof(register_frame, regs) + 4 * 31 == FRAME_R(31));
static_assert(offsetof(register_frame, c0_status) == FRAME_STATUS);
static_assert(offsetof(register_frame, hi) == FRAME_HI);
static_assert(offsetof(register_frame, lo) == FRAME_LO);
static_assert(offsetof(register_frame, c0_badvaddr) == FRAME_BADVADDR);
static_assert(offsetof(register_frame, c0_cause) == FRAME_CAUSE);
static_assert(offsetof(register_frame, c0_epc) == FRAME_EPC);
static_assert(sizeof(register_frame) == FRAME_SIZE);

// CP0 Cause: the exception was taken in a branch delay slot.
constexpr u32 CAUSEF_BD = 0x80000000u;

// The exception code of a Cause value (bits 2-6).
constexpr u32 cause_exccode(u32 cause) { return (cause >> 2) & 31; }

// The frame interrupted user mode: its Status KSU field (bits 3-4) holds the
// user value.
inline bool user_mode(const register_frame *regs) { return (regs->c0_status & 0x18) == 0x10; }

// The address of the instruction that raised the exception: EPC, or the
// delay slot after it when the exception came from one.
inline u32 exception_epc(const register_frame *regs) {
  return regs->c0_epc + ((regs->c0_cause & CAUSEF_BD) ? 4 : 0);
}

}  // namespace varnu

#endif  // __ASSEMBLY__
