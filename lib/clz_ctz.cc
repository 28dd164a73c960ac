// Count leading and trailing zero bits, by binary search on halves (the
// processor's CLZ would serve the 32-bit case, but these are also the
// out-of-line helpers the compiler and loadable modules call by name).
#include <varnu/diagnostics.h>

namespace varnu {

int __clzsi2(u32 x) {
  if (!x) return 32;
  int n = 0;
  if (!(x & 0xffff0000)) { n += 16; x <<= 16; }
  if (!(x & 0xff000000)) { n += 8; x <<= 8; }
  if (!(x & 0xf0000000)) { n += 4; x <<= 4; }
  if (!(x & 0xc0000000)) { n += 2; x <<= 2; }
  if (!(x & 0x80000000)) n += 1;
  return n;
}

int __ctzsi2(u32 x) {
  if (!x) return 0;
  int n = 0;
  if (!(x & 0x0000ffff)) { n += 16; x >>= 16; }
  if (!(x & 0x000000ff)) { n += 8; x >>= 8; }
  if (!(x & 0x0000000f)) { n += 4; x >>= 4; }
  if (!(x & 0x00000003)) { n += 2; x >>= 2; }
  if (!(x & 0x00000001)) n += 1;
  return n;
}

int __clzdi2(u64 x) {
  u32 hi = static_cast<u32>(x >> 32);
  return hi ? __clzsi2(hi) : 32 + __clzsi2(static_cast<u32>(x));
}

int __ctzdi2(u64 x) {
  u32 lo = static_cast<u32>(x);
  if (lo) return __ctzsi2(lo);
  u32 hi = static_cast<u32>(x >> 32);
  return hi ? 32 + __ctzsi2(hi) : 64;
}

}  // namespace varnu
