// The IEEE 754 library's edge cases: the rules no host oracle reproduces
// (flush-to-zero, the legacy NaN encoding, the integer-conversion overflow
// values, trapped exact underflow, the non-arithmetic NEG/ABS) and the edge
// cases of each operation.  Plain constexpr data, so the same table can run
// in the in-image test runner.
#pragma once

#include <varnu/types.h>

namespace ieee754_cases {

using varnu::u32;
using varnu::u64;

// The operation a case runs. Suffix _s works on single precision and _d on double; operands x, y
// and z are unused when the operation needs fewer.
enum class lop : unsigned char {
  add_s, sub_s, mul_s, div_s, sqrt_s,
  add_d, sub_d, mul_d, div_d, sqrt_d,
  // fdp narrows a double to single and fsp widens a single to double. tint and tlong convert to
  // 32- and 64-bit integers in the FCSR rounding mode, so TRUNC is tint_s under RZ and ROUND is
  // under RN. fint and flong convert integers to floating point. A negative 32-bit result is held
  // zero-extended, e.g. -2 is 0xFFFFFFFE.
  fdp, fsp, tint_s, tint_d, tlong_s, tlong_d, fint_s, fint_d, flong_s, flong_d,
  // From the cases, mask 0x02 is equal, 0x01 is less and 0x08 is unordered. So z 0x0A is
  // unordered-or-equal, and 0x10A is the same predicate made signalling.
  cmp_s,   // z = mask | signalling << 8; the result is 0 or 1
  // class_s yields 4 for a signalling NaN and 5 for a quiet one. class_sp yields a one-hot mask,
  // e.g. 0x001 signalling NaN, 0x002 quiet NaN, 0x004 -inf, 0x020 -0, 0x080 +normal, 0x100
  // +denormal. neg and abs change behaviour when A08 is set.
  min_s, max_s, mina_s, maxa_s, class_s, class_sp, neg_s, abs_s, neg_d, abs_d,
  // The cases put the addend in z for maddf and msubf but in x for madd_s and nmadd_s. E.g. "MADDF
  // -3 + 0 x 5" has x 0, y S5 and z SM3, while "NMADD of an exact +0" has x SM2 and y*z = 1 x 2,
  // so -2 + 2 = +0 negates to -0.
  maddf_s, msubf_s, maddf_d, madd_s, nmadd_s, recip_s, rsqrt_s,
};

// FCSR fields.
constexpr u32 RN = 0, RZ = 1, RU = 2, RD = 3;
// Selects the 2008 NaN encoding. Under legacy encoding, 0x7FC00000 is signalling and the default
// NaN is 0x7FBFFFFF; under 2008, 0x7FC00000 is quiet and is the default. Invalid integer
// conversions also differ: legacy always gives 0x7FFFFFFF, while 2008 chooses by sign and gives 0
// for a NaN.
constexpr u32 N08 = 0x00040000;   // NAN2008
// Makes NEG and ABS non-arithmetic. They then only change the sign bit, even of a NaN, raise
// nothing and leave the Cause as given; without it a signalling NaN is quieted with invalid.
constexpr u32 A08 = 0x00080000;   // ABS2008
// Flush-to-zero: denormal operands become zeros of their sign with inexact. A tiny result is
// replaced by a zero or by the smallest normal according to the rounding mode.
constexpr u32 FS = 0x01000000;
constexpr u32 EU = 0x00000100;    // underflow Enable
// A raised exception: its Cause and its Flag bit.
constexpr u32 XI = 0x1004, XU = 0x2008, XO = 0x4010, XZ = 0x8020, XV = 0x10040;
// The low half of each X value is the Flag: XI 0x1004 = Cause 0x1000 | Flag 0x4, and XV 0x10040 =
// 0x10000 | 0x40. So want_fcsr 0x40 in the RSQRT case means invalid in the Flags only. The fcsr
// 0x7C | 0x3F000 case keeps all five Flag bits 0x7C while its Cause bits are gone.
constexpr u32 FLAG_I = 0x4;

// One row: initial FCSR, up to three operands, the expected result and the whole expected FCSR
// afterwards.
struct lib_case {
  const char *name;
  lop op;
  // Rounding mode, mode bits, Enables and any earlier Cause or Flags; want_fcsr repeats the ones
  // that survive. E.g. FS | RU in becomes FS | RU | XU | XI out, and Enable 0x80 passes through
  // the double sqrt unchanged.
  u32 fcsr;
  // Single-precision and 32-bit values sit in the low 32 bits.
  u64 x, y, z;
  u64 want;
  // The expected full FCSR: the input's mode and Enable bits with the Cause replaced by this
  // operation's exceptions, and their Flags added to any already set.
  u32 want_fcsr;
};

// Standard IEEE single encodings: S1 is 1.0, S2 2.0, SM3 -3.0, SHALF 0.5. SMIN is the smallest
// normal 2^-126, SMAX the largest finite and SINF +infinity; D1 is the double 1.0.
constexpr u32 S1 = 0x3F800000, S2 = 0x40000000, S3 = 0x40400000, S5 = 0x40A00000;
constexpr u32 SM3 = 0xC0400000, SM2 = 0xC0000000, SM7 = 0xC0E00000, SM1 = 0xBF800000;
constexpr u32 SHALF = 0x3F000000, SMIN = 0x00800000, SMAX = 0x7F7FFFFF, SINF = 0x7F800000;
constexpr u64 D1 = 0x3FF0000000000000ull;

// Trace of the first row: SMIN x SHALF is exactly 2^-127, below the normal range. FS flushes it,
// and rounding toward +infinity (RU, mode 2) lifts a positive tiny result to the smallest normal
// 0x00800000, raising underflow and inexact. A negative product under the same mode would become
// -0 instead.
constexpr lib_case lib_cases[] = {
    // --- Number core: packing, flush-to-zero, NaN encodings ---------------------
    {"FS with RM 2: a positive tiny result becomes the smallest normal", lop::mul_s, FS | RU,
     SMIN, SHALF, 0, 0x00800000, FS | RU | XU | XI},
    {"FS with RM 2: a negative tiny result becomes -0", lop::mul_s, FS | RU, SMIN, 0xBF000000, 0,
     0x80000000, FS | RU | XU | XI},
    {"FS with RM 3: a negative tiny result becomes the -smallest normal", lop::mul_s, FS | RD,
     SMIN, 0xBF000000, 0, 0x80800000, FS | RD | XU | XI},
    {"FS with RM 3: a positive tiny result becomes +0", lop::mul_s, FS | RD, SMIN, SHALF, 0, 0,
     FS | RD | XU | XI},
    {"FS with RM 0: a tiny result becomes a zero of its sign", lop::mul_s, FS | RN, SMIN,
     0xBF000000, 0, 0x80000000, FS | XU | XI},
    {"FS with RM 1: a tiny result becomes a zero", lop::mul_s, FS | RZ, SMIN, SHALF, 0, 0,
     FS | RZ | XU | XI},
    {"FS flushes a denormal operand with inexact", lop::add_s, FS, 0x00000005, S1, 0, S1,
     FS | XI},
    {"FS: denormal plus denormal is 0 with inexact", lop::add_s, FS, 0x00000005, 0x00000007, 0,
     0, FS | XI},
    {"FS: sqrt of a negative denormal is -0 without invalid", lop::sqrt_s, FS, 0x80000003, 0, 0,
     0x80000000, FS | XI},
    {"FS: a double denormal converts to a zero of its sign", lop::fdp, FS, 0x8000000000000001ull,
     0, 0, 0x80000000, FS | XI},
    {"FS: a denormal converts to integer 0", lop::tint_s, FS | RU, 0x00000001, 0, 0, 0,
     FS | RU | XI},
    {"FS: the compare's flush inexact stays in the Flags only", lop::cmp_s, FS, 0x00000001, 0,
     0x02, 1, FS | FLAG_I},
    {"e = -127 rounding up to 2^-126: inexact only", lop::fdp, RN, 0x380FFFFFF8000000ull, 0, 0,
     0x00800000, XI},
    {"the same toward zero is a denormal with underflow", lop::fdp, RZ, 0x380FFFFFF8000000ull, 0,
     0, 0x007FFFFF, RZ | XU | XI},
    {"an exact denormal result raises nothing", lop::mul_s, RN, SMIN, SHALF, 0, 0x00400000, 0},
    {"an exact denormal result raises underflow when its trap is enabled", lop::mul_s, EU, SMIN,
     SHALF, 0, 0x00400000, EU | XU},
    {"overflow toward zero gives the largest finite", lop::mul_s, RZ, SMAX, S2, 0, SMAX,
     RZ | XO | XI},
    {"overflow to nearest gives infinity", lop::mul_s, RN, SMAX, S2, 0, SINF, XO | XI},
    {"overflow toward +infinity of a negative gives -largest", lop::mul_s, RU, SMAX, SM2, 0,
     0xFF7FFFFF, RU | XO | XI},
    {"legacy: quieting 0x7FC00000 gives 0x7FA00000", lop::add_s, RN, 0x7FC00000, S1, 0,
     0x7FA00000, XV},
    {"2008: quieting 0x7F800001 gives 0x7FC00001", lop::add_s, N08, 0x7F800001, S1, 0,
     0x7FC00001, N08 | XV},
    {"legacy: 0x7FC00000 is a signalling NaN", lop::class_s, RN, 0x7FC00000, 0, 0, 4, 0},
    {"legacy: 0x7FBFFFFF is a quiet NaN", lop::class_s, RN, 0x7FBFFFFF, 0, 0, 5, 0},
    {"2008: 0x7FC00000 is a quiet NaN", lop::class_s, N08, 0x7FC00000, 0, 0, 5, N08},
    {"2008: 0x7FBFFFFF is a signalling NaN", lop::class_s, N08, 0x7FBFFFFF, 0, 0, 4, N08},
    {"clearing the cause keeps earlier Flags", lop::add_s, 0x7C | 0x3F000, S1, S1, 0, S2, 0x7C},

    // --- Add, subtract, multiply, divide, square root ---------------------------------
    {"+0 + -0 is +0", lop::add_s, RN, 0, 0x80000000, 0, 0, 0},
    {"+0 + -0 is -0 toward -infinity", lop::add_s, RD, 0, 0x80000000, 0, 0x80000000, RD},
    {"+0 - +0 is +0", lop::sub_s, RN, 0, 0, 0, 0, 0},
    {"+0 - +0 is -0 toward -infinity", lop::sub_s, RD, 0, 0, 0, 0x80000000, RD},
    {"x - x is +0, exact", lop::sub_d, RN, 0x400921FB54442D18ull, 0x400921FB54442D18ull, 0, 0, 0},
    {"x - x is -0 toward -infinity", lop::sub_d, RD, 0x400921FB54442D18ull,
     0x400921FB54442D18ull, 0, 0x8000000000000000ull, RD},
    {"inf - inf is invalid: legacy default NaN", lop::sub_s, RN, SINF, SINF, 0, 0x7FBFFFFF, XV},
    {"inf + -inf is invalid: 2008 default NaN", lop::add_s, N08, SINF, 0xFF800000, 0, 0x7FC00000,
     N08 | XV},
    {"inf - inf in double, legacy", lop::sub_d, RN, 0x7FF0000000000000ull,
     0x7FF0000000000000ull, 0, 0x7FF7FFFFFFFFFFFFull, XV},
    {"0 x inf is invalid", lop::mul_s, RN, 0, SINF, 0, 0x7FBFFFFF, XV},
    {"1 / 0 is +inf with divide by zero", lop::div_s, RN, S1, 0, 0, SINF, XZ},
    {"-1 / +0 is -inf", lop::div_s, RN, SM1, 0, 0, 0xFF800000, XZ},
    {"0 / 0 is invalid", lop::div_d, N08, 0, 0, 0, 0x7FF8000000000000ull, N08 | XV},
    {"inf / 0 is inf without divide by zero", lop::div_s, RN, SINF, 0, 0, SINF, 0},
    {"a quiet NaN in y comes back bit for bit", lop::mul_s, RN, S3, 0xFF812345, 0, 0xFF812345, 0},
    {"a signalling y is quieted even after a quiet x", lop::add_s, RN, 0x7F812345, 0x7FC00001, 0,
     0x7F800001, XV},
    {"a quiet x wins over a quiet y", lop::div_d, RN, 0x7FF0000000000123ull,
     0xFFF0000000000456ull, 0, 0x7FF0000000000123ull, 0},
    {"2^-126 x 0.5 is the exact denormal 0x00400000", lop::mul_s, RN, SMIN, SHALF, 0, 0x00400000,
     0},
    {"a denormal x returned by add raises nothing", lop::add_s, RN, 0x00000003, 0, 0, 0x00000003,
     0},
    {"sqrt(-0) is -0 without exception", lop::sqrt_s, RN, 0x80000000, 0, 0, 0x80000000, 0},
    {"sqrt(-1) is invalid", lop::sqrt_s, RN, SM1, 0, 0, 0x7FBFFFFF, XV},
    {"sqrt(2) is 0x3FB504F3, inexact", lop::sqrt_s, RN, S2, 0, 0, 0x3FB504F3, XI},
    {"sqrt(+inf) is +inf", lop::sqrt_d, RN, 0x7FF0000000000000ull, 0, 0, 0x7FF0000000000000ull, 0},
    {"sqrt(-inf) is invalid", lop::sqrt_d, N08, 0xFFF0000000000000ull, 0, 0,
     0x7FF8000000000000ull, N08 | XV},
    {"double sqrt(2) toward +infinity", lop::sqrt_d, RU, 0x4000000000000000ull, 0, 0,
     0x3FF6A09E667F3BCDull, RU | XI},
    {"double sqrt of the largest finite keeps its scale", lop::sqrt_d, RN, 0x7FEFFFFFFFFFFFFFull,
     0, 0, 0x5FEFFFFFFFFFFFFFull, XI},
    {"double sqrt of the smallest denormal", lop::sqrt_d, RN, 1, 0, 0, 0x1E60000000000000ull, 0},
    {"double sqrt restores the caller's Enables", lop::sqrt_d, 0x80 | RN, 0x4000000000000000ull,
     0, 0, 0x3FF6A09E667F3BCDull, 0x80 | XI},
    {"double sqrt(2) toward zero", lop::sqrt_d, RZ, 0x4000000000000000ull, 0, 0,
     0x3FF6A09E667F3BCCull, RZ | XI},

    // --- Conversions -------------------------------------------------------------------
    {"TRUNC.W.S 2.5 is 2", lop::tint_s, RZ, 0x40200000, 0, 0, 2, RZ | XI},
    {"ROUND.W.S 2.5 is 2", lop::tint_s, RN, 0x40200000, 0, 0, 2, XI},
    {"ROUND.W.S 3.5 is 4", lop::tint_s, RN, 0x40600000, 0, 0, 4, XI},
    {"CEIL.W.S -2.5 is -2", lop::tint_s, RU, 0xC0200000, 0, 0, 0xFFFFFFFE, RU | XI},
    {"FLOOR.W.S -2.5 is -3", lop::tint_s, RD, 0xC0200000, 0, 0, 0xFFFFFFFD, RD | XI},
    {"CVT.W.S -2^31 is exact", lop::tint_s, RN, 0xCF000000, 0, 0, 0x80000000, 0},
    {"CVT.W.S 2^31 is invalid, legacy", lop::tint_s, RN, 0x4F000000, 0, 0, 0x7FFFFFFF, XV},
    {"CVT.W.S 2^31 is invalid, 2008", lop::tint_s, N08, 0x4F000000, 0, 0, 0x7FFFFFFF, N08 | XV},
    {"CVT.W.S -2^32, legacy", lop::tint_s, RN, 0xCF800000, 0, 0, 0x7FFFFFFF, XV},
    {"CVT.W.S -2^32, 2008", lop::tint_s, N08, 0xCF800000, 0, 0, 0x80000000, N08 | XV},
    {"CVT.W.S -inf, 2008", lop::tint_s, N08, 0xFF800000, 0, 0, 0x80000000, N08 | XV},
    {"CVT.W.S -inf, legacy", lop::tint_s, RN, 0xFF800000, 0, 0, 0x7FFFFFFF, XV},
    {"CVT.W.D -2147483648.4 is -2^31, inexact", lop::tint_d, RN, 0xC1E00000000CCCCDull, 0, 0,
     0x80000000, XI},
    {"CVT.W.D -2147483648.6 is invalid", lop::tint_d, RN, 0xC1E0000000133333ull, 0, 0,
     0x7FFFFFFF, XV},
    {"CVT.W.D 2147483647.5 rounds out of range", lop::tint_d, N08, 0x41DFFFFFFFE00000ull, 0, 0,
     0x7FFFFFFF, N08 | XV},
    {"CVT.W.S NaN, legacy", lop::tint_s, RN, 0x7FBFFFFF, 0, 0, 0x7FFFFFFF, XV},
    {"CVT.W.S NaN, 2008", lop::tint_s, N08, 0x7FC00000, 0, 0, 0, N08 | XV},
    {"CVT.L.D NaN, legacy", lop::tlong_d, RN, 0x7FF7FFFFFFFFFFFFull, 0, 0, 0x7FFFFFFFFFFFFFFFull,
     XV},
    {"CVT.L.S -2^63 is exact", lop::tlong_s, RN, 0xDF000000, 0, 0, 0x8000000000000000ull, 0},
    {"CVT.L.D 2^63 is invalid, 2008 by sign", lop::tlong_d, N08, 0x43E0000000000000ull, 0, 0,
     0x7FFFFFFFFFFFFFFFull, N08 | XV},
    {"CVT.D.S of a signalling NaN, legacy", lop::fsp, RN, 0x7FC00001, 0, 0, 0x7FF0000020000000ull,
     XV},
    {"CVT.D.S of a signalling NaN, 2008", lop::fsp, N08, 0x7F800001, 0, 0, 0x7FF8000020000000ull,
     N08 | XV},
    {"CVT.D.S keeps a quiet NaN's payload and sign", lop::fsp, RN, 0xFFBFFFFF, 0, 0,
     0xFFF7FFFFE0000000ull, 0},
    {"CVT.S.D of the smallest denormal toward +infinity", lop::fdp, RU, 1, 0, 0, 1, RU | XU | XI},
    {"CVT.S.D of the smallest denormal to nearest", lop::fdp, RN, 1, 0, 0, 0, XU | XI},
    {"CVT.S.D of a negative denormal toward -infinity", lop::fdp, RD, 0x8000000000000005ull, 0, 0,
     0x80000001, RD | XU | XI},
    {"CVT.S.D of a low-payload quiet NaN, legacy", lop::fdp, RN, 0x7FF0000000000001ull, 0, 0,
     0x7FBFFFFF, 0},
    {"CVT.S.D of a low-payload signalling NaN, legacy", lop::fdp, RN, 0x7FF8000000000001ull, 0, 0,
     0x7FBFFFFF, XV},
    {"CVT.S.W of 16777217 is 16777216 with inexact", lop::fint_s, RN, 16777217, 0, 0, 0x4B800000,
     XI},
    {"CVT.S.W of -2^31", lop::fint_s, RN, 0x80000000, 0, 0, 0xCF000000, 0},
    {"CVT.S.W of 10 from the table", lop::fint_s, RN, 10, 0, 0, 0x41200000, 0},
    {"CVT.D.W of -2^31 is exact", lop::fint_d, RN, 0x80000000, 0, 0, 0xC1E0000000000000ull, 0},
    {"CVT.D.L of 2^53 + 1 rounds to even", lop::flong_d, RN, 0x0020000000000001ull, 0, 0,
     0x4340000000000000ull, XI},
    {"CVT.S.L of -2^63", lop::flong_s, RN, 0x8000000000000000ull, 0, 0, 0xDF000000, 0},
    {"CVT.S.L of 2^63 - 1 toward zero", lop::flong_s, RZ, 0x7FFFFFFFFFFFFFFFull, 0, 0, 0x5EFFFFFF,
     RZ | XI},

    // --- Compare, minimum and maximum, class, negate and absolute value --------------
    {"+0 equals -0", lop::cmp_s, RN, 0, 0x80000000, 0x02, 1, 0},
    {"a quiet NaN is unordered-or-equal without invalid", lop::cmp_s, RN, 0x7FBFFFFF, S1, 0x0A, 1,
     0},
    {"a signalling predicate raises invalid on a quiet NaN", lop::cmp_s, RN, 0x7FBFFFFF, S1,
     0x10A, 1, XV},
    {"a signalling NaN raises invalid even for a quiet predicate", lop::cmp_s, RN, S1, 0x7FC00000,
     0x01, 0, XV},
    {"-inf is less than the -smallest denormal", lop::cmp_s, RN, 0xFF800000, 0x80000001, 0x01, 1,
     0},
    {"MIN(-3, -2) is -3", lop::min_s, RN, SM3, SM2, 0, SM3, 0},
    {"MAX(-3, -2) is -2", lop::max_s, RN, SM3, SM2, 0, SM2, 0},
    {"MIN(+0, -0) is -0", lop::min_s, RN, 0, 0x80000000, 0, 0x80000000, 0},
    {"MAX(+0, -0) is -0", lop::max_s, RN, 0, 0x80000000, 0, 0x80000000, 0},
    {"MIN(quiet NaN, 5) is 5", lop::min_s, N08, 0x7FC00000, S5, 0, S5, N08},
    {"MIN(signalling NaN, 5) is the quieted NaN", lop::min_s, N08, 0x7F800001, S5, 0, 0x7FC00001,
     N08 | XV},
    {"MAX(5, quiet NaN) is 5", lop::max_s, N08, S5, 0xFFC00000, 0, S5, N08},
    {"MIN(quiet NaN, quiet NaN) is y", lop::min_s, N08, 0x7FC00001, 0x7FC00002, 0, 0x7FC00002,
     N08},
    {"MINA(5, 0) is 0", lop::mina_s, RN, S5, 0, 0, 0, 0},
    {"MINA(-inf, 3) is 3", lop::mina_s, RN, 0xFF800000, S3, 0, S3, 0},
    {"MAXA(-7, 3) is -7", lop::maxa_s, RN, SM7, S3, 0, SM7, 0},
    {"MINA(2, -2) is 2", lop::mina_s, RN, S2, SM2, 0, S2, 0},
    {"MAXA(2, -2) is -2", lop::maxa_s, RN, S2, SM2, 0, SM2, 0},
    {"MIN(2, -inf) is -inf", lop::min_s, RN, S2, 0xFF800000, 0, 0xFF800000, 0},
    {"MAX(0, -5) is 0", lop::max_s, RN, 0, 0xC0A00000, 0, 0, 0},
    {"MIN of a flushed denormal compares as a zero", lop::min_s, FS, 0x80000001, S1, 0,
     0x80000000, FS | FLAG_I},
    {"CLASS of -0 is 0x020", lop::class_sp, RN, 0x80000000, 0, 0, 0x020, 0},
    {"CLASS of 0x7FC00000 in 2008 is a quiet NaN", lop::class_sp, N08, 0x7FC00000, 0, 0, 0x002,
     N08},
    {"CLASS of 0x7FC00000 in legacy is a signalling NaN", lop::class_sp, RN, 0x7FC00000, 0, 0,
     0x001, 0},
    {"CLASS of +denormal", lop::class_sp, RN, 0x00000010, 0, 0, 0x100, 0},
    {"CLASS of -infinity", lop::class_sp, RN, 0xFF800000, 0, 0, 0x004, 0},
    {"CLASS of +normal", lop::class_sp, RN, S1, 0, 0, 0x080, 0},
    {"arithmetic ABS keeps a negative quiet NaN", lop::abs_s, N08, 0xFFC00000, 0, 0, 0xFFC00000,
     N08},
    {"non-arithmetic ABS clears the sign of a NaN", lop::abs_s, N08 | A08, 0xFFC00000, 0, 0,
     0x7FC00000, N08 | A08},
    {"arithmetic NEG keeps a quiet NaN", lop::neg_s, N08, 0x7FC00000, 0, 0, 0x7FC00000, N08},
    {"non-arithmetic NEG flips the sign of a NaN", lop::neg_s, N08 | A08, 0x7FC00000, 0, 0,
     0xFFC00000, N08 | A08},
    {"non-arithmetic NEG leaves the Cause alone", lop::neg_d, A08 | XI, D1, 0,
     0, 0xBFF0000000000000ull, A08 | XI},
    {"NEG(+0) is -0", lop::neg_s, RN, 0, 0, 0, 0x80000000, 0},
    {"NEG(-0) is +0", lop::neg_d, RN, 0x8000000000000000ull, 0, 0, 0, 0},
    {"ABS(-0) is +0", lop::abs_s, RN, 0x80000000, 0, 0, 0, 0},
    {"NEG keeps the caller's rounding mode", lop::neg_s, RU, S1, 0, 0, SM1, RU},
    {"NEG of a signalling NaN is invalid and quiets it", lop::neg_s, RN, 0x7FC00000, 0, 0,
     0x7FA00000, XV},
    {"ABS with FS flushes a denormal", lop::abs_d, FS, 0x8000000000000001ull, 0, 0, 0, FS | XI},

    // --- Multiply-add, reciprocal, reciprocal square root -----------------------------
    {"MADDF 0 + 2^30 x 1 is exact to nearest", lop::maddf_s, RN, 0x4E800000, S1, 0, 0x4E800000, 0},
    {"MADDF 0 + 2^30 x 1 is exact toward zero", lop::maddf_s, RZ, 0x4E800000, S1, 0, 0x4E800000,
     RZ},
    {"MADDF 0 + 2^30 x 1 is exact toward +infinity", lop::maddf_s, RU, 0x4E800000, S1, 0,
     0x4E800000, RU},
    {"MADDF 0 + 2^30 x 1 is exact toward -infinity", lop::maddf_s, RD, 0x4E800000, S1, 0,
     0x4E800000, RD},
    {"MSUBF 1 - inf x 1 is -inf", lop::msubf_s, RN, SINF, S1, S1, 0xFF800000, 0},
    {"MADDF -inf + inf x 1 is invalid", lop::maddf_s, RN, SINF, S1, 0xFF800000, 0x7FBFFFFF, XV},
    {"MADDF with a signalling z and quiet x, y quiets z", lop::maddf_s, N08, 0x7FC00001,
     0x7FC00002, 0x7F800003, 0x7FC00003, N08 | XV},
    {"MADDF -3 + 0 x 5 is -3 exactly", lop::maddf_s, RN, 0, S5, SM3, SM3, 0},
    {"MADDF 0 x inf with a quiet z returns z", lop::maddf_d, N08, 0, 0x7FF0000000000000ull,
     0x7FF8000000000001ull, 0x7FF8000000000001ull, N08},
    {"MADDF rounds the sum once", lop::maddf_d, RN, D1, D1, 0x3CA0000000000000ull, D1, XI},
    // The product keeps only its working mantissa and a sticky bit, as the
    // algorithm says: under cancellation this is not the fused result
    // (2^-46 here) but 2^-26.
    {"MADDF under cancellation keeps only a sticky bit of the product", lop::maddf_s, RN,
     0x3F800001, 0x3F800001, 0xBF800002, 0x32800000, 0},
    {"MADD.S rounds the product first: +0 with inexact", lop::madd_s, RN, 0xBF800002, 0x3F800001,
     0x3F800001, 0, XI},
    {"NMADD of an exact +0 is -0", lop::nmadd_s, RN, SM2, S1, S2, 0x80000000, 0},
    {"NMADD: the Cause is the union of the steps'", lop::nmadd_s, RN, SMAX, SMAX, S2, 0xFF800000,
     XO | XI},
    {"RECIP of +0 is +inf with divide by zero", lop::recip_s, RN, 0, 0, 0, SINF, XZ},
    {"RECIP of 4", lop::recip_s, RN, 0x40800000, 0, 0, 0x3E800000, 0},
    // The division clears the cause: the square root's invalid stays only
    // in the Flags.
    {"RSQRT of -1 is invalid", lop::rsqrt_s, RN, SM1, 0, 0, 0x7FBFFFFF, 0x40},
    {"RSQRT: the square root's inexact stays in the Flags", lop::rsqrt_s, RN, S2, 0, 0,
     0x3F3504F3, XI},
};

}  // namespace ieee754_cases
