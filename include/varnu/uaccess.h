// Kernel access to user memory.  Every system call reaches user memory
// through these: an address range is first checked against the current
// thread's access limit (user threads may not name the kernel half at or
// above 0x80000000; kernel threads may name anything), then the processor's
// routines (mips/uaccess.h) do the access and absorb faults:
//   - copies and fills return the number of bytes not done; a read fault,
//     or a source range that is refused, zero-fills the rest of the
//     destination;
//   - string routines return -EFAULT (-14), the lengths 0;
//   - single values return 0 or -EFAULT.
#pragma once

#include <mips/thread_info.h>
#include <mips/uaccess.h>
#include <varnu/bug.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/string.h>
#include <varnu/type_traits.h>

namespace varnu {

// Page faults taken by kernel accesses to user memory are not served while
// they are disabled (the count nests, in the thread's preemption count, so
// the fault path sees an atomic context): the access comes up short
// instead.  Used while a page is mapped for an atomic copy.
__always_inline void pagefault_disable() {
  current_thread_info()->preempt_count++;
  barrier();
}
__always_inline void pagefault_enable() {
  barrier();
  if (WARN_ON_ONCE(current_thread_info()->preempt_count <= 0)) return;
  current_thread_info()->preempt_count--;
}
__always_inline bool pagefault_disabled() { return current_thread_info()->preempt_count != 0; }

// True when the range [addr, addr + size) may be accessed by the current
// thread: the start, the end and the size must all pass the limit.  (So a
// range ending exactly at 0x80000000 is refused, like any whose size has
// bit 31 set.)
__always_inline bool access_ok(const void __user *addr, unsigned long size) {
  unsigned long a = reinterpret_cast<unsigned long>(addr);
  return ((a | (a + size) | size) & current_thread_info()->access_limit) == 0;
}

// Copies n bytes from user memory; returns the number not copied.  The
// bytes not copied are zeroed in the destination, so the caller never sees
// stale kernel memory.
__always_inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
  if (likely(access_ok(from, n))) return __copy_from_user(to, from, n);
  memset(to, 0, n);
  return n;
}

// Copies n bytes to user memory; returns the number not copied.
__always_inline unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
  if (likely(access_ok(to, n))) return __copy_to_user(to, from, n);
  return n;
}

// Zeroes n bytes of user memory; returns the number not cleared.
__always_inline unsigned long clear_user(void __user *to, unsigned long n) {
  if (likely(access_ok(to, n))) return __clear_user(to, n);
  return n;
}

// Copies a NUL-terminated string of at most n bytes (the NUL included when
// it lies within them).  Returns its length without the NUL, n when no NUL
// was met within n bytes, or -EFAULT.  n <= 0 copies nothing and returns 0.
__always_inline long strncpy_from_user(char *dst, const char __user *src, long n) {
  return __strncpy_from_user(dst, src, n);
}

// Length of a user string including its NUL when the NUL lies within n
// bytes, else n + 1; 0 on a fault or a refused address.
__always_inline long strnlen_user(const char __user *s, long n) { return __strnlen_user(s, n); }
__always_inline long strlen_user(const char __user *s) { return __strlen_user(s); }

}  // namespace varnu

// get_user(x, ptr) / put_user(x, ptr): one value of 1, 2, 4 or 8 bytes;
// 0 or -EFAULT.  A failed or refused read stores 0 in x.
#define get_user(x, ptr)                                                    \
  ({                                                                        \
    __typeof__(ptr) __gp = (ptr);                                           \
    int __ge;                                                               \
    if (likely(::varnu::access_ok(__gp, sizeof(*__gp)))) {                  \
      __ge = __get_user((x), __gp);                                         \
    } else {                                                                \
      (x) = ::varnu::remove_cv_t<__typeof__(*(ptr))>();                     \
      __ge = -::varnu::EFAULT;                                              \
    }                                                                       \
    __ge;                                                                   \
  })

#define put_user(x, ptr)                                                    \
  ({                                                                        \
    __typeof__(ptr) __pp = (ptr);                                           \
    likely(::varnu::access_ok(__pp, sizeof(*__pp))) ? __put_user((x), __pp) \
                                                    : -::varnu::EFAULT;     \
  })
