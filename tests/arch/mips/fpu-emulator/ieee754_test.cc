// The IEEE 754 library's own rules, from the table in ieee754_cases.h: the
// flush-to-zero results, both NaN encodings, the integer-conversion
// overflow values and the edge cases of every operation.
#include <cstdio>
#include <string>

#include "fake_port.h"

#include "ieee754.h"
#include "ieee754_cases.h"

namespace {

using namespace varnu;
using namespace ieee754_cases;
using fpufake::g;

// Each table case is sent to one library entry point. Single-precision operands are the low 32
// bits of x, y and z; double operands use all 64 bits. Every result is widened to u64 for the
// comparison. The 32-bit conversions are cast to u32 first, so a tint result of -1 compares as
// 0xFFFFFFFF and not as all 64 bits set.
u64 run(const lib_case &c) {
  const u32 xs = static_cast<u32>(c.x), ys = static_cast<u32>(c.y), zs = static_cast<u32>(c.z);
  switch (c.op) {
    case lop::add_s: return ieee754sp_add({xs}, {ys}).bits;
    case lop::sub_s: return ieee754sp_sub({xs}, {ys}).bits;
    case lop::mul_s: return ieee754sp_mul({xs}, {ys}).bits;
    case lop::div_s: return ieee754sp_div({xs}, {ys}).bits;
    case lop::sqrt_s: return ieee754sp_sqrt({xs}).bits;
    case lop::add_d: return ieee754dp_add({c.x}, {c.y}).bits;
    case lop::sub_d: return ieee754dp_sub({c.x}, {c.y}).bits;
    case lop::mul_d: return ieee754dp_mul({c.x}, {c.y}).bits;
    case lop::div_d: return ieee754dp_div({c.x}, {c.y}).bits;
    case lop::sqrt_d: return ieee754dp_sqrt({c.x}).bits;
    case lop::fdp: return ieee754sp_fdp({c.x}).bits;
    case lop::fsp: return ieee754dp_fsp({xs}).bits;
    case lop::tint_s: return static_cast<u32>(ieee754sp_tint({xs}));
    case lop::tint_d: return static_cast<u32>(ieee754dp_tint({c.x}));
    case lop::tlong_s: return static_cast<u64>(ieee754sp_tlong({xs}));
    case lop::tlong_d: return static_cast<u64>(ieee754dp_tlong({c.x}));
    // The integer operand is the low word of x read as signed, so 0xFFFFFFFF converts as -1; the
    // flong cases below read all 64 bits of x as signed.
    case lop::fint_s: return ieee754sp_fint(static_cast<s32>(xs)).bits;
    case lop::fint_d: return ieee754dp_fint(static_cast<s32>(xs)).bits;
    case lop::flong_s: return ieee754sp_flong(static_cast<s64>(c.x)).bits;
    case lop::flong_d: return ieee754dp_flong(static_cast<s64>(c.x)).bits;
    // z carries two arguments to the compare: its low byte and the bits above it. For example, z =
    // 0x103 passes 3 and 1.
    case lop::cmp_s: return static_cast<u64>(ieee754sp_cmp({xs}, {ys}, zs & 0xFF, zs >> 8));
    case lop::min_s: return ieee754sp_fmin({xs}, {ys}).bits;
    case lop::max_s: return ieee754sp_fmax({xs}, {ys}).bits;
    case lop::mina_s: return ieee754sp_fmina({xs}, {ys}).bits;
    case lop::maxa_s: return ieee754sp_fmaxa({xs}, {ys}).bits;
    case lop::class_s: return static_cast<u64>(ieee754sp_class({xs}));
    case lop::class_sp: return ieee754sp_2008class({xs});
    case lop::neg_s: return ieee754sp_neg({xs}).bits;
    case lop::abs_s: return ieee754sp_abs({xs}).bits;
    case lop::neg_d: return ieee754dp_neg({c.x}).bits;
    case lop::abs_d: return ieee754dp_abs({c.x}).bits;
    // The fused forms take z as their first argument, while the fpemu_ forms from madd_s on take
    // x, y and z in table order.
    case lop::maddf_s: return ieee754sp_maddf({zs}, {xs}, {ys}).bits;
    case lop::msubf_s: return ieee754sp_msubf({zs}, {xs}, {ys}).bits;
    case lop::maddf_d: return ieee754dp_maddf({c.z}, {c.x}, {c.y}).bits;
    case lop::madd_s: return fpemu_sp_madd({xs}, {ys}, {zs}).bits;
    case lop::nmadd_s: return fpemu_sp_nmadd({xs}, {ys}, {zs}).bits;
    case lop::recip_s: return fpemu_sp_recip({xs}).bits;
    case lop::rsqrt_s: return fpemu_sp_rsqrt({xs}).bits;
  }
  // Reached only for an op value that the switch does not list.
  return 0;
}

class Library : public ::testing::TestWithParam<lib_case> {};

// reset() comes first because it rebuilds the fake state, which would wipe an FCSR written before
// it. Checking fcr31 afterwards covers the Cause and Flags that the operation raised, and also its
// rounding mode and enables.
TEST_P(Library, Case) {
  const lib_case &c = GetParam();
  fpufake::reset();
  g->current->fpu.fcr31 = c.fcsr;
  u64 got = run(c);
  EXPECT_EQ(got, c.want) << std::hex << "got 0x" << got << " want 0x" << c.want;
  EXPECT_EQ(g->current->fpu.fcr31, c.want_fcsr)
      << std::hex << "FCSR 0x" << g->current->fpu.fcr31 << " want 0x" << c.want_fcsr;
}

// The index prefix keeps names unique when two cases share one. Any character that is not
// alphanumeric becomes '_', so index 3 named "add 1+1" runs as "3_add_1_1". The unsigned char cast
// keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Table, Library, ::testing::ValuesIn(lib_cases),
                         [](const ::testing::TestParamInfo<lib_case> &i) {
                           std::string s = std::to_string(i.index) + "_";
                           for (const char *p = i.param.name; *p; p++)
                             s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return s;
                         });

// The special values and the packing entry points as others see them.
TEST(LibraryCore, SpecialValuesAndFormat) {
  fpufake::reset();
  EXPECT_EQ(__ieee754sp_spcvals[IEEE754_SPCVAL_INDEF_LEG].bits, 0x7FBFFFFFu);
  EXPECT_EQ(__ieee754dp_spcvals[IEEE754_SPCVAL_INDEF_2008].bits, 0x7FF8000000000000ull);
  EXPECT_EQ(__ieee754sp_spcvals[IEEE754_SPCVAL_P2_31].bits, 0x4F000000u);
  EXPECT_EQ(__ieee754dp_spcvals[IEEE754_SPCVAL_P2_63].bits, 0x43E0000000000000ull);
  // 1.0 as a working mantissa (hidden bit at 26) with a halfway tail.
  g->current->fpu.fcr31 = 0;
  // The hidden bit is at 26, so the fraction sits in bits 25..3 and bits 2..0 are the tail. 4 is
  // exactly half and the fraction's last bit is 0, so the value stays 0x3F800000. With 0xC that
  // last bit is 1, so the value rounds up to fraction 2.
  EXPECT_EQ(ieee754sp_format(0, 0, (1u << 26) | 4).bits, 0x3F800000u);  // tie to even
  EXPECT_EQ(ieee754sp_format(0, 0, (1u << 26) | 0xC).bits, 0x3F800002u);
  // Both roundings were inexact, so the inexact bit is set in the Cause (0x1000) and in the Flags
  // (0x4).
  EXPECT_EQ(g->current->fpu.fcr31, 0x1004u);
  // Rounding mode 2 rounds toward plus infinity. With sign 0 the nonzero tail adds 8, one unit of
  // the kept fraction, which gives ...|9. With sign 1 the value rounds toward zero, so it comes
  // back unchanged.
  g->current->fpu.fcr31 = 2;
  EXPECT_EQ(ieee754dp_get_rounding(0, (1ull << 55) | 1), (1ull << 55) | 9);
  EXPECT_EQ(ieee754dp_get_rounding(1, (1ull << 55) | 1), (1ull << 55) | 1);
  EXPECT_EQ(ieee754dp_class({0x0000000000000001ull}), IEEE754_CLASS_DNORM);
  g->current->fpu.fcr31 = 0;
  // With fcr31 cleared the NAN2008 bit is off, so the input is handled under the legacy NaN
  // encoding.
  EXPECT_EQ(ieee754dp_nanxcpt({0x7FF8000000000000ull}).bits, 0x7FF4000000000000ull);
}

}  // namespace
