// Integer algorithms: square root, greatest common divisor and least common
// multiple, division by a run-time constant through a reciprocal, best
// rational approximation, BCD conversion and software population counts.
// Pure functions; division by zero is the caller's error.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

// Square root rounded down.
unsigned long int_sqrt(unsigned long x);

// gcd(0, b) = b and gcd(0, 0) = 0.
unsigned long gcd(unsigned long a, unsigned long b);
// (a / gcd) * b, wrapping modulo 2^32; 0 when either is 0.
unsigned long lcm(unsigned long a, unsigned long b);
// The other argument when one is 0; b when the lcm wrapped to 0.
unsigned long lcm_not_zero(unsigned long a, unsigned long b);

// Multiplier and shifts that divide by a fixed divisor (the method of
// Granlund and Montgomery).
struct reciprocal_value_t {
  u32 m;
  u8 sh1, sh2;
};

reciprocal_value_t reciprocal_value(u32 d);

// a / d for the d the record was made for.
__always_inline u32 reciprocal_divide(u32 a, reciprocal_value_t r) {
  u32 t = static_cast<u32>((static_cast<u64>(a) * r.m) >> 32);
  return (t + ((a - t) >> r.sh1)) >> r.sh2;
}

// The last continued-fraction convergent of given_numerator /
// given_denominator whose terms are both within the maxima.
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator);

unsigned _bcd2bin(u8 val);
u8 _bin2bcd(unsigned val);

unsigned __sw_hweight8(unsigned w);
unsigned __sw_hweight16(unsigned w);
unsigned __sw_hweight32(unsigned w);
unsigned long __sw_hweight64(u64 w);

__always_inline unsigned hweight8(unsigned w) { return __sw_hweight8(w); }
__always_inline unsigned hweight16(unsigned w) { return __sw_hweight16(w); }
__always_inline unsigned hweight32(unsigned w) { return __sw_hweight32(w); }
__always_inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
__always_inline unsigned long hweight_long(unsigned long w) { return __sw_hweight32(w); }

}  // namespace varnu
