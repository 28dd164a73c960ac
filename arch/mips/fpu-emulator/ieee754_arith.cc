// Add, subtract, multiply, divide and square root.
#include "ieee754_impl.h"

namespace varnu {

using namespace fpuemu;

namespace {

// y's sign flips only after the NaN check, so a NaN operand keeps its own sign; only finite
// non-zero pairs reach add_working.
template <typename T> T add_sub(T x, T y, bool subtract) {
  using I = ieee<T>;
  u32 &csr = ieee754_csr();
  typename I::up ux, uy;
  I::prologue2(x, y, csr, ux, uy);
  if (I::is_nan(ux) || I::is_nan(uy)) return I::nan2(csr, ux, uy);
  if (subtract) {
    // Sign and pattern both flip, because later cases return uy.val itself: 1 - (+inf) gives -inf.
    uy.sign ^= 1;
    uy.val.bits ^= I::sign_bit;
  }
  if (ux.cls == IEEE754_CLASS_INF) {
    if (uy.cls == IEEE754_CLASS_INF && ux.sign != uy.sign) return I::invalid(csr);
    return ux.val;
  }
  if (uy.cls == IEEE754_CLASS_INF) return uy.val;
  if (ux.cls == IEEE754_CLASS_ZERO) {
    if (uy.cls != IEEE754_CLASS_ZERO) return uy.val;
    if (ux.sign == uy.sign) return ux.val;
    // Opposite-signed zeros sum to +0, or to -0 in round-down.
    return I::zero(csr_rm(csr) == FPU_CSR_RD);
  }
  if (uy.cls == IEEE754_CLASS_ZERO) return ux.val;
  return add_working<T>(csr, ux.sign, ux.exp, ux.mant << 3, uy.sign, uy.exp, uy.mant << 3);
}

template <typename T> T mul(T x, T y) {
  using I = ieee<T>;
  u32 &csr = ieee754_csr();
  typename I::up ux, uy;
  I::prologue2(x, y, csr, ux, uy);
  if (I::is_nan(ux) || I::is_nan(uy)) return I::nan2(csr, ux, uy);
  int s = ux.sign ^ uy.sign;
  bool zx = ux.cls == IEEE754_CLASS_ZERO, zy = uy.cls == IEEE754_CLASS_ZERO;
  if (ux.cls == IEEE754_CLASS_INF || uy.cls == IEEE754_CLASS_INF) {
    if (zx || zy) return I::invalid(csr);
    return I::inf(s);
  }
  if (zx || zy) return I::zero(s);
  int e = ux.exp + uy.exp;
  auto m = product_mant<T>(ux.mant, uy.mant, e);
  return I::format(csr, s, e, m);
}

template <typename T> T div(T x, T y) {
  using I = ieee<T>;
  using word = typename I::word;
  u32 &csr = ieee754_csr();
  typename I::up ux, uy;
  I::prologue2(x, y, csr, ux, uy);
  if (I::is_nan(ux) || I::is_nan(uy)) return I::nan2(csr, ux, uy);
  int s = ux.sign ^ uy.sign;
  if (ux.cls == IEEE754_CLASS_INF) {
    if (uy.cls == IEEE754_CLASS_INF) return I::invalid(csr);
    return I::inf(s);
  }
  if (uy.cls == IEEE754_CLASS_INF) return I::zero(s);
  // 0/0 is invalid without ZERO_DIVIDE; any other x over zero raises ZERO_DIVIDE and returns
  // infinity.
  if (uy.cls == IEEE754_CLASS_ZERO) {
    if (ux.cls == IEEE754_CLASS_ZERO) return I::invalid(csr);
    raise(csr, IEEE754_ZERO_DIVIDE);
    return I::inf(s);
  }
  if (ux.cls == IEEE754_CLASS_ZERO) return I::zero(s);

  // Restoring division, one quotient bit at a time, then a sticky bit for a
  // non-zero remainder.
  int e = ux.exp - uy.exp;
  word ym = uy.mant << 3;
  word rem = ux.mant << 3;
  word q = 0;
  // One quotient bit per pass; a zero remainder ends the loop, since all later bits would be zero.
  for (word bit = word(1) << (I::wbits - 1); bit; bit >>= 1) {
    if (rem >= ym) {
      rem -= ym;
      q |= bit;
      if (!rem) break;
    }
    rem <<= 1;
  }
  // Bit 0 becomes a sticky bit, set when a remainder is left.
  q <<= 1;
  if (rem) q |= 1;
  // Brings the leading bit to bit wbits: 1.5 / 1.0 already has it there (sh 0), while 1.0 / 1.5
  // has it one bit lower (sh 1, so e drops by one).
  int sh = fmt<T>::clz(q) - (fmt<T>::width - 1 - I::wbits);
  q <<= sh;
  e -= sh;
  return I::format(csr, s, e, q);
}

}  // namespace

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y) { return add_sub(x, y, false); }
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y) { return add_sub(x, y, true); }
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y) { return mul(x, y); }
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y) { return div(x, y); }
ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y) { return add_sub(x, y, false); }
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y) { return add_sub(x, y, true); }
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y) { return mul(x, y); }
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y) { return div(x, y); }

// Square-root special cases shared by both precisions.  Returns true with
// *r set when the operand is not a positive finite non-zero number.
template <typename T> static bool sqrt_special(T x, u32 &csr, typename ieee<T>::up &u, T *r) {
  using I = ieee<T>;
  u = I::unpack(x, csr);
  clear_cause(csr);
  I::flush(u, csr);
  switch (u.cls) {
    case IEEE754_CLASS_SNAN:
      *r = I::nanxcpt(csr, x);
      return true;
    case IEEE754_CLASS_QNAN:
      *r = x;
      return true;
    case IEEE754_CLASS_ZERO:
      *r = u.val;  // with its sign; a flushed denormal raises no invalid
      return true;
    // +infinity is its own root; -infinity and negative finite numbers are invalid.
    case IEEE754_CLASS_INF:
      *r = u.sign ? I::invalid(csr) : x;
      return true;
    default:
      if (u.sign) {
        *r = I::invalid(csr);
        return true;
      }
      return false;
  }
}

// Bit-by-bit square root of the pattern of a positive single.
ieee754sp ieee754sp_sqrt(ieee754sp x) {
  u32 &csr = ieee754_csr();
  ieee<ieee754sp>::up u;
  ieee754sp r;
  if (sqrt_special(x, csr, u, &r)) return r;

  u32 v = x.bits;
  s32 m = static_cast<s32>(v >> 23);
  // A denormal is shifted until bit 23 is set; its biased exponent is then 1 - i.
  if (m == 0) {
    int i = 0;
    while (!(v & 0x00800000u)) {
      v <<= 1;
      i++;
    }
    m = 1 - i;
  }
  m -= 127;
  s32 rr = static_cast<s32>((v & 0x007FFFFFu) | 0x00800000u);
  // An odd exponent moves a factor of two into the mantissa; m >>= 1 then floors, so -1 stays -1.
  if (m & 1) rr += rr;
  m >>= 1;

  rr += rr;
  s32 s = 0, q = 0;
  // Develops the root from bit 24 down to bit 0; bit 0 lies below the kept bits and serves only
  // for rounding.
  for (s32 b = 0x01000000; b != 0; b >>= 1) {
    s32 t = s + b;
    if (t <= rr) {
      s = t + b;
      rr -= t;
      q += b;
    }
    rr += rr;
  }
  // The root lies strictly between two values, so round-to-nearest meets no tie: q + 1 carries
  // into bit 1 only when bit 0 is set. Round-up adds one kept unit; the other modes truncate.
  if (rr != 0) {
    raise(csr, IEEE754_INEXACT);
    switch (csr_rm(csr)) {
      case FPU_CSR_RN:
        q = (q + 1) & ~1;
        break;
      case FPU_CSR_RU:
        q += 2;
        break;
      default:
        break;
    }
  }
  // The hidden bit in q >> 1 adds one to the exponent field, so 0x3F000000 is 126 << 23: sqrt(1.0)
  // gives q = 1 << 24 and the pattern 0x3F800000.
  return ieee754sp{(static_cast<u32>(q) >> 1) + 0x3F000000u + (static_cast<u32>(m) << 23)};
}

// Correction table of the first approximation of the double square root.
static constexpr u32 dp_sqrt_table[32] = {
    0,     1204,  3062,  5746,  9193,  13348, 18162, 23592, 29598, 36145, 43202,
    50740, 58733, 67158, 75992, 85215, 83599, 71378, 60428, 50647, 41945, 34246,
    27478, 21581, 16499, 12183, 8588,  5674,  3403,  1742,  661,   130};

// Double square root: a table-seeded approximation refined with the double
// operations themselves, then corrected to the rounding mode.
ieee754dp ieee754dp_sqrt(ieee754dp x) {
  using I = ieee<ieee754dp>;
  u32 &csr = ieee754_csr();
  I::up u;
  ieee754dp r;
  if (sqrt_special(x, csr, u, &r)) return r;
  I::normalise(u);

  // oldcsr is taken after sqrt_special cleared the Cause and is restored whole at the end,
  // dropping every flag the steps below raise.
  const u32 oldcsr = csr;
  csr &= ~(FPU_CSR_INE_E | FPU_CSR_INE_S | FPU_CSR_RM);
  csr |= FPU_CSR_RN;

  int e = u.exp;
  s32 scale = 0;
  // Exponents past ±512 are reduced by 512 so the squares below stay in range; the root regains
  // 2^256 at the end.
  if (e > 512) {
    e -= 512;
    scale = 256;
  } else if (e < -512) {
    e += 512;
    scale = -256;
  }
  const ieee754dp xs = I::build(0, e + 1023, u.mant);

  // Halving the high word halves the biased exponent, and 0x1FF80000 (0x3FF00000 / 2) restores
  // half the bias; the table correction is indexed by the top five fraction bits.
  u32 k = static_cast<u32>(xs.bits >> 32) / 2 + 0x1FF80000u;
  u32 yhi = k - dp_sqrt_table[(k >> 15) & 31];
  ieee754dp y{(static_cast<u64>(yhi) << 32) | static_cast<u32>(xs.bits)};
  constexpr u64 exp_one = 1ull << 52;

  ieee754dp t = ieee754dp_div(xs, y);
  y = ieee754dp_add(y, t);
  // Subtracting 0x00100000 from the high word halves y; clearing the low word leaves at most 21
  // significant bits, so y * y below is exact.
  y.bits = (y.bits - (static_cast<u64>(0x00100006u) << 32)) & 0xFFFFFFFF00000000ull;

  t = ieee754dp_mul(y, y);
  ieee754dp z = t;
  t.bits += exp_one;
  t = ieee754dp_add(t, z);
  z = ieee754dp_mul(ieee754dp_sub(xs, z), y);

  t = ieee754dp_div(z, ieee754dp_add(t, xs));
  t.bits += exp_one;
  y = ieee754dp_add(y, t);

  // A truncating division with the inexact bit cleared shows whether xs / y is exact.
  csr = (csr & ~(FPU_CSR_RM | FPU_CSR_INE_S)) | FPU_CSR_RZ;
  t = ieee754dp_div(xs, y);
  bool inexact = false;
  if ((csr & FPU_CSR_INE_S) || t.bits != y.bits) {
    if (!(csr & FPU_CSR_INE_S)) t.bits -= 1;
    inexact = true;
    switch (oldcsr & FPU_CSR_RM) {
      case FPU_CSR_RU:
        y.bits += 1;
        t.bits += 1;
        break;
      case FPU_CSR_RN:
        t.bits += 1;
        break;
      default:
        break;
    }
    y = ieee754dp_add(y, t);
    // y + t is about twice the root, so the exponent adjustment below takes one off.
    scale -= 1;
  }
  y.bits += static_cast<u64>(static_cast<s64>(scale)) << 52;

  csr = oldcsr;
  if (inexact) raise(csr, IEEE754_INEXACT);
  return y;
}

}  // namespace varnu
