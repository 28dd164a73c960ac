// Small helpers every subsystem uses: container_of, min/max, rounding.
#pragma once

#include <varnu/compiler.h>
#include <varnu/type_traits.h>
#include <varnu/types.h>

// The object of type `type` whose member `member` is at `ptr`.  The pointer
// must have the member's type (checked at build time); constness is kept.
#define container_of(ptr, type, member)                                              \
  (::varnu::__container_of<type, ::varnu::remove_cv_t<decltype(((type *)0)->member)>>( \
      (ptr), offsetof(type, member)))

namespace varnu {

template <typename T, typename M>
__always_inline T *__container_of(M *p, size_t off) {
  return reinterpret_cast<T *>(reinterpret_cast<char *>(p) - off);
}
template <typename T, typename M>
__always_inline const T *__container_of(const M *p, size_t off) {
  return reinterpret_cast<const T *>(reinterpret_cast<const char *>(p) - off);
}

template <typename T>
constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max(T a, T b) { return a > b ? a : b; }
template <typename T>
constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }
// min/max of two values of different types, compared as T.
template <typename T, typename A, typename B>
constexpr T min_t(A a, B b) { return min<T>(static_cast<T>(a), static_cast<T>(b)); }
template <typename T, typename A, typename B>
constexpr T max_t(A a, B b) { return max<T>(static_cast<T>(a), static_cast<T>(b)); }

template <typename T>
constexpr T round_up(T x, T align_pow2) { return (x + align_pow2 - 1) & ~(align_pow2 - 1); }
template <typename T>
constexpr T round_down(T x, T align_pow2) { return x & ~(align_pow2 - 1); }
template <typename T>
constexpr bool is_power_of_2(T n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace varnu

#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((decltype(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((decltype(x))(a) - 1)) == 0)
#define BIT(n) (1UL << (n))
#define BITS_PER_LONG 32
#define BITS_PER_BYTE 8
