// Arithmetic helpers: the edge-case tables, and comparisons with the host's
// own 64-bit arithmetic over sampled operands of every bit length.
#include <cmath>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/math.h>
#include <varnu/math64.h>

#include "lib/math_cases.h"

namespace {

using namespace math_cases;

// Operands spread over all bit lengths, plus the values next to powers of
// two where the shift-subtract loops turn.
class Operands {
 public:
  explicit Operands(unsigned seed) : rng_(seed) {}
  // Draws 64 random bits and masks them to a random length from 0 to 64. In two of eight draws it
  // returns 2^bits or 2^bits − 1 instead. A length of 64 is special-cased because shifting 1ull by
  // 64 is undefined, so both of those cases give all ones there.
  u64 u64_any() {
    u64 v = (static_cast<u64>(rng_()) << 32) | rng_();
    unsigned bits = rng_() % 65;
    v = bits == 64 ? v : v & ((1ull << bits) - 1);
    switch (rng_() % 8) {
      case 0: return bits == 64 ? ~0ull : (1ull << bits);
      case 1: return bits == 64 ? ~0ull : (1ull << bits) - 1;
      default: return v;
    }
  }
  // u64_any returns 0 whenever the length drawn is 0, so the draw is repeated until it is nonzero.
  u64 u64_nonzero() {
    u64 v;
    do v = u64_any();
    while (!v);
    return v;
  }
  // Takes either the high or the low half of a 64-bit draw. A short draw has a zero high half,
  // which is why the loop retries on zero.
  u32 u32_nonzero() {
    u32 v;
    do v = static_cast<u32>(u64_any() >> (rng_() % 2 ? 32 : 0));
    while (!v);
    return v;
  }
  u32 raw() { return rng_(); }

 private:
  std::mt19937 rng_;
};

TEST(Div64, Tables) {
  // __div64_32 and do_div both leave the quotient in n, so n is reloaded from the row before the
  // second call.
  for (const auto &c : div64_32_table) {
    u64 n = c.n;
    EXPECT_EQ(varnu::__div64_32(&n, c.base), c.remainder) << c.n << " / " << c.base;
    EXPECT_EQ(n, c.quotient) << c.n << " / " << c.base;
    n = c.n;
    EXPECT_EQ(varnu::do_div(n, c.base), c.remainder);
    EXPECT_EQ(n, c.quotient);
  }
  for (const auto &c : div_s64_rem_table) {
    // The remainder is preset to a value no row expects, so a call that never writes it fails the
    // check.
    s32 rem = 12345;
    EXPECT_EQ(varnu::div_s64_rem(c.dividend, c.divisor, &rem), c.quotient) << c.dividend << " / " << c.divisor;
    EXPECT_EQ(rem, c.remainder) << c.dividend << " / " << c.divisor;
  }
  for (const auto &c : div64_u64_table) {
    u64 rem = 12345;
    EXPECT_EQ(varnu::div64_u64_rem(c.dividend, c.divisor, &rem), c.quotient) << c.dividend << " / " << c.divisor;
    EXPECT_EQ(rem, c.remainder);
    EXPECT_EQ(varnu::div64_u64(c.dividend, c.divisor), c.quotient);
  }
  for (const auto &c : div64_s64_table)
    EXPECT_EQ(varnu::div64_s64(c.dividend, c.divisor), c.quotient) << c.dividend << " / " << c.divisor;
}

TEST(Div64, AgainstNativeDivision) {
  Operands gen(64);
  for (int iter = 0; iter < 200000; iter++) {
    u64 n = gen.u64_any();
    u32 b32 = gen.u32_nonzero();
    u64 b64 = gen.u64_nonzero();

    u64 q = n;
    ASSERT_EQ(varnu::__div64_32(&q, b32), n % b32) << n << " / " << b32 << " or " << b64;
    ASSERT_EQ(q, n / b32) << n << " / " << b32 << " or " << b64;
    u32 r32;
    ASSERT_EQ(varnu::div_u64_rem(n, b32, &r32), n / b32) << n << " / " << b32 << " or " << b64;
    ASSERT_EQ(r32, n % b32) << n << " / " << b32 << " or " << b64;
    ASSERT_EQ(varnu::div_u64(n, b32), n / b32) << n << " / " << b32 << " or " << b64;

    u64 r64;
    ASSERT_EQ(varnu::div64_u64_rem(n, b64, &r64), n / b64) << n << " / " << b32 << " or " << b64;
    ASSERT_EQ(r64, n % b64) << n << " / " << b32 << " or " << b64;
    ASSERT_EQ(varnu::div64_u64(n, b64), n / b64) << n << " / " << b32 << " or " << b64;

    // The signed checks reuse the same bit patterns. INT64_MIN / −1 is skipped because the native
    // division overflows there.
    s64 sn = static_cast<s64>(n), sb = static_cast<s64>(b64);
    s32 sb32 = static_cast<s32>(b32);
    if (!(sn == INT64_MIN && sb == -1)) ASSERT_EQ(varnu::div64_s64(sn, sb), sn / sb) << n << " / " << b32 << " or " << b64;
    if (sb32 != 0 && !(sn == INT64_MIN && sb32 == -1)) {
      s32 rem;
      ASSERT_EQ(varnu::div_s64_rem(sn, sb32, &rem), sn / sb32) << n << " / " << b32 << " or " << b64;
      ASSERT_EQ(rem, sn % sb32) << n << " / " << b32 << " or " << b64;
      ASSERT_EQ(varnu::div_s64(sn, sb32), sn / sb32) << n << " / " << b32 << " or " << b64;
    }
  }
}

TEST(Div64, IterativeDivisionForSmallQuotients) {
  Operands gen(3);
  for (int iter = 0; iter < 2000; iter++) {
    u32 d = gen.u32_nonzero();
    // n is built as d × q + r with q below 100 and r below d, so every quotient is small and the
    // expected remainder is exact.
    u64 n = static_cast<u64>(d) * (gen.raw() % 100) + gen.raw() % d;
    u64 rem;
    ASSERT_EQ(varnu::iter_div_u64_rem(n, d, &rem), n / d) << n << " / " << d;
    ASSERT_EQ(rem, n % d);
  }
}

TEST(IntSqrt, TableAndEverySquareBoundary) {
  for (const auto &c : int_sqrt_table) EXPECT_EQ(varnu::int_sqrt(c.x), c.root) << c.x;
  // The root changes only at perfect squares: checking k^2 - 1 and k^2 for
  // every k covers all 2^32 inputs of a non-decreasing function.
  for (unsigned long k = 1; k < 65536; k++) {
    // k goes up to 65535, and 65535² = 0xfffe0001 still fits in 32 bits.
    ASSERT_EQ(varnu::int_sqrt(k * k), k);
    ASSERT_EQ(varnu::int_sqrt(k * k - 1), k - 1);
  }
  Operands gen(11);
  for (int iter = 0; iter < 100000; iter++) {
    unsigned long x = gen.raw();
    // The double-precision root can be off by one near perfect squares, so it is corrected in both
    // directions. The products are taken in u64 because (r + 1)² can reach 2^32.
    unsigned long r = static_cast<unsigned long>(std::sqrt(static_cast<double>(x)));
    while (static_cast<u64>(r) * r > x) r--;
    while (static_cast<u64>(r + 1) * (r + 1) <= x) r++;
    ASSERT_EQ(varnu::int_sqrt(x), r) << x;
  }
}

TEST(Gcd, TableAndAgainstTheStandardLibrary) {
  for (const auto &c : gcd_table) {
    EXPECT_EQ(varnu::gcd(c.a, c.b), c.gcd) << c.a << ", " << c.b;
    EXPECT_EQ(varnu::lcm(c.a, c.b), c.lcm) << c.a << ", " << c.b;
    EXPECT_EQ(varnu::lcm_not_zero(c.a, c.b), c.lcm_not_zero) << c.a << ", " << c.b;
  }
  Operands gen(12);
  for (int iter = 0; iter < 100000; iter++) {
    // Shared factors of two and odd factors make the binary method work.
    unsigned long common = (gen.raw() % 1000 + 1) << (gen.raw() % 8);
    // a is never zero, but b can be, and in the scaled branch b % 100000 can also be zero. This
    // exercises gcd with one zero operand.
    unsigned long a = static_cast<unsigned long>(gen.u32_nonzero()), b = gen.raw();
    if (iter % 2) {
      a = (a % 100000 + 1) * common;
      b = (b % 100000) * common;
    }
    ASSERT_EQ(varnu::gcd(a, b), std::gcd(a, b)) << a << ", " << b;
    // The expected lcm is a / gcd × b, truncated to unsigned long so that it wraps exactly as the
    // tested lcm does. It is 0 when either operand is 0.
    unsigned long wrapped = a && b ? static_cast<unsigned long>(static_cast<u64>(a / std::gcd(a, b)) * b) : 0;
    ASSERT_EQ(varnu::lcm(a, b), wrapped) << a << ", " << b;
  }
}

TEST(Reciprocal, TableAndExactQuotients) {
  for (const auto &c : reciprocal_table) {
    auto r = varnu::reciprocal_value(c.d);
    EXPECT_EQ(r.m, c.m) << c.d;
    EXPECT_EQ(r.sh1, c.sh1) << c.d;
    EXPECT_EQ(r.sh2, c.sh2) << c.d;
  }
  // The formula is non-decreasing in a, so it equals a / d everywhere when
  // it is right at every step of the quotient: at k*d - 1 and at k*d.
  auto check_all_steps = [](u32 d) {
    auto r = varnu::reciprocal_value(d);
    // k × d is computed in u64 so that the loop ends once the next multiple passes 2^32 − 1,
    // instead of wrapping.
    for (u64 k = 1; k * d <= 0xffffffffull; k++) {
      u32 a = static_cast<u32>(k * d);
      ASSERT_EQ(varnu::reciprocal_divide(a, r), k) << a << " / " << d;
      ASSERT_EQ(varnu::reciprocal_divide(a - 1, r), k - 1) << a - 1 << " / " << d;
    }
    // Above the last multiple of d the quotient stays constant, so a single check at the top of
    // the range covers that final step.
    ASSERT_EQ(varnu::reciprocal_divide(0xffffffffu, r), 0xffffffffu / d);
  };
  Operands gen(13);
  for (int iter = 0; iter < 300; iter++) {
    // Setting bit 16 makes d at least 65536, which bounds the steps.
    u32 d = gen.raw() | 0x10000;  // at most 65536 steps each
    // Every third divisor is a power of two from 2^31 down to 2^16, with up to 15 random low bits
    // added. When iter is also a multiple of 5, the power of two is kept exact.
    if (iter % 3 == 0) d = 0x80000000u >> (iter % 16) | (iter % 5 == 0 ? 0 : gen.raw() >> 17);
    check_all_steps(d);
  }
  // Small divisors (the table's among them): sampled dividends and the top
  // of the range.
  for (u32 d : {3u, 7u, 10u, 1u, 2u, 5u, 6u, 9u, 100u, 641u, 1000u, 4096u, 65535u}) {
    auto r = varnu::reciprocal_value(d);
    for (int iter = 0; iter < 20000; iter++) {
      u32 a = gen.raw();
      ASSERT_EQ(varnu::reciprocal_divide(a, r), a / d) << a << " / " << d;
    }
    // Both ends of the dividend range are checked exhaustively for 100000 values each, on top of
    // the random samples.
    for (u32 a = 0xffffffffu; a > 0xffffffffu - 100000; a--)
      ASSERT_EQ(varnu::reciprocal_divide(a, r), a / d) << a << " / " << d;
    for (u32 a = 0; a < 100000; a++) ASSERT_EQ(varnu::reciprocal_divide(a, r), a / d) << a << " / " << d;
  }
}

TEST(Rational, Table) {
  for (const auto &c : rational_table) {
    // Both outputs are preset to 99, so a row whose result is never written fails.
    unsigned long n = 99, d = 99;
    varnu::rational_best_approximation(c.n, c.d, c.max_n, c.max_d, &n, &d);
    EXPECT_EQ(n, c.best_n) << c.n << "/" << c.d << " within " << c.max_n << "/" << c.max_d;
    EXPECT_EQ(d, c.best_d) << c.n << "/" << c.d << " within " << c.max_n << "/" << c.max_d;
  }
}

TEST(Bcd, EveryValue) {
  // Packed decimal stores the tens digit in the high nibble, so 59 becomes 0x59.
  EXPECT_EQ(varnu::_bcd2bin(0x59), 59u);
  EXPECT_EQ(varnu::_bin2bcd(59), 0x59);
  for (unsigned v = 0; v < 100; v++) {
    u8 bcd = varnu::_bin2bcd(v);
    EXPECT_EQ(bcd, (v / 10) * 16 + v % 10);
    EXPECT_EQ(varnu::_bcd2bin(bcd), v);
  }
}

TEST(Hweight, AgainstTheCompilersCount) {
  EXPECT_EQ(varnu::__sw_hweight64(~0ull), 64u);
  for (unsigned w = 0; w < 0x10000; w++) {
    ASSERT_EQ(varnu::__sw_hweight16(w), static_cast<unsigned>(__builtin_popcount(w)));
    // w runs past 255, and the expected count masks it to the low byte, so __sw_hweight8 must
    // ignore the bits above it.
    ASSERT_EQ(varnu::__sw_hweight8(w), static_cast<unsigned>(__builtin_popcount(w & 0xff)));
  }
  Operands gen(14);
  for (int iter = 0; iter < 100000; iter++) {
    u64 v = gen.u64_any();
    ASSERT_EQ(varnu::__sw_hweight32(static_cast<u32>(v)), static_cast<unsigned>(__builtin_popcount(static_cast<u32>(v))));
    ASSERT_EQ(varnu::__sw_hweight64(v), static_cast<unsigned long>(__builtin_popcountll(v)));
    // hweight_long is checked at the width of unsigned long, with the wider value truncated to
    // match.
    ASSERT_EQ(varnu::hweight_long(static_cast<unsigned long>(v)), static_cast<unsigned long>(__builtin_popcountl(static_cast<unsigned long>(v))));
  }
}

}  // namespace
