// target-only
// PLACEHOLDER: the 64-bit helpers the compiler calls on a 32-bit processor,
// in plain shift-and-subtract form, until the arithmetic helpers replace
// them.  libgcc is not linked (Debian's is built for release 2, hard float).
#include <varnu/types.h>

using varnu::s64;
using varnu::u32;
using varnu::u64;

namespace {

u64 udivmod64(u64 n, u64 d, u64 *rem) {
  u64 q = 0;
  if (d == 0) {
    // Division by zero: the compiler's own check traps before this; keep
    // the result defined anyway.
    if (rem) *rem = n;
    return ~0ULL;
  }
  int shift = __builtin_clzll(d) - (n ? __builtin_clzll(n) : 64);
  if (shift < 0) {
    if (rem) *rem = n;
    return 0;
  }
  d <<= shift;
  for (; shift >= 0; shift--) {
    q <<= 1;
    if (n >= d) {
      n -= d;
      q |= 1;
    }
    d >>= 1;
  }
  if (rem) *rem = n;
  return q;
}

}  // namespace

extern "C" {

u64 __udivmoddi4(u64 n, u64 d, u64 *rem) { return udivmod64(n, d, rem); }
u64 __udivdi3(u64 n, u64 d) { return udivmod64(n, d, nullptr); }
u64 __umoddi3(u64 n, u64 d) {
  u64 r;
  udivmod64(n, d, &r);
  return r;
}
s64 __divdi3(s64 a, s64 b) {
  bool neg = (a < 0) != (b < 0);
  u64 q = udivmod64(a < 0 ? -static_cast<u64>(a) : a, b < 0 ? -static_cast<u64>(b) : b, nullptr);
  return neg ? -static_cast<s64>(q) : static_cast<s64>(q);
}
s64 __moddi3(s64 a, s64 b) {
  u64 r;
  udivmod64(a < 0 ? -static_cast<u64>(a) : a, b < 0 ? -static_cast<u64>(b) : b, &r);
  return a < 0 ? -static_cast<s64>(r) : static_cast<s64>(r);
}

// __clzdi2 and its kin are the count-zeros helpers (clz_ctz_export.cc).

}
