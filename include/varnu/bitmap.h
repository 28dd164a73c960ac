// Bitmaps: arrays of 32-bit words owned by the caller, who passes the size
// in bits (nbits) to every operation.  Bits at nbits and above in the last
// word carry no meaning: operations that compare, count, search or combine
// into a result flag ignore them; the ones that write whole words
// (complement, or, xor, shifts) may leave anything there.
//
// Region: 2^order consecutive bits starting at a multiple of 2^order.
#pragma once

#include <varnu/bitops.h>
#include <varnu/string.h>
#include <varnu/types.h>

// Mask of the meaningful bits of the last word of an nbits-bit map.
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))
// Mask of the bits from start upwards within start's word.
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))

namespace varnu {

int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_weight(const unsigned long *map, unsigned int nbits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);

// Set or clear bits start .. start + count - 1 (not atomic).
void bitmap_set(unsigned long *map, unsigned int start, unsigned int count);
void bitmap_clear(unsigned long *map, unsigned int start, unsigned int count);

// Power-of-two regions.
int bitmap_find_free_region(unsigned long *map, unsigned int nbits, int order);
int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order);
void bitmap_release_region(unsigned long *map, unsigned int pos, int order);

// Start of a clear run of count bits below size whose start s satisfies
// ((s + align_offset) & align_mask) == 0; a value greater than size when
// there is none.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int count, unsigned long align_mask,
                                             unsigned long align_offset);
inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size, unsigned long start,
                                                unsigned int count, unsigned long align_mask) {
  return bitmap_find_next_zero_area_off(map, size, start, count, align_mask, 0);
}

// Conversion to and from arrays of 32-bit words; both return the smaller of
// nbits and 32 * nwords.
unsigned int bitmap_from_u32array(unsigned long *map, unsigned int nbits, const u32 *words, unsigned int nwords);
unsigned int bitmap_to_u32array(u32 *words, unsigned int nwords, const unsigned long *map, unsigned int nbits);

// Text: comma-separated 32-bit hexadecimal chunks, most significant first
// ("1,00000000"), or lists of decimal numbers and ranges ("0-3,8,10-15",
// "0-15:2/4" for the first 2 bits of every 4).  The user forms read the text
// from user memory.  0 or a negative error number.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *map, int nbits);
int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *map, int nbits);
int bitmap_parselist(const char *buf, unsigned long *map, int nbits);
int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *map, int nbits);
inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *map, int nbits) {
  return __bitmap_parse(buf, buflen, 0, map, nbits);
}

// Prints the map as a list (list true) or in hexadecimal chunks, followed by
// a newline, into the rest of the page that holds buf; returns the number of
// characters written.
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *map, int nbits);

// Remapping between index sets.
int bitmap_pos_to_ord(const unsigned long *map, unsigned int pos, unsigned int nbits);
unsigned int bitmap_ord_to_pos(const unsigned long *map, unsigned int ord, unsigned int nbits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_map, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int nbits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, unsigned int nbits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int size, unsigned int nbits);

// ---- Whole-map helpers over the operations above -------------------------

inline void bitmap_zero(unsigned long *dst, unsigned int nbits) {
  memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
// Sets all ⌈nbits / 32⌉ words' meaningful bits and clears the rest of the
// last word.
inline void bitmap_fill(unsigned long *dst, unsigned int nbits) {
  unsigned int n = BITS_TO_LONGS(nbits);
  if (n) {
    memset(dst, 0xff, (n - 1) * sizeof(unsigned long));
    dst[n - 1] = BITMAP_LAST_WORD_MASK(nbits);
  }
}
inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_and(dst, a, b, nbits);
}
inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  __bitmap_or(dst, a, b, nbits);
}
inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  __bitmap_xor(dst, a, b, nbits);
}
inline int bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_andnot(dst, a, b, nbits);
}
inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  __bitmap_complement(dst, src, nbits);
}
inline int bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_equal(a, b, nbits);
}
inline int bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_intersects(a, b, nbits);
}
inline int bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_subset(a, b, nbits);
}
inline int bitmap_weight(const unsigned long *map, unsigned int nbits) { return __bitmap_weight(map, nbits); }
inline bool bitmap_empty(const unsigned long *map, unsigned int nbits) {
  return find_first_bit(map, nbits) >= nbits;
}
inline bool bitmap_full(const unsigned long *map, unsigned int nbits) {
  return find_first_zero_bit(map, nbits) >= nbits;
}
inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits) {
  __bitmap_shift_right(dst, src, shift, nbits);
}
inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits) {
  __bitmap_shift_left(dst, src, shift, nbits);
}

}  // namespace varnu
