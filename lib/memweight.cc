// Number of set bits in a memory area.
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/limits.h>

namespace varnu {

namespace {

// PLACEHOLDER for hweight8 / hweight32 (arithmetic helpers) and
// __bitmap_weight (bitmap helpers), until those land.
unsigned int weight8(u8 w) {
  w = static_cast<u8>(w - ((w >> 1) & 0x55));
  w = static_cast<u8>((w & 0x33) + ((w >> 2) & 0x33));
  return (w + (w >> 4)) & 0x0f;
}

unsigned int weight32(u32 w) {
  w = w - ((w >> 1) & 0x55555555);
  w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
  w = (w + (w >> 4)) & 0x0f0f0f0f;
  return (w * 0x01010101) >> 24;
}

size_t bitmap_weight_words(const unsigned long *words, size_t nwords) {
  size_t w = 0;
  for (size_t i = 0; i < nwords; ++i) w += weight32(words[i]);
  return w;
}

}  // namespace

// Byte by byte up to a word boundary, then whole words, then the tail.
size_t memweight(const void *ptr, size_t bytes) {
  const u8 *p = static_cast<const u8 *>(ptr);
  size_t ret = 0;
  for (; bytes && reinterpret_cast<uintptr_t>(p) % sizeof(long); --bytes, ++p) ret += weight8(*p);

  size_t longs = bytes / sizeof(long);
  if (longs) {
    BUG_ON(longs >= static_cast<size_t>(INT_MAX / 32));
    ret += bitmap_weight_words(reinterpret_cast<const unsigned long *>(p), longs);
    bytes -= longs * sizeof(long);
    p += longs * sizeof(long);
  }

  for (; bytes; --bytes, ++p) ret += weight8(*p);
  return ret;
}

}  // namespace varnu
