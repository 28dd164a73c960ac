// Test stand-in for the processor's half of user access: the unchecked
// routines over a small user memory [fake_user_base, fake_user_base +
// fake_user_size) of which the bytes from fake_user_fault on cannot be
// accessed, following the copy contract's reference model.  Every call is
// counted, so a test can tell whether the checked layer reached them.
// The routines have internal linkage: the test links the host port, whose
// own routines of the same names must not replace these when something in
// the program pulls the port's user-access file in.
#pragma once

#include <cstring>

#include <mips/thread_info.h>
#include <varnu/errno.h>
#include <varnu/type_traits.h>

#include "arch/mips/lib/copy_model.h"

#ifndef __user
#define __user
#endif

namespace varnu {

constexpr unsigned long fake_user_base = 0x10000, fake_user_size = 0x1000;
inline unsigned char fake_user[fake_user_size];
inline unsigned long fake_user_fault = fake_user_base + fake_user_size;
inline int fake_calls;

inline unsigned long fake_accessible(const void *p) {
  unsigned long a = reinterpret_cast<unsigned long>(p);
  return a >= fake_user_base && a < fake_user_fault ? fake_user_fault - a : 0;
}
// The host byte behind a user address, or a scratch byte for addresses
// outside the model (never read: none of them is accessible).
inline unsigned char *fake_host(const void *p) {
  static unsigned char outside[8];
  unsigned long a = reinterpret_cast<unsigned long>(p);
  return a - fake_user_base < fake_user_size ? fake_user + (a - fake_user_base) : outside;
}

static inline unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n) {
  fake_calls++;
  return copy_model::copy(static_cast<unsigned char *>(to), fake_host(from), n, fake_accessible(from), n, true);
}
static inline unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n) {
  fake_calls++;
  return copy_model::copy(static_cast<unsigned char *>(to), fake_host(from), n, fake_accessible(from), n, false);
}
static inline unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n) {
  fake_calls++;
  return copy_model::copy(fake_host(to), static_cast<const unsigned char *>(from), n, n, fake_accessible(to), false);
}
static inline unsigned long __clear_user(void __user *to, unsigned long n) {
  fake_calls++;
  return copy_model::fill(fake_host(to), 0, n, fake_accessible(to));
}
static inline long __strncpy_from_user(char *, const char __user *, long) {
  fake_calls++;
  return 3;
}
static inline long __strnlen_user(const char __user *, long) {
  fake_calls++;
  return 4;
}
static inline long __strlen_user(const char __user *) {
  fake_calls++;
  return 5;
}

static inline int __fake_get(void *val, const void *ptr, unsigned size) {
  fake_calls++;
  if (fake_accessible(ptr) < size) {
    ::memset(val, 0, size);
    return -EFAULT;
  }
  ::memcpy(val, fake_host(ptr), size);
  return 0;
}
static inline int __fake_put(const void *val, void *ptr, unsigned size) {
  fake_calls++;
  if (fake_accessible(ptr) < size) return -EFAULT;
  ::memcpy(fake_host(ptr), val, size);
  return 0;
}

}  // namespace varnu

#define __get_user(x, ptr)                                                  \
  ({                                                                        \
    ::varnu::remove_cv_t<__typeof__(*(ptr))> __gu_val;                      \
    int __gu_err = ::varnu::__fake_get(&__gu_val, (ptr), sizeof(*(ptr)));   \
    (x) = __gu_val;                                                         \
    __gu_err;                                                               \
  })
#define __put_user(x, ptr)                                                  \
  ({                                                                        \
    ::varnu::remove_cv_t<__typeof__(*(ptr))> __pu_val = (x);                \
    ::varnu::__fake_put(&__pu_val, (ptr), sizeof(*(ptr)));                  \
  })
