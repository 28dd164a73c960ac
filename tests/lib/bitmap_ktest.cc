// The bitmap text cases in the test image.
#include "host/ktest.h"

#include <varnu/bitmap.h>
#include <varnu/string.h>

#include "lib/bitmap_cases.h"

namespace {

using namespace varnu;

KTEST_TABLE(LibBitmap, HexParse, bitmap_cases::hex_parse, c) {
  unsigned long m[4];
  // The 0xa5 fill makes any word the parser did not write differ from its expected value.
  varnu::memset(m, 0xa5, sizeof(m));
  int r = bitmap_parse(c.text, static_cast<unsigned>(strlen(c.text)), m, c.nbits);
  KTEST_EXPECT_EQ(r, c.err);
  // Words are compared only when both the table and the parser report success; a failed parse may
  // leave any contents.
  if (!c.err && !r)
    for (int k = 0; k < static_cast<int>(BITS_TO_LONGS(c.nbits)); k++) KTEST_EXPECT_EQ(m[k], c.words[k]);
}

KTEST_TABLE(LibBitmap, ListParse, bitmap_cases::list_parse, c) {
  unsigned long m[4];
  varnu::memset(m, 0xa5, sizeof(m));
  int r = bitmap_parselist(c.text, m, c.nbits);
  KTEST_EXPECT_EQ(r, c.err);
  if (!c.err && !r) {
    // The expected words hold no bits at or past nbits, so the last word is masked before
    // comparing.
    unsigned last = BITS_TO_LONGS(c.nbits) - 1;
    for (unsigned k = 0; k <= last; k++)
      KTEST_EXPECT_EQ(m[k] & (k == last ? BITMAP_LAST_WORD_MASK(c.nbits) : ~0UL), c.words[k]);
  }
}

// The buffer is page-aligned and page-sized, the space bitmap_print_to_pagebuf writes into.
alignas(4096) char page[4096];

KTEST_TABLE(LibBitmap, Print, bitmap_cases::print, c) {
  unsigned long m[2] = {c.words[0], c.words[1]};
  for (int list = 0; list < 2; list++) {
    const char *want = list ? c.list : c.hex;
    varnu::memset(page, 'x', sizeof(page));
    int n = bitmap_print_to_pagebuf(list, page, m, c.nbits);
    // The count excludes the terminating NUL, which must sit right after the text.
    KTEST_EXPECT_EQ(static_cast<size_t>(n), strlen(want));
    KTEST_EXPECT_EQ(memcmp(page, want, strlen(want)), 0);
    KTEST_EXPECT_EQ(page[n], 0);
  }
}

}  // namespace
