// Host port: the processor's checksum routines (mips/checksum.h) in portable
// C++.  The partial sums are 32-bit ones'-complement sums of the data as
// little-endian 16-bit words; they may differ from the target routine's
// 32-bit values in how the carries are distributed, but fold to the same
// 16-bit checksum, which is all their users rely on.  User sources and
// destinations go through the port's user-memory model with the same
// fault results as the target: after a read fault the bytes up to it are
// summed and the rest of the destination is zeroed; after a write fault
// the result is 0xffffffff.
#include <cstring>

#include "host/test.h"

#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

u32 add32(u32 a, u32 b) {
  u32 r = a + b;
  return r + (r < b);
}

u32 sum_bytes(const unsigned char *p, int len) {
  u32 s = 0;
  int k = 0;
  for (; k + 1 < len; k += 2) s = add32(s, static_cast<u32>(p[k]) | static_cast<u32>(p[k + 1]) << 8);
  if (k < len) s = add32(s, p[k]);
  return s;
}

}  // namespace

extern "C" u32 csum_partial(const void *buf, int len, u32 sum) {
  return add32(sum, sum_bytes(static_cast<const unsigned char *>(buf), len));
}

extern "C" u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum) {
  memcpy(dst, src, len);
  return csum_partial(dst, len, sum);
}

extern "C" u32 __csum_partial_copy_kernel(const void *src, void *dst, int len, u32 sum, int *) {
  return csum_partial_copy_nocheck(src, dst, len, sum);
}

extern "C" u32 __csum_partial_copy_from_user(const void __user *src, void *dst, int len, u32 sum, int *err) {
  unsigned long left = __copy_from_user(dst, src, len);  // zero-fills what it could not copy
  if (left) *err = -EFAULT;
  return csum_partial(dst, len - static_cast<int>(left), sum);
}

extern "C" u32 __csum_partial_copy_to_user(const void *src, void __user *dst, int len, u32 sum, int *err) {
  if (__copy_to_user(dst, src, len)) {
    *err = -EFAULT;
    return 0xffffffffu;
  }
  return csum_partial(src, len, sum);
}

}  // namespace varnu
