// Compiler attributes and access helpers used throughout the kernel.
#pragma once

#include <varnu/types.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// The host C library defines the same attribute under this name; host test
// programs include it first.
#ifndef __always_inline
#define __always_inline inline __attribute__((__always_inline__))
#endif
#define __noinline __attribute__((__noinline__))
#define __packed __attribute__((__packed__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __section(s) __attribute__((__section__(s)))
#define __used __attribute__((__used__))
#define __maybe_unused __attribute__((__unused__))
#define __weak __attribute__((__weak__))
#define __cold __attribute__((__cold__))
#define __printf(a, b) __attribute__((__format__(__printf__, a, b)))
#define __scanf(a, b) __attribute__((__format__(__scanf__, a, b)))
#define __must_check __attribute__((__warn_unused_result__))

#ifndef offsetof
#define offsetof(type, member) __builtin_offsetof(type, member)
#endif

// Compiler barrier: no memory access is moved across it.
#define barrier() __asm__ __volatile__("" ::: "memory")

namespace varnu {

// One load or store of exactly the object's width, never split, merged or
// repeated by the compiler.
template <typename T>
__always_inline T READ_ONCE(const T &x) {
  return *static_cast<const volatile T *>(&x);
}
template <typename T, typename V>
__always_inline void WRITE_ONCE(T &x, V v) {
  *static_cast<volatile T *>(&x) = static_cast<T>(v);
}

}  // namespace varnu

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Build-time checks on layouts that user space, disks or the wire see.
#define ASSERT_SIZE(type, size) static_assert(sizeof(type) == (size), #type " size")
#define ASSERT_OFFSET(type, member, off) \
  static_assert(offsetof(type, member) == (off), #type "." #member " offset")
