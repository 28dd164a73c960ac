// 64-bit division without a 64-by-64 long division: the high word is
// reduced by one 32-bit division before a shift-subtract loop, and the
// 64-by-64 forms scale both operands into 32-bit range and correct the
// quotient by at most one.
#include <varnu/math64.h>

namespace varnu {

namespace {

// Bit length of a non-zero 32-bit value (1 for 1, 32 for 2^31 and above).
inline unsigned fls32(u32 x) { return 32 - __builtin_clz(x); }

}  // namespace

u32 __div64_32(u64 *n, u32 base) {
  u64 rem = *n;
  u64 b = base;
  u64 d = 1;
  u64 res = 0;
  u32 high = static_cast<u32>(rem >> 32);

  if (high >= base) {
    high /= base;
    res = static_cast<u64>(high) << 32;
    rem -= static_cast<u64>(high * base) << 32;
  }

  while (static_cast<s64>(b) > 0 && b < rem) {
    b += b;
    d += d;
  }

  do {
    if (rem >= b) {
      rem -= b;
      res += d;
    }
    b >>= 1;
    d >>= 1;
  } while (d);

  *n = res;
  return static_cast<u32>(rem);
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder) {
  u64 quotient;
  if (dividend < 0) {
    quotient = -static_cast<u64>(dividend);
    *remainder = -static_cast<s32>(do_div(quotient, divisor < 0 ? -static_cast<u32>(divisor) : divisor));
    if (divisor > 0) return static_cast<s64>(-quotient);
  } else {
    quotient = static_cast<u64>(dividend);
    *remainder = static_cast<s32>(do_div(quotient, divisor < 0 ? -static_cast<u32>(divisor) : divisor));
    if (divisor < 0) return static_cast<s64>(-quotient);
  }
  return static_cast<s64>(quotient);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder) {
  u32 high = static_cast<u32>(divisor >> 32);
  if (high == 0) {
    u32 rem32;
    u64 quot = div_u64_rem(dividend, static_cast<u32>(divisor), &rem32);
    *remainder = rem32;
    return quot;
  }
  // Shift the divisor down to exactly 32 significant bits: the estimate is
  // then at most one above the true quotient before the decrement, and the
  // single correction below is exact.  (With one bit more of shift the
  // estimate can be two above, and the correction then goes wrong.)
  unsigned n = fls32(high);
  u64 quot = div_u64(dividend >> n, static_cast<u32>(divisor >> n));
  if (quot != 0) quot--;
  *remainder = dividend - quot * divisor;
  if (*remainder >= divisor) {
    quot++;
    *remainder -= divisor;
  }
  return quot;
}

u64 div64_u64(u64 dividend, u64 divisor) {
  u64 remainder;
  return div64_u64_rem(dividend, divisor, &remainder);
}

s64 div64_s64(s64 dividend, s64 divisor) {
  u64 a = dividend < 0 ? -static_cast<u64>(dividend) : static_cast<u64>(dividend);
  u64 b = divisor < 0 ? -static_cast<u64>(divisor) : static_cast<u64>(divisor);
  u64 quot = div64_u64(a, b);
  return static_cast<s64>((dividend ^ divisor) < 0 ? -quot : quot);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder) {
  u32 ret = 0;
  while (dividend >= divisor) {
    // Keeps the compiler from turning the loop into a division.
    __asm__("" : "+rm"(dividend));
    dividend -= divisor;
    ret++;
  }
  *remainder = dividend;
  return ret;
}

}  // namespace varnu
