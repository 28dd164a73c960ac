// The machine context a signal handler sees (o32): the interrupted
// program's registers as the kernel saves them in a signal frame.  User
// space reads and writes it, so every offset is fixed.  64-bit slots hold a
// 32-bit value zero-extended (low word first); on restore only the low word
// counts.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct alignas(8) sigcontext {
  u32 regmask;      // not written
  u32 status;       // not written
  u64 pc;           // EPC of the interrupted context
  u64 regs[32];     // r0 (written 0) to r31
  u64 fpregs[32];   // FP registers: the even slots only in FR=0 mode
  u32 acx;          // not written
  u32 fp_csr;       // FCSR
  u32 fp_eir;       // not written
  u32 fp_in_use;    // the FP context flags below
  u32 dsp;          // DSPControl (DSP processors only)
  u32 pad0;
  u64 mdhi;         // HI
  u64 mdlo;         // LO
  u32 hi1, lo1, hi2, lo2, hi3, lo3;  // DSP accumulators 1-3
};
ASSERT_OFFSET(sigcontext, regmask, 0);
ASSERT_OFFSET(sigcontext, status, 4);
ASSERT_OFFSET(sigcontext, pc, 8);
ASSERT_OFFSET(sigcontext, regs, 16);
ASSERT_OFFSET(sigcontext, fpregs, 272);
ASSERT_OFFSET(sigcontext, acx, 528);
ASSERT_OFFSET(sigcontext, fp_csr, 532);
ASSERT_OFFSET(sigcontext, fp_eir, 536);
ASSERT_OFFSET(sigcontext, fp_in_use, 540);
ASSERT_OFFSET(sigcontext, dsp, 544);
ASSERT_OFFSET(sigcontext, mdhi, 552);
ASSERT_OFFSET(sigcontext, mdlo, 560);
ASSERT_OFFSET(sigcontext, hi1, 568);
ASSERT_OFFSET(sigcontext, lo3, 588);
ASSERT_SIZE(sigcontext, 592);

// The fp_in_use word.
enum : u32 {
  USED_FP = 1,       // FP state saved in the frame
  USED_FR1 = 2,      // the FP registers are 64-bit
  USED_HYBRID_FPRS = 4,
  USED_EXTCONTEXT = 8,  // an extended context follows the frame's mask
};

// Extended-context record magics (a 32-bit magic, then a 32-bit size).
constexpr u32 END_CONTEXT_MAGIC = 0x78454E44;  // "xEND"
constexpr u32 MSA_CONTEXT_MAGIC = 0x784D5341;  // "xMSA"

}  // namespace varnu
