// Case tables of the arithmetic helpers, shared by the host tests and the
// in-image test suite.  Plain data.
#pragma once

#include <varnu/types.h>

namespace math_cases {

using varnu::s32;
using varnu::s64;
using varnu::u32;
using varnu::u64;
using varnu::u8;

// Expected results of dividing n by base with __div64_32 and do_div: the quotient is left in the
// dividend and the remainder is returned. For example, ~0 divided by 0x80000000 gives 2^33 − 1,
// remainder 2^31 − 1.
struct div64_32_case {
  u64 n;
  u32 base;
  u64 quotient;
  u32 remainder;
};
// The rows sit near the limits: a quotient wider than 32 bits, a divisor of 1 or of the largest
// u32, and dividends below the divisor, which give quotient 0 and the whole dividend as remainder.
constexpr div64_32_case div64_32_table[] = {
    {(1ull << 32) + 5, 3, 1431655767, 0},
    {~0ull, 1, ~0ull, 0},
    {~0ull, 0xffffffffu, 0x100000001ull, 0},
    {~0ull, 0x80000000u, 0x1ffffffffull, 0x7fffffffu},
    {0, 7, 0, 0},
    {6, 7, 0, 6},
    {0xfffffffeull << 32, 0xffffffffu, 0xfffffffeull, 0xfffffffeu},
};

struct div_s64_rem_case {
  s64 dividend;
  s32 divisor;
  s64 quotient;
  s32 remainder;
};
// Division truncates toward zero and the remainder takes the dividend's sign, so −7 / 2 is −3
// remainder −1 and 7 / −2 is −3 remainder 1. In the first INT64_MIN row, 2147483647 × −4294967298
// is −9223372036854775806, which is two above INT64_MIN, so the remainder is −2.
constexpr div_s64_rem_case div_s64_rem_table[] = {
    {-7, 2, -3, -1},
    {7, -2, -3, 1},
    {-7, -2, 3, -1},
    {7, 2, 3, 1},
    {-(1ll << 62), 3, -1537228672809129301ll, -1},
    {-9223372036854775807ll - 1, 2147483647, -4294967298ll, -2},
    {-9223372036854775807ll - 1, -2147483647 - 1, 4294967296ll, 0},
};

struct div64_u64_case {
  u64 dividend;
  u64 divisor;
  u64 quotient;
  u64 remainder;
};
// Full 64-bit divisors, including 2^32 + 1 and a divisor larger than the dividend, which leaves
// quotient 0.
constexpr div64_u64_case div64_u64_table[] = {
    {~0ull, (1ull << 32) + 1, 4294967295ull, 0},
    {~0ull, ~0ull, 1, 0},
    {~0ull - 1, ~0ull, 0, ~0ull - 1},
    {1ull << 63, (1ull << 32) | 1, 2147483647ull, 2147483649ull},
    {12345, 1ull << 40, 0, 12345},
    {~0ull, 3, 6148914691236517205ull, 0},
};

struct div64_s64_case {
  s64 dividend;
  s64 divisor;
  s64 quotient;
};
constexpr div64_s64_case div64_s64_table[] = {
    {-7, 2, -3},
    {7, -2, -3},
    {-7, -2, 3},
    {-9223372036854775807ll - 1, 1ll << 32, -2147483648ll},
    {9223372036854775807ll, -(1ll << 33), -1073741823ll},
};

struct int_sqrt_case {
  unsigned long x;
  unsigned long root;
};
// 0xfffe0001 is 65535², so the value one below it already drops the root to 65534.
constexpr int_sqrt_case int_sqrt_table[] = {
    {0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {0xffffffffUL, 65535}, {0xfffe0001UL, 65535},
    {0xfffe0000UL, 65534},
};

struct gcd_case {
  unsigned long a, b, gcd, lcm, lcm_not_zero;
};
// lcm is 0 when either operand is 0, while lcm_not_zero returns the other operand instead. With
// both operands 0, all three results are 0.
constexpr gcd_case gcd_table[] = {
    {12, 18, 6, 36, 36},
    {0, 5, 5, 0, 5},
    {5, 0, 5, 0, 5},
    {0, 0, 0, 0, 0},
    {4, 6, 2, 12, 12},
    {0, 6, 6, 0, 6},
    {1, 1, 1, 1, 1},
    {1u << 31, 1u << 30, 1u << 30, 1u << 31, 1u << 31},
    {65536, 65537, 1, 65536, 65536},  // the lcm 2^32 + 2^16 wraps
    {3u << 20, 5u << 12, 1u << 12, 15u << 20, 15u << 20},
};

struct reciprocal_case {
  u32 d;
  u32 m;
  u8 sh1, sh2;
};
// For powers of two the expected multiplier is 1, so the two shifts do the whole division; for
// 2^31 the shifts are 1 and 30.
constexpr reciprocal_case reciprocal_table[] = {
    {1, 1, 0, 0}, {2, 1, 1, 0}, {4, 1, 1, 1}, {1u << 31, 1, 1, 30},
    {10, 0x9999999a, 1, 3}, {3, 0x55555556, 1, 1}, {7, 0x24924925, 1, 2},
};

struct rational_case {
  unsigned long n, d, max_n, max_d, best_n, best_d;
};
// The rows with a max_n of 0 expect 0/1. A denominator of 0 expects 1/0, and so does 3/1 when
// max_n is 2.
constexpr rational_case rational_table[] = {
    {31415, 10000, 255, 255, 22, 7},
    {5, 0, 10, 10, 1, 0},
    {31415, 10000, 0, 255, 0, 1},
    {7, 3, 0, 100, 0, 1},
    {1, 3, 10, 10, 1, 3},
    {3, 1, 2, 10, 1, 0},
    {31415, 10000, 1000, 1000, 333, 106},
    {0, 5, 10, 10, 0, 1},
};

}  // namespace math_cases
