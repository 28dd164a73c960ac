// Kernel access to user memory: the processor's half.  These forms do not
// check the address range (include/varnu/uaccess.h adds the check); a fault
// never goes through: the exception-table fix-ups of the routines turn it
// into a count of bytes not done (a read fault zero-fills the rest of the
// destination, except in the _inatomic form), -EFAULT, or 0 for the string
// lengths.
//
// The block copy and fill routines have a calling convention of their own:
// the copy takes the source end (src + n) in the assembler temporary $1 and
// both report the bytes not done in a2, so they are reached through the
// small call sequences below rather than as C functions.
#pragma once

#include <mips/thread_info.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/type_traits.h>
#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

// The user-string routines (arch/mips/lib/strings.S), normal calling
// convention.  The _user and _kernel entries are one body: each tests the
// start address against the current thread's access_limit and never reads
// a byte at or beyond the limit (0x80000000 for a user thread); the nocheck
// entries skip only the start test.
extern "C" {
long __strlen_user_asm(const char __user *s);
long __strlen_kernel_asm(const char __user *s);
long __strnlen_user_asm(const char __user *s, long n);
long __strnlen_kernel_asm(const char __user *s, long n);
long __strnlen_user_nocheck_asm(const char __user *s, long n);
long __strnlen_kernel_nocheck_asm(const char __user *s, long n);
long __strncpy_from_user_asm(char *dst, const char __user *src, long n);
long __strncpy_from_kernel_asm(char *dst, const char __user *src, long n);
long __strncpy_from_user_nocheck_asm(char *dst, const char __user *src, long n);
long __strncpy_from_kernel_nocheck_asm(char *dst, const char __user *src, long n);
}

// Registers the block routines may change besides their arguments.
#define __UACCESS_CLOBBERS                                                    \
  "$1", "$2", "$3", "$7", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", \
      "$24", "$25", "$31", "memory"

#define __uaccess_invoke_copy(routine, to, from, n)                        \
  ({                                                                       \
    register void *__cu_to __asm__("$4") = (to);                           \
    register const void *__cu_from __asm__("$5") = (from);                 \
    register unsigned long __cu_len __asm__("$6") = (n);                   \
    __asm__ __volatile__(                                                  \
        "	.set	push\n"                                                   \
        "	.set	noreorder\n"                                              \
        "	.set	noat\n"                                                   \
        "	jal	" routine "\n"                                              \
        "	 addu	$1, %1, %2\n"                                            \
        "	.set	pop\n"                                                    \
        : "+r"(__cu_to), "+r"(__cu_from), "+r"(__cu_len)                   \
        :                                                                  \
        : __UACCESS_CLOBBERS);                                             \
    __cu_len;                                                              \
  })

// Copies n bytes; returns the number not copied.  A read fault zero-fills
// the destination from the first byte not copied to the end.
__always_inline unsigned long __copy_from_user(void *to, const void __user *from, unsigned long n) {
  return __uaccess_invoke_copy("__copy_user", to, from, n);
}
// The same, but the destination is left as it is after a fault.
__always_inline unsigned long __copy_from_user_inatomic(void *to, const void __user *from, unsigned long n) {
  return __uaccess_invoke_copy("__copy_user_inatomic", to, from, n);
}
__always_inline unsigned long __copy_to_user(void __user *to, const void *from, unsigned long n) {
  return __uaccess_invoke_copy("__copy_user", to, from, n);
}

// Zeroes n bytes; returns the number not cleared.
__always_inline unsigned long __clear_user(void __user *to, unsigned long n) {
  register void *a0 __asm__("$4") = to;
  register unsigned long a1 __asm__("$5") = n;
  register unsigned long a2 __asm__("$6");
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "	jal	__bzero\n"
      "	 nop\n"
      "	.set	pop\n"
      : "+r"(a0), "+r"(a1), "=r"(a2)
      :
      : __UACCESS_CLOBBERS);
  return a2;
}

// Bytes copied without the NUL (n when none was met), or -EFAULT on a
// fault, a refused address or a string that runs into the kernel half.
__always_inline long __strncpy_from_user(char *dst, const char __user *src, long n) {
  return current_thread_info()->access_limit == KERNEL_ACCESS_LIMIT ? __strncpy_from_kernel_asm(dst, src, n)
                                                                    : __strncpy_from_user_asm(dst, src, n);
}
// Length including the NUL when it lies within n bytes, else n + 1; 0 on a
// fault or a refused address.
__always_inline long __strnlen_user(const char __user *s, long n) {
  return current_thread_info()->access_limit == KERNEL_ACCESS_LIMIT ? __strnlen_kernel_asm(s, n)
                                                                    : __strnlen_user_asm(s, n);
}
__always_inline long __strlen_user(const char __user *s) {
  return current_thread_info()->access_limit == KERNEL_ACCESS_LIMIT ? __strlen_kernel_asm(s)
                                                                    : __strlen_user_asm(s);
}

// ---- Single values ----------------------------------------------------------
// One load or store with an exception-table entry whose fix-up sets the
// error to -EFAULT (and a loaded value to 0) and continues after it.

#define __uaccess_load(insn, val, addr, err)                               \
  __asm__ __volatile__(                                                    \
      "	.set	push\n"                                                     \
      "	.set	noreorder\n"                                                \
      "1:	" insn "	%1, 0(%2)\n"                                           \
      "2:\n"                                                               \
      "	.section .fixup, \"ax\"\n"                                         \
      "3:	li	%0, %3\n"                                                    \
      "	j	2b\n"                                                          \
      "	 move	%1, $0\n"                                                  \
      "	.previous\n"                                                       \
      "	.section __ex_table, \"a\"\n"                                      \
      "	.word	1b, 3b\n"                                                    \
      "	.previous\n"                                                       \
      "	.set	pop\n"                                                      \
      : "+r"(err), "=&r"(val)                                              \
      : "r"(addr), "i"(-EFAULT))

#define __uaccess_store(insn, val, addr, err)                              \
  __asm__ __volatile__(                                                    \
      "	.set	push\n"                                                     \
      "	.set	noreorder\n"                                                \
      "1:	" insn "	%z1, 0(%2)\n"                                          \
      "2:\n"                                                               \
      "	.section .fixup, \"ax\"\n"                                         \
      "3:	j	2b\n"                                                        \
      "	 li	%0, %3\n"                                                     \
      "	.previous\n"                                                       \
      "	.section __ex_table, \"a\"\n"                                      \
      "	.word	1b, 3b\n"                                                    \
      "	.previous\n"                                                       \
      "	.set	pop\n"                                                      \
      : "+r"(err)                                                          \
      : "Jr"(val), "r"(addr), "i"(-EFAULT)                                 \
      : "memory")

// Reads size (1, 2, 4 or 8) bytes at ptr into *val; on a fault *val is
// zeroed and the result is -EFAULT.
__always_inline int __get_user_bytes(void *val, const void __user *ptr, unsigned size) {
  int err = 0;
  unsigned long lo, hi = 0;
  const char *p = static_cast<const char *>(ptr);
  switch (size) {
    case 1:
      __uaccess_load("lbu", lo, p, err);
      break;
    case 2:
      __uaccess_load("lhu", lo, p, err);
      break;
    case 4:
      __uaccess_load("lw", lo, p, err);
      break;
    default:  // 8: the low word first, as in memory
      __uaccess_load("lw", lo, p, err);
      if (!err) __uaccess_load("lw", hi, p + 4, err);
      break;
  }
  if (err) lo = hi = 0;
  if (size == 8) {
    u64 v = (static_cast<u64>(hi) << 32) | lo;
    __builtin_memcpy(val, &v, 8);
  } else if (size == 4) {
    u32 v = lo;
    __builtin_memcpy(val, &v, 4);
  } else if (size == 2) {
    u16 v = static_cast<u16>(lo);
    __builtin_memcpy(val, &v, 2);
  } else {
    u8 v = static_cast<u8>(lo);
    __builtin_memcpy(val, &v, 1);
  }
  return err;
}

// Writes size (1, 2, 4 or 8) bytes from *val to ptr; 0 or -EFAULT.
__always_inline int __put_user_bytes(const void *val, void __user *ptr, unsigned size) {
  int err = 0;
  char *p = static_cast<char *>(ptr);
  if (size == 1) {
    u8 v;
    __builtin_memcpy(&v, val, 1);
    __uaccess_store("sb", static_cast<unsigned long>(v), p, err);
  } else if (size == 2) {
    u16 v;
    __builtin_memcpy(&v, val, 2);
    __uaccess_store("sh", static_cast<unsigned long>(v), p, err);
  } else if (size == 4) {
    u32 v;
    __builtin_memcpy(&v, val, 4);
    __uaccess_store("sw", static_cast<unsigned long>(v), p, err);
  } else {
    u64 v;
    __builtin_memcpy(&v, val, 8);
    __uaccess_store("sw", static_cast<unsigned long>(v), p, err);
    if (!err) __uaccess_store("sw", static_cast<unsigned long>(v >> 32), p + 4, err);
  }
  return err;
}

}  // namespace varnu

// Single values without the range check: 0 or -EFAULT; a failed read
// stores 0 in x.
#define __get_user(x, ptr)                                                         \
  ({                                                                               \
    static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 || sizeof(*(ptr)) == 4 || \
                      sizeof(*(ptr)) == 8,                                         \
                  "get_user of 1, 2, 4 or 8 bytes");                               \
    ::varnu::remove_cv_t<__typeof__(*(ptr))> __gu_val;                             \
    int __gu_err = ::varnu::__get_user_bytes(&__gu_val, (ptr), sizeof(*(ptr)));    \
    (x) = __gu_val;                                                                \
    __gu_err;                                                                      \
  })

#define __put_user(x, ptr)                                                         \
  ({                                                                               \
    static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 || sizeof(*(ptr)) == 4 || \
                      sizeof(*(ptr)) == 8,                                         \
                  "put_user of 1, 2, 4 or 8 bytes");                               \
    ::varnu::remove_cv_t<__typeof__(*(ptr))> __pu_val = (x);                       \
    ::varnu::__put_user_bytes(&__pu_val, (ptr), sizeof(*(ptr)));                   \
  })
