// Bitmaps and bit search: the edge cases, text parsing and printing tables,
// and seeded randomized checks of every operation against a plain
// std::vector<bool> model, at word boundaries and odd lengths, with junk in
// the meaningless bits of the last word.
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/test.h"
#include "host/user_memory.h"

#include <varnu/bitmap.h>
#include <varnu/bitops.h>

#include "lib/bitmap_cases.h"

namespace {

using namespace varnu;
using model = std::vector<bool>;

// With 32-bit words, eight words hold 256 bits, the largest of kSizes.
constexpr unsigned kMaxWords = 8;
// The sizes sit just below, at and above multiples of 32, plus odd lengths, so last-word masking
// is exercised.
const unsigned kSizes[] = {1, 5, 31, 32, 33, 40, 63, 64, 65, 95, 96, 100, 255, 256};

struct map {
  unsigned long w[kMaxWords];
};

model to_model(const unsigned long *m, unsigned nbits) {
  model r(nbits);
  // Bit i is read from word i / 32 at position i % 32, the layout of 32-bit longs.
  for (unsigned i = 0; i < nbits; i++) r[i] = (m[i / 32] >> (i % 32)) & 1;
  return r;
}

// A random map: random meaningful bits (sparse or dense) and random junk
// above nbits in the last word and beyond.
map random_map(std::mt19937 &rng, unsigned nbits) {
  map m;
  // Density 0 ANDs in two more random words, leaving about one bit in eight set. Density 1 ORs in
  // two, about seven in eight. Densities 2 and 3 keep about half.
  int density = rng() % 4;
  // Every word is filled, those above nbits too, so a routine that reads past the meaningful bits
  // meets junk.
  for (auto &w : m.w) {
    w = rng();
    if (density == 0) w &= rng() & rng();
    if (density == 1) w |= rng() | rng();
  }
  (void)nbits;
  return m;
}

TEST(Bitmap, EdgeCasesOfWeightAndEqualAtFortyBits) {
  // Forty bits cover all of word 0 and the low 8 bits of word 1. b differs from a only from bit 40
  // up, so they compare equal.
  unsigned long a[2] = {0xffffffff, 0xffffffff}, b[2] = {0xffffffff, 0x000000ff};
  EXPECT_EQ(__bitmap_weight(a, 40), 40);
  EXPECT_EQ(__bitmap_equal(a, b, 40), 1);
  // 0x7f clears bit 39, which lies within the 40 bits.
  b[1] = 0x7f;
  EXPECT_EQ(__bitmap_equal(a, b, 40), 0);
}

TEST(Bitmap, FindFreeRegionSkipsTheBusyOne) {
  unsigned long m[2] = {1UL << 2, 0};
  // Order 3 asks for an aligned 8-bit region. Busy bit 2 rules out bits 0-7, so the region starts
  // at 8 and m[0] becomes 0xff00 | 0x4.
  EXPECT_EQ(bitmap_find_free_region(m, 64, 3), 8);
  EXPECT_EQ(m[0], 0xff04UL);
  // Bits 8-15 are now set, so this allocation reports busy.
  EXPECT_EQ(bitmap_allocate_region(m, 8, 3), -EBUSY);
  EXPECT_EQ(bitmap_allocate_region(m, 32, 5), 0);
  EXPECT_EQ(m[1], 0xffffffffUL);
  // The only 32-bit aligned regions, at 0 and 32, both now hold set bits.
  EXPECT_EQ(bitmap_find_free_region(m, 64, 5), -ENOMEM);
  bitmap_release_region(m, 32, 5);
  EXPECT_EQ(m[1], 0UL);
  unsigned long big[4] = {0, 0, 0, 1};
  // Bits 0-63 are free. Bit 96 in big[3] blocks the other 64-bit region, bits 64-127, so the next
  // call fails.
  EXPECT_EQ(bitmap_find_free_region(big, 128, 6), 0);  // 64-bit region: two whole words
  EXPECT_EQ(big[0], ~0UL);
  EXPECT_EQ(big[1], ~0UL);
  EXPECT_EQ(bitmap_find_free_region(big, 128, 6), -ENOMEM);
}

TEST(Bitmap, FindNextZeroAreaHonoursAlignment) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 300; iter++) {
    unsigned nbits = 20 + rng() % 200;
    map m = random_map(rng, nbits);
    // ANDing each word with one more random word thins the set bits, so clear runs of up to nine
    // bits exist.
    for (auto &w : m.w) w &= rng();  // leave room
    model md = to_model(m.w, nbits);
    // mask is 0, 1, 3 or 7, and offset is reduced under it. With mask 3 and offset 1, only s with
    // (s + 1) % 4 == 0 qualify, such as 3, 7 and 11.
    unsigned long mask = (1UL << (rng() % 4)) - 1, offset = rng() % 4 & mask;
    unsigned count = 1 + rng() % 9, start = rng() % nbits;
    unsigned long got = bitmap_find_next_zero_area_off(m.w, nbits, start, count, mask, offset);
    // The model: the first aligned s >= the first clear bit at or after
    // start whose run [s, s + count) is clear and within nbits.
    unsigned long want = ~0UL;
    // The model is a brute-force scan of every aligned start, checking each bit of its run.
    for (unsigned long s = start; s + count <= nbits; s++) {
      if (((s + offset) & mask) != 0) continue;
      bool clear = true;
      for (unsigned k = 0; k < count; k++) clear = clear && !md[s + k];
      if (clear) {
        want = s;
        break;
      }
    }
    if (want == ~0UL) {
      // A miss is only checked to be past nbits, not a particular value.
      EXPECT_GT(got, nbits);
    } else {
      EXPECT_EQ(got, want) << nbits << " start " << start << " count " << count;
      EXPECT_EQ((got + offset) & mask, 0UL);
    }
  }
}

TEST(Bitmap, FromU32ArrayKeepsTheBitsAboveNbits) {
  unsigned long m[2] = {0x12345678, 0xabcdef55};
  const u32 in[1] = {0xcafef00d};
  // One u32 fills only the first 32 of the 40 bits, so the count is 32.
  EXPECT_EQ(bitmap_from_u32array(m, 40, in, 1), 32u);
  EXPECT_EQ(m[0], 0xcafef00dUL);
  EXPECT_EQ(m[1], 0xabcdef00UL);  // bits 0-7 cleared, 8-31 unchanged
  const u32 in2[3] = {1, 0xffffffff, 7};
  // in2[1] supplies bits 32-39, its low 8 bits all ones. in2[2] lies past nbits. The count stops
  // at 40.
  EXPECT_EQ(bitmap_from_u32array(m, 40, in2, 3), 40u);
  EXPECT_EQ(m[1], 0xabcdefffUL);

  u32 out[4];
  ::memset(out, 0xee, sizeof(out));
  // Only 40 bits exist, so out[1] gets 8 bits and out[2] and out[3] are zeroed over the 0xee fill.
  EXPECT_EQ(bitmap_to_u32array(out, 4, m, 40), 40u);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 0xffu);  // masked to nbits
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(out[3], 0u);
  // With room for one u32, only 32 bits are copied.
  EXPECT_EQ(bitmap_to_u32array(out, 1, m, 40), 32u);
}

TEST(Bitmap, SearchEdges) {
  unsigned long m[3] = {0, 0, 0};
  // A start at or past the size returns the size, which is the not-found value of these searches.
  EXPECT_EQ(find_next_bit(m, 70, 70), 70UL);
  EXPECT_EQ(find_next_bit(m, 70, 100), 70UL);
  EXPECT_EQ(find_next_bit(m, 0, 0), 0UL);
  // With no bit set, find_last_bit also returns the size, 0 included.
  EXPECT_EQ(find_last_bit(m, 70), 70UL);
  EXPECT_EQ(find_last_bit(m, 0), 0UL);
  m[2] = 1UL << 7;  // bit 71, beyond a size of 70
  EXPECT_EQ(find_next_bit(m, 70, 0), 70UL);
  EXPECT_EQ(find_last_bit(m, 70), 70UL);
  // At size 72, bit 71 is inside the map and is found.
  EXPECT_EQ(find_next_bit(m, 72, 0), 71UL);
  m[1] = 1UL << 31;  // bit 63: found across a word boundary
  EXPECT_EQ(find_next_bit(m, 70, 33), 63UL);
  // Bit 71 is still past size 70, so the last set bit within the size is 63.
  EXPECT_EQ(find_last_bit(m, 70), 63UL);
  unsigned long ones[2] = {~0UL, ~0UL};
  // The only zeros here are from bit 64 up, beyond size 40, so the size is returned.
  EXPECT_EQ(find_next_zero_bit(ones, 40, 0), 40UL);
  // This clears bit 40 (bit 8 of word 1). At size 40 that bit lies outside the map; at 41 it is
  // found.
  ones[1] = ~0UL ^ (1UL << 8);
  EXPECT_EQ(find_next_zero_bit(ones, 40, 5), 40UL);
  EXPECT_EQ(find_next_zero_bit(ones, 41, 5), 40UL);
}

TEST(Bitmap, HexParseTable) {
  for (const auto &c : bitmap_cases::hex_parse) {
    unsigned long m[4];
    ::memset(m, 0xa5, sizeof(m));
    int r = bitmap_parse(c.text, ::strlen(c.text), m, c.nbits);
    EXPECT_EQ(r, c.err) << '"' << c.text << "\" nbits " << c.nbits;
    if (!c.err && !r)
      for (unsigned k = 0; k < BITS_TO_LONGS(c.nbits); k++)
        EXPECT_EQ(m[k], c.words[k]) << '"' << c.text << "\" word " << k;
  }
}

TEST(Bitmap, HexParseStopsAtTheGivenLengthAndAtNul) {
  unsigned long m[2];
  // Length 2 limits the text to "12", so the chunk after the comma never reaches the map.
  EXPECT_EQ(bitmap_parse("12,34", 2, m, 64), 0);
  EXPECT_EQ(m[0], 0x12UL);
  EXPECT_EQ(bitmap_parse("12,34", 3, m, 64), 0);  // the comma ends at the length
  EXPECT_EQ(m[0], 0x12UL);
  const char nul[] = "ab\0cd";
  // The NUL at index 2 ends the text before the length of 5 is reached.
  EXPECT_EQ(bitmap_parse(nul, 5, m, 64), 0);
  EXPECT_EQ(m[0], 0xabUL);
}

TEST(Bitmap, ListParseTable) {
  for (const auto &c : bitmap_cases::list_parse) {
    unsigned long m[4];
    ::memset(m, 0xa5, sizeof(m));
    int r = bitmap_parselist(c.text, m, c.nbits);
    EXPECT_EQ(r, c.err) << '"' << c.text << "\" nbits " << c.nbits;
    if (!c.err && !r)
      for (unsigned k = 0; k < BITS_TO_LONGS(c.nbits); k++)
        EXPECT_EQ(m[k] & (k == BITS_TO_LONGS(c.nbits) - 1 ? BITMAP_LAST_WORD_MASK(c.nbits) : ~0UL), c.words[k])
            << '"' << c.text << "\" word " << k;
  }
}

// Grouped ranges in sequence and in one text: each starts counting afresh.
TEST(Bitmap, GroupedRangesStartAfresh) {
  unsigned long m[2];
  // Use 2 of each group of 3 from bit 0: bits 0, 1, 3 and 4, which is 0x1b.
  ASSERT_EQ(bitmap_parselist("0-4:2/3", m, 64), 0);  // 0,1 3,4 ... ends mid-group
  EXPECT_EQ(m[0], 0x1bUL);
  ASSERT_EQ(bitmap_parselist("8-13:1/2", m, 64), 0);
  // This yields bits 8, 10 and 12. The earlier 0x1b is gone, so each parse replaces the map rather
  // than adding to it.
  EXPECT_EQ(m[0], 0x1500UL);
  ASSERT_EQ(bitmap_parselist("0-4:2/3,8-13:1/2", m, 64), 0);
  // Within one text the ranges add up, and the second counts its groups from its own start, 8.
  EXPECT_EQ(m[0], 0x151bUL);
}

TEST(Bitmap, UserParsersReadUserMemory) {
  unsigned long m[1];
  varnu::host::user_space space;
  // One mapped page holds "ff0,1-3" at its start and "ab" in its last two bytes.
  space.map(0x10000, 4096);
  space.poke(0x10000, "ff0,1-3", 7);
  space.poke(0x10ffe, "ab", 2);
  varnu::host::user_thread_scope as_user(space);
  const char *u = reinterpret_cast<const char *>(0x10000);
  EXPECT_EQ(bitmap_parse_user(u, 3, m, 32), 0);
  EXPECT_EQ(m[0], 0xff0UL);
  // u + 4 points at "1-3", which sets bits 1 to 3, giving 0xe.
  EXPECT_EQ(bitmap_parselist_user(u + 4, 3, m, 32), 0);
  EXPECT_EQ(m[0], 0xeUL);
  // Text that runs into an unmapped page, or names the kernel half.
  EXPECT_EQ(bitmap_parse_user(reinterpret_cast<const char *>(0x10ffe), 4, m, 32), -EFAULT);
  EXPECT_EQ(bitmap_parselist_user(reinterpret_cast<const char *>(0x80000000), 1, m, 32), -EFAULT);
}

std::string print(bool list, const unsigned long *m, int nbits, size_t page_offset = 0) {
  // The fresh page is filled with 'x', so unwritten bytes stand out and the NUL after the output
  // can be checked.
  char *page = static_cast<char *>(aligned_alloc(4096, 4096));
  ::memset(page, 'x', 4096);
  // page_offset moves the output toward the page end, leaving the printer 4096 - page_offset
  // bytes.
  int n = bitmap_print_to_pagebuf(list, page + page_offset, m, nbits);
  std::string s(page + page_offset, n);
  if (page_offset < 4095) EXPECT_EQ(page[page_offset + n], 0);
  free(page);
  return s;
}

TEST(Bitmap, PrintTable) {
  for (const auto &c : bitmap_cases::print) {
    unsigned long m[2] = {c.words[0], c.words[1]};
    EXPECT_EQ(print(false, m, c.nbits), c.hex) << c.nbits;
    EXPECT_EQ(print(true, m, c.nbits), c.list) << c.nbits;
  }
}

TEST(Bitmap, PrintStaysWithinThePage) {
  unsigned long m[8];
  // Here 0x55555555 sets every even bit, so the list reads 0,2,4,... up to 254.
  for (int i = 0; i < 8; i++) m[i] = 0x55555555;  // 128 single bits: a long list
  // The output is cut to fit the room left, NUL included, with no newline. One byte leaves "", two
  // give "0", eight give "0,2,4,6" (7 characters plus NUL), and five give "5555" in hex.
  EXPECT_EQ(print(true, m, 256, 4096 - 1), "");
  EXPECT_EQ(print(true, m, 256, 4096 - 2), "0");
  EXPECT_EQ(print(true, m, 256, 4096 - 8), "0,2,4,6");
  EXPECT_EQ(print(false, m, 64, 4096 - 5), "5555");
  // From offset 100 the whole list fits and keeps its newline.
  std::string full = print(true, m, 256, 100);
  EXPECT_EQ(full.substr(0, 8), "0,2,4,6,");
  EXPECT_EQ(full.back(), '\n');
}

// Printing a random map as a list and parsing it back gives the same map.
TEST(Bitmap, ListPrintParseRoundTrip) {
  std::mt19937 rng(4242);
  for (int iter = 0; iter < 200; iter++) {
    unsigned nbits = kSizes[rng() % std::size(kSizes)];
    map m = random_map(rng, nbits);
    std::string text = print(true, m.w, nbits);
    unsigned long back[kMaxWords];
    ASSERT_EQ(bitmap_parselist(text.c_str(), back, nbits), 0) << text;
    EXPECT_TRUE(__bitmap_equal(back, m.w, nbits)) << text;
    std::string hex = print(false, m.w, nbits);
    // The hex text is parsed at its full length, the trailing newline included.
    ASSERT_EQ(bitmap_parse(hex.c_str(), hex.size(), back, nbits), 0) << hex;
    EXPECT_TRUE(__bitmap_equal(back, m.w, nbits)) << hex;
  }
}

// ---- Randomized checks against the model --------------------------------

class BitmapModel : public testing::TestWithParam<unsigned> {};

TEST_P(BitmapModel, LogicCountAndSearch) {
  const unsigned nbits = GetParam();
  // Seeding from nbits gives each size its own repeatable stream.
  std::mt19937 rng(nbits * 7919);
  for (int iter = 0; iter < 60; iter++) {
    map a = random_map(rng, nbits), b = random_map(rng, nbits);
    model ma = to_model(a.w, nbits), mb = to_model(b.w, nbits);
    map d;
    bool any_and = false, any_andnot = false, inter = false, subset = true;
    int weight = 0;
    for (unsigned i = 0; i < nbits; i++) {
      any_and |= ma[i] && mb[i];
      any_andnot |= ma[i] && !mb[i];
      inter |= ma[i] && mb[i];
      subset &= !ma[i] || mb[i];
      weight += ma[i];
    }
    // __bitmap_and returns whether any result bit is set; the bits themselves are checked one by
    // one below.
    EXPECT_EQ(__bitmap_and(d.w, a.w, b.w, nbits), any_and);
    for (unsigned i = 0; i < nbits; i++) ASSERT_EQ(test_bit(i, d.w), ma[i] && mb[i]);
    EXPECT_EQ(__bitmap_andnot(d.w, a.w, b.w, nbits), any_andnot);
    for (unsigned i = 0; i < nbits; i++) ASSERT_EQ(test_bit(i, d.w), ma[i] && !mb[i]);
    __bitmap_or(d.w, a.w, b.w, nbits);
    for (unsigned i = 0; i < nbits; i++) ASSERT_EQ(test_bit(i, d.w), ma[i] || mb[i]);
    __bitmap_xor(d.w, a.w, b.w, nbits);
    for (unsigned i = 0; i < nbits; i++) ASSERT_EQ(test_bit(i, d.w), ma[i] != mb[i]);
    __bitmap_complement(d.w, a.w, nbits);
    for (unsigned i = 0; i < nbits; i++) ASSERT_EQ(test_bit(i, d.w), !ma[i]);
    EXPECT_EQ(__bitmap_intersects(a.w, b.w, nbits), inter);
    EXPECT_EQ(__bitmap_subset(a.w, b.w, nbits), subset);
    EXPECT_EQ(__bitmap_weight(a.w, nbits), weight);
    EXPECT_EQ(__bitmap_equal(a.w, a.w, nbits), 1);
    map a2 = a;
    // a2 flips every bit at or above nbits: whole words past the last one in use, plus the bits
    // outside BITMAP_LAST_WORD_MASK. At nbits 40, bits 8-31 of word 1 and words 2-7 flip.
    for (unsigned k = BIT_WORD(nbits - 1) + 1; k < kMaxWords; k++) a2.w[k] = ~a.w[k];
    a2.w[BIT_WORD(nbits - 1)] ^= ~BITMAP_LAST_WORD_MASK(nbits);
    EXPECT_EQ(__bitmap_equal(a.w, a2.w, nbits), 1) << "junk above nbits counted";
    // Flipping one meaningful bit must then make the maps differ.
    __change_bit(rng() % nbits, a2.w);
    EXPECT_EQ(__bitmap_equal(a.w, a2.w, nbits), 0);
    EXPECT_EQ(bitmap_empty(a.w, nbits), weight == 0);
    EXPECT_EQ(bitmap_full(a.w, nbits), weight == static_cast<int>(nbits));

    // Searches from every start.
    for (unsigned s = 0; s <= nbits; s++) {
      // nbits is the expected answer when nothing is found, and the loop includes s == nbits.
      unsigned long want = nbits, wantz = nbits;
      for (unsigned i = s; i < nbits; i++)
        if (ma[i]) {
          want = i;
          break;
        }
      for (unsigned i = s; i < nbits; i++)
        if (!ma[i]) {
          wantz = i;
          break;
        }
      ASSERT_EQ(find_next_bit(a.w, nbits, s), want) << s;
      ASSERT_EQ(find_next_zero_bit(a.w, nbits, s), wantz) << s;
    }
    unsigned long last = nbits;
    // The i-- > 0 form visits nbits - 1 down to 0 without unsigned wraparound.
    for (unsigned i = nbits; i-- > 0;)
      if (ma[i]) {
        last = i;
        break;
      }
    EXPECT_EQ(find_last_bit(a.w, nbits), last);
  }
}

TEST_P(BitmapModel, RangesAndShifts) {
  const unsigned nbits = GetParam();
  std::mt19937 rng(nbits * 104729);
  for (int iter = 0; iter < 60; iter++) {
    map a = random_map(rng, nbits);
    model ma = to_model(a.w, nbits);
    // start is below nbits and count is at most nbits - start, so the range never passes nbits;
    // count may be 0.
    unsigned start = rng() % nbits, count = rng() % (nbits - start + 1);
    map s = a, c = a;
    bitmap_set(s.w, start, count);
    bitmap_clear(c.w, start, count);
    for (unsigned i = 0; i < nbits; i++) {
      bool in = i >= start && i < start + count;
      ASSERT_EQ(test_bit(i, s.w), in || ma[i]) << start << "+" << count << " bit " << i;
      ASSERT_EQ(test_bit(i, c.w), !in && ma[i]) << start << "+" << count << " bit " << i;
    }
    // Words past the range are untouched.
    for (unsigned k = BITS_TO_LONGS(nbits); k < kMaxWords; k++) ASSERT_EQ(s.w[k], a.w[k]);

    // The shift may exceed nbits by up to 39, where no meaningful bit survives.
    unsigned shift = rng() % (nbits + 40);
    for (bool in_place : {false, true}) {
      map r = a, l = a;
      map dr, dl;
      ::memset(&dr, 0xcc, sizeof(dr));
      ::memset(&dl, 0xcc, sizeof(dl));
      // In place, the source is its own destination. Otherwise the destination is prefilled with
      // 0xcc so that unwritten bits show.
      unsigned long *rd = in_place ? r.w : dr.w, *ld = in_place ? l.w : dl.w;
      __bitmap_shift_right(rd, r.w, shift, nbits);
      __bitmap_shift_left(ld, l.w, shift, nbits);
      for (unsigned i = 0; i < nbits; i++) {
        // After a right shift, bit i takes bit i + shift; after a left shift, bit i - shift. Bits
        // shifted in are zero.
        ASSERT_EQ(test_bit(i, rd), i + shift < nbits && ma[i + shift]) << "right " << shift << " bit " << i;
        ASSERT_EQ(test_bit(i, ld), i >= shift && ma[i - shift]) << "left " << shift << " bit " << i;
      }
      // Whole words above a right shift's result are zeroed.
      unsigned keep = nbits > shift ? nbits - shift : 0;
      for (unsigned k = BITS_TO_LONGS(keep); k < BITS_TO_LONGS(nbits); k++) ASSERT_EQ(rd[k], 0UL);
    }
  }
}

TEST_P(BitmapModel, RemapOntoFold) {
  const unsigned nbits = GetParam();
  std::mt19937 rng(nbits * 31337);
  for (int iter = 0; iter < 40; iter++) {
    map src = random_map(rng, nbits), old = random_map(rng, nbits), nw = random_map(rng, nbits);
    // Every seventh iteration the new map is empty, which the model treats as remapping nothing.
    if (iter % 7 == 0) ::memset(&nw, 0, sizeof(nw));
    model ms = to_model(src.w, nbits), mo = to_model(old.w, nbits), mn = to_model(nw.w, nbits);
    std::vector<unsigned> old_set, new_set;
    for (unsigned i = 0; i < nbits; i++) {
      if (mo[i]) old_set.push_back(i);
      if (mn[i]) new_set.push_back(i);
    }
    // A bit that is the n-th set bit of old maps to the (n mod weight of new)-th set bit of new;
    // other bits stay. For example, with old {2,5} and new {1}, bit 5 has ordinal 1, and 1 % 1 = 0
    // selects bit 1.
    auto remap_bit = [&](unsigned b) -> unsigned {
      auto it = std::find(old_set.begin(), old_set.end(), b);
      if (it == old_set.end() || new_set.empty()) return b;
      return new_set[(it - old_set.begin()) % new_set.size()];
    };
    for (unsigned b = 0; b < nbits; b++) {
      // This gives b's ordinal among old's set bits, or -1 when b is clear in old.
      int ord = mo[b] ? static_cast<int>(std::find(old_set.begin(), old_set.end(), b) - old_set.begin()) : -1;
      ASSERT_EQ(bitmap_pos_to_ord(old.w, b, nbits), ord);
      ASSERT_EQ(bitmap_bitremap(b, old.w, nw.w, nbits), static_cast<int>(remap_bit(b)));
    }
    for (unsigned n = 0; n < nbits + 2; n++)
      ASSERT_EQ(bitmap_ord_to_pos(old.w, n, nbits), n < old_set.size() ? old_set[n] : nbits);

    map dst;
    ::memset(&dst, 0xcc, sizeof(dst));
    bitmap_remap(dst.w, src.w, old.w, nw.w, nbits);
    model want(nbits);
    for (unsigned b = 0; b < nbits; b++)
      if (ms[b]) want[remap_bit(b)] = true;
    EXPECT_EQ(to_model(dst.w, nbits), want);

    ::memset(&dst, 0xcc, sizeof(dst));
    bitmap_onto(dst.w, src.w, old.w, nbits);
    model onto(nbits);
    // Source bit m, for m below old's weight, sets old's m-th set bit. With old {3,9}, source bit
    // 0 sets 3 and bit 1 sets 9; higher source bits are dropped.
    for (size_t m = 0; m < old_set.size(); m++)
      if (ms[m]) onto[old_set[m]] = true;
    EXPECT_EQ(to_model(dst.w, nbits), onto);

    unsigned size = 1 + rng() % nbits;
    ::memset(&dst, 0xcc, sizeof(dst));
    bitmap_fold(dst.w, src.w, size, nbits);
    model fold(nbits);
    // Source bit b goes to b % size, and size runs from 1 to nbits.
    for (unsigned b = 0; b < nbits; b++)
      if (ms[b]) fold[b % size] = true;
    EXPECT_EQ(to_model(dst.w, nbits), fold);

    // dst equal to the source: nothing is done.
    map same = src;
    bitmap_remap(same.w, same.w, old.w, nw.w, nbits);
    bitmap_onto(same.w, same.w, old.w, nbits);
    bitmap_fold(same.w, same.w, size, nbits);
    EXPECT_EQ(0, ::memcmp(&same, &src, sizeof(src)));
  }
}

// Each size in kSizes runs all three model tests.
INSTANTIATE_TEST_SUITE_P(Sizes, BitmapModel, testing::ValuesIn(kSizes));

}  // namespace
