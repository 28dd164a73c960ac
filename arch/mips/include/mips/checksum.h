// The Internet checksum routines (arch/mips/lib/csum_partial.S): 32-bit
// ones'-complement partial sums, not folded.
#pragma once

#include <varnu/types.h>

#ifndef __user
#define __user
#endif

namespace varnu {

extern "C" {
// The sum of len bytes at buf added to sum.  Kernel memory only.
u32 csum_partial(const void *buf, int len, u32 sum);

// Copy len bytes from src to dst and return the sum of the copied bytes
// added to sum.  On a fault -EFAULT is stored through err: after a read
// fault the bytes up to it are copied, the rest of dst is zeroed and the
// sum so far is returned; after a write fault the result is 0xffffffff.
// The three names are one routine; callers check the user range first.
u32 __csum_partial_copy_kernel(const void *src, void *dst, int len, u32 sum, int *err);
u32 __csum_partial_copy_from_user(const void __user *src, void *dst, int len, u32 sum, int *err);
u32 __csum_partial_copy_to_user(const void *src, void __user *dst, int len, u32 sum, int *err);
// The same for kernel memory, without an error pointer.
u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum);
}

}  // namespace varnu
