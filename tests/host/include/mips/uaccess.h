// Host port: the processor's half of kernel access to user memory (the
// unchecked routines; the checks are include/varnu/uaccess.h's).  User addresses are not host
// pointers: they name bytes of the port's user-memory model
// (tests/host/user_memory.h), whose pages can be unmapped, read-only or set
// to fault, so these routines return what the target's fix-ups return:
// copies and fills the number of bytes not done (a read fault zero-fills
// the rest of the destination), string routines -EFAULT or 0, single-value
// accesses -EFAULT.  With the kernel's access limit (0) an address the
// model does not map is a kernel pointer and is accessed directly.
#pragma once

#include <mips/thread_info.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/type_traits.h>

#ifndef __user
#define __user
#endif

namespace varnu {

// Copies without the access check; results are the bytes not copied.
unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n);
unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long __clear_user(void __user *to, unsigned long n);

// The string routines check their own start against the access limit.
// Bytes copied without the NUL (count when none was met), or -EFAULT on a
// fault, a refused address or a copy that crossed 0x80000000.
long __strncpy_from_user(char *dst, const char __user *src, long count);
// Length including the NUL when it lies within n bytes, else n + 1; 0 on a
// fault or a refused address.
long __strnlen_user(const char __user *s, long n);
long __strlen_user(const char __user *s);

// One value of 1, 2, 4 or 8 bytes: 0 or -EFAULT (a failed read stores 0).
int __host_get_user(void *val, const void __user *ptr, unsigned size);
int __host_put_user(const void *val, void __user *ptr, unsigned size);

}  // namespace varnu

#define __get_user(x, ptr)                                                         \
  ({                                                                               \
    static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 || sizeof(*(ptr)) == 4 || \
                  sizeof(*(ptr)) == 8, "get_user of 1, 2, 4 or 8 bytes");          \
    ::varnu::remove_cv_t<__typeof__(*(ptr))> __gu_val;                             \
    int __gu_err = ::varnu::__host_get_user(&__gu_val, (ptr), sizeof(*(ptr)));     \
    (x) = __gu_val;                                                                \
    __gu_err;                                                                      \
  })

#define __put_user(x, ptr)                                                         \
  ({                                                                               \
    static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 || sizeof(*(ptr)) == 4 || \
                  sizeof(*(ptr)) == 8, "put_user of 1, 2, 4 or 8 bytes");          \
    ::varnu::remove_cv_t<__typeof__(*(ptr))> __pu_val = (x);                       \
    ::varnu::__host_put_user(&__pu_val, (ptr), sizeof(*(ptr)));                    \
  })
