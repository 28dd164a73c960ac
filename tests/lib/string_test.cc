// String and memory routines: the edge-case tables, and randomized
// differential loops against the host C library for the routines with the
// standard meaning.  Buffers are allocated to their exact size so the
// address checker catches any read past a given length or a terminator.
#include <strings.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"

#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/string.h>

#include "lib/string_cases.h"

namespace {

using namespace string_cases;

// Collapses a comparison result to -1, 0 or 1, since two implementations need only agree on the
// sign; for example -7 and -1 both become -1.
int sgn(int v) { return (v > 0) - (v < 0); }

// A heap copy of exactly `n` bytes (no terminator added).
std::unique_ptr<char[]> exact(const char *s, size_t n) {
  // For n of zero one byte is still allocated but nothing is copied, so that byte's content is
  // indeterminate.
  std::unique_ptr<char[]> p(new char[n ? n : 1]);
  std::memcpy(p.get(), s, n);
  return p;
}
// Includes the terminator, so "ab" becomes 3 bytes and any read past the terminator leaves the
// allocation.
std::unique_ptr<char[]> exact(const std::string &s) { return exact(s.c_str(), s.size() + 1); }

// ---- Tables ------------------------------------------------------------------

TEST(String, StrscpyTable) {
  // Each case runs at 16 offset pairs; offsets that are not multiples of the word size force the
  // byte-at-a-time path.
  for (const auto &c : strscpy_table) {
    SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size));
    // Aligned and misaligned destinations and sources: word path and byte path.
    for (int doff = 0; doff < 4; doff++) {
      for (int soff = 0; soff < 4; soff++) {
        // Zero fill means any bytes of src after the copied string are zero, giving the word path
        // defined bytes to load.
        alignas(8) char src[32] = {};
        alignas(8) char dst[32];
        // The 0x55 fill marks untouched bytes; any byte that differs afterwards was written by the
        // routine.
        std::memset(dst, 0x55, sizeof(dst));
        std::strcpy(src + soff, c.src);
        EXPECT_EQ(varnu::strscpy(dst + doff, src + soff, c.size), c.ret);
        if (c.dst) {
          EXPECT_STREQ(dst + doff, c.dst);
        } else {
          // A case with no expected string must leave even the first destination byte alone, as
          // for a size of zero.
          EXPECT_EQ(dst[doff], 0x55);
        }
        // Nothing at or past doff + size may be written; with doff 2 and size 5, indexes 7 through
        // 31 are checked.
        for (size_t i = doff + c.size; i < sizeof(dst); i++) ASSERT_EQ(dst[i], 0x55) << "wrote at " << i;
      }
    }
  }
}

// Only the word holding the terminator may change: with a 4-aligned dst and the terminator at
// index 2, bytes 2 and 3 are zero and index 4 onward keeps 0x55.
TEST(String, StrscpyWordPathZeroesBytesAfterTheTerminator) {
  alignas(4) char src[8] = {'a', 'b', 0, 'X', 'Y', 'Z', 0, 0};
  alignas(4) char dst[8];
  std::memset(dst, 0x55, sizeof(dst));
  EXPECT_EQ(varnu::strscpy(dst, src, sizeof(dst)), 2);
  EXPECT_EQ(dst[2], 0);
  EXPECT_EQ(dst[3], 0);  // same word as the terminator: written as zero
  EXPECT_EQ(dst[4], 0x55);  // next word: untouched
}

// Cases with no expected string must not write the first byte, and no byte from c.size onward may
// change.
TEST(String, StrlcpyTable) {
  for (const auto &c : strlcpy_table) {
    char dst[16];
    std::memset(dst, 0x55, sizeof(dst));
    EXPECT_EQ(varnu::strlcpy(dst, c.src, c.size), c.ret) << c.src;
    if (c.dst)
      EXPECT_STREQ(dst, c.dst);
    else
      EXPECT_EQ(dst[0], 0x55);
    for (size_t i = c.size; i < sizeof(dst); i++) ASSERT_EQ(dst[i], 0x55);
  }
}

// dst holds dst0 and its terminator, and 0x55 after that, so writes at or beyond the size bound
// show up.
TEST(String, StrlcatTable) {
  for (const auto &c : strlcat_table) {
    char dst[16];
    std::memset(dst, 0x55, sizeof(dst));
    std::strcpy(dst, c.dst0);
    EXPECT_EQ(varnu::strlcat(dst, c.src, c.size), c.ret) << c.dst0 << " + " << c.src;
    EXPECT_STREQ(dst, c.dst);
    for (size_t i = c.size; i < sizeof(dst); i++) ASSERT_EQ(dst[i], 0x55);
  }
}

// An existing string of length 5 with a size of 5 leaves no room at all; the call is expected to
// abort with a message containing "BUG at".
TEST(StringDeathTest, StrlcatOnAFullDestinationIsABug) {
  char dst[8] = "abcde";
  EXPECT_DEATH(varnu::strlcat(dst, "x", 5), "BUG at");
  // The death runs in a child process, so this checks that the parent's buffer still holds the
  // original text.
  EXPECT_STREQ(dst, "abcde");
}

TEST(String, StrncatTable) {
  for (const auto &c : strncat_table) {
    char dst[16];
    std::strcpy(dst, c.dst0);
    // strncat must return its destination pointer as well as produce the expected text.
    EXPECT_EQ(varnu::strncat(dst, c.src, c.count), dst);
    EXPECT_STREQ(dst, c.dst);
  }
}

TEST(String, SysfsStreqTable) {
  for (const auto &c : sysfs_streq_table)
    EXPECT_EQ(varnu::sysfs_streq(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
}

// Rows of the sign table are reused for strncasecmp with their own n, expecting the same sign; the
// second table checks exact return values.
TEST(String, CaseCompareTables) {
  for (const auto &c : strcasecmp_table) {
    EXPECT_EQ(sgn(varnu::strcasecmp(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sgn(varnu::strncasecmp(c.a, c.b, c.n)), c.sign) << c.a << " vs " << c.b;
  }
  for (const auto &c : strncasecmp_table)
    EXPECT_EQ(varnu::strncasecmp(c.a, c.b, c.n), c.ret) << c.a << " vs " << c.b << " n " << c.n;
}

// strim may return a pointer past leading whitespace; the offset from the buffer start is the
// number of bytes skipped.
TEST(String, StrimTable) {
  for (const auto &c : strim_table) {
    auto buf = exact(std::string(c.in));
    char *r = varnu::strim(buf.get());
    EXPECT_EQ(static_cast<size_t>(r - buf.get()), c.offset) << '"' << c.in << '"';
    EXPECT_STREQ(r, c.out);
  }
}

TEST(String, StrnstrTable) {
  for (const auto &c : strnstr_table) {
    // s1 is handed over with exactly max(len, strlen + 1) bytes.
    size_t n = std::max(c.len, std::strlen(c.s1) + 1);
    // Bytes after the terminator, up to len, are filled with 'Z' so every byte the search may read
    // has a defined value.
    std::vector<char> tmp(n, 'Z');
    std::memcpy(tmp.data(), c.s1, std::strlen(c.s1) + 1);
    auto s1 = exact(tmp.data(), n);
    char *r = varnu::strnstr(s1.get(), c.s2, c.len);
    EXPECT_EQ(r ? static_cast<int>(r - s1.get()) : -1, c.offset) << c.s1 << " / " << c.s2 << " len " << c.len;
  }
  // Only len bytes of an unterminated text are read.
  auto s1 = exact("abcdef", 6);
  // "ef" starts at offset 4 and ends inside the 6 bytes; "fg" would need a seventh byte, so the
  // search must fail without reading it.
  EXPECT_EQ(varnu::strnstr(s1.get(), "ef", 6), s1.get() + 4);
  EXPECT_EQ(varnu::strnstr(s1.get(), "fg", 6), nullptr);
}

TEST(String, StrnchrTable) {
  for (const auto &c : strnchr_table) {
    auto s = exact(std::string(c.s));
    char *r = varnu::strnchr(s.get(), c.count, c.c);
    EXPECT_EQ(r ? static_cast<int>(r - s.get()) : -1, c.offset) << c.s << " count " << c.count;
  }
  auto s = exact("abc", 3);  // unterminated: the count bounds the search
  EXPECT_EQ(varnu::strnchr(s.get(), 3, 'z'), nullptr);
}

// A null entry sits at index 2 so the table can check how entries after it are treated under
// different counts.
TEST(String, MatchStringTable) {
  const char *const array[] = {"a", "b", nullptr, "c"};
  for (const auto &c : match_string_table)
    EXPECT_EQ(varnu::match_string(array, c.n, c.s), c.ret) << c.s << " n " << c.n;
}

TEST(String, SearchEdgeCases) {
  const char s[] = "hello";
  // Searching for zero finds the terminator itself, at offset 5 of "hello".
  EXPECT_EQ(varnu::strchr(s, 0), s + 5);
  EXPECT_EQ(varnu::strrchr(s, 0), s + 5);
  EXPECT_EQ(varnu::strchrnul(s, 'z'), s + 5);
  EXPECT_EQ(varnu::strchrnul(s, 'l'), s + 2);
  EXPECT_EQ(varnu::strstr(s, ""), s);
  const char *empty = "";
  EXPECT_EQ(varnu::strstr(empty, ""), empty);
  EXPECT_EQ(varnu::strstr(empty, "a"), nullptr);
  // 'l' + 256 is 364, whose low byte is 'l', so the first 'l' at offset 2 must be found.
  EXPECT_EQ(varnu::strchr(s, 'l' + 256), s + 2);  // compared as an 8-bit char

  char area[8] = "abcdefg";
  // When the byte is absent memscan returns the end of the area, area + 7, where memchr returns
  // null.
  EXPECT_EQ(varnu::memscan(area, 'z', 7), area + 7);
  EXPECT_EQ(varnu::memchr(area, 'z', 7), nullptr);
  EXPECT_EQ(varnu::memscan(area, 'c', 7), area + 2);

  const char *spaced = " \t\n\v\f\r\xA0x";
  // All seven leading bytes, including 0xA0, count as space, so the result points at 'x'.
  EXPECT_EQ(varnu::skip_spaces(spaced), spaced + 7);
}

TEST(String, MemchrInv) {
  // 17 bytes at an odd address, the last one different.
  alignas(8) unsigned char buf[40];
  std::memset(buf, 0x3c, sizeof(buf));
  // Starting at buf + 1, 17 bytes cover indexes 1 through 17, so index 17 is the last byte
  // checked; 16 bytes stop at index 16 and see only equal bytes.
  buf[1 + 16] = 0x3d;
  void *last = buf + 17;
  EXPECT_EQ(varnu::memchr_inv(buf + 1, 0x3c, 17), last);
  EXPECT_EQ(varnu::memchr_inv(buf + 1, 0x3c, 16), nullptr);
  // 0x3c + 256 compares as 0x3c; 18 bytes from buf cover indexes 0 through 17, so the first
  // difference is again index 17.
  EXPECT_EQ(varnu::memchr_inv(buf, 0x3c + 256, 18), last);

  // Every start offset and length, with a differing byte at every position;
  // the area is allocated to its exact end.
  for (size_t off = 0; off < 8; off++) {
    for (size_t n = 0; n <= 40; n++) {
      for (size_t pos = 0; pos <= n; pos++) {
        // The allocation is off + n + 1 bytes, so the checked area starts off bytes into it and
        // ends one byte before its end.
        auto alloc = std::make_unique<unsigned char[]>(off + n + 1);
        unsigned char *area = alloc.get() + off;
        std::memset(area, 0xa5, n);
        // A single bit is flipped, chosen by position: at pos 9 the byte becomes 0xa5 ^ 0x02,
        // which is 0xa7.
        if (pos < n) area[pos] = static_cast<unsigned char>(0xa5 ^ (1 << (pos % 8)));
        // pos equal to n means no byte differs, so null is expected.
        void *want = pos < n ? area + pos : nullptr;
        ASSERT_EQ(varnu::memchr_inv(area, 0xa5, n), want) << "off " << off << " n " << n << " pos " << pos;
      }
    }
  }
}

// "a,,b;c" gives a, an empty token between the adjacent commas, b and c; after the last token s is
// null and further calls return null.
TEST(String, StrsepSplitsAtEveryDelimiter) {
  char buf[] = "a,,b;c";
  char *s = buf;
  std::vector<std::string> tokens;
  while (char *t = varnu::strsep(&s, ",;")) tokens.push_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(varnu::strsep(&s, ","), nullptr);
}

TEST(String, StrreplaceReturnsTheTerminator) {
  char buf[] = "a/b/c";
  // The result points at the terminator, buf + 5, not at the start of the string.
  EXPECT_EQ(varnu::strreplace(buf, '/', '!'), buf + 5);
  EXPECT_STREQ(buf, "a!b!c");
}

TEST(String, MemzeroExplicit) {
  // Bytes 0 and 32 are guards around the 31 bytes that must become zero.
  unsigned char key[33];
  std::memset(key, 0xff, sizeof(key));
  varnu::memzero_explicit(key + 1, 31);
  EXPECT_EQ(key[0], 0xff);
  EXPECT_EQ(key[32], 0xff);
  for (int i = 1; i < 32; i++) EXPECT_EQ(key[i], 0);
}

// ---- Character classes ---------------------------------------------------------

TEST(Ctype, ClassesOfEveryCode) {
  for (int c = 0; c < 256; c++) {
    SCOPED_TRACE(c);
    // Uppercase covers A-Z and 0xC0 through 0xDE except 0xD7.
    bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
    // Lowercase covers a-z and 0xDF through 0xFF except 0xF7.
    bool lower = (c >= 'a' && c <= 'z') || (c >= 0xDF && c != 0xF7);
    bool digit = c >= '0' && c <= '9';
    // 0x09 through 0x0D, the space and 0xA0 are the space class.
    bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0;
    bool hexletter = (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    // Controls are below 0x20 and 0x7F through 0x9F.
    bool cntrl = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    EXPECT_EQ(varnu::isupper(c), upper);
    EXPECT_EQ(varnu::islower(c), lower);
    EXPECT_EQ(varnu::isdigit(c), digit);
    EXPECT_EQ(varnu::isspace(c), space);
    EXPECT_EQ(varnu::iscntrl(c), cntrl);
    EXPECT_EQ(varnu::isalpha(c), upper || lower);
    EXPECT_EQ(varnu::isalnum(c), upper || lower || digit);
    EXPECT_EQ(varnu::isxdigit(c), digit || hexletter);
    // tolower adds 32 to each uppercase code, so 0xC0 becomes 0xE0 and 0xDE becomes 0xFE; all
    // other codes are returned unchanged.
    EXPECT_EQ(varnu::tolower(c), upper ? c + 32 : c);
    EXPECT_EQ((varnu::_ctype[c] & varnu::_SP) != 0, c == 0x20 || c == 0xA0);
    // Printable: a letter, digit, punctuation or hard space.
    EXPECT_EQ(varnu::isprint(c), (varnu::_ctype[c] & 0x97) != 0);
    // Printable means neither a control nor a space other than 0x20 and 0xA0, so a tab is excluded
    // but 0xA0 is included.
    EXPECT_EQ(varnu::isprint(c), !cntrl && !(space && c != 0x20 && c != 0xA0));
    // Passing a signed char gives the same class.
    EXPECT_EQ(varnu::_ctype[c], varnu::__ismask(static_cast<signed char>(c)));
    // In the C locale the host assigns no class to bytes above 0x7F, so only the lower half can be
    // compared with it.
    if (c < 0x80) {
      // The ASCII half agrees with the host C library in the C locale.
      EXPECT_EQ(varnu::ispunct(c), ::ispunct(c) != 0);
      EXPECT_EQ(varnu::isgraph(c), ::isgraph(c) != 0);
      EXPECT_EQ(varnu::toupper(c), ::toupper(c));
    }
  }
  // 0xE0 maps to 0xC0, while 0xDF, 0xFF and 0xF7 have no uppercase mapping and come back
  // unchanged.
  EXPECT_EQ(varnu::toupper(0xE0), 0xC0);
  EXPECT_EQ(varnu::toupper(0xDF), 0xDF);
  EXPECT_EQ(varnu::toupper(0xFF), 0xFF);
  EXPECT_EQ(varnu::toupper(0xF7), 0xF7);
}

// ---- Differential loops against the host C library ----------------------------

// Random texts over a small alphabet (so that searches hit), with bytes of
// both halves and of both cases.
class Texts {
 public:
  // A fixed seed makes each run draw the same texts, so a failing iteration number can be
  // reproduced.
  explicit Texts(unsigned seed) : rng_(seed) {}
  std::string text(size_t max_len) {
    // sizeof(alphabet) - 1 leaves out the terminator, so generated texts never contain a zero byte
    // and c_str() length equals size().
    static const char alphabet[] = "abcABC \t\x80\xE0\xC0\xFFz";
    // Lengths run from 0 through max_len inclusive.
    size_t len = rng_() % (max_len + 1);
    std::string s;
    for (size_t i = 0; i < len; i++) s += alphabet[rng_() % (sizeof(alphabet) - 1)];
    return s;
  }
  std::string ascii(size_t max_len) {
    // Besides letters this set holds bytes just outside the A-Z and a-z ranges, so
    // case-insensitive comparison meets neighbours of the letter ranges.
    static const char alphabet[] = "abcABC[]_@`{";
    size_t len = rng_() % (max_len + 1);
    std::string s;
    for (size_t i = 0; i < len; i++) s += alphabet[rng_() % (sizeof(alphabet) - 1)];
    return s;
  }
  // Raw draws come from the same stream as the texts, so one seed fixes every choice the test
  // makes.
  unsigned operator()() { return rng_(); }

 private:
  std::mt19937 rng_;
};

template <typename T>
ptrdiff_t off(const T *r, const char *base) {
  // Turns a result into an offset from base, with null as -1, so results from two implementations
  // compare as plain numbers.
  return r ? reinterpret_cast<const char *>(r) - base : -1;
}

TEST(StringDifferential, SearchRoutines) {
  Texts gen(2024);
  for (int iter = 0; iter < 20000; iter++) {
    std::string hs = gen.text(40), set = gen.text(4), needle = gen.text(3);
    auto s = exact(hs);
    const char *p = s.get();
    // An empty set gives '\0', which makes the character searches look for the terminator.
    char c = set.empty() ? '\0' : set[0];
    auto ctx = [&] { return testing::Message() << "iter " << iter; };

    ASSERT_EQ(varnu::strlen(p), ::strlen(p)) << ctx();
    // max runs from 0 to 47 while texts are at most 40 bytes, so both the bound and the terminator
    // can end strnlen.
    size_t max = gen() % 48;
    ASSERT_EQ(varnu::strnlen(p, max), ::strnlen(p, max)) << ctx();
    ASSERT_EQ(off(varnu::strchr(p, c), p), off(::strchr(p, c), p)) << ctx();
    ASSERT_EQ(off(varnu::strrchr(p, c), p), off(::strrchr(p, c), p)) << ctx();
    ASSERT_EQ(off(varnu::strchrnul(p, c), p), off(::strchrnul(p, c), p)) << ctx();
    ASSERT_EQ(varnu::strspn(p, set.c_str()), ::strspn(p, set.c_str())) << ctx();
    ASSERT_EQ(varnu::strcspn(p, set.c_str()), ::strcspn(p, set.c_str())) << ctx();
    ASSERT_EQ(off(varnu::strpbrk(p, set.c_str()), p), off(::strpbrk(p, set.c_str()), p)) << ctx();
    ASSERT_EQ(off(varnu::strstr(p, needle.c_str()), p), off(::strstr(p, needle.c_str()), p)) << ctx();
    // n covers the whole allocation, the text plus its terminator.
    size_t n = hs.size() + 1;
    ASSERT_EQ(off(varnu::memchr(p, c, n), p), off(::memchr(p, c, n), p)) << ctx();
    // Adding 256 changes only bits above the low byte, which both memchr versions must ignore.
    ASSERT_EQ(off(varnu::memchr(p, c + 256, n), p), off(::memchr(p, c + 256, n), p)) << ctx();
  }
}

TEST(StringDifferential, UnterminatedBuffersAreReadOnlyToTheirLength) {
  Texts gen(99);
  for (int iter = 0; iter < 5000; iter++) {
    std::string t = gen.text(32);
    // No terminator exists, so every routine here must stop at the given count or read past the
    // allocation.
    auto s = exact(t.data(), t.size());  // no terminator inside the allocation
    const char *p = s.get();
    char c = static_cast<char>(gen());
    ASSERT_EQ(varnu::strnlen(p, t.size()), t.size());
    ASSERT_EQ(off(varnu::memchr(p, c, t.size()), p), off(::memchr(p, c, t.size()), p));
    ASSERT_EQ(off(varnu::strnchr(p, t.size(), c), p), off(::memchr(p, c, t.size()), p));
    void *scan = varnu::memscan(const_cast<char *>(p), c, t.size());
    const void *want = ::memchr(p, c, t.size());
    // memscan returns the end of the area when the byte is absent, where memchr would return null.
    ASSERT_EQ(scan, want ? want : p + t.size());
    // memchr_inv is null exactly when every byte equals the first; an empty text makes both sides
    // true.
    ASSERT_EQ(varnu::memchr_inv(p, t.empty() ? 0 : t[0], t.size()) == nullptr,
              t.find_first_not_of(t.empty() ? '\0' : t[0]) == std::string::npos);
  }
}

TEST(StringDifferential, CompareRoutines) {
  Texts gen(31337);
  for (int iter = 0; iter < 20000; iter++) {
    // In about one draw in four b starts as a copy of a.
    std::string a = gen.text(8), b = gen() % 4 ? gen.text(8) : a;
    if (gen() % 3 == 0 && !a.empty()) {
      b = a;
      // A third of the time b is a with one byte replaced, giving near-equal strings that differ
      // in one place, sometimes by a byte above 0x7F.
      b[gen() % b.size()] = "aB\xE0\x80"[gen() % 4];
    }
    auto pa = exact(a), pb = exact(b);
    // n reaches the shorter string's terminator, which both allocations hold; k runs from 0
    // through n.
    size_t n = std::min(a.size(), b.size()) + 1;
    size_t k = gen() % (n + 1);
    auto ctx = [&] { return testing::Message() << "iter " << iter; };
    ASSERT_EQ(sgn(varnu::memcmp(pa.get(), pb.get(), n)), sgn(::memcmp(pa.get(), pb.get(), n))) << ctx();
    ASSERT_EQ(sgn(varnu::memcmp(pa.get(), pb.get(), k)), sgn(::memcmp(pa.get(), pb.get(), k))) << ctx();
    ASSERT_EQ(sgn(varnu::strcmp(pa.get(), pb.get())), sgn(::strcmp(pa.get(), pb.get()))) << ctx();
    ASSERT_EQ(sgn(varnu::strncmp(pa.get(), pb.get(), k)), sgn(::strncmp(pa.get(), pb.get(), k))) << ctx();
  }
  // Case-insensitive comparison agrees with the C library on ASCII.
  for (int iter = 0; iter < 20000; iter++) {
    std::string a = gen.ascii(6), b = gen() % 3 ? gen.ascii(6) : a;
    // Randomly uppercasing bytes of b produces pairs that differ only in case.
    for (auto &ch : b)
      if (gen() % 2) ch = static_cast<char>(::toupper(ch));
    auto pa = exact(a), pb = exact(b);
    // k can exceed both lengths, which are at most 6 plus the terminator.
    size_t k = gen() % 8;
    ASSERT_EQ(sgn(varnu::strcasecmp(pa.get(), pb.get())), sgn(::strcasecmp(pa.get(), pb.get())))
        << a << " vs " << b;
    ASSERT_EQ(sgn(varnu::strncasecmp(pa.get(), pb.get(), k)), sgn(::strncasecmp(pa.get(), pb.get(), k)))
        << a << " vs " << b << " n " << k;
  }
}

TEST(StringDifferential, CopyRoutines) {
  Texts gen(4242);
  for (int iter = 0; iter < 5000; iter++) {
    std::string src = gen.text(40);
    auto s = exact(src);
    // The largest result is 40 copied bytes, plus at most 10 from strncat and 10 from strcat, plus
    // a terminator: 61 of the 64 bytes.
    char a[64], b[64];
    std::memset(a, 0x55, sizeof(a));
    std::memset(b, 0x55, sizeof(b));
    size_t n = gen() % 48;
    // Comparing all 64 bytes checks strncpy's zero padding up to n as well as the untouched 0x55
    // bytes after it.
    varnu::strncpy(a, s.get(), n);
    ::strncpy(b, s.get(), n);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
    varnu::strcpy(a, s.get());
    ::strcpy(b, s.get());
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
    std::string more = gen.text(10);
    size_t cnt = gen() % 12;
    varnu::strncat(a, more.c_str(), cnt);
    ::strncat(b, more.c_str(), cnt);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));
    varnu::strcat(a, more.c_str());
    ::strcat(b, more.c_str());
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)));

    // strsep against the C library's.
    std::string text = gen.text(20), delims = gen.text(3);
    // strsep writes zeros into these copies, so the final comparison checks every byte it changed.
    std::vector<char> x(text.begin(), text.end()), y(text.begin(), text.end());
    x.push_back(0);
    y.push_back(0);
    char *px = x.data(), *py = y.data();
    for (;;) {
      char *tx = varnu::strsep(&px, delims.c_str());
      char *ty = ::strsep(&py, delims.c_str());
      // After each step both the token and the remaining pointer must match; the loop ends when
      // both return null.
      ASSERT_EQ(off(tx, x.data()), off(ty, y.data()));
      ASSERT_EQ(off(px, x.data()), off(py, y.data()));
      if (!tx) break;
    }
    ASSERT_EQ(x, y);
  }
}

TEST(StringDifferential, StrscpyAgainstAModel) {
  Texts gen(555);
  for (int iter = 0; iter < 20000; iter++) {
    std::string src = gen.text(24);
    // size runs 0 to 29 against texts of up to 24 bytes, so fitting, truncated and zero-size cases
    // all occur.
    size_t soff = gen() % 4, doff = gen() % 4, size = gen() % 30;
    alignas(8) char sbuf[40] = {};
    alignas(8) char dst[40];
    std::memcpy(sbuf + soff, src.c_str(), src.size() + 1);
    std::memset(dst, 0x55, sizeof(dst));
    ssize_t r = varnu::strscpy(dst + doff, sbuf + soff, size);
    auto ctx = [&] { return testing::Message() << "src '" << src << "' size " << size << " offsets " << soff << "," << doff; };
    // The model: size 0 gives -E2BIG; a text shorter than size is copied whole and its length
    // returned; otherwise size - 1 bytes are kept and -E2BIG returned.
    if (size == 0) {
      ASSERT_EQ(r, -varnu::E2BIG) << ctx();
    } else if (src.size() < size) {
      ASSERT_EQ(r, static_cast<ssize_t>(src.size())) << ctx();
      ASSERT_STREQ(dst + doff, src.c_str()) << ctx();
    } else {
      ASSERT_EQ(r, -varnu::E2BIG) << ctx();
      ASSERT_EQ(std::string(dst + doff), src.substr(0, size - 1)) << ctx();
    }
    // Past the result only the terminator's own word may have been written
    // (as zeros, by the word path), and never a byte at or beyond the size.
    bool word_path = soff % 4 == 0 && doff % 4 == 0;
    // end is the first byte past the result: after the terminator on success, else doff + size;
    // with doff 1 and r 3, end is 5.
    size_t end = r >= 0 ? doff + r + 1 : doff + size;
    for (size_t i = end; i < sizeof(dst); i++) {
      // With doff 0 and r 2 the terminator is at index 2, and only index 3 shares its word.
      bool same_word = r >= 0 && i / 4 == (doff + r) / 4;
      if (word_path && same_word && i < doff + size)
        ASSERT_TRUE(dst[i] == 0 || dst[i] == 0x55) << i;
      else
        ASSERT_EQ(dst[i], 0x55) << "byte " << i << " written";
    }
  }
}

TEST(StringDifferential, BlockRoutines) {
  std::mt19937 rng(8);
  for (int iter = 0; iter < 20000; iter++) {
    unsigned char a[192], b[192];
    for (auto &x : a) x = static_cast<unsigned char>(rng());
    std::memcpy(b, a, sizeof(a));
    // With each value below 48, case 1 writes at most up to index 94 and reads from 96 onward, so
    // its ranges never overlap, while case 0 moves within one region in either direction.
    size_t d = rng() % 48, s = rng() % 48, n = rng() % 48;
    auto ctx = [&] { return testing::Message() << "d " << d << " s " << s << " n " << n; };
    switch (iter % 3) {
      case 0:  // overlapping in either direction
        varnu::memmove(a + d, a + s, n);
        ::memmove(b + d, b + s, n);
        break;
      case 1:  // disjoint halves
        varnu::memcpy(a + d, a + 96 + s, n);
        ::memcpy(b + d, b + 96 + s, n);
        break;
      case 2: {
        // memset uses only the low byte of c, and both versions receive the same value.
        int c = static_cast<int>(rng());
        varnu::memset(a + d, c, n);
        ::memset(b + d, c, n);
        break;
      }
    }
    // All 192 bytes are compared, so a write outside the requested range also fails.
    ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << ctx();
  }
}

}  // namespace
