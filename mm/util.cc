// Small memory services: copies of strings and buffers from kernel or user
// memory into allocated blocks, and freeing a block of either allocator.
#include <mips/sections.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/vmalloc.h>

namespace varnu {

namespace {
__always_inline unsigned long caller_of(void *ra) { return reinterpret_cast<unsigned long>(ra); }
}  // namespace

// Null input gives null rather than an error pointer. The length includes the terminator, so "abc"
// gets a 4-byte block. The block is charged to the function that called kstrdup, through
// caller_of.
char *kstrdup(const char *s, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strlen(s) + 1;
  auto *buf = static_cast<char *>(__kmalloc_track_caller(len, gfp, caller_of(__builtin_return_address(0))));
  if (buf) memcpy(buf, s, len);
  return buf;
}

// A string in kernel read-only data is returned as it is, without a copy, so every result must be
// released with kfree_const, which skips those same addresses.
const char *kstrdup_const(const char *s, gfp_t gfp) {
  if (is_kernel_rodata(reinterpret_cast<unsigned long>(s))) return s;
  return kstrdup(s, gfp);
}

void kfree_const(const void *x) {
  if (!is_kernel_rodata(reinterpret_cast<unsigned long>(x))) kfree(x);
}

// At most max bytes are copied and a terminator is always added: "hello" with max 3 becomes "hel"
// in a 4-byte block.
char *kstrndup(const char *s, size_t max, gfp_t gfp) {
  if (!s) return nullptr;
  size_t len = strnlen(s, max);
  auto *buf = static_cast<char *>(__kmalloc_track_caller(len + 1, gfp, caller_of(__builtin_return_address(0))));
  if (buf) {
    memcpy(buf, s, len);
    buf[len] = '\0';
  }
  return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp) {
  void *p = __kmalloc_track_caller(len, gfp, caller_of(__builtin_return_address(0)));
  if (p) memcpy(p, src, len);
  return p;
}

// Failures come back as error pointers, not null: -ENOMEM when the block cannot be had, and
// -EFAULT when the copy from user memory fails, with the block already freed.
void *memdup_user(const void __user *src, size_t len) {
  void *p = __kmalloc_track_caller(len, GFP_KERNEL, caller_of(__builtin_return_address(0)));
  if (!p) return ERR_PTR(-ENOMEM);
  if (copy_from_user(p, src, len)) {
    kfree(p);
    return ERR_PTR(-EFAULT);
  }
  return p;
}

// One byte more than len is allocated so that the copied bytes are followed by a terminator.
void *memdup_user_nul(const void __user *src, size_t len) {
  auto *p = static_cast<char *>(__kmalloc_track_caller(len + 1, GFP_KERNEL, caller_of(__builtin_return_address(0))));
  if (!p) return ERR_PTR(-ENOMEM);
  if (copy_from_user(p, src, len)) {
    kfree(p);
    return ERR_PTR(-EFAULT);
  }
  p[len] = '\0';
  return p;
}

char *strndup_user(const char __user *s, long n) {
  // strnlen_user counts the terminator, returns 0 when the user memory cannot be read, and returns
  // more than n when no terminator lies in the first n bytes.
  long length = strnlen_user(s, n);
  if (!length) return static_cast<char *>(ERR_PTR(-EFAULT));
  if (length > n) return static_cast<char *>(ERR_PTR(-EINVAL));
  void *p = memdup_user(s, static_cast<size_t>(length));
  if (IS_ERR(p)) return static_cast<char *>(p);
  // Terminating at length - 1 keeps the result a string even if the user bytes changed between the
  // measure and the copy.
  static_cast<char *>(p)[length - 1] = '\0';
  return static_cast<char *>(p);
}

}  // namespace varnu
