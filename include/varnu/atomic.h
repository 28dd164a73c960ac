// Atomic counters: the processor's operations plus the ones built on them.
#pragma once

#include <mips/atomic.h>

namespace varnu {

inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
inline bool atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }

// Adds a to v unless v == u; returns the value v had before.
inline int __atomic_add_unless(atomic_t *v, int a, int u) {
  int c = atomic_read(v);
  for (;;) {
    if (c == u) break;
    int old = atomic_cmpxchg(v, c, c + a);
    if (old == c) break;
    c = old;
  }
  return c;
}
inline bool atomic_add_unless(atomic_t *v, int a, int u) { return __atomic_add_unless(v, a, u) != u; }
inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }

}  // namespace varnu
