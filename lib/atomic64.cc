// 64-bit atomic counters on hashed spin locks.
#include <varnu/atomic64.h>

namespace varnu {

atomic64_lock_slot atomic64_lock[16];

namespace {

// Runs op on the value under its lock, interrupts disabled; op returns the
// new value and the operation's result is chosen by the caller.
template <typename Op>
__always_inline void locked(atomic64 *v, Op op) {
  spinlock *l = atomic64_lock_for(v);
  unsigned long flags;
  spin_lock_irqsave(l, flags);
  op(v->counter);
  spin_unlock_irqrestore(l, flags);
}

// Wrapping arithmetic on the two's-complement value: the carry or borrow
// runs from the low word into the high word.
__always_inline s64 wrap_add(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b)); }
__always_inline s64 wrap_sub(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) - static_cast<u64>(b)); }

}  // namespace

s64 atomic64_read(const atomic64 *v) {
  s64 r;
  locked(const_cast<atomic64 *>(v), [&](s64 &c) { r = c; });
  return r;
}

void atomic64_set(atomic64 *v, s64 i) {
  locked(v, [&](s64 &c) { c = i; });
}

#define ATOMIC64_OP(name, expr)                                 \
  void atomic64_##name(s64 a, atomic64 *v) {                    \
    locked(v, [&](s64 &c) { c = (expr); });                     \
  }                                                             \
  s64 atomic64_##name##_return(s64 a, atomic64 *v) {            \
    s64 r;                                                      \
    locked(v, [&](s64 &c) { r = c = (expr); });                 \
    return r;                                                   \
  }                                                             \
  s64 atomic64_fetch_##name(s64 a, atomic64 *v) {               \
    s64 r;                                                      \
    locked(v, [&](s64 &c) {                                     \
      r = c;                                                    \
      c = (expr);                                               \
    });                                                         \
    return r;                                                   \
  }

ATOMIC64_OP(add, wrap_add(c, a))
ATOMIC64_OP(sub, wrap_sub(c, a))
ATOMIC64_OP(and, c & a)
ATOMIC64_OP(or, c | a)
ATOMIC64_OP(xor, c ^ a)
#undef ATOMIC64_OP

s64 atomic64_dec_if_positive(atomic64 *v) {
  s64 r;
  locked(v, [&](s64 &c) {
    r = wrap_sub(c, 1);
    if (r >= 0) c = r;
  });
  return r;
}

s64 atomic64_cmpxchg(atomic64 *v, s64 old, s64 nv) {
  s64 r;
  locked(v, [&](s64 &c) {
    r = c;
    if (c == old) c = nv;
  });
  return r;
}

s64 atomic64_xchg(atomic64 *v, s64 nv) {
  s64 r;
  locked(v, [&](s64 &c) {
    r = c;
    c = nv;
  });
  return r;
}

int atomic64_add_unless(atomic64 *v, s64 a, s64 u) {
  int r = 0;
  locked(v, [&](s64 &c) {
    if (c != u) {
      c = wrap_add(c, a);
      r = 1;
    }
  });
  return r;
}

}  // namespace varnu
