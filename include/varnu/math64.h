// 64-bit division on a 32-bit processor.  Division by zero is the caller's
// error: no function here defines a result for it.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Divides *n in place by base and returns the remainder (shift-subtract
// after one 32-bit division of the high word).
u32 __div64_32(u64 *n, u32 base);

// In-place 64-by-32 division: n becomes the quotient, the remainder is
// returned.  A plain 32-bit division when the dividend's high word is 0.
__always_inline u32 do_div(u64 &n, u32 base) {
  if ((n >> 32) == 0) {
    u32 lo = static_cast<u32>(n);
    n = lo / base;
    return lo % base;
  }
  return __div64_32(&n, base);
}

__always_inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder) {
  *remainder = do_div(dividend, divisor);
  return dividend;
}

__always_inline u64 div_u64(u64 dividend, u32 divisor) {
  do_div(dividend, divisor);
  return dividend;
}

// Quotient truncated toward zero; the remainder has the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);

__always_inline s64 div_s64(s64 dividend, s32 divisor) {
  s32 remainder;
  return div_s64_rem(dividend, divisor, &remainder);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
// Truncated toward zero.
s64 div64_s64(s64 dividend, s64 divisor);

// Division by repeated subtraction, for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);

}  // namespace varnu
