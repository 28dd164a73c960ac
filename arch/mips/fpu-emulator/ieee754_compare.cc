// Compare, minimum and maximum, class, negate and absolute value.
#include <varnu/type_traits.h>

#include "ieee754_impl.h"

namespace varnu {

using namespace fpuemu;

namespace {

// Any NaN makes the pair unordered: the result is the CUN bit of mask, and INVALID_OPERATION is
// raised for a signalling compare or a signalling NaN operand. Otherwise exactly one of CLT, CEQ
// and CGT is tested.
template <typename T> int compare(T x, T y, int mask, int signalling) {
  using I = ieee<T>;
  using word = typename I::word;
  using sword = conditional_t<sizeof(word) == 4, s32, s64>;
  u32 &csr = ieee754_csr();
  typename I::up ux, uy;
  I::prologue2_flush_first(x, y, csr, ux, uy);
  if (I::is_nan(ux) || I::is_nan(uy)) {
    if (signalling || ux.cls == IEEE754_CLASS_SNAN || uy.cls == IEEE754_CLASS_SNAN)
      raise(csr, IEEE754_INVALID_OPERATION);
    return (mask & IEEE754_CUN) != 0;
  }
  // Patterns mapped onto one signed scale: -0 and +0 meet at 0.  A flushed
  // denormal compares as the zero it became.
  auto key = [](word v) -> sword {
    // Negative patterns become minus their magnitude through sign_bit - v: -1.0f (0xBF800000) maps
    // to -0x3F800000, and -0 maps to 0. Magnitude order follows pattern order for non-NaNs, so a
    // signed comparison of the keys orders the values.
    return static_cast<sword>((v & I::sign_bit) ? I::sign_bit - v : v);
  };
  sword kx = key(ux.val.bits), ky = key(uy.val.bits);
  if (kx < ky) return (mask & IEEE754_CLT) != 0;
  if (kx == ky) return (mask & IEEE754_CEQ) != 0;
  return (mask & IEEE754_CGT) != 0;
}

enum class minmax_op { min, max, mina, maxa };

// Signalling NaNs are checked before quiet ones, x before y, so an SNaN in either place wins, and
// two quiet NaNs return y. Zeros and infinities are settled by sign before any magnitude is
// compared.
template <typename T> T minmax(T x, T y, minmax_op op) {
  using I = ieee<T>;
  u32 &csr = ieee754_csr();
  typename I::up ux, uy;
  I::prologue2_flush_first(x, y, csr, ux, uy);

  // A number is preferred to a quiet NaN.
  if (ux.cls == IEEE754_CLASS_SNAN) return I::nanxcpt(csr, ux.val);
  if (uy.cls == IEEE754_CLASS_SNAN) return I::nanxcpt(csr, uy.val);
  if (ux.cls == IEEE754_CLASS_QNAN) return uy.val;
  if (uy.cls == IEEE754_CLASS_QNAN) return ux.val;

  const bool zx = ux.cls == IEEE754_CLASS_ZERO, zy = uy.cls == IEEE754_CLASS_ZERO;
  const bool ix = ux.cls == IEEE754_CLASS_INF, iy = uy.cls == IEEE754_CLASS_INF;
  if (zx && zy) return ux.sign != uy.sign ? I::zero(1) : ux.val;

  // For two infinities, min and max pick by y's sign (equal signs mean equal values); mina and
  // maxa return y.
  if (ix && iy) {
    switch (op) {
      case minmax_op::min:
        return uy.sign ? uy.val : ux.val;
      case minmax_op::max:
        return uy.sign ? ux.val : uy.val;
      default:
        return uy.val;
    }
  }
  // x infinite, or y zero: (N or D, Z), (I, N), (I, Z), (I, D).
  if (ix || zy) {
    switch (op) {
      case minmax_op::min:
        return ux.sign ? ux.val : uy.val;
      case minmax_op::max:
        return ux.sign ? uy.val : ux.val;
      case minmax_op::mina:
        return uy.val;
      case minmax_op::maxa:
        return ux.val;
    }
  }
  // y infinite, or x zero: (Z, N), (Z, D), (Z, I), (N or D, I).
  if (iy || zx) {
    switch (op) {
      case minmax_op::min:
        return uy.sign ? uy.val : ux.val;
      case minmax_op::max:
        return uy.sign ? ux.val : uy.val;
      case minmax_op::mina:
        return ux.val;
      case minmax_op::maxa:
        return uy.val;
    }
  }

  // Two finite non-zero numbers (denormals already normalised).
  auto mag_cmp = [&]() {
    if (ux.exp != uy.exp) return ux.exp < uy.exp ? -1 : 1;
    if (ux.mant != uy.mant) return ux.mant < uy.mant ? -1 : 1;
    return 0;
  };
  int c = mag_cmp();
  switch (op) {
    case minmax_op::min:
      if (ux.sign != uy.sign) return ux.sign ? ux.val : uy.val;
      if (c == 0) return ux.val;
      // Positive: the smaller magnitude; negative: the larger.
      return (c < 0) != (ux.sign != 0) ? ux.val : uy.val;
    case minmax_op::max:
      if (ux.sign != uy.sign) return ux.sign ? uy.val : ux.val;
      // Equal values give y here, where min gives x.
      if (c == 0) return uy.val;
      return (c > 0) != (ux.sign != 0) ? ux.val : uy.val;
    // Magnitude ties go to x for mina and to y for maxa: mina(-2, 2) is -2, and maxa(-2, 2) is 2.
    case minmax_op::mina:
      return c <= 0 ? ux.val : uy.val;
    case minmax_op::maxa:
    default:
      return c > 0 ? ux.val : uy.val;
  }
}

// Reads the raw fields without flushing, so a denormal is reported as one. The bits from 0x001 up
// are signalling NaN and quiet NaN, then negative infinity, normal, denormal and zero, then the
// same four positive.
template <typename T> u32 class_mask(T x) {
  using I = ieee<T>;
  // A copy, so nothing here writes the FCSR.
  u32 csr = ieee754_csr();
  int s = I::sign_of(x);
  int e = I::efield_of(x);
  auto f = I::frac_of(x);
  if (e == static_cast<int>(I::F::efield)) {
    if (!f) return s ? 0x004 : 0x040;
    return I::classify(x, csr) == IEEE754_CLASS_SNAN ? 0x001 : 0x002;
  }
  if (e == 0) {
    if (f) return s ? 0x010 : 0x100;
    return s ? 0x020 : 0x200;
  }
  return s ? 0x008 : 0x080;
}

// Arithmetic NEG and ABS: a subtraction from or addition to +0 rounded
// toward minus infinity, so that -(+0) is -0 and |-0| is +0.
template <typename T> T with_rm_down(T (*op)(T, T), T x) {
  using I = ieee<T>;
  // Only the rounding-mode bits are saved and restored; the Cause and Flags the operation sets are
  // kept. neg(+0) is +0 - +0 = -0, and abs(-0) is +0 - (-0) = +0.
  u32 &csr = ieee754_csr();
  const u32 rm = csr & FPU_CSR_RM;
  csr = (csr & ~FPU_CSR_RM) | FPU_CSR_RD;
  T r = op(I::zero(0), x);
  csr = (csr & ~FPU_CSR_RM) | rm;
  return r;
}

}  // namespace

int ieee754sp_cmp(ieee754sp x, ieee754sp y, int mask, int signalling) {
  return compare(x, y, mask, signalling);
}
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int mask, int signalling) {
  return compare(x, y, mask, signalling);
}

ieee754sp ieee754sp_fmin(ieee754sp x, ieee754sp y) { return minmax(x, y, minmax_op::min); }
ieee754sp ieee754sp_fmax(ieee754sp x, ieee754sp y) { return minmax(x, y, minmax_op::max); }
ieee754sp ieee754sp_fmina(ieee754sp x, ieee754sp y) { return minmax(x, y, minmax_op::mina); }
ieee754sp ieee754sp_fmaxa(ieee754sp x, ieee754sp y) { return minmax(x, y, minmax_op::maxa); }
ieee754dp ieee754dp_fmin(ieee754dp x, ieee754dp y) { return minmax(x, y, minmax_op::min); }
ieee754dp ieee754dp_fmax(ieee754dp x, ieee754dp y) { return minmax(x, y, minmax_op::max); }
ieee754dp ieee754dp_fmina(ieee754dp x, ieee754dp y) { return minmax(x, y, minmax_op::mina); }
ieee754dp ieee754dp_fmaxa(ieee754dp x, ieee754dp y) { return minmax(x, y, minmax_op::maxa); }

u32 ieee754sp_2008class(ieee754sp x) { return class_mask(x); }
u32 ieee754dp_2008class(ieee754dp x) { return class_mask(x); }

ieee754sp ieee754sp_neg(ieee754sp x) {
  // With ABS2008 set, the sign bit is flipped directly: no arithmetic, no exception even for a
  // signalling NaN, and no FCSR bit written.
  if (ieee754_csr() & FPU_CSR_ABS2008) return ieee754sp{x.bits ^ 0x80000000u};
  return with_rm_down(ieee754sp_sub, x);
}
ieee754sp ieee754sp_abs(ieee754sp x) {
  if (ieee754_csr() & FPU_CSR_ABS2008) return ieee754sp{x.bits & 0x7FFFFFFFu};
  // A negative x is subtracted from +0, and a positive one is added.
  return with_rm_down((x.bits & 0x80000000u) ? ieee754sp_sub : ieee754sp_add, x);
}
ieee754dp ieee754dp_neg(ieee754dp x) {
  if (ieee754_csr() & FPU_CSR_ABS2008) return ieee754dp{x.bits ^ 0x8000000000000000ull};
  return with_rm_down(ieee754dp_sub, x);
}
ieee754dp ieee754dp_abs(ieee754dp x) {
  if (ieee754_csr() & FPU_CSR_ABS2008) return ieee754dp{x.bits & 0x7FFFFFFFFFFFFFFFull};
  return with_rm_down((x.bits & 0x8000000000000000ull) ? ieee754dp_sub : ieee754dp_add, x);
}

}  // namespace varnu
