// Shared machinery of the single and double arithmetic: one template per
// algorithm over the two formats.  Private to the emulator.
#pragma once

#include <mips/fpu_context.h>

#include "ieee754.h"

namespace varnu {
namespace fpuemu {

// --- Exception bits in the FCSR --------------------------------------------

constexpr int CAUSE_SHIFT = FPU_CSR_CAUSE_SHIFT;
constexpr int FLAG_SHIFT = FPU_CSR_FLAG_SHIFT;

__always_inline void raise(u32 &csr, u32 x) { csr |= (x << CAUSE_SHIFT) | (x << FLAG_SHIFT); }
__always_inline void clear_cause(u32 &csr) { csr &= ~FPU_CSR_ALL_X; }
__always_inline bool cause_has(u32 csr, u32 x) { return (csr >> CAUSE_SHIFT) & x; }
__always_inline int csr_rm(u32 csr) { return csr & FPU_CSR_RM; }
__always_inline bool csr_nan2008(u32 csr) { return csr & FPU_CSR_NAN2008; }
__always_inline bool csr_fs(u32 csr) { return csr & FPU_CSR_FS; }

// --- The two formats -------------------------------------------------------

template <typename T> struct fmt;

template <> struct fmt<ieee754sp> {
  using word = u32;
  static constexpr int width = 32;
  static constexpr int fbits = 23;
  static constexpr int bias = 127;
  static constexpr int emin = -126;
  static constexpr int emax = 127;
  static constexpr word efield = 0xFF;
  static const ieee754sp &spcval(int i) { return __ieee754sp_spcvals[i]; }
  static int clz(word m) { return __builtin_clz(m); }
};

template <> struct fmt<ieee754dp> {
  using word = u64;
  static constexpr int width = 64;
  static constexpr int fbits = 52;
  static constexpr int bias = 1023;
  static constexpr int emin = -1022;
  static constexpr int emax = 1023;
  static constexpr word efield = 0x7FF;
  static const ieee754dp &spcval(int i) { return __ieee754dp_spcvals[i]; }
  static int clz(word m) { return __builtin_clzll(m); }
};

// An operand taken apart.  `val` is the value an operation hands back when it
// returns the operand itself: the original bits, or the signed zero a
// flushed denormal became.
template <typename T> struct unpacked {
  typename fmt<T>::word mant;
  int exp;
  int sign;
  int cls;
  T val;
};

template <typename T> struct ieee : fmt<T> {
  using F = fmt<T>;
  using word = typename F::word;
  using up = unpacked<T>;

  static constexpr word sign_bit = word(1) << (F::width - 1);
  static constexpr word frac_mask = (word(1) << F::fbits) - 1;
  static constexpr word hidden = word(1) << F::fbits;        // of a packed mantissa
  static constexpr word quiet_bit = word(1) << (F::fbits - 1);
  static constexpr word whidden = hidden << 3;                // of a working mantissa
  static constexpr word wcarry = hidden << 4;                 // carry out of it
  static constexpr int wbits = F::fbits + 3;                  // 26 or 55

  static int sign_of(T x) { return static_cast<int>(x.bits >> (F::width - 1)); }
  static int efield_of(T x) { return static_cast<int>((x.bits >> F::fbits) & F::efield); }
  static word frac_of(T x) { return x.bits & frac_mask; }
  static T build(int s, int efield, word frac) {
    return T{(s ? sign_bit : 0) | (static_cast<word>(efield) << F::fbits) | (frac & frac_mask)};
  }

  static T zero(int s) { return F::spcval(IEEE754_SPCVAL_PZERO + s); }
  static T inf(int s) { return F::spcval(IEEE754_SPCVAL_PINFINITY + s); }
  static T maxfinite(int s) { return F::spcval(IEEE754_SPCVAL_PMAX + s); }
  static T minnormal(int s) { return F::spcval(IEEE754_SPCVAL_PMIN + s); }
  static T indef(u32 csr) {
    return F::spcval(csr_nan2008(csr) ? IEEE754_SPCVAL_INDEF_2008 : IEEE754_SPCVAL_INDEF_LEG);
  }

  static int classify(T x, u32 csr) {
    int e = efield_of(x);
    word f = frac_of(x);
    if (e == static_cast<int>(F::efield)) {
      if (!f) return IEEE754_CLASS_INF;
      return ((f & quiet_bit) != 0) == csr_nan2008(csr) ? IEEE754_CLASS_QNAN
                                                         : IEEE754_CLASS_SNAN;
    }
    if (e == 0) return f ? IEEE754_CLASS_DNORM : IEEE754_CLASS_ZERO;
    return IEEE754_CLASS_NORM;
  }

  static up unpack(T x, u32 csr) {
    up u;
    u.val = x;
    u.sign = sign_of(x);
    u.cls = classify(x, csr);
    u.mant = frac_of(x);
    switch (u.cls) {
      case IEEE754_CLASS_NORM:
        u.exp = efield_of(x) - F::bias;
        u.mant |= hidden;
        break;
      case IEEE754_CLASS_DNORM:
        u.exp = F::emin;
        break;
      case IEEE754_CLASS_ZERO:
        u.exp = 0;
        break;
      default:  // infinity or NaN: the exponent has no meaning
        u.exp = F::emax + 1;
        break;
    }
    return u;
  }

  // A denormal operand becomes a zero of its own sign when FS is set.
  static void flush(up &u, u32 &csr) {
    if (u.cls == IEEE754_CLASS_DNORM && csr_fs(csr)) {
      raise(csr, IEEE754_INEXACT);
      u.cls = IEEE754_CLASS_ZERO;
      u.mant = 0;
      u.exp = 0;
      u.val = zero(u.sign);
    }
  }

  // Bring a denormal mantissa's leading bit to the hidden position.
  static void normalise(up &u) {
    if (u.cls == IEEE754_CLASS_DNORM) {
      int sh = F::clz(u.mant) - (F::width - 1 - F::fbits);
      u.mant <<= sh;
      u.exp -= sh;
    }
  }

  // The usual prologue: clear the cause, then flush and normalise.
  static up prologue(T x, u32 &csr) {
    up u = unpack(x, csr);
    clear_cause(csr);
    flush(u, csr);
    normalise(u);
    return u;
  }
  static void prologue2(T x, T y, u32 &csr, up &ux, up &uy) {
    ux = unpack(x, csr);
    uy = unpack(y, csr);
    clear_cause(csr);
    flush(ux, csr);
    flush(uy, csr);
    normalise(ux);
    normalise(uy);
  }
  // The compare, minimum/maximum and fused forms flush before clearing the
  // cause, so a flush's inexact survives only in the Flags.
  static void prologue2_flush_first(T x, T y, u32 &csr, up &ux, up &uy) {
    ux = unpack(x, csr);
    uy = unpack(y, csr);
    flush(ux, csr);
    flush(uy, csr);
    clear_cause(csr);
    normalise(ux);
    normalise(uy);
  }

  // Right shift that keeps a sticky bit for whatever is shifted out.
  static word sticky_shift(word m, int s) {
    if (s <= 0) return m;
    if (s > wbits) return m ? 1 : 0;
    return (m >> s) | ((m & ((word(1) << s) - 1)) != 0);
  }
  static word sticky_shift1(word m) { return (m >> 1) | (m & 1); }

  // The rounding increment of a working mantissa in the current RM.
  static word round_inc(u32 csr, int s, word m) {
    if (!(m & 7)) return m;
    switch (csr_rm(csr)) {
      case FPU_CSR_RN:
        return m + 3 + ((m >> 3) & 1);
      case FPU_CSR_RZ:
        return m;
      case FPU_CSR_RU:
        return s ? m : m + 8;
      default:  // FPU_CSR_RD
        return s ? m + 8 : m;
    }
  }

  // Round and pack: the one step every inexact result goes through.
  static T format(u32 &csr, int s, int e, word m) {
    if (e < F::emin) {
      if (csr_fs(csr)) {
        raise(csr, IEEE754_UNDERFLOW | IEEE754_INEXACT);
        switch (csr_rm(csr)) {
          case FPU_CSR_RU:
            return s ? zero(1) : minnormal(0);
          case FPU_CSR_RD:
            return s ? minnormal(1) : zero(0);
          default:
            return zero(s);
        }
      }
      if (e == F::emin - 1 && (round_inc(csr, s, m) & wcarry)) {
        // Rounded at full precision the value reaches the smallest normal:
        // not tiny after rounding.
        raise(csr, IEEE754_INEXACT);
        return build(s, F::emin + F::bias, 0);
      }
      m = sticky_shift(m, F::emin - e);
      e = F::emin;
    }
    if (m & 7) {
      raise(csr, IEEE754_INEXACT);
      if (!(m & whidden)) raise(csr, IEEE754_UNDERFLOW);
      m = round_inc(csr, s, m);
      if (m & wcarry) {
        m >>= 1;
        e++;
      }
    }
    m >>= 3;
    if (e > F::emax) {
      raise(csr, IEEE754_OVERFLOW | IEEE754_INEXACT);
      switch (csr_rm(csr)) {
        case FPU_CSR_RN:
          return inf(s);
        case FPU_CSR_RZ:
          return maxfinite(s);
        case FPU_CSR_RU:
          return s ? maxfinite(1) : inf(0);
        default:
          return s ? inf(1) : maxfinite(0);
      }
    }
    if (!(m & hidden)) {
      // Denormal or zero result.  An exact tiny result signals underflow
      // only when its trap is enabled.
      if (csr & FPU_CSR_UDF_E) raise(csr, IEEE754_UNDERFLOW);
      return build(s, 0, m);
    }
    return build(s, e + F::bias, m);
  }

  // A signalling NaN quieted, as the result of an invalid operation.
  static T nanxcpt(u32 &csr, T x) {
    raise(csr, IEEE754_INVALID_OPERATION);
    if (csr_nan2008(csr)) {
      x.bits |= quiet_bit;
    } else {
      x.bits &= ~quiet_bit;
      if (!frac_of(x)) x.bits |= quiet_bit >> 1;
    }
    return x;
  }

  // The common NaN rule of the two-operand operations.
  static T nan2(u32 &csr, const up &x, const up &y) {
    if (x.cls == IEEE754_CLASS_SNAN) return nanxcpt(csr, x.val);
    if (y.cls == IEEE754_CLASS_SNAN) return nanxcpt(csr, y.val);
    if (x.cls == IEEE754_CLASS_QNAN) return x.val;
    return y.val;
  }
  static bool is_nan(const up &u) { return u.cls >= IEEE754_CLASS_SNAN; }
  static bool is_finite_nonzero(const up &u) {
    return u.cls == IEEE754_CLASS_NORM || u.cls == IEEE754_CLASS_DNORM;
  }

  static T invalid(u32 &csr) {
    raise(csr, IEEE754_INVALID_OPERATION);
    return indef(csr);
  }
};

// 64 x 64 -> 128-bit unsigned product from 32-bit partial products.
__always_inline void mul64x64(u64 a, u64 b, u64 *hi, u64 *lo) {
  u64 al = static_cast<u32>(a), ah = a >> 32;
  u64 bl = static_cast<u32>(b), bh = b >> 32;
  u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
  u64 mid = (ll >> 32) + static_cast<u32>(lh) + static_cast<u32>(hl);
  *lo = (mid << 32) | static_cast<u32>(ll);
  *hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// The exact product of two mantissas (hidden bits included) as a working
// mantissa with its sticky bit: hidden bit at bit 26 / 55.  `e` is the sum of
// the exponents; it grows by one when the product is 2 or more.
template <typename T> typename fmt<T>::word product_mant(typename fmt<T>::word xm,
                                                         typename fmt<T>::word ym, int &e);

template <> inline u32 product_mant<ieee754sp>(u32 xm, u32 ym, int &e) {
  u64 p = static_cast<u64>(xm << 8) * static_cast<u64>(ym << 8);
  u32 hi = static_cast<u32>(p >> 32) | (static_cast<u32>(p) != 0);
  if (hi & 0x80000000u) {
    e++;
    return ieee<ieee754sp>::sticky_shift(hi, 5);
  }
  return ieee<ieee754sp>::sticky_shift(hi, 4);
}

template <> inline u64 product_mant<ieee754dp>(u64 xm, u64 ym, int &e) {
  u64 hi, lo;
  mul64x64(xm << 11, ym << 11, &hi, &lo);
  hi |= (lo != 0);
  if (hi & 0x8000000000000000ull) {
    e++;
    return ieee<ieee754dp>::sticky_shift(hi, 8);
  }
  return ieee<ieee754dp>::sticky_shift(hi, 7);
}

// Add or subtract two finite non-zero working values and round.  Shared by
// add/subtract and the fused multiply-add.  xm, ym: working mantissas
// (hidden bit at bit 26 / 55).
template <typename T>
T add_working(u32 &csr, int xs, int xe, typename fmt<T>::word xm, int ys, int ye,
              typename fmt<T>::word ym) {
  using I = ieee<T>;
  using word = typename fmt<T>::word;
  int e;
  if (xe > ye) {
    ym = I::sticky_shift(ym, xe - ye);
    e = xe;
  } else {
    xm = I::sticky_shift(xm, ye - xe);
    e = ye;
  }
  word m;
  int s;
  if (xs == ys) {
    m = xm + ym;
    s = xs;
    if (m & I::wcarry) {
      m = I::sticky_shift1(m);
      e++;
    }
  } else {
    if (xm >= ym) {
      m = xm - ym;
      s = xs;
    } else {
      m = ym - xm;
      s = ys;
    }
    if (!m) return I::zero(csr_rm(csr) == FPU_CSR_RD);
    int sh = fmt<T>::clz(m) - (fmt<T>::width - 1 - I::wbits);
    m <<= sh;
    e -= sh;
  }
  return I::format(csr, s, e, m);
}

}  // namespace fpuemu
}  // namespace varnu
