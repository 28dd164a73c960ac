// The IEEE 754 library against the host processor's own IEEE 754 arithmetic
// (SSE, and the x87 unit only for the 64-bit integer conversions, which SSE
// lacks in 32-bit mode), in all four rounding modes: results and the five
// exception flags bit for bit, on seeded class-biased operands.
//
// NaN operands are used in the 2008 NaN encoding, whose quiet bit has the
// host's meaning; NaN results are then checked against the library's NaN
// rule (the host propagates and encodes them its own way), and the results
// of invalid integer conversions against the library's overflow values (the
// host gives its "integer indefinite").  Flush-to-zero is off and no trap is
// enabled.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <emmintrin.h>
#include <random>
#include <string>
#include <xmmintrin.h>

#include "fake_port.h"

#include "ieee754.h"

namespace {

using namespace varnu;
using fpufake::g;

// Each arithmetic or conversion case runs this many samples in each of the four rounding modes, so
// it tries up to 80000 inputs unless ten failures stop it early.
constexpr int ITERS = 20000;  // per operation and rounding mode

// Indexed by the tests' rounding-mode number rm. set_fcsr writes the same number unchanged into
// the library's control register, so this order must match the library's rounding field.
const int host_rm[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};

// Our exception bits from the host's flags.
u32 host_flags() {
  // The host side clears the flags just before each operation, so these are that operation's flags
  // alone. The mapping makes the result directly comparable with our_flags().
  int f = fetestexcept(FE_ALL_EXCEPT);
  u32 r = 0;
  if (f & FE_INEXACT) r |= IEEE754_INEXACT;
  if (f & FE_UNDERFLOW) r |= IEEE754_UNDERFLOW;
  if (f & FE_OVERFLOW) r |= IEEE754_OVERFLOW;
  if (f & FE_DIVBYZERO) r |= IEEE754_ZERO_DIVIDE;
  if (f & FE_INVALID) r |= IEEE754_INVALID_OPERATION;
  return r;
}

// An empty asm with a memory clobber stops the compiler from moving memory accesses across it.
// This keeps the flag clear, the volatile result store and the flag read in that order.
#define BARRIER() __asm__ __volatile__("" ::: "memory")

// --- The oracle ---------------------------------------------------------------

template <typename F> struct host_result {
  // Kept as a raw bit pattern so NaN payloads and the sign of zero compare exactly.
  F v;
  u32 flags;
};

// memcpy copies the representation without converting the value, so signalling NaNs and denormals
// pass through unchanged.
float as_f(u32 b) { float f; std::memcpy(&f, &b, 4); return f; }
double as_d(u64 b) { double d; std::memcpy(&d, &b, 8); return d; }
u32 bits(float f) { u32 b; std::memcpy(&b, &f, 4); return b; }
u64 bits(double d) { u64 b; std::memcpy(&b, &d, 8); return b; }

enum class op { add, sub, mul, div, sqrt };

// noinline keeps each call a separate function, so the operation is not merged into caller code
// outside the rounding-mode and flag setup.
__attribute__((noinline)) host_result<u32> host_sp(op o, u32 xb, u32 yb, int rm) {
  fesetround(host_rm[rm]);
  // Flags are cleared after the mode is set, so only flags raised by the operation below are
  // reported.
  feclearexcept(FE_ALL_EXCEPT);
  BARRIER();
  __m128 x = _mm_set_ss(as_f(xb)), y = _mm_set_ss(as_f(yb)), r;
  switch (o) {
    case op::add: r = _mm_add_ss(x, y); break;
    case op::sub: r = _mm_sub_ss(x, y); break;
    case op::mul: r = _mm_mul_ss(x, y); break;
    case op::div: r = _mm_div_ss(x, y); break;
    default: r = _mm_sqrt_ss(x); break;
  }
  // The volatile store forces the SSE result to be produced before the second barrier and the flag
  // read.
  volatile float out = _mm_cvtss_f32(r);
  BARRIER();
  u32 f = host_flags();
  // Restores round-to-nearest for the host code outside the oracle, including the float narrowing
  // in the conversion test.
  fesetround(FE_TONEAREST);
  return {bits(static_cast<float>(out)), f};
}

__attribute__((noinline)) host_result<u64> host_dp(op o, u64 xb, u64 yb, int rm) {
  fesetround(host_rm[rm]);
  feclearexcept(FE_ALL_EXCEPT);
  BARRIER();
  __m128d x = _mm_set_sd(as_d(xb)), y = _mm_set_sd(as_d(yb)), r;
  switch (o) {
    case op::add: r = _mm_add_sd(x, y); break;
    case op::sub: r = _mm_sub_sd(x, y); break;
    case op::mul: r = _mm_mul_sd(x, y); break;
    case op::div: r = _mm_div_sd(x, y); break;
    // _mm_sqrt_sd takes the root of the low lane of its second argument, so passing x twice gives
    // sqrt(x); y is ignored.
    default: r = _mm_sqrt_sd(x, x); break;
  }
  volatile double out = _mm_cvtsd_f64(r);
  BARRIER();
  u32 f = host_flags();
  fesetround(FE_TONEAREST);
  return {bits(static_cast<double>(out)), f};
}

// --- Operands -----------------------------------------------------------------

struct gen {
  // A seeded generator makes each test's operand sequence repeat on every run, so a printed
  // failing operand reproduces.
  std::mt19937_64 rng;
  explicit gen(u64 seed) : rng(seed) {}
  u64 r() { return rng(); }
  // n >= 64 is handled separately because shifting 1ull by 64 is undefined. Otherwise the low n
  // bits of one draw are returned.
  u64 bitsn(int n) { return n >= 64 ? r() : r() & ((1ull << n) - 1); }
  int pick(int n) { return static_cast<int>(r() % n); }

  // A value of one of the interesting classes, as a bit pattern with
  // FBITS fraction bits and EBITS exponent bits.
  u64 value(int fbits, int ebits) {
    const u64 fmask = (1ull << fbits) - 1;
    const u64 emax = (1ull << ebits) - 1;
    const u64 sign = (r() & 1) << (fbits + ebits);
    u64 e, f;
    // There are eighteen weights. Cases 0 to 11 take one each and the remaining six fall to the
    // default, so about a third of the values are arbitrary normals.
    switch (pick(18)) {
      case 0: e = 0; f = 0; break;                                   // zero
      case 1: e = 0; f = pick(2) ? 1 : fmask; break;                  // extreme denormals
      case 2: e = 0; f = bitsn(fbits) & (fmask >> pick(fbits)); break;  // denormal
      // An exponent field of 1 or 2 with the fraction near zero or near all ones gives results
      // close to the denormal boundary.
      case 3: e = 1 + pick(2); f = pick(2) ? bitsn(4) : fmask - bitsn(4); break;  // near 2^EMIN
      // For single precision emax / 2 is 127, so the exponent field is 126, 127 or 128: values
      // within a factor of two of 1.
      case 4: e = emax / 2 + pick(3) - 1; f = pick(2) ? bitsn(3) : fmask - bitsn(3); break;  // near 1
      case 5: e = emax - 1 - pick(2); f = pick(2) ? fmask - bitsn(3) : bitsn(fbits); break;  // near overflow
      case 6: e = emax; f = 0; break;                                 // infinity
      // The top fraction bit is the quiet bit in the 2008 encoding. pick(2) multiplies the rest of
      // the payload by 0 or 1, so half of these NaNs have an empty payload.
      case 7: e = emax; f = (1ull << (fbits - 1)) | bitsn(fbits - 1) * pick(2); break;  // quiet NaN
      // The quiet bit is clear. The forced low bit keeps the fraction nonzero, so the pattern is a
      // NaN and not infinity.
      case 8: e = emax; f = bitsn(fbits - 1) | 1; break;              // signalling NaN
      case 9: e = 1 + r() % (emax - 1); f = 1ull << pick(fbits); break;  // sparse significand
      case 10: e = 1 + r() % (emax - 1); f = fmask ^ (1ull << pick(fbits)); break;
      // For double this gives an exponent field of 993 to 1052, which keeps products and quotients
      // far from both range ends.
      case 11: e = emax / 2 - 30 + pick(60); f = bitsn(fbits); break;  // moderate
      default: e = 1 + r() % (emax - 1); f = bitsn(fbits); break;       // any normal
    }
    return sign | (e << fbits) | (f & fmask);
  }

  // A second operand, often related to the first (cancellation, alignment,
  // halfway cases, products near the range ends).
  u64 partner(u64 x, int fbits, int ebits) {
    const u64 fmask = (1ull << fbits) - 1;
    const u64 sbit = 1ull << (fbits + ebits);
    const u64 emax = (1ull << ebits) - 1;
    // The emax mask drops the sign, leaving x's biased exponent field.
    const u64 e = (x >> fbits) & emax;
    switch (pick(8)) {
      case 0: return x ^ sbit;                                        // -x
      // Adds -4 to +3 to the raw pattern, with unsigned wraparound for the negative offsets. This
      // gives a value a few ulps from x, except where it crosses a class edge. A flipped sign then
      // sets up near-total cancellation in add and sub.
      case 1: return (x + (bitsn(3) - 4)) ^ (pick(2) ? sbit : 0);     // x or -x, a few ulps off
      case 2: {                                                       // exponent a little apart
        // For single precision pick(27) - 13 moves the exponent by -13 to +13. A move below 1
        // wraps the unsigned value, so the next check catches it together with moves to emax or
        // beyond.
        u64 ne = e + pick(fbits + 4) - (fbits + 4) / 2;
        if (ne < 1 || ne >= emax) ne = e;
        return (r() & sbit) | (ne << fbits) | bitsn(fbits);
      }
      case 3:
      case 4: {  // product or quotient near the bottom or the top of the range
        const int bias = static_cast<int>(emax / 2);
        const int ex = static_cast<int>(e) - bias;
        // In unbiased terms the target is -130 to -125 for single (around the smallest normal
        // exponent) or 125 to 128 (around the largest).
        const int target = pick(2) ? (1 - bias) + pick(6) - 4 : bias + pick(4) - 2;
        // Picks y's exponent so that ex + ey (product) or ex - ey (quotient) lands on target.
        // Example for single: ex = -10 and target = -128 give ne = -118 + 127 = 9, and x * y has
        // an exponent near -128.
        const int ne = (pick(2) ? target - ex : ex - target) + bias;
        // If the needed exponent is not a normal one, an unrelated operand is drawn instead.
        if (ne < 1 || ne >= static_cast<int>(emax)) return value(fbits, ebits);
        // Two thirds of the time the fraction is random. Otherwise it is exactly zero or nearly
        // all ones, which moves a product or quotient to either side of a boundary.
        const u64 f = pick(3) ? bitsn(fbits) : pick(2) ? 0 : fmask & ~bitsn(3);
        return (r() & sbit) | (static_cast<u64>(ne) << fbits) | f;
      }
      default: return value(fbits, ebits);
    }
  }
};

// --- The library side ------------------------------------------------------------

void set_fcsr(u32 rm, bool nan2008) {
  // Writes the whole register, so the flag field is zero before each library call and our_flags
  // afterwards sees only that call's flags.
  g->current->fpu.fcr31 = rm | (nan2008 ? FPU_CSR_NAN2008 : 0);
}
// Takes the five-bit field at bit 12. The coverage checks below read host_flags() bits from 0 up
// as inexact, underflow, overflow, divide by zero and invalid, and this field is compared in the
// same order.
u32 our_flags() { return (g->current->fpu.fcr31 >> 12) & 0x1F; }

// A NaN has the exponent field all ones and a nonzero fraction; the same exponent with a zero
// fraction is infinity.
bool sp_is_nan(u32 b) { return (b & 0x7F800000) == 0x7F800000 && (b & 0x7FFFFF); }
bool dp_is_nan(u64 b) {
  return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0xFFFFFFFFFFFFFull);
}
// In the 2008 encoding a clear top fraction bit marks a signalling NaN.
bool sp_is_snan(u32 b) { return sp_is_nan(b) && !(b & 0x00400000); }
bool dp_is_snan(u64 b) { return dp_is_nan(b) && !(b & 0x0008000000000000ull); }

// The library's NaN rule in the 2008 encoding, independently written: a
// signalling NaN operand (x first) comes back quieted, else a quiet NaN
// operand (x first) comes back as it is, else the default NaN.
u32 sp_nan_rule(u32 x, u32 y, bool unary) {
  // Quieting sets only the quiet bit, so sign and payload survive. Example: x = 1.0f and y =
  // 0x7F800001 give 0x7FC00001.
  if (sp_is_snan(x)) return x | 0x00400000;
  if (!unary && sp_is_snan(y)) return y | 0x00400000;
  if (sp_is_nan(x)) return x;
  if (!unary && sp_is_nan(y)) return y;
  return 0x7FC00000;
}
u64 dp_nan_rule(u64 x, u64 y, bool unary) {
  if (dp_is_snan(x)) return x | 0x0008000000000000ull;
  if (!unary && dp_is_snan(y)) return y | 0x0008000000000000ull;
  if (dp_is_nan(x)) return x;
  if (!unary && dp_is_nan(y)) return y;
  return 0x7FF8000000000000ull;
}

// Brace initialisation fills the library type from the raw pattern; sqrt gets only x.
ieee754sp sp_op(op o, u32 x, u32 y) {
  switch (o) {
    case op::add: return ieee754sp_add({x}, {y});
    case op::sub: return ieee754sp_sub({x}, {y});
    case op::mul: return ieee754sp_mul({x}, {y});
    case op::div: return ieee754sp_div({x}, {y});
    default: return ieee754sp_sqrt({x});
  }
}
ieee754dp dp_op(op o, u64 x, u64 y) {
  switch (o) {
    case op::add: return ieee754dp_add({x}, {y});
    case op::sub: return ieee754dp_sub({x}, {y});
    case op::mul: return ieee754dp_mul({x}, {y});
    case op::div: return ieee754dp_div({x}, {y});
    default: return ieee754dp_sqrt({x});
  }
}

const char *op_name(op o) {
  static const char *n[] = {"add", "sub", "mul", "div", "sqrt"};
  // Indexed by the enum's underlying value, so the array must stay in the enum's order.
  return n[static_cast<int>(o)];
}

class Diff : public ::testing::Test {
 protected:
  void SetUp() override { fpufake::reset(); }
};

struct arith_case {
  op o;
  bool single;
};

class Arith : public Diff, public ::testing::WithParamInterface<arith_case> {};

TEST_P(Arith, MatchesHostInAllRoundingModes) {
  const arith_case c = GetParam();
  const bool unary = c.o == op::sqrt;
  // op * 2 + single gives each of the ten instantiations its own seed, 0 to 9 above the base.
  gen gn(0x5EED0000u + static_cast<u32>(c.o) * 2 + c.single);
  int failures = 0;
  int seen[5] = {};  // host results with each flag: the generator reaches every case
  int exact_tiny = 0;
  for (int rm = 0; rm < 4; rm++) {
    // The cap is tested only in the inner condition. After ten failures the remaining rounding
    // modes run no iterations, while ADD_FAILURE lets the earlier failures accumulate.
    for (int i = 0; i < ITERS && failures < 10; i++) {
      if (c.single) {
        u32 x = static_cast<u32>(gn.value(23, 8));
        u32 y = static_cast<u32>(gn.pick(3) ? gn.partner(x, 23, 8) : gn.value(23, 8));
        // Half of the sqrt operands have their sign cleared, so most are non-negative; the rest
        // still cover negative operands and NaNs.
        if (unary && gn.pick(2)) x &= 0x7FFFFFFF;  // mostly non-negative roots
        auto h = host_sp(c.o, x, y, rm);
        for (int b = 0; b < 5; b++) seen[b] += (h.flags >> b) & 1;
        // Counts nonzero denormal host results that raised no flag: exact tiny results, for which
        // the library must also leave underflow clear.
        exact_tiny += !h.flags && (h.v & 0x7F800000) == 0 && (h.v & 0x7FFFFF);
        set_fcsr(rm, true);
        u32 ours = sp_op(c.o, x, y).bits;
        // A host NaN's bits are not compared. The expected NaN comes from the library's rule on
        // the operands, while the flags expected are still the host's.
        u32 want = sp_is_nan(h.v) ? sp_nan_rule(x, y, unary) : h.v;
        if (ours != want || our_flags() != h.flags) {
          ADD_FAILURE() << op_name(c.o) << ".s rm " << rm << std::hex << " x 0x" << x << " y 0x"
                        << y << ": got 0x" << ours << " flags 0x" << our_flags() << ", want 0x"
                        << want << " flags 0x" << h.flags;
          failures++;
        }
      } else {
        u64 x = gn.value(52, 11);
        u64 y = gn.pick(3) ? gn.partner(x, 52, 11) : gn.value(52, 11);
        if (unary && gn.pick(2)) x &= 0x7FFFFFFFFFFFFFFFull;
        auto h = host_dp(c.o, x, y, rm);
        for (int b = 0; b < 5; b++) seen[b] += (h.flags >> b) & 1;
        exact_tiny += !h.flags && (h.v & 0x7FF0000000000000ull) == 0 && (h.v & 0xFFFFFFFFFFFFFull);
        set_fcsr(rm, true);
        u64 ours = dp_op(c.o, x, y).bits;
        u64 want = dp_is_nan(h.v) ? dp_nan_rule(x, y, unary) : h.v;
        if (ours != want || our_flags() != h.flags) {
          ADD_FAILURE() << op_name(c.o) << ".d rm " << rm << std::hex << " x 0x" << x << " y 0x"
                        << y << ": got 0x" << ours << " flags 0x" << our_flags() << ", want 0x"
                        << want << " flags 0x" << h.flags;
          failures++;
        }
      }
    }
  }
  // (A tiny sum or difference is always exact: add and subtract never
  // underflow with the trap disabled.)
  const int min = ITERS / 200;
  // Each threshold is ITERS / 200 = 100 occurrences over all four modes. Passing it shows the
  // generator reached that flag, so agreement on it was actually tested.
  EXPECT_GT(seen[0], min) << "inexact";
  EXPECT_GT(seen[4], min) << "invalid";
  // Underflow and overflow are required only of mul and div, whose partner operands aim at the
  // range ends.
  if (c.o == op::mul || c.o == op::div) {
    EXPECT_GT(seen[1], min) << "underflow";
    EXPECT_GT(seen[2], min) << "overflow";
  }
  if (c.o != op::sqrt) EXPECT_GT(exact_tiny, min) << "exact denormal results";
  // Among these operations only division can raise divide by zero.
  if (c.o == op::div) EXPECT_GT(seen[3], min) << "divide by zero";
}

INSTANTIATE_TEST_SUITE_P(
    Ops, Arith,
    ::testing::Values(arith_case{op::add, true}, arith_case{op::sub, true}, arith_case{op::mul, true},
                      arith_case{op::div, true}, arith_case{op::sqrt, true},
                      arith_case{op::add, false}, arith_case{op::sub, false},
                      arith_case{op::mul, false}, arith_case{op::div, false},
                      arith_case{op::sqrt, false}),
    [](const ::testing::TestParamInfo<arith_case> &i) {
      return std::string(op_name(i.param.o)) + (i.param.single ? "_s" : "_d");
    });

// In the legacy NaN encoding the results agree for non-NaN operands, except
// that an invalid operation gives the legacy default NaN.
TEST_F(Diff, LegacyEncodingOnNumbers) {
  // Each iteration picks one of the five operations, then checks a double pair and a single pair
  // in the legacy encoding.
  gen gn(0x1E6AC7);
  for (int rm = 0; rm < 4; rm++) {
    for (int i = 0; i < ITERS / 2; i++) {
      op o = static_cast<op>(gn.pick(5));
      u64 x = gn.value(52, 11), y = gn.partner(x, 52, 11);
      // NaN operands are skipped because the host's quiet bit does not have its legacy meaning. A
      // skipped double pair also skips that iteration's single pair.
      if (dp_is_nan(x) || dp_is_nan(y)) continue;
      auto h = host_dp(o, x, y, rm);
      set_fcsr(rm, false);
      u64 ours = dp_op(o, x, y).bits;
      // From number operands a NaN can only come from an invalid operation, and the library must
      // then give the legacy default NaN whatever the host produced.
      u64 want = dp_is_nan(h.v) ? 0x7FF7FFFFFFFFFFFFull : h.v;
      ASSERT_EQ(ours, want) << op_name(o) << std::hex << " x 0x" << x << " y 0x" << y;
      ASSERT_EQ(our_flags(), h.flags);
      u32 xs = static_cast<u32>(gn.value(23, 8)), ys = static_cast<u32>(gn.partner(xs, 23, 8));
      if (sp_is_nan(xs) || sp_is_nan(ys)) continue;
      auto hs = host_sp(o, xs, ys, rm);
      set_fcsr(rm, false);
      u32 ourss = sp_op(o, xs, ys).bits;
      ASSERT_EQ(ourss, sp_is_nan(hs.v) ? 0x7FBFFFFFu : hs.v) << op_name(o) << std::hex << " x 0x"
                                                              << xs << " y 0x" << ys;
      ASSERT_EQ(our_flags(), hs.flags);
    }
  }
}

// --- Conversions ---------------------------------------------------------------

__attribute__((noinline)) host_result<u64> host_cvt(int kind, u64 in, int rm) {
  // The ten kinds are indexed the same way here, in ours_cvt and in cvt_name.
  fesetround(host_rm[rm]);
  feclearexcept(FE_ALL_EXCEPT);
  BARRIER();
  u64 out = 0;
  switch (kind) {
    case 0: out = bits(_mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(as_d(in))))); break;  // D->S
    case 1: out = bits(_mm_cvtsd_f64(_mm_cvtss_sd(_mm_setzero_pd(), _mm_set_ss(as_f(static_cast<u32>(in)))))); break;  // S->D
    // _mm_cvtss_si32 rounds in the current mode instead of truncating, so the mode just set
    // applies. Invalid inputs give the host's integer indefinite, which is replaced later in the
    // test.
    case 2: out = static_cast<u32>(_mm_cvtss_si32(_mm_set_ss(as_f(static_cast<u32>(in))))); break;  // S->W
    case 3: out = static_cast<u32>(_mm_cvtsd_si32(_mm_set_sd(as_d(in)))); break;  // D->W
    // llrintf rounds in the current mode. Because the input is volatile, it is loaded after the
    // barrier and the flag clear.
    case 4: { volatile float f = as_f(static_cast<u32>(in)); out = static_cast<u64>(llrintf(f)); break; }  // S->L
    case 5: { volatile double d = as_d(in); out = static_cast<u64>(llrint(d)); break; }  // D->L
    case 6: out = bits(_mm_cvtss_f32(_mm_cvtsi32_ss(_mm_setzero_ps(), static_cast<int>(in)))); break;  // W->S
    case 7: out = bits(_mm_cvtsd_f64(_mm_cvtsi32_sd(_mm_setzero_pd(), static_cast<int>(in)))); break;  // W->D
    // The volatile stores force the integer-to-float conversion to happen here, rounded to float,
    // before the flags are read.
    case 8: { volatile long long v = static_cast<long long>(in); volatile float f = static_cast<float>(v); out = bits(static_cast<float>(f)); break; }  // L->S
    default: { volatile long long v = static_cast<long long>(in); volatile double d = static_cast<double>(v); out = bits(static_cast<double>(d)); break; }  // L->D
  }
  BARRIER();
  u32 f = host_flags();
  fesetround(FE_TONEAREST);
  return {out, f};
}

const char *cvt_name[] = {"cvt.s.d", "cvt.d.s", "cvt.w.s", "cvt.w.d", "cvt.l.s",
                          "cvt.l.d", "cvt.s.w", "cvt.d.w", "cvt.s.l", "cvt.d.l"};

// 32-bit results are cut to their low 32 bits, as host_cvt stores them, so the comparison does not
// depend on sign extension.
u64 ours_cvt(int kind, u64 in) {
  switch (kind) {
    case 0: return ieee754sp_fdp({in}).bits;
    case 1: return ieee754dp_fsp({static_cast<u32>(in)}).bits;
    case 2: return static_cast<u32>(ieee754sp_tint({static_cast<u32>(in)}));
    case 3: return static_cast<u32>(ieee754dp_tint({in}));
    case 4: return static_cast<u64>(ieee754sp_tlong({static_cast<u32>(in)}));
    case 5: return static_cast<u64>(ieee754dp_tlong({in}));
    case 6: return ieee754sp_fint(static_cast<s32>(in)).bits;
    case 7: return ieee754dp_fint(static_cast<s32>(in)).bits;
    case 8: return ieee754sp_flong(static_cast<s64>(in)).bits;
    default: return ieee754dp_flong(static_cast<s64>(in)).bits;
  }
}

// Floating values around the integer ranges' ends and halfway points.
u64 int_like_double(gen &gn) {
  // Range ends, the halfway points beside them and small ties, where the rounding direction and
  // the range checks decide the result.
  static const double specials[] = {2147483647.0, 2147483647.5, 2147483648.0, -2147483648.0,
                                    -2147483648.5, -2147483649.0, 9223372036854775807.0,
                                    -9223372036854775808.0, 0.5, -0.5, 1.5, 2.5, -2.5, 0.49999999999999994};
  switch (gn.pick(4)) {
    case 0: return bits(specials[gn.pick(sizeof specials / sizeof specials[0])]);
    case 1: {
      // An arithmetic shift by 0 to 63 spreads magnitudes over all integer widths, and pick(3)
      // adds 0, 0.5 or 1.0. Large values are themselves rounded to double here in
      // round-to-nearest.
      double v = static_cast<double>(static_cast<s64>(gn.r()) >> gn.pick(64)) + 0.5 * gn.pick(3);
      return bits(gn.pick(2) ? v : -v);
    }
    case 2: {
      // Near +-2^31 and +-2^63 to within a few ulps.
      u64 b = bits(gn.pick(2) ? 2147483648.0 : 9223372036854775808.0) + gn.bitsn(3) - 4;
      return b | (gn.r() & (1ull << 63));
    }
    default: return gn.value(52, 11);
  }
}

class Convert : public Diff, public ::testing::WithParamInterface<int> {};

TEST_P(Convert, MatchesHostInAllRoundingModes) {
  const int kind = GetParam();
  gen gn(0xC0A7 + kind);
  int failures = 0;
  for (int rm = 0; rm < 4; rm++) {
    for (int i = 0; i < ITERS && failures < 10; i++) {
      u64 in;
      switch (kind) {
        case 0: case 3: case 5: in = int_like_double(gn); break;
        case 1: case 2: case 4: {
          u64 d = int_like_double(gn);
          // This narrowing runs in round-to-nearest, outside host_cvt. Half the float inputs come
          // from it and half from the class generator.
          float f = static_cast<float>(as_d(d));
          in = gn.pick(2) ? bits(f) : gn.value(23, 8);
          break;
        }
        // Either a random value shifted right by 0 to 31, hence non-negative, or -2 to 2 with the
        // sign bit toggled half the time. For example, 0 becomes 0x80000000 and -2 (0xFFFFFFFE)
        // becomes 0x7FFFFFFE.
        case 6: case 7: in = gn.pick(2) ? static_cast<u32>(gn.r() >> gn.pick(32))
                                        : static_cast<u32>(gn.pick(5) - 2) ^ (gn.r() & 0x80000000u);
          break;
        // Either a non-negative value of random width, or one with bit 63 set and then shifted by
        // 0 to 11. A shift of 0 gives a negative value; larger shifts give positives at or above
        // 2^52 whose low bits force rounding.
        default: in = gn.pick(2) ? gn.r() >> gn.pick(64) : (gn.r() | (1ull << 63)) >> gn.pick(12);
          break;
      }
      auto h = host_cvt(kind, in, rm);
      set_fcsr(rm, true);
      u64 ours = ours_cvt(kind, in);
      u64 want = h.v;
      const bool to_int = kind >= 2 && kind <= 5;
      if (to_int && (h.flags & IEEE754_INVALID_OPERATION)) {
        // NaN: 0 in the 2008 encoding; out of range: by sign.
        const bool is_nan = kind == 2 || kind == 4 ? sp_is_nan(static_cast<u32>(in)) : dp_is_nan(in);
        // Takes the input's sign bit: bit 31 for single inputs, bit 63 for double.
        const bool neg = kind == 2 || kind == 4 ? (in >> 31) & 1 : in >> 63;
        const bool w64 = kind >= 4;
        // The host always gives its integer indefinite here, so the library's values are expected
        // instead. Example: cvt.w.d of 3e9 expects 0x7FFFFFFF, and of -3e9 expects 0x80000000.
        want = is_nan ? 0 : neg ? (w64 ? 0x8000000000000000ull : 0x80000000u)
                                : (w64 ? 0x7FFFFFFFFFFFFFFFull : 0x7FFFFFFFu);
      } else if (kind == 0 && sp_is_nan(static_cast<u32>(h.v))) {
        // Narrowing a NaN keeps the sign and the top 23 of the 52 fraction bits. A signalling
        // input has its quiet bit set first, so the result is quiet and its fraction nonzero.
        want = dp_is_snan(in) ? ((in | 0x0008000000000000ull) >> 29 & 0x7FFFFF) | 0x7F800000 | (in >> 63 << 31)
                              : (in >> 29 & 0x7FFFFF) | 0x7F800000 | (in >> 63 << 31);
      } else if (kind == 1 && dp_is_nan(h.v)) {
        // Widening a NaN moves the 23 fraction bits to the top of the 52-bit field and keeps the
        // sign. A signalling input is quieted by setting the quiet bit.
        u64 d = (static_cast<u64>(in & 0x7FFFFF) << 29) | 0x7FF0000000000000ull | (static_cast<u64>(in >> 31) << 63);
        want = sp_is_snan(static_cast<u32>(in)) ? d | 0x0008000000000000ull : d;
      }
      if (ours != want || our_flags() != h.flags) {
        ADD_FAILURE() << cvt_name[kind] << " rm " << rm << std::hex << " in 0x" << in << ": got 0x"
                      << ours << " flags 0x" << our_flags() << ", want 0x" << want << " flags 0x"
                      << h.flags;
        failures++;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Convert, ::testing::Range(0, 10),
                         [](const ::testing::TestParamInfo<int> &i) {
                           std::string s = cvt_name[i.param];
                           // GoogleTest parameter names may not contain dots, so "cvt.w.s" becomes
                           // "cvt_w_s".
                           for (char &ch : s) if (ch == '.') ch = '_';
                           return s;
                         });

// --- Compares: the 16 C.cond predicates ---------------------------------------------

// The relation of x and y on the host, and whether its quiet (UCOMI) and
// signalling (COMI) compare raised invalid.
struct host_rel {
  int rel;  // 0 less, 1 equal, 2 greater, 3 unordered
  bool inv_quiet, inv_sig;
};

__attribute__((noinline)) host_rel host_cmp_sp(u32 xb, u32 yb) {
  host_rel h;
  __m128 x = _mm_set_ss(as_f(xb)), y = _mm_set_ss(as_f(yb));
  feclearexcept(FE_ALL_EXCEPT);
  BARRIER();
  // The quiet compares raise invalid only for signalling NaNs, and the volatile keeps both
  // compares from being dropped.
  volatile int lt = _mm_ucomilt_ss(x, y), eq = _mm_ucomieq_ss(x, y);
  BARRIER();
  h.inv_quiet = fetestexcept(FE_INVALID);
  feclearexcept(FE_ALL_EXCEPT);
  BARRIER();
  // The signalling compare raises invalid for any NaN operand. Only its flag is used, not its
  // result.
  volatile int lt2 = _mm_comilt_ss(x, y);
  BARRIER();
  h.inv_sig = fetestexcept(FE_INVALID);
  (void)lt2;
  // Unordered is decided from the operands themselves, so lt and eq are relied on only for ordered
  // pairs.
  h.rel = (sp_is_nan(xb) || sp_is_nan(yb)) ? 3 : lt ? 0 : eq ? 1 : 2;
  return h;
}

__attribute__((noinline)) host_rel host_cmp_dp(u64 xb, u64 yb) {
  host_rel h;
  __m128d x = _mm_set_sd(as_d(xb)), y = _mm_set_sd(as_d(yb));
  feclearexcept(FE_ALL_EXCEPT);
  BARRIER();
  volatile int lt = _mm_ucomilt_sd(x, y), eq = _mm_ucomieq_sd(x, y);
  BARRIER();
  h.inv_quiet = fetestexcept(FE_INVALID);
  feclearexcept(FE_ALL_EXCEPT);
  BARRIER();
  volatile int lt2 = _mm_comilt_sd(x, y);
  BARRIER();
  h.inv_sig = fetestexcept(FE_INVALID);
  (void)lt2;
  h.rel = (dp_is_nan(xb) || dp_is_nan(yb)) ? 3 : lt ? 0 : eq ? 1 : 2;
  return h;
}

// Predicate cond (0-7) of C.cond: bit 0 true on unordered, bit 1 on equal,
// bit 2 on less.
bool predicate(int cond, int rel) {
  // Example: cond 5 (bits 0 and 2) is true for unordered or less, and false for equal or greater.
  return (rel == 3 && (cond & 1)) || (rel == 1 && (cond & 2)) || (rel == 0 && (cond & 4));
}

// C.cond.fmt through the emulator, so the condition table and the status
// update are exercised too.
int run_c_cond(bool single, int func, u64 x, u64 y, u32 *fcsr) {
  fpu_context &ctx = g->current->fpu;
  // These are fs and ft in the instruction word built below.
  ctx.fpr[2] = x;
  ctx.fpr[4] = y;
  // Because the condition bit is set beforehand, a false predicate shows only if the emulator
  // actively clears it.
  ctx.fcr31 = FPU_CSR_NAN2008 | FPU_CSR_COND;  // condition code 0 set beforehand
  // Adding bit 21 turns the single format into double. ft is 4 and fs is 2, the function field is
  // 0x30 plus func, and the field above fs is zero, so condition code 0 is the one written.
  const u32 word = 0x46000000u | (single ? 0 : 1u) << 21 | 4u << 16 | 2u << 11 | 0x30u | func;
  // The word is placed where regs.c0_epc points, inside the page mapped by CompareTable, with a
  // zero word after it.
  fpufake::poke32(0x00400000, word);
  fpufake::poke32(0x00400004, 0);
  register_frame regs{};
  regs.c0_epc = 0x00400000;
  u32 fault;
  int sig = fpu_emulator_cop1Handler(&regs, &ctx, 1, &fault);
  EXPECT_EQ(sig, 0);
  *fcsr = ctx.fcr31;
  return (ctx.fcr31 & FPU_CSR_COND) != 0;
}

TEST_F(Diff, CompareTable) {
  // run_c_cond stores its instruction in this page, so the mapping must come before every call to
  // it.
  fpufake::map(0x00400000, 4096);
  // less, equal, greater, unordered with a quiet and with a signalling NaN;
  // with zeros of both signs, infinities and denormals among them.
  const u32 sp_pairs[][2] = {
      {0x3F800000, 0x40000000}, {0x40000000, 0x40000000}, {0x40000000, 0x3F800000},
      {0x7FC00000, 0x3F800000}, {0x3F800000, 0x7F800001}, {0x80000000, 0x00000000},
      {0xFF800000, 0x80000001}, {0x00000001, 0x00000002}, {0xFFC00001, 0xFF800001},
      {0x7F800000, 0x7F800000}};
  for (auto &p : sp_pairs) {
    host_rel h = host_cmp_sp(p[0], p[1]);
    for (int func = 0; func < 16; func++) {
      u32 fcsr;
      int cc = run_c_cond(true, func, p[0], p[1], &fcsr);
      // Functions 8 to 15 are the signalling compares, so their invalid flag is checked against
      // COMI and the others against UCOMI.
      bool inv = (func & 8) ? h.inv_sig : h.inv_quiet;
      EXPECT_EQ(cc, predicate(func & 7, h.rel)) << std::hex << p[0] << " " << p[1] << " func " << func;
      EXPECT_EQ((fcsr & (FPU_CSR_INV_X | FPU_CSR_INV_S)) != 0, inv)
          << std::hex << p[0] << " " << p[1] << " func " << func;
      // No compare may set any flag other than invalid.
      EXPECT_EQ(fcsr & FPU_CSR_ALL_X & ~FPU_CSR_INV_X, 0u);
    }
  }
  gen gn(0xC0C0);
  for (int i = 0; i < ITERS; i++) {
    const bool single = gn.pick(2);
    u64 x = single ? gn.value(23, 8) : gn.value(52, 11);
    // Half the pairs compare x with itself, so equal results, and unordered ones for NaNs, come up
    // often.
    u64 y = single ? (gn.pick(2) ? x : gn.partner(x, 23, 8)) : (gn.pick(2) ? x : gn.partner(x, 52, 11));
    host_rel h = single ? host_cmp_sp(static_cast<u32>(x), static_cast<u32>(y)) : host_cmp_dp(x, y);
    const int func = gn.pick(16);
    u32 fcsr;
    int cc = run_c_cond(single, func, x, y, &fcsr);
    bool inv = (func & 8) ? h.inv_sig : h.inv_quiet;
    ASSERT_EQ(cc, predicate(func & 7, h.rel)) << std::hex << x << " " << y << " func " << func;
    // Only FPU_CSR_INV_X is checked here, while the table above accepts either invalid bit.
    ASSERT_EQ((fcsr & FPU_CSR_INV_X) != 0, inv) << std::hex << x << " " << y << " func " << func;
  }
}

}  // namespace
