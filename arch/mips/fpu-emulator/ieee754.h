// The emulator's IEEE 754 arithmetic in single (binary32) and double
// (binary64) precision.
//
// The library keeps no state of its own: the rounding mode, the mode bits
// (NAN2008, ABS2008, FS) and the exception bits are fields of the current
// thread's FCSR, read and written in place.  Raising an exception sets its
// Cause and its Flag bit together; every operation first clears the Cause.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct ieee754sp {
  u32 bits;
};
struct ieee754dp {
  u64 bits;
};

// Operand classes, in this order everywhere; two-operand operations
// dispatch on 6 * class(x) + class(y).
enum : int {
  IEEE754_CLASS_NORM = 0,
  IEEE754_CLASS_ZERO = 1,
  IEEE754_CLASS_DNORM = 2,
  IEEE754_CLASS_INF = 3,
  IEEE754_CLASS_SNAN = 4,
  IEEE754_CLASS_QNAN = 5,
};

// Exception bits: their positions within the FCSR Cause (bits 12-16) and
// Flags (bits 2-6) fields.
enum : u32 {
  IEEE754_INEXACT = 0x01,
  IEEE754_UNDERFLOW = 0x02,
  IEEE754_OVERFLOW = 0x04,
  IEEE754_ZERO_DIVIDE = 0x08,
  IEEE754_INVALID_OPERATION = 0x10,
};

// Compare condition bits (the masks of `cmptab`).
enum : int {
  IEEE754_CLT = 0x01,
  IEEE754_CEQ = 0x02,
  IEEE754_CGT = 0x04,
  IEEE754_CUN = 0x08,
};

// Indices into the special-value tables; a pair's entry for sign s is the
// first index plus s.
enum : int {
  IEEE754_SPCVAL_PZERO = 0,
  IEEE754_SPCVAL_NZERO = 1,
  IEEE754_SPCVAL_PONE = 2,
  IEEE754_SPCVAL_NONE = 3,
  IEEE754_SPCVAL_PTEN = 4,
  IEEE754_SPCVAL_NTEN = 5,
  IEEE754_SPCVAL_PINFINITY = 6,
  IEEE754_SPCVAL_NINFINITY = 7,
  IEEE754_SPCVAL_INDEF_LEG = 8,
  IEEE754_SPCVAL_INDEF_2008 = 9,
  IEEE754_SPCVAL_PMAX = 10,
  IEEE754_SPCVAL_NMAX = 11,
  IEEE754_SPCVAL_PMIN = 12,
  IEEE754_SPCVAL_NMIN = 13,
  IEEE754_SPCVAL_PMIND = 14,
  IEEE754_SPCVAL_NMIND = 15,
  IEEE754_SPCVAL_P2_31 = 16,
  IEEE754_SPCVAL_P2_63 = 17,
  IEEE754_SPCVAL_COUNT = 18,
};

extern const ieee754sp __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT];
extern const ieee754dp __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT];

// The FCSR the library works on: the current thread's.
u32 &ieee754_csr();

// --- Number core -----------------------------------------------------------
int ieee754sp_class(ieee754sp x);
int ieee754dp_class(ieee754dp x);
// Round and pack a working mantissa (hidden bit at bit 26 / 55, three extra
// low bits, nothing above) with an unbiased exponent.
ieee754sp ieee754sp_format(int sign, int exp, u32 mant);
ieee754dp ieee754dp_format(int sign, int exp, u64 mant);
u32 ieee754sp_get_rounding(int sign, u32 mant);
u64 ieee754dp_get_rounding(int sign, u64 mant);
// A signalling NaN turned into the result of an invalid operation.
ieee754sp ieee754sp_nanxcpt(ieee754sp x);
ieee754dp ieee754dp_nanxcpt(ieee754dp x);

// --- Add, subtract, multiply, divide, square root -------------------------------
ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sqrt(ieee754sp x);
ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sqrt(ieee754dp x);

// --- Multiply-add, reciprocal, reciprocal square root -----------------------------
ieee754sp ieee754sp_maddf(ieee754sp z, ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_msubf(ieee754sp z, ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_maddf(ieee754dp z, ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_msubf(ieee754dp z, ieee754dp x, ieee754dp y);
ieee754sp fpemu_sp_madd(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_msub(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_nmadd(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_nmsub(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754dp fpemu_dp_madd(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_msub(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_nmadd(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_nmsub(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754sp fpemu_sp_recip(ieee754sp x);
ieee754sp fpemu_sp_rsqrt(ieee754sp x);
ieee754dp fpemu_dp_recip(ieee754dp x);
ieee754dp fpemu_dp_rsqrt(ieee754dp x);

// --- Compare, minimum and maximum, class, negate and absolute value ---------------
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int mask, int signalling);
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int mask, int signalling);
ieee754sp ieee754sp_fmin(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_fmax(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_fmina(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_fmaxa(ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_fmin(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_fmax(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_fmina(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_fmaxa(ieee754dp x, ieee754dp y);
u32 ieee754sp_2008class(ieee754sp x);
u32 ieee754dp_2008class(ieee754dp x);
ieee754sp ieee754sp_neg(ieee754sp x);
ieee754sp ieee754sp_abs(ieee754sp x);
ieee754dp ieee754dp_neg(ieee754dp x);
ieee754dp ieee754dp_abs(ieee754dp x);

// --- Conversions ----------------------------------------------------------------
ieee754dp ieee754dp_fsp(ieee754sp x);
ieee754sp ieee754sp_fdp(ieee754dp x);
s32 ieee754sp_tint(ieee754sp x);
s32 ieee754dp_tint(ieee754dp x);
s64 ieee754sp_tlong(ieee754sp x);
s64 ieee754dp_tlong(ieee754dp x);
ieee754sp ieee754sp_fint(s32 x);
ieee754dp ieee754dp_fint(s32 x);
ieee754sp ieee754sp_flong(s64 x);
ieee754dp ieee754dp_flong(s64 x);

}  // namespace varnu
