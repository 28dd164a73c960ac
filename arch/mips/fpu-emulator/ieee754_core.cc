// The number core shared by every operation: special values, classes,
// NaN quieting and the rounding-and-packing step.
#include <mips/fpu_emulator_port.h>

#include "ieee754_impl.h"

namespace varnu {

using fpuemu::ieee;

// Entries follow the IEEE754_SPCVAL order, with each signed pair given positive then negative, so
// PMIND + sign picks the smallest denormal of that sign.
const ieee754sp __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT] = {
    {0x00000000}, {0x80000000},  // +0, -0
    {0x3F800000}, {0xBF800000},  // +1, -1
    {0x41200000}, {0xC1200000},  // +10, -10
    {0x7F800000}, {0xFF800000},  // +infinity, -infinity
    {0x7FBFFFFF},                // default NaN, legacy encoding
    {0x7FC00000},                // default NaN, 2008 encoding
    {0x7F7FFFFF}, {0xFF7FFFFF},  // largest finite
    {0x00800000}, {0x80800000},  // smallest normal
    {0x00000001}, {0x80000001},  // smallest denormal
    {0x4F000000},                // 2^31
    {0x5F000000},                // 2^63
};

// The same values in the same order, in double format.
const ieee754dp __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT] = {
    {0x0000000000000000ull}, {0x8000000000000000ull},
    {0x3FF0000000000000ull}, {0xBFF0000000000000ull},
    {0x4024000000000000ull}, {0xC024000000000000ull},
    {0x7FF0000000000000ull}, {0xFFF0000000000000ull},
    {0x7FF7FFFFFFFFFFFFull},
    {0x7FF8000000000000ull},
    {0x7FEFFFFFFFFFFFFFull}, {0xFFEFFFFFFFFFFFFFull},
    {0x0010000000000000ull}, {0x8010000000000000ull},
    {0x0000000000000001ull}, {0x8000000000000001ull},
    {0x41E0000000000000ull},
    {0x43E0000000000000ull},
};

// Returned by reference, so every write lands in fcr31 of the current FPU context.
u32 &ieee754_csr() { return fpuemu_current_fpu()->fcr31; }

int ieee754sp_class(ieee754sp x) { return ieee<ieee754sp>::classify(x, ieee754_csr()); }
int ieee754dp_class(ieee754dp x) { return ieee<ieee754dp>::classify(x, ieee754_csr()); }

// These wrappers give the template routines the live FCSR, so format rounds in the thread's
// current mode and records its exceptions there.
ieee754sp ieee754sp_format(int sign, int exp, u32 mant) {
  return ieee<ieee754sp>::format(ieee754_csr(), sign, exp, mant);
}
ieee754dp ieee754dp_format(int sign, int exp, u64 mant) {
  return ieee<ieee754dp>::format(ieee754_csr(), sign, exp, mant);
}

u32 ieee754sp_get_rounding(int sign, u32 mant) {
  return ieee<ieee754sp>::round_inc(ieee754_csr(), sign, mant);
}
u64 ieee754dp_get_rounding(int sign, u64 mant) {
  return ieee<ieee754dp>::round_inc(ieee754_csr(), sign, mant);
}

ieee754sp ieee754sp_nanxcpt(ieee754sp x) { return ieee<ieee754sp>::nanxcpt(ieee754_csr(), x); }
ieee754dp ieee754dp_nanxcpt(ieee754dp x) { return ieee<ieee754dp>::nanxcpt(ieee754_csr(), x); }

}  // namespace varnu
