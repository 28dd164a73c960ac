// Software population counts: pairwise sums of bit fields, widening each
// step, so no loop and no table.
#include <varnu/math.h>

namespace varnu {

unsigned __sw_hweight32(unsigned w) {
  w -= (w >> 1) & 0x55555555;
  w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
  w = (w + (w >> 4)) & 0x0f0f0f0f;
  w += w >> 8;
  w += w >> 16;
  return w & 0xff;
}

unsigned __sw_hweight16(unsigned w) {
  w &= 0xffff;
  unsigned res = w - ((w >> 1) & 0x5555);
  res = (res & 0x3333) + ((res >> 2) & 0x3333);
  res = (res + (res >> 4)) & 0x0f0f;
  return (res + (res >> 8)) & 0x00ff;
}

unsigned __sw_hweight8(unsigned w) {
  w &= 0xff;
  unsigned res = w - ((w >> 1) & 0x55);
  res = (res & 0x33) + ((res >> 2) & 0x33);
  return (res + (res >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(u64 w) {
  return __sw_hweight32(static_cast<u32>(w)) + __sw_hweight32(static_cast<u32>(w >> 32));
}

}  // namespace varnu
