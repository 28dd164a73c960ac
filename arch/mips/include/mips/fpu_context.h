// The floating-point state of a thread as the kernel keeps it in memory, and
// the layout of the floating-point control and status register (FCSR).
//
// The software emulator always uses the paired register model: a single
// (32-bit) register n is half n & 1 of the 64-bit slot n & ~1, a double
// register n is the whole of slot n & ~1.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct fpu_context {
  // 32 slots of 64 bits: the low 32-bit half in word 0, the high half in
  // word 1 (little-endian, so a plain u64 holds exactly that).
  u64 fpr[32];
  u32 fcr31;   // FCSR
  u32 msacsr;  // unused: this processor has no MSA
};
ASSERT_OFFSET(fpu_context, fpr, 0);
ASSERT_OFFSET(fpu_context, fcr31, 256);
ASSERT_OFFSET(fpu_context, msacsr, 260);
ASSERT_SIZE(fpu_context, 264);

// FCSR fields.
enum : u32 {
  FPU_CSR_RM = 0x00000003,        // rounding mode
  FPU_CSR_RN = 0,                 // to nearest, ties to even
  FPU_CSR_RZ = 1,                 // toward zero
  FPU_CSR_RU = 2,                 // toward +infinity
  FPU_CSR_RD = 3,                 // toward -infinity
  FPU_CSR_FLAG_SHIFT = 2,         // sticky flags, bits 2-6
  FPU_CSR_ENABLE_SHIFT = 7,       // trap enables, bits 7-11
  FPU_CSR_CAUSE_SHIFT = 12,       // cause of the last operation, bits 12-17
  FPU_CSR_ALL_X = 0x0003F000,     // every Cause bit, unimplemented included
  FPU_CSR_ALL_E = 0x00000F80,     // every Enable bit
  FPU_CSR_ALL_S = 0x0000007C,     // every Flag bit
  FPU_CSR_UNI_X = 0x00020000,     // Cause: unimplemented operation
  FPU_CSR_INV_X = 0x00010000,     // Cause: invalid operation
  FPU_CSR_DIV_X = 0x00008000,     // Cause: divide by zero
  FPU_CSR_OVF_X = 0x00004000,     // Cause: overflow
  FPU_CSR_UDF_X = 0x00002000,     // Cause: underflow
  FPU_CSR_INE_X = 0x00001000,     // Cause: inexact
  FPU_CSR_INV_E = 0x00000800,
  FPU_CSR_DIV_E = 0x00000400,
  FPU_CSR_OVF_E = 0x00000200,
  FPU_CSR_UDF_E = 0x00000100,
  FPU_CSR_INE_E = 0x00000080,
  FPU_CSR_INV_S = 0x00000040,
  FPU_CSR_DIV_S = 0x00000020,
  FPU_CSR_OVF_S = 0x00000010,
  FPU_CSR_UDF_S = 0x00000008,
  FPU_CSR_INE_S = 0x00000004,
  FPU_CSR_NAN2008 = 0x00040000,   // IEEE 754-2008 NaN encoding
  FPU_CSR_ABS2008 = 0x00080000,   // ABS and NEG are bit operations
  FPU_CSR_COND = 0x00800000,      // condition code 0
  FPU_CSR_FS = 0x01000000,        // flush denormals to zero
  FPU_CSR_COND1 = 0x02000000,     // condition codes 1-7: bits 25-31
};

// Cause bits 12-16 whose Enable (bits 7-11) is set; the unimplemented-
// operation cause has no enable and never takes part.
__always_inline u32 fcsr_raised_enabled(u32 fcsr) {
  return ((fcsr >> 5) & fcsr & FPU_CSR_ALL_E) << 5;
}

}  // namespace varnu
