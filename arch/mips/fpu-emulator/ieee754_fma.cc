// Multiply-add in its two forms (the release-6 fused operation and the
// older multiply followed by a separately rounded add), reciprocal and
// reciprocal square root.
#include "ieee754_impl.h"

namespace varnu {

using namespace fpuemu;

namespace {

// z + x * y, or z - x * y when negate_product is set.  The product keeps only
// the multiply's working mantissa; its lower bits survive as a sticky bit
// before the single rounding of the sum.
template <typename T> T maddf(T z, T x, T y, bool negate_product) {
  using I = ieee<T>;
  u32 &csr = ieee754_csr();
  typename I::up ux = I::unpack(x, csr), uy = I::unpack(y, csr), uz = I::unpack(z, csr);
  I::flush(ux, csr);
  I::flush(uy, csr);
  I::flush(uz, csr);
  clear_cause(csr);

  if (uz.cls == IEEE754_CLASS_SNAN) return I::nanxcpt(csr, uz.val);
  I::normalise(uz);
  I::normalise(ux);
  I::normalise(uy);

  if (I::is_nan(ux) || I::is_nan(uy)) return I::nan2(csr, ux, uy);
  const bool zq = uz.cls == IEEE754_CLASS_QNAN;
  const bool xz = ux.cls == IEEE754_CLASS_ZERO, yz = uy.cls == IEEE754_CLASS_ZERO;
  const bool xi = ux.cls == IEEE754_CLASS_INF, yi = uy.cls == IEEE754_CLASS_INF;
  const int p = ux.sign ^ uy.sign ^ (negate_product ? 1 : 0);

  if ((xz && yi) || (xi && yz)) {
    if (zq) return uz.val;
    return I::invalid(csr);
  }
  if (xi || yi) {
    if (zq) return uz.val;
    if (uz.cls == IEEE754_CLASS_INF && uz.sign != p) return I::invalid(csr);
    return I::inf(p);
  }
  if (xz || yz) return uz.val;
  if (zq || uz.cls == IEEE754_CLASS_INF) return uz.val;

  int re = ux.exp + uy.exp;
  auto rm = product_mant<T>(ux.mant, uy.mant, re);
  if (uz.cls == IEEE754_CLASS_ZERO) return I::format(csr, p, re, rm);
  return add_working<T>(csr, uz.sign, uz.exp, uz.mant << 3, p, re, rm);
}

enum class madd_op { madd, msub, nmadd, nmsub };

// (s * t) + r, (s * t) - r and their negations, each step rounded on its
// own; the Cause ends up as the union of the steps' causes.
template <typename T>
T madd(T r, T s, T t, madd_op op, T (*mul)(T, T), T (*add)(T, T), T (*sub)(T, T),
       T (*neg)(T)) {
  u32 &csr = ieee754_csr();
  T v = mul(s, t);
  u32 cause = csr & FPU_CSR_ALL_X;
  v = (op == madd_op::madd || op == madd_op::nmadd) ? add(v, r) : sub(v, r);
  cause |= csr & FPU_CSR_ALL_X;
  if (op == madd_op::nmadd || op == madd_op::nmsub) {
    v = neg(v);
    cause |= csr & FPU_CSR_ALL_X;
  }
  csr |= cause;
  return v;
}

ieee754sp sp_madd(ieee754sp r, ieee754sp s, ieee754sp t, madd_op op) {
  return madd(r, s, t, op, ieee754sp_mul, ieee754sp_add, ieee754sp_sub, ieee754sp_neg);
}
ieee754dp dp_madd(ieee754dp r, ieee754dp s, ieee754dp t, madd_op op) {
  return madd(r, s, t, op, ieee754dp_mul, ieee754dp_add, ieee754dp_sub, ieee754dp_neg);
}

}  // namespace

ieee754sp ieee754sp_maddf(ieee754sp z, ieee754sp x, ieee754sp y) { return maddf(z, x, y, false); }
ieee754sp ieee754sp_msubf(ieee754sp z, ieee754sp x, ieee754sp y) { return maddf(z, x, y, true); }
ieee754dp ieee754dp_maddf(ieee754dp z, ieee754dp x, ieee754dp y) { return maddf(z, x, y, false); }
ieee754dp ieee754dp_msubf(ieee754dp z, ieee754dp x, ieee754dp y) { return maddf(z, x, y, true); }

ieee754sp fpemu_sp_madd(ieee754sp r, ieee754sp s, ieee754sp t) { return sp_madd(r, s, t, madd_op::madd); }
ieee754sp fpemu_sp_msub(ieee754sp r, ieee754sp s, ieee754sp t) { return sp_madd(r, s, t, madd_op::msub); }
ieee754sp fpemu_sp_nmadd(ieee754sp r, ieee754sp s, ieee754sp t) { return sp_madd(r, s, t, madd_op::nmadd); }
ieee754sp fpemu_sp_nmsub(ieee754sp r, ieee754sp s, ieee754sp t) { return sp_madd(r, s, t, madd_op::nmsub); }
ieee754dp fpemu_dp_madd(ieee754dp r, ieee754dp s, ieee754dp t) { return dp_madd(r, s, t, madd_op::madd); }
ieee754dp fpemu_dp_msub(ieee754dp r, ieee754dp s, ieee754dp t) { return dp_madd(r, s, t, madd_op::msub); }
ieee754dp fpemu_dp_nmadd(ieee754dp r, ieee754dp s, ieee754dp t) { return dp_madd(r, s, t, madd_op::nmadd); }
ieee754dp fpemu_dp_nmsub(ieee754dp r, ieee754dp s, ieee754dp t) { return dp_madd(r, s, t, madd_op::nmsub); }

ieee754sp fpemu_sp_recip(ieee754sp x) { return ieee754sp_div(__ieee754sp_spcvals[IEEE754_SPCVAL_PONE], x); }
ieee754dp fpemu_dp_recip(ieee754dp x) { return ieee754dp_div(__ieee754dp_spcvals[IEEE754_SPCVAL_PONE], x); }
ieee754sp fpemu_sp_rsqrt(ieee754sp x) {
  return ieee754sp_div(__ieee754sp_spcvals[IEEE754_SPCVAL_PONE], ieee754sp_sqrt(x));
}
ieee754dp fpemu_dp_rsqrt(ieee754dp x) {
  return ieee754dp_div(__ieee754dp_spcvals[IEEE754_SPCVAL_PONE], ieee754dp_sqrt(x));
}

}  // namespace varnu
