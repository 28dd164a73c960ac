// target-only
// The helper functions the compiler calls on this 32-bit processor for
// 64-bit arithmetic, shifts and comparisons and for byte swaps and
// population counts it does not expand inline.  The compiler's own runtime
// library is not linked (the distribution's is built for a later
// instruction set and for hardware floating point), so the kernel's
// arithmetic helpers stand behind these names.
//
// None of these may be written with an operation that the compiler could
// turn back into a call of the same helper: the shifts and the multiply
// work on 32-bit halves only.
#include <varnu/compiler.h>
#include <varnu/math.h>
#include <varnu/math64.h>
#include <varnu/types.h>

using varnu::s32;
using varnu::s64;
using varnu::u32;
using varnu::u64;

namespace {

// The two halves of a 64-bit value (little-endian).
union halves {
  u64 u;
  s64 s;
  struct {
    u32 lo;
    u32 hi;
  } w;
};

}  // namespace

extern "C" {

u64 __udivdi3(u64 n, u64 d) { return varnu::div64_u64(n, d); }

u64 __umoddi3(u64 n, u64 d) {
  u64 rem;
  varnu::div64_u64_rem(n, d, &rem);
  return rem;
}

u64 __udivmoddi4(u64 n, u64 d, u64 *rem) {
  u64 r;
  u64 q = varnu::div64_u64_rem(n, d, &r);
  if (rem) *rem = r;
  return q;
}

// Signed forms: the quotient truncated toward zero, the remainder with the
// dividend's sign.
s64 __divdi3(s64 a, s64 b) { return varnu::div64_s64(a, b); }

s64 __divmoddi4(s64 a, s64 b, s64 *rem) {
  u64 ua = a < 0 ? -static_cast<u64>(a) : static_cast<u64>(a);
  u64 ub = b < 0 ? -static_cast<u64>(b) : static_cast<u64>(b);
  u64 r;
  u64 q = varnu::div64_u64_rem(ua, ub, &r);
  if (rem) *rem = static_cast<s64>(a < 0 ? -r : r);
  return static_cast<s64>((a ^ b) < 0 ? -q : q);
}

s64 __moddi3(s64 a, s64 b) {
  s64 rem;
  __divmoddi4(a, b, &rem);
  return rem;
}

// Shifts by 0 to 63.
u64 __ashldi3(u64 a, int b) {
  halves in{a}, out;
  if (b >= 32) {
    out.w.lo = 0;
    out.w.hi = in.w.lo << (b - 32);
  } else if (b == 0) {
    return a;
  } else {
    out.w.lo = in.w.lo << b;
    out.w.hi = (in.w.hi << b) | (in.w.lo >> (32 - b));
  }
  return out.u;
}

u64 __lshrdi3(u64 a, int b) {
  halves in{a}, out;
  if (b >= 32) {
    out.w.hi = 0;
    out.w.lo = in.w.hi >> (b - 32);
  } else if (b == 0) {
    return a;
  } else {
    out.w.hi = in.w.hi >> b;
    out.w.lo = (in.w.lo >> b) | (in.w.hi << (32 - b));
  }
  return out.u;
}

s64 __ashrdi3(s64 a, int b) {
  halves in, out;
  in.s = a;
  s32 hi = static_cast<s32>(in.w.hi);
  if (b >= 32) {
    out.w.hi = static_cast<u32>(hi >> 31);
    out.w.lo = static_cast<u32>(hi >> (b - 32));
  } else if (b == 0) {
    return a;
  } else {
    out.w.hi = static_cast<u32>(hi >> b);
    out.w.lo = (in.w.lo >> b) | (in.w.hi << (32 - b));
  }
  return out.s;
}

// 0 when a < b, 1 when equal, 2 when a > b.
int __cmpdi2(s64 a, s64 b) {
  halves x, y;
  x.s = a;
  y.s = b;
  if (static_cast<s32>(x.w.hi) != static_cast<s32>(y.w.hi))
    return static_cast<s32>(x.w.hi) < static_cast<s32>(y.w.hi) ? 0 : 2;
  if (x.w.lo != y.w.lo) return x.w.lo < y.w.lo ? 0 : 2;
  return 1;
}

int __ucmpdi2(u64 a, u64 b) {
  halves x{a}, y{b};
  if (x.w.hi != y.w.hi) return x.w.hi < y.w.hi ? 0 : 2;
  if (x.w.lo != y.w.lo) return x.w.lo < y.w.lo ? 0 : 2;
  return 1;
}

// The low 64 bits of the product, from 32-by-32 multiplications.
u64 __muldi3(u64 a, u64 b) {
  halves x{a}, y{b}, r;
  r.u = static_cast<u64>(x.w.lo) * y.w.lo;
  r.w.hi += x.w.lo * y.w.hi + x.w.hi * y.w.lo;
  return r.u;
}

u32 __bswapsi2(u32 x) {
  return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

u64 __bswapdi2(u64 x) {
  halves in{x}, out;
  out.w.lo = __bswapsi2(in.w.hi);
  out.w.hi = __bswapsi2(in.w.lo);
  return out.u;
}

int __popcountsi2(u32 x) { return static_cast<int>(varnu::__sw_hweight32(x)); }

int __popcountdi2(u64 x) { return static_cast<int>(varnu::__sw_hweight64(x)); }

// __clzdi2 and its kin are the count-zeros helpers (clz_ctz_export.cc).

}  // extern "C"
