// Searches for set and clear bits in bitmaps, a word at a time.
#include <varnu/bitmap.h>
#include <varnu/bitops.h>

namespace varnu {

namespace {

// The first bit at or after start whose value differs from the invert
// pattern's (invert 0: set bits, invert ~0: clear bits), or size.
__always_inline unsigned long find_next(const unsigned long *addr, unsigned long size, unsigned long start,
                                        unsigned long invert) {
  if (!size || start >= size) return size;
  unsigned long word = (addr[BIT_WORD(start)] ^ invert) & BITMAP_FIRST_WORD_MASK(start);
  start = round_down(start, static_cast<unsigned long>(BITS_PER_LONG));
  while (!word) {
    start += BITS_PER_LONG;
    if (start >= size) return size;
    word = addr[BIT_WORD(start)] ^ invert;
  }
  return min(start + __ffs(word), size);
}

}  // namespace

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  return find_next(addr, size, offset, 0);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  return find_next(addr, size, offset, ~0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size) {
  if (!size) return 0;
  unsigned long idx = BIT_WORD(size - 1);
  unsigned long word = addr[idx] & BITMAP_LAST_WORD_MASK(size);
  for (;;) {
    if (word) return idx * BITS_PER_LONG + __fls(word);
    if (!idx) return size;
    word = addr[--idx];
  }
}

}  // namespace varnu
