// Conversions between the two floating formats and to and from 32-bit and
// 64-bit two's-complement integers.
#include "ieee754_impl.h"

namespace varnu {

using namespace fpuemu;

namespace {

using S = ieee<ieee754sp>;
using D = ieee<ieee754dp>;

// Floating value to a W-bit integer in the current rounding mode.  The
// double-to-32-bit form takes its top binade through the rounding steps and
// checks the rounded magnitude instead.
template <typename T, typename R> R to_int(T x, bool check_rounded) {
  using I = ieee<T>;
  constexpr int W = sizeof(R) * 8;
  constexpr u64 most_neg = 1ull << (W - 1);
  constexpr u64 max_pos = most_neg - 1;
  u32 &csr = ieee754_csr();
  clear_cause(csr);
  typename I::up u = I::unpack(x, csr);
  I::flush(u, csr);
  const bool nan2008 = csr_nan2008(csr);
  // In NAN2008 mode a negative overflow gives the most negative value; every other overflow gives
  // the largest positive.
  const u64 overflow_value = nan2008 && u.sign ? most_neg : max_pos;

  switch (u.cls) {
    case IEEE754_CLASS_SNAN:
    case IEEE754_CLASS_QNAN:
      raise(csr, IEEE754_INVALID_OPERATION);
      // A NaN gives 0 in NAN2008 mode and the largest positive value otherwise.
      return static_cast<R>(nan2008 ? 0 : max_pos);
    case IEEE754_CLASS_INF:
      raise(csr, IEEE754_INVALID_OPERATION);
      return static_cast<R>(overflow_value);
    case IEEE754_CLASS_ZERO:
      return 0;
    default:
      break;
  }
  I::normalise(u);
  const int e = u.exp;
  // A value in [2^e, 2^(e+1)) fits only below e = W - 1, save exactly -2^(W-1). Only the
  // double-to-32-bit form holds fraction bits at e = 30 or 31 that may round across 2^31, so it
  // skips this test and checks the rounded magnitude instead.
  if (e > W - 1 || (e == W - 1 && !check_rounded)) {
    if (e == W - 1 && u.sign && u.mant == I::hidden) return static_cast<R>(most_neg);
    raise(csr, IEEE754_INVALID_OPERATION);
    return static_cast<R>(overflow_value);
  }

  u64 mag;
  bool round = false, sticky = false;
  if (e > I::fbits) {
    mag = static_cast<u64>(u.mant) << (e - I::fbits);
  } else if (e < -1) {
    mag = 0;
    sticky = true;
  } else if (e == I::fbits) {
    mag = u.mant;  // integral, nothing shifted out
  } else {
    // At e = -1 everything is shifted out, and the hidden bit becomes the round bit. 2.5 gives mag
    // 2 with round set and no sticky; round-to-nearest keeps the even 2, while 3.5 rounds to 4.
    int sh = I::fbits - e;  // 1 .. fbits + 1
    mag = static_cast<u64>(u.mant >> sh);
    round = (u.mant >> (sh - 1)) & 1;
    sticky = (u.mant & ((typename I::word(1) << (sh - 1)) - 1)) != 0;
  }
  if (round || sticky) {
    switch (csr_rm(csr)) {
      case FPU_CSR_RN:
        if (round && (sticky || (mag & 1))) mag++;
        break;
      case FPU_CSR_RZ:
        break;
      case FPU_CSR_RU:
        if (!u.sign) mag++;
        break;
      // In round-down, only the magnitudes of negative values grow.
      default:
        if (u.sign) mag++;
        break;
    }
  }
  // Rounding can reach 2^(W-1), which only a negative value may hold.
  if (check_rounded && mag >= most_neg && !(mag == most_neg && u.sign)) {
    raise(csr, IEEE754_INVALID_OPERATION);
    return static_cast<R>(overflow_value);
  }
  if (round || sticky) raise(csr, IEEE754_INEXACT);
  // Negated in 64 bits, then narrowed to R.
  return static_cast<R>(u.sign ? 0 - mag : mag);
}

// W-bit integer to a floating value, rounded in the current mode.
template <typename T, typename R> T from_int(R x) {
  using I = ieee<T>;
  u32 &csr = ieee754_csr();
  clear_cause(csr);
  // Small values straight from the special-value table.
  if (x == 0) return I::F::spcval(IEEE754_SPCVAL_PZERO);
  if (x == 1) return I::F::spcval(IEEE754_SPCVAL_PONE);
  if (x == -1) return I::F::spcval(IEEE754_SPCVAL_NONE);
  if (x == 10) return I::F::spcval(IEEE754_SPCVAL_PTEN);
  if (x == -10) return I::F::spcval(IEEE754_SPCVAL_NTEN);
  int s = x < 0;
  // Negating in u64 keeps the most negative input: -2^63 gives magnitude 2^63.
  u64 mag = s ? 0 - static_cast<u64>(x) : static_cast<u64>(x);
  int e = I::wbits;
  // Bits above bit wbits are shifted out, and each lost 1 is folded into bit 0, so the value's
  // inexactness survives into format.
  while (mag >> (I::wbits + 1)) {
    mag = (mag >> 1) | (mag & 1);
    e++;
  }
  // The leading bit is then raised to bit wbits: for 3, e falls from wbits to 1, since 3 = 1.5 *
  // 2.
  while (!(mag & (1ull << I::wbits))) {
    mag <<= 1;
    e--;
  }
  return I::format(csr, s, e, static_cast<typename I::word>(mag));
}

}  // namespace

ieee754dp ieee754dp_fsp(ieee754sp x) {
  u32 &csr = ieee754_csr();
  S::up u = S::unpack(x, csr);
  clear_cause(csr);
  S::flush(u, csr);
  switch (u.cls) {
    case IEEE754_CLASS_SNAN:
      // A single NaN's 23 fraction bits move to the top of the double's 52 (a shift of 29),
      // keeping the payload and sign.
      return D::nanxcpt(csr, D::build(u.sign, 0x7FF, static_cast<u64>(S::frac_of(x)) << 29));
    case IEEE754_CLASS_QNAN:
      return D::build(u.sign, 0x7FF, static_cast<u64>(S::frac_of(x)) << 29);
    case IEEE754_CLASS_INF:
      return D::inf(u.sign);
    case IEEE754_CLASS_ZERO:
      return D::zero(u.sign);
    default:
      S::normalise(u);
      // A single denormal becomes a normal double once normalised.
      return D::build(u.sign, u.exp + 1023, static_cast<u64>(u.mant & S::frac_mask) << 29);
  }
}

ieee754sp ieee754sp_fdp(ieee754dp x) {
  u32 &csr = ieee754_csr();
  D::up u = D::unpack(x, csr);
  clear_cause(csr);
  D::flush(u, csr);
  switch (u.cls) {
    case IEEE754_CLASS_SNAN:
      x = D::nanxcpt(csr, x);
      [[fallthrough]];
    case IEEE754_CLASS_QNAN: {
      u32 frac = static_cast<u32>(D::frac_of(x) >> 29);
      // The top 23 fraction bits may all be zero, which with exponent 0xFF would be infinity;
      // legacy mode then returns its default NaN instead.
      if (!csr_nan2008(csr) && !frac) return S::F::spcval(IEEE754_SPCVAL_INDEF_LEG);
      return S::build(u.sign, 0xFF, frac);
    }
    case IEEE754_CLASS_INF:
      return S::inf(u.sign);
    case IEEE754_CLASS_ZERO:
      return S::zero(u.sign);
    case IEEE754_CLASS_DNORM: {
      // Far below the single range: the smallest denormal in the direction
      // of rounding away from zero, else zero.
      raise(csr, IEEE754_UNDERFLOW | IEEE754_INEXACT);
      int rm = csr_rm(csr);
      if ((rm == FPU_CSR_RU && !u.sign) || (rm == FPU_CSR_RD && u.sign))
        return S::F::spcval(IEEE754_SPCVAL_PMIND + u.sign);
      return S::zero(u.sign);
    }
    default: {
      // The hidden bit moves from bit 52 to bit 26, where ieee754sp_format expects it.
      u64 m = D::sticky_shift(u.mant, 26);
      return S::format(csr, u.sign, u.exp, static_cast<u32>(m));
    }
  }
}

s32 ieee754sp_tint(ieee754sp x) { return to_int<ieee754sp, s32>(x, false); }
s32 ieee754dp_tint(ieee754dp x) { return to_int<ieee754dp, s32>(x, true); }
s64 ieee754sp_tlong(ieee754sp x) { return to_int<ieee754sp, s64>(x, false); }
s64 ieee754dp_tlong(ieee754dp x) { return to_int<ieee754dp, s64>(x, false); }

ieee754sp ieee754sp_fint(s32 x) { return from_int<ieee754sp, s32>(x); }
ieee754dp ieee754dp_fint(s32 x) { return from_int<ieee754dp, s32>(x); }
ieee754sp ieee754sp_flong(s64 x) { return from_int<ieee754sp, s64>(x); }
ieee754dp ieee754dp_flong(s64 x) { return from_int<ieee754dp, s64>(x); }

}  // namespace varnu
