// Number of set bits in a memory area.
#include <varnu/bitmap.h>
#include <varnu/bug.h>
#include <varnu/diagnostics.h>
#include <varnu/limits.h>
#include <varnu/math.h>

namespace varnu {

// Byte by byte up to a word boundary, then whole words, then the tail.
size_t memweight(const void *ptr, size_t bytes) {
  const u8 *p = static_cast<const u8 *>(ptr);
  size_t ret = 0;
  for (; bytes && reinterpret_cast<uintptr_t>(p) % sizeof(long); --bytes, ++p) ret += hweight8(*p);

  size_t longs = bytes / sizeof(long);
  if (longs) {
    BUG_ON(longs >= static_cast<size_t>(INT_MAX / 32));
    ret += bitmap_weight(reinterpret_cast<const unsigned long *>(p), static_cast<unsigned int>(longs * BITS_PER_LONG));
    bytes -= longs * sizeof(long);
    p += longs * sizeof(long);
  }

  for (; bytes; --bytes, ++p) ret += hweight8(*p);
  return ret;
}

}  // namespace varnu
