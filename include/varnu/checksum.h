// Internet checksum (RFC 1071): the processor's partial-sum routines and
// the fold to 16 bits.
#pragma once

#include <mips/checksum.h>
#include <varnu/bitops.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

// Folds a 32-bit partial sum to the 16-bit checksum field value (the
// ones' complement of the 16-bit ones'-complement sum).
__always_inline u16 csum_fold(u32 sum) {
  u32 t = sum + (sum << 16);  // low half into the high half, with its carry
  u32 c = t < sum;
  return static_cast<u16>(~((t >> 16) + c) & 0xffff);
}

// Adds two partial sums with end-around carry.
__always_inline u32 csum_add(u32 csum, u32 addend) {
  u32 res = csum + addend;
  return res + (res < addend);
}

// Adds the partial sum of a block that starts at `offset` bytes into the
// data: a block at an odd offset has its bytes in the other halves of the
// 16-bit words, so its sum is rotated by a byte first.
__always_inline u32 csum_block_add(u32 csum, u32 csum2, size_t offset) {
  if (offset & 1) csum2 = ror32(csum2, 8);
  return csum_add(csum, csum2);
}

// Copies len bytes from user memory and sums them; on a fault or a refused
// range -EFAULT goes through err (the rest of dst is zeroed).
__always_inline u32 csum_and_copy_from_user(const void __user *src, void *dst, int len, u32 sum, int *err) {
  if (likely(access_ok(src, len))) return __csum_partial_copy_from_user(src, dst, len, sum, err);
  if (len) *err = -EFAULT;
  __builtin_memset(dst, 0, len);
  return sum;
}

// Copies len bytes to user memory and sums them; on a fault or a refused
// range -EFAULT goes through err and the result is 0xffffffff.
__always_inline u32 csum_and_copy_to_user(const void *src, void __user *dst, int len, u32 sum, int *err) {
  if (likely(access_ok(dst, len))) return __csum_partial_copy_to_user(src, dst, len, sum, err);
  if (len) *err = -EFAULT;
  return 0xffffffffu;
}

}  // namespace varnu
