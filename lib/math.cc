// Integer square root, gcd and lcm, reciprocals, rational approximation and
// BCD conversion.
#include <varnu/math.h>
#include <varnu/math64.h>

namespace varnu {

// Digit-by-digit root: m walks the even powers of two from 2^30 down and y ends as the floor root;
// for x = 10 the steps at m = 4 and m = 1 leave x = 1 and return 3.
unsigned long int_sqrt(unsigned long x) {
  if (x <= 1) return x;
  unsigned long y = 0;
  for (unsigned long m = 1UL << 30; m; m >>= 2) {
    unsigned long b = y + m;
    y >>= 1;
    if (x >= b) {
      x -= b;
      y += m;
    }
  }
  return y;
}

// Binary method: common powers of two are kept aside in r's lowest set bit.
unsigned long gcd(unsigned long a, unsigned long b) {
  // A zero argument returns the other. Example gcd(12, 18): r = 30, low = 2, b shifts to 9, a to
  // 3; after the swap a = 9 - 3 = 6, shifts to 3, equals b, and 3 << 1 = 6 is returned.
  unsigned long r = a | b;
  if (!a || !b) return r;
  unsigned long low = r & -r;

  b >>= __builtin_ctzl(b);
  if (b == 1) return low;

  for (;;) {
    a >>= __builtin_ctzl(a);
    if (a == 1) return low;
    if (a == b) return a << __builtin_ctzl(r);
    if (a < b) {
      unsigned long t = a;
      a = b;
      b = t;
    }
    a -= b;
  }
}

unsigned long lcm(unsigned long a, unsigned long b) {
  // Dividing before multiplying keeps the intermediate no larger than the result.
  if (a && b) return (a / gcd(a, b)) * b;
  return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b) {
  unsigned long l = lcm(a, b);
  if (l) return l;
  return b ? b : a;
}

reciprocal_value_t reciprocal_value(u32 d) {
  // For d = 3: l = 2, m = 2^32 / 3 + 1 = 1431655766, sh1 = 1, sh2 = 1; d = 1 gives m = 1 and both
  // shifts 0.
  unsigned l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
  u64 m = div64_u64((1ULL << 32) * ((1ULL << l) - d), d) + 1;
  reciprocal_value_t r;
  r.m = static_cast<u32>(m);
  r.sh1 = static_cast<u8>(l < 1 ? l : 1);
  r.sh2 = static_cast<u8>(l > 1 ? l - 1 : 0);
  return r;
}

void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
                                 unsigned long max_numerator, unsigned long max_denominator,
                                 unsigned long *best_numerator, unsigned long *best_denominator) {
  unsigned long x = given_numerator, y = given_denominator;
  unsigned long p_prev = 0, p = 1, q_prev = 1, q = 0;

  for (;;) {
    // Stops at the first continued-fraction convergent that breaks a limit and keeps the one
    // before: 7/3 with max_numerator 5 passes 2/1, then reaches 7/3 and returns 2/1.
    if (p > max_numerator || q > max_denominator) {
      p = p_prev;
      q = q_prev;
      break;
    }
    if (y == 0) break;
    unsigned long a = x / y;
    unsigned long t = x % y;
    x = y;
    y = t;
    t = p_prev + a * p;
    p_prev = p;
    p = t;
    t = q_prev + a * q;
    q_prev = q;
    q = t;
  }
  *best_numerator = p;
  *best_denominator = q;
}

unsigned _bcd2bin(u8 val) { return (val & 0x0f) + (val >> 4) * 10; }

// Fits in one byte only for val up to 99; 42 becomes 0x42.
u8 _bin2bcd(unsigned val) { return static_cast<u8>(((val / 10) << 4) + val % 10); }

}  // namespace varnu
