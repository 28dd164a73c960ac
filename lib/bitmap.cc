// Bitmap operations: whole-map logic, counting, shifts, ranges, regions,
// word-array conversion, text parsing and printing, and remapping.
#include <varnu/bitmap.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/limits.h>
#include <mips/page.h>
#include <varnu/ctype.h>
#include <varnu/hex.h>
#include <varnu/math.h>
#include <varnu/sprintf.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

}  // namespace

// ---- Whole-map logic ------------------------------------------------------

int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  // Compares whole words first, then only the valid low bits of a partial last word, so bits at or
  // above nbits never make two maps differ.
  unsigned int k, lim = nbits / BITS_PER_LONG;
  for (k = 0; k < lim; k++)
    if (a[k] != b[k]) return 0;
  if (nbits % BITS_PER_LONG)
    if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits)) return 0;
  return 1;
}

// Writes every word up to BITS_TO_LONGS(nbits), so the bits of dst above nbits in the last word
// carry no meaning afterwards; or and xor below do the same.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++) dst[k] = ~src[k];
}

// Returns 1 when any result bit below nbits is set; the last word is masked, so its unused high
// bits are cleared in dst and kept out of that answer.
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  unsigned long any = 0;
  for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & b[k]);
  if (nbits % BITS_PER_LONG) any |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return any != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++) dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++) dst[k] = a[k] ^ b[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  unsigned long any = 0;
  for (k = 0; k < lim; k++) any |= (dst[k] = a[k] & ~b[k]);
  if (nbits % BITS_PER_LONG) any |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return any != 0;
}

int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  for (k = 0; k < lim; k++)
    if (a[k] & b[k]) return 1;
  if (nbits % BITS_PER_LONG)
    if (a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits)) return 1;
  return 0;
}

// a is a subset when no bit of a below nbits lies outside b, so an empty a is a subset of any b.
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  for (k = 0; k < lim; k++)
    if (a[k] & ~b[k]) return 0;
  if (nbits % BITS_PER_LONG)
    if (a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits)) return 0;
  return 1;
}

int __bitmap_weight(const unsigned long *map, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG, w = 0;
  for (k = 0; k < lim; k++) w += hweight32(map[k]);
  if (nbits % BITS_PER_LONG) w += hweight32(map[k] & BITMAP_LAST_WORD_MASK(nbits));
  return static_cast<int>(w);
}

// ---- Ranges and shifts ----------------------------------------------------

void bitmap_set(unsigned long *map, unsigned int start, unsigned int count) {
  // Fills the first word's high part, then whole words, then the low part of the last word. With
  // 32-bit words, start 5 and count 30: map[0] gets bits 5..31 (27 bits), 3 remain, and map[1]
  // gets bits 0..2 through BITMAP_LAST_WORD_MASK(35).
  unsigned long *p = map + BIT_WORD(start);
  const unsigned int size = start + count;
  unsigned int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
  unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
  while (count >= bits_to_set) {
    *p++ |= mask;
    count -= bits_to_set;
    bits_to_set = BITS_PER_LONG;
    mask = ~0UL;
  }
  // A range ending on a word boundary leaves count at zero, so the word after it is not touched.
  if (count) *p |= mask & BITMAP_LAST_WORD_MASK(size);
}

void bitmap_clear(unsigned long *map, unsigned int start, unsigned int count) {
  unsigned long *p = map + BIT_WORD(start);
  const unsigned int size = start + count;
  unsigned int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
  unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
  while (count >= bits_to_clear) {
    *p++ &= ~mask;
    count -= bits_to_clear;
    bits_to_clear = BITS_PER_LONG;
    mask = ~0UL;
  }
  if (count) *p &= ~(mask & BITMAP_LAST_WORD_MASK(size));
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits) {
  const unsigned int lim = BITS_TO_LONGS(nbits);
  // Word k of dst takes source words k + off and k + off + 1, the second moved up by BITS_PER_LONG
  // - rem; it is skipped when rem is zero, because a shift by the full word width is undefined.
  const unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
  const unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
  unsigned int k;
  // Reading upwards from k + off >= k keeps dst == src safe.
  for (k = 0; off + k < lim; k++) {
    unsigned long upper, lower;
    if (!rem || off + k + 1 >= lim) {
      upper = 0;
    } else {
      upper = src[off + k + 1];
      // Bits above nbits in the top source word are masked before they can move down into range.
      if (off + k + 1 == lim - 1) upper &= mask;
      upper <<= BITS_PER_LONG - rem;
    }
    lower = src[off + k];
    if (off + k == lim - 1) lower &= mask;
    lower >>= rem;
    dst[k] = lower | upper;
  }
  for (; k < lim; k++) dst[k] = 0;
}

// Word k of dst takes src[k - off] moved up by rem plus the top rem bits of src[k - off - 1];
// source words that would land above lim are dropped.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits) {
  const unsigned int lim = BITS_TO_LONGS(nbits);
  const unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
  // From the top word down, so that dst == src is safe.
  for (int k = static_cast<int>(lim) - 1; k >= static_cast<int>(off); k--) {
    unsigned long upper = src[k - off] << rem;
    unsigned long lower = (rem && k - static_cast<int>(off) >= 1) ? src[k - off - 1] >> (BITS_PER_LONG - rem) : 0;
    dst[k] = upper | lower;
  }
  // The low off words receive nothing and are zeroed; the k < lim test keeps a shift of nbits or
  // more inside the map.
  for (unsigned int k = 0; k < off && k < lim; k++) dst[k] = 0;
}

// ---- Regions --------------------------------------------------------------

namespace {

enum class reg_op { isfree, alloc, release };

// Test, allocate or release the region of 2^order bits at pos.
int __reg_op(unsigned long *map, unsigned int pos, int order, reg_op op) {
  // A region smaller than a word is a mask at offset inside word index; a larger one covers
  // nlongs_reg full words from index. bitmap_find_free_region steps pos by the region size, so its
  // regions never cross a word boundary.
  const unsigned int nbits_reg = 1U << order;
  const unsigned int index = pos / BITS_PER_LONG;
  const unsigned int offset = pos % BITS_PER_LONG;
  const unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
  const unsigned int nbitsinlong = min(nbits_reg, static_cast<unsigned int>(BITS_PER_LONG));
  // The lowest nbitsinlong bits, built without shifting by 32.
  unsigned long mask = 1UL << (nbitsinlong - 1);
  // For order 2 the mask is 8, then 8 + 7 = 15, the low four bits; an offset of 4 makes it 0xf0.
  mask += mask - 1;
  mask <<= offset;
  // Only isfree reports: 1 when no bit of the region is set. alloc and release always return 0.
  switch (op) {
    case reg_op::isfree:
      for (unsigned int i = 0; i < nlongs_reg; i++)
        if (map[index + i] & mask) return 0;
      return 1;
    case reg_op::alloc:
      for (unsigned int i = 0; i < nlongs_reg; i++) map[index + i] |= mask;
      break;
    case reg_op::release:
      for (unsigned int i = 0; i < nlongs_reg; i++) map[index + i] &= ~mask;
      break;
  }
  return 0;
}

}  // namespace

int bitmap_find_free_region(unsigned long *map, unsigned int nbits, int order) {
  // Tries only multiples of 2^order whose whole region lies below nbits: with nbits 10 and order 2
  // it tries 0 and 4, never 8. The first free region is marked and its position returned, else
  // -ENOMEM.
  for (unsigned int pos = 0, end; (end = pos + (1U << order)) <= nbits; pos = end) {
    if (!__reg_op(map, pos, order, reg_op::isfree)) continue;
    __reg_op(map, pos, order, reg_op::alloc);
    return static_cast<int>(pos);
  }
  return -ENOMEM;
}

int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order) {
  // On -EBUSY the map is left unchanged.
  if (!__reg_op(map, pos, order, reg_op::isfree)) return -EBUSY;
  __reg_op(map, pos, order, reg_op::alloc);
  return 0;
}

void bitmap_release_region(unsigned long *map, unsigned int pos, int order) {
  __reg_op(map, pos, order, reg_op::release);
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int count, unsigned long align_mask,
                                             unsigned long align_offset) {
  for (;;) {
    unsigned long index = find_next_zero_bit(map, size, start);
    // Rounds index up so that index + align_offset is a multiple of align_mask + 1: index 5,
    // align_mask 7, align_offset 2 gives (5 + 2 + 7) & ~7 = 8, so index 6.
    index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
    unsigned long end = index + count;
    // With no room left the result exceeds size, which is how a caller tells failure from a found
    // area.
    if (end > size) return end;
    unsigned long i = find_next_bit(map, end, index);
    // A set bit inside the candidate area restarts the search just past it.
    if (i < end) {
      start = i + 1;
      continue;
    }
    return index;
  }
}

// ---- Word arrays ----------------------------------------------------------

unsigned int bitmap_from_u32array(unsigned long *map, unsigned int nbits, const u32 *words, unsigned int nwords) {
  const unsigned int lim = BITS_TO_LONGS(nbits);
  for (unsigned int k = 0; k < lim; k++) {
    unsigned long w = k < nwords ? words[k] : 0;
    if (k == lim - 1 && nbits % BITS_PER_LONG) {
      // Bits from nbits upwards keep their old values.
      const unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
      w = (w & mask) | (map[k] & ~mask);
    }
    map[k] = w;
  }
  // Returns the bits taken from words: the smaller of nbits and 32 per supplied word.
  return min(nbits, 32 * nwords);
}

unsigned int bitmap_to_u32array(u32 *words, unsigned int nwords, const unsigned long *map, unsigned int nbits) {
  const unsigned int lim = BITS_TO_LONGS(nbits);
  // Fills all nwords outputs: those past the map become zero, and the last map word is masked to
  // nbits.
  for (unsigned int k = 0; k < nwords; k++) {
    u32 w = 0;
    if (k < lim) {
      w = static_cast<u32>(map[k]);
      if (k == lim - 1) w &= BITMAP_LAST_WORD_MASK(nbits);
    }
    words[k] = w;
  }
  return min(nbits, 32 * nwords);
}

// ---- Parsing --------------------------------------------------------------

namespace {

// A source of characters for the parsers: kernel text, or user text read
// one byte at a time.
struct text_source {
  const char *p;
  unsigned int left;
  bool user;

  // 1 with the next character in *c, 0 at the end of the length, or -EFAULT.
  int next(char *c) {
    if (!left) return 0;
    if (user) {
      int err = get_user_char(c, p);
      if (err) return err;
    } else {
      *c = *p;
    }
    p++;
    left--;
    return 1;
  }

  static int get_user_char(char *c, const char *uaddr) { return get_user(*c, uaddr); }
  static bool user_range_ok(const char *uaddr, unsigned int len) { return access_ok(uaddr, len); }
};

// Reads comma-separated hex chunks, most significant first; each chunk shifts the map left by 32
// and lands in map[0]. Blanks may surround a chunk's digits but not split them, and an empty chunk
// is -EINVAL.
int parse_hex(text_source src, unsigned long *map, int nbits) {
  const unsigned int nmaskbits = nbits > 0 ? static_cast<unsigned int>(nbits) : 0;
  unsigned int used_bits = 0;
  char c = 0;
  // On an error return the map keeps whatever chunks were taken before it.
  bitmap_zero(map, nmaskbits);
  do {
    u32 chunk = 0;
    bool digits = false, space_after_digits = false;
    c = 0;
    for (;;) {
      int r = src.next(&c);
      if (r < 0) return r;
      if (r == 0) {
        c = 0;
        break;
      }
      if (!c || c == ',') {
        // A blank between digits and the comma, as in "ff ,1", is rejected.
        if (c == ',' && space_after_digits) return -EINVAL;
        break;
      }
      if (isspace(static_cast<unsigned char>(c))) {
        if (digits) space_after_digits = true;
        continue;
      }
      if (space_after_digits) return -EINVAL;
      int v = hex_to_bin(static_cast<unsigned char>(c));
      if (v < 0) return -EINVAL;
      // Refuses a ninth significant digit before shifting: "000000001" fits, "100000000" is
      // -EOVERFLOW.
      if (chunk & 0xf0000000) return -EOVERFLOW;
      chunk = (chunk << 4) | static_cast<u32>(v);
      digits = true;
    }
    if (!digits) return -EINVAL;
    // Zero chunks before the first nonzero one add no bits, so leading "0," chunks fit any map.
    if (!chunk && !used_bits) continue;  // leading zero chunks
    // The first nonzero chunk counts fls(chunk) bits and each later one a full 32. "1,00000000"
    // gives 1 then 33, so a 32-bit map gets -EOVERFLOW and a 33-bit map gets bit 32.
    used_bits = used_bits ? used_bits + 32 : static_cast<unsigned int>(fls(chunk));
    if (used_bits > nmaskbits) return -EOVERFLOW;
    __bitmap_shift_left(map, map, 32, nmaskbits);
    map[0] |= chunk;
  } while (src.left && c == ',');
  return 0;
}

// Accumulates a decimal digit, sticking at UINT_MAX instead of wrapping so
// that an over-long number is out of range rather than a small one.
__always_inline void add_digit(unsigned int *v, char c) {
  unsigned int d = static_cast<unsigned int>(c - '0');
  *v = *v > (UINT_MAX - d) / 10 ? UINT_MAX : *v * 10 + d;
}

// Reads comma-separated decimal items "a", "a-b" or "a-b:used/group" and sets each listed bit;
// unlike the hex form, empty items are skipped.
int parse_list(text_source src, unsigned long *map, int nbits) {
  const unsigned int nmaskbits = nbits > 0 ? static_cast<unsigned int>(nbits) : 0;
  char c = 0;
  bitmap_zero(map, nmaskbits);
  do {
    // One item: a, a-b or a-b:used/group.  part 0 is a, 1 is b, 2 is used,
    // 3 is group.
    unsigned int val[4] = {0, 0, 0, 0};
    unsigned int ndigits[4] = {0, 0, 0, 0};
    int part = 0;
    bool item_digits = false, space_after_digits = false;
    c = 0;
    for (;;) {
      int r = src.next(&c);
      if (r < 0) return r;
      if (r == 0 || !c) {
        c = 0;
        // A NUL or the end of the length ends the whole text, not just the item: clearing left
        // stops the outer loop.
        src.left = 0;
        break;
      }
      if (c == ',') break;
      if (isspace(static_cast<unsigned char>(c))) {
        if (item_digits) space_after_digits = true;
        continue;
      }
      // Blanks may lead or trail an item but not split it, so "1 -3" is -EINVAL.
      if (space_after_digits) return -EINVAL;
      if (isdigit(static_cast<unsigned char>(c))) {
        add_digit(&val[part], c);
        ndigits[part]++;
        item_digits = true;
      } else if (c == '-') {
        // Each separator comes once, in order, after digits of the part before it; "-3" and "1--3"
        // are rejected.
        if (part != 0 || !ndigits[0]) return -EINVAL;
        part = 1;
      } else if (c == ':') {
        if (part != 1 || !ndigits[1]) return -EINVAL;
        part = 2;
      } else if (c == '/') {
        if (part != 2 || !ndigits[2]) return -EINVAL;
        part = 3;
      } else {
        return -EINVAL;
      }
    }
    // An empty item, as in "1,,2" or a trailing comma, sets nothing.
    if (!item_digits) continue;
    if (part >= 1 && !ndigits[part]) return -EINVAL;  // "5-", "0-3:2/"
    if (part == 2) return -EINVAL;                     // "0-3:2" without a group
    const unsigned int a = val[0], b = part >= 1 ? val[1] : val[0];
    const bool grouped = part == 3;
    const unsigned int used = val[2], group = val[3];
    if (a > b) return -EINVAL;
    if (grouped && group < used) return -EINVAL;
    // An end past the map, including a number add_digit held at UINT_MAX, is -ERANGE.
    if (b >= nmaskbits) return -ERANGE;
    // Position within the group, counted from 1 at bit a.  Kept per call so
    // that parses running at once on two processors cannot disturb each
    // other.
    unsigned int pos = 1;
    // In each run of group bits from a, the first used are set: "0-9:2/5" sets 0, 1, 5 and 6,
    // since pos resets to 1 at bit 5.
    for (unsigned int i = a;; i++) {
      if (!grouped || pos <= used) set_bit(i, map);
      if (grouped && ++pos > group) pos = 1;
      if (i == b) break;
    }
  } while (src.left && c == ',');
  return 0;
}

// Length of the text up to its first newline or NUL.
unsigned int list_length(const char *buf) {
  unsigned int n = 0;
  while (buf[n] && buf[n] != '\n') n++;
  return n;
}

}  // namespace

// The chunk loop also stops at a NUL before buflen runs out.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *map, int nbits) {
  return parse_hex(text_source{buf, buflen, is_user != 0}, map, nbits);
}

int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *map, int nbits) {
  // The range is checked once up front; a byte that still cannot be read gives -EFAULT from next.
  if (!text_source::user_range_ok(ubuf, ulen)) return -EFAULT;
  return __bitmap_parse(ubuf, ulen, 1, map, nbits);
}

int bitmap_parselist(const char *buf, unsigned long *map, int nbits) {
  return parse_list(text_source{buf, list_length(buf), false}, map, nbits);
}

int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *map, int nbits) {
  if (!text_source::user_range_ok(ubuf, ulen)) return -EFAULT;
  return parse_list(text_source{ubuf, ulen, true}, map, nbits);
}

// ---- Printing -------------------------------------------------------------

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *map, int nbits) {
  // room is the bytes from buf to the end of its page, so output never crosses into the next page;
  // at page offset PAGE_SIZE - 100 it is 100.
  const unsigned int room = PAGE_SIZE - (reinterpret_cast<uintptr_t>(buf) & (PAGE_SIZE - 1));
  if (room < 2) return 0;
  return scnprintf(buf, room, list ? "%*pbl\n" : "%*pb\n", nbits, map);
}

// ---- Remapping ------------------------------------------------------------

int bitmap_pos_to_ord(const unsigned long *map, unsigned int pos, unsigned int nbits) {
  // The ordinal is the count of set bits below pos: with bits 2, 5 and 7 set, pos 5 gives 1.
  if (pos >= nbits || !test_bit(pos, map)) return -1;
  return __bitmap_weight(map, pos);
}

unsigned int bitmap_ord_to_pos(const unsigned long *map, unsigned int ord, unsigned int nbits) {
  unsigned int pos;
  // Skips ord set bits: with bits 2, 5 and 7 set, ord 2 lands on 7, and ord 3 runs off the end,
  // giving nbits.
  for (pos = static_cast<unsigned int>(find_first_bit(map, nbits)); pos < nbits && ord;
       pos = static_cast<unsigned int>(find_next_bit(map, nbits, pos + 1)))
    ord--;
  return pos < nbits ? pos : nbits;
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_map, unsigned int nbits) {
  // dst is zeroed before src is read, so the two must differ; with the same map nothing is
  // written.
  if (dst == src) return;
  bitmap_zero(dst, nbits);
  const int w = __bitmap_weight(new_map, nbits);
  unsigned int oldbit;
  for_each_set_bit(oldbit, src, nbits) {
    int n = bitmap_pos_to_ord(old, oldbit, nbits);
    // Bits not set in old, or all bits when new_map is empty, stay put; otherwise ordinal n goes
    // to set bit n mod w of new_map. With old {0,1,2} and new {4,5}, bit 2 goes to bit 4.
    if (n < 0 || w == 0)
      set_bit(oldbit, dst);
    else
      set_bit(bitmap_ord_to_pos(new_map, static_cast<unsigned int>(n % w), nbits), dst);
  }
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int nbits) {
  const unsigned int n_bits = nbits > 0 ? static_cast<unsigned int>(nbits) : 0;
  const int w = __bitmap_weight(new_map, n_bits);
  const int n = oldbit < 0 ? -1 : bitmap_pos_to_ord(old, static_cast<unsigned int>(oldbit), n_bits);
  // A negative oldbit, one clear in old, or an empty new_map returns oldbit unchanged.
  if (n < 0 || w == 0) return oldbit;
  return static_cast<int>(bitmap_ord_to_pos(new_map, static_cast<unsigned int>(n % w), n_bits));
}

// Bit m of orig, if set, sets the m-th set bit of relmap: relmap {3,6,9} with orig {0,2} gives
// {3,9}.
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap, unsigned int nbits) {
  if (dst == orig) return;
  bitmap_zero(dst, nbits);
  unsigned int m = 0, n;
  for_each_set_bit(n, relmap, nbits) {
    if (test_bit(m, orig)) set_bit(n, dst);
    m++;
  }
}

// Bit i lands on i % size, so with size 4 bits 1 and 9 both become bit 1.
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int size, unsigned int nbits) {
  if (dst == orig) return;
  bitmap_zero(dst, nbits);
  unsigned int oldbit;
  for_each_set_bit(oldbit, orig, nbits) set_bit(oldbit % size, dst);
}

}  // namespace varnu
