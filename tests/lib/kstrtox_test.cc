// Text-to-integer conversion: the edge-case tables, the user-memory
// variants, and a randomized comparison with the C library's strtoull and
// strtoll on plain digit strings.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "host/test.h"
#include "host/user_memory.h"

#include <varnu/errno.h>
#include <varnu/kstrtox.h>

#include "lib/kstrtox_cases.h"

namespace {

using namespace kstrtox_cases;

constexpr unsigned long long SENTINEL = 0x5a5a5a5a5a5a5a5aull;

// Runs one strict converter of the given kind; the output starts as the
// sentinel so an untouched output can be recognised.
template <typename T, typename F>
int run(F f, const char *text, unsigned base, unsigned long long *out) {
  // The output starts as the sentinel cut to T, so a converter that fails without writing leaves
  // that cut pattern behind, and widen(k, SENTINEL) predicts it exactly.
  T v = static_cast<T>(SENTINEL);
  int r = f(text, base, &v);
  *out = static_cast<unsigned long long>(v);
  return r;
}

// Dispatches on the table's kind to the matching strict converter; each result comes back widened
// by run, so the tests compare every width as unsigned long long.
int strict(kind k, const char *text, unsigned base, unsigned long long *out) {
  switch (k) {
    case ULL: return run<unsigned long long>(varnu::kstrtoull, text, base, out);
    case LL: return run<long long>(varnu::kstrtoll, text, base, out);
    case UL: return run<unsigned long>(varnu::kstrtoul, text, base, out);
    case L: return run<long>(varnu::kstrtol, text, base, out);
    case UINT: return run<unsigned>(varnu::kstrtouint, text, base, out);
    case INT: return run<int>(varnu::kstrtoint, text, base, out);
    case U16: return run<varnu::u16>(varnu::kstrtou16, text, base, out);
    case S16: return run<varnu::s16>(varnu::kstrtos16, text, base, out);
    case U8: return run<varnu::u8>(varnu::kstrtou8, text, base, out);
    case S8: return run<varnu::s8>(varnu::kstrtos8, text, base, out);
  }
  // Reached only for a kind outside the switch; out is not written then.
  return 1;
}

// The value a T-typed output holds, widened the way the table stores it.
unsigned long long widen(kind k, unsigned long long v) {
  // Applies the same narrowing and sign extension that run's round trip produces, so expected
  // values and the sentinel can be compared with what strict returns. UL and L are narrowed like
  // UINT and INT to 32 bits. Example: v = 0xff gives 0xff for U8 but 0xffffffffffffffff for S8,
  // since the S8 byte is -1.
  switch (k) {
    case ULL:
    case LL: return v;
    case UL:
    case UINT: return static_cast<unsigned>(v);
    case L:
    case INT: return static_cast<unsigned long long>(static_cast<long long>(static_cast<int>(v)));
    case U16: return static_cast<varnu::u16>(v);
    case S16: return static_cast<unsigned long long>(static_cast<long long>(static_cast<varnu::s16>(v)));
    case U8: return static_cast<varnu::u8>(v);
    case S8: return static_cast<unsigned long long>(static_cast<long long>(static_cast<varnu::s8>(v)));
  }
  return v;
}

// Each text is handed over in an allocation of exactly its size.
std::unique_ptr<char[]> exact(const std::string &s) {
  // One byte is added for the terminator and nothing more, so a converter that reads past the
  // terminator leaves the allocation.
  std::unique_ptr<char[]> p(new char[s.size() + 1]);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

// On success the output must hold the widened table value; on any failure it must still hold the
// widened sentinel, which shows that a failing strict call leaves its output unwritten.
TEST(Kstrtox, StrictTable) {
  for (const auto &c : strict_table) {
    auto text = exact(c.text);
    unsigned long long out;
    int r = strict(c.k, text.get(), c.base, &out);
    SCOPED_TRACE(testing::Message() << "kind " << c.k << " '" << c.text << "' radix " << c.base);
    EXPECT_EQ(r, c.ret);
    EXPECT_EQ(out, widen(c.k, c.ret == 0 ? c.value : SENTINEL));
  }
}

TEST(Kstrtox, BoolTable) {
  for (const auto &c : bool_table) {
    auto text = exact(c.text);
    // v starts as the opposite of the expected result, so a successful call must change it and a
    // failing one is caught if it writes anything.
    bool v = !c.value;
    EXPECT_EQ(varnu::kstrtobool(text.get(), &v), c.ret) << '"' << c.text << '"';
    if (c.ret == 0) EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    else EXPECT_EQ(v, !c.value) << "output changed for \"" << c.text << '"';
  }
  bool v = true;
  // A null text is refused with -EINVAL, and the output keeps its previous true.
  EXPECT_EQ(varnu::kstrtobool(nullptr, &v), -varnu::EINVAL);
  EXPECT_TRUE(v);
}

// Each lenient case checks both the value and how many characters were consumed, measured through
// the end pointer; the same call is then repeated with a null end pointer, which must give the
// same value.
TEST(Kstrtox, LenientTable) {
  for (const auto &c : lenient_table) {
    auto text = exact(c.text);
    char *end = nullptr;
    unsigned long long v = 0;
    switch (c.k) {
      case SULL: v = varnu::simple_strtoull(text.get(), &end, c.base); break;
      case SUL: v = varnu::simple_strtoul(text.get(), &end, c.base); break;
      case SLL: v = static_cast<unsigned long long>(varnu::simple_strtoll(text.get(), &end, c.base)); break;
      case SL: v = static_cast<unsigned long long>(static_cast<long long>(varnu::simple_strtol(text.get(), &end, c.base))); break;
    }
    EXPECT_EQ(v, c.value) << '"' << c.text << "\" radix " << c.base;
    EXPECT_EQ(end - text.get(), static_cast<ptrdiff_t>(c.consumed)) << '"' << c.text << "\" radix " << c.base;
    // The end pointer is optional.
    EXPECT_EQ(varnu::simple_strtoull(text.get(), nullptr, c.base), varnu::simple_strtoull(text.get(), &end, c.base));
  }
}

TEST(Kstrtox, ParseIntegerFlagsOverflow) {
  unsigned long long v;
  // The return is the count of digits consumed: 20 for 2^64 - 1, with the value stored in full.
  EXPECT_EQ(varnu::_parse_integer("18446744073709551615", 10, &v), 20u);
  EXPECT_EQ(v, ~0ull);
  // One past 2^64 - 1 still consumes 20 digits, but KSTRTOX_OVERFLOW is ORed into the count.
  EXPECT_EQ(varnu::_parse_integer("18446744073709551616", 10, &v), 20u | varnu::KSTRTOX_OVERFLOW);
  // Both cases of hex digit are accepted; 'g' is not a hex digit, so parsing stops after two
  // digits with 0xff = 255.
  EXPECT_EQ(varnu::_parse_integer("fFg", 16, &v), 2u);
  EXPECT_EQ(v, 255u);
  // With base 0, the "0x" prefix selects radix 16, and the returned pointer skips the two prefix
  // characters.
  unsigned base = 0;
  const char *s = "0x1";
  EXPECT_EQ(varnu::_parse_integer_fixup_radix(s, &base), s + 2);
  EXPECT_EQ(base, 16u);
}

// ---- User memory ----------------------------------------------------------------

TEST(KstrtoxFromUser, CountIsCutToTheLongestText) {
  // 34 characters with no terminator after them: a count of 100 must read
  // exactly these 34 bytes.
  std::string digits(32, '0');
  // Thirty-two zeros followed by "42" make 34 characters, the cut that the limits table below
  // gives to unsigned long and int.
  digits += "42";
  std::unique_ptr<char[]> user(new char[34]);
  std::memcpy(user.get(), digits.data(), 34);
  unsigned long ul = 1;
  EXPECT_EQ(varnu::kstrtoul_from_user(user.get(), 100, 10, &ul), 0);
  EXPECT_EQ(ul, 42u);

  // A 35th character is never looked at.
  std::unique_ptr<char[]> user2(new char[35]);
  std::memcpy(user2.get(), digits.data(), 34);
  user2[34] = 'x';
  int i = 1;
  // Count 35 would include the 'x' at index 34; success with 42 shows that the count is cut to 34
  // before the text is parsed.
  EXPECT_EQ(varnu::kstrtoint_from_user(user2.get(), 35, 10, &i), 0);
  EXPECT_EQ(i, 42);

  // The limit of every width: a sign, the binary digits and a newline.
  struct limit {
    // len is the longest text that width accepts: a sign, one binary digit per bit and a newline,
    // so 66 = 1 + 64 + 1, 34 = 1 + 32 + 1, 18 = 1 + 16 + 1 and 10 = 1 + 8 + 1.
    size_t len;
    int (*call)(const char *, size_t);
  };
  const limit limits[] = {
      {66, [](const char *s, size_t n) { unsigned long long v; return varnu::kstrtoull_from_user(s, n, 2, &v); }},
      {66, [](const char *s, size_t n) { long long v; return varnu::kstrtoll_from_user(s, n, 2, &v); }},
      {34, [](const char *s, size_t n) { unsigned long v; return varnu::kstrtoul_from_user(s, n, 2, &v); }},
      {34, [](const char *s, size_t n) { long v; return varnu::kstrtol_from_user(s, n, 2, &v); }},
      {34, [](const char *s, size_t n) { unsigned v; return varnu::kstrtouint_from_user(s, n, 2, &v); }},
      {34, [](const char *s, size_t n) { int v; return varnu::kstrtoint_from_user(s, n, 2, &v); }},
      {18, [](const char *s, size_t n) { varnu::u16 v; return varnu::kstrtou16_from_user(s, n, 2, &v); }},
      {18, [](const char *s, size_t n) { varnu::s16 v; return varnu::kstrtos16_from_user(s, n, 2, &v); }},
      {10, [](const char *s, size_t n) { varnu::u8 v; return varnu::kstrtou8_from_user(s, n, 2, &v); }},
      {10, [](const char *s, size_t n) { varnu::s8 v; return varnu::kstrtos8_from_user(s, n, 2, &v); }},
  };
  for (const auto &l : limits) {
    // "+" and len - 2 binary digits and a newline fill the limit exactly;
    // one more digit is cut away, leaving no newline but still a number.
    std::string text = "+" + std::string(l.len - 3, '0') + "1\n";
    std::unique_ptr<char[]> buf(new char[l.len]);
    std::memcpy(buf.get(), text.data(), l.len);
    // A count of 1000 is cut to len, so exactly the len bytes of the buffer are read, newline
    // included.
    EXPECT_EQ(l.call(buf.get(), 1000), 0) << l.len;
    // For len 10, the buffer holds "+0000000" then "11" then '\n'; the cut to 10 drops the
    // newline, leaving nine binary digits worth 3, which fits even u8.
    std::unique_ptr<char[]> longer(new char[l.len + 1]);
    std::memcpy(longer.get(), text.data(), l.len - 1);
    longer[l.len - 1] = '1';
    longer[l.len] = '\n';
    EXPECT_EQ(l.call(longer.get(), l.len + 1), 0) << l.len;
  }

  bool b = false;
  // Text after a leading "on" does not make the call fail, and the result is true.
  EXPECT_EQ(varnu::kstrtobool_from_user("on and on", 9, &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(varnu::kstrtobool_from_user("n", 1, &b), 0);
  EXPECT_FALSE(b);
}

// The scope makes this thread a user thread of an empty address space, so reading the low address
// fails; both converters must report -EFAULT and leave their outputs as they were.
TEST(KstrtoxFromUser, UnreadableMemoryIsEfault) {
  // A user thread whose address space maps nothing.
  varnu::host::user_space space;
  varnu::host::user_thread_scope as_user(space);
  const char *unmapped = reinterpret_cast<const char *>(0x10);
  unsigned long long v = 9;
  EXPECT_EQ(varnu::kstrtoull_from_user(unmapped, 4, 10, &v), -varnu::EFAULT);
  EXPECT_EQ(v, 9u);
  bool b = true;
  EXPECT_EQ(varnu::kstrtobool_from_user(unmapped, 2, &b), -varnu::EFAULT);
  EXPECT_TRUE(b);
}

// ---- Differential: the C library on plain digit strings ------------------------

// Is the digit string (no prefix) above 2^64 - 1?  Compared as text against
// the largest value written in the same radix.
bool above_u64(std::string digits, unsigned base) {
  // 2^64 - 1 is written in decimal, hex (lowercase) and octal; any base outside 10 and 16 uses the
  // octal form.
  const char *max = base == 10 ? "18446744073709551615" : base == 16 ? "ffffffffffffffff" : "1777777777777777777777";
  size_t nz = digits.find_first_not_of('0');
  // Leading zeros are stripped, and an all-zero string becomes "0", so that length comparison
  // works.
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  // Digit strings of different lengths compare by length, and strings of equal length compare as
  // text, which matches numeric order for lowercase digits. Example: "018446744073709551616"
  // strips to 20 characters, the same length as the maximum, and is greater as text, so it is
  // above.
  if (digits.size() != std::strlen(max)) return digits.size() > std::strlen(max);
  return digits > max;
}

TEST(KstrtoxDifferential, AgainstStrtoull) {
  std::mt19937 rng(1234);
  const unsigned bases[] = {8, 10, 16};
  for (int iter = 0; iter < 30000; iter++) {
    unsigned base = bases[rng() % 3];
    // nd is the number of usable alphabet characters: 8, 10, or 22 for hex, which covers both
    // letter cases.
    const char *digits = base == 8 ? "01234567" : base == 10 ? "0123456789" : "0123456789abcdefABCDEF";
    size_t nd = base == 16 ? 22 : base;
    size_t len = 1 + rng() % 24;
    std::string text;
    for (size_t i = 0; i < len; i++) text += digits[rng() % nd];
    // A prefix that selects the radix, for the radix-0 form.
    std::string prefixed = base == 16 ? "0x" + text : base == 8 ? "0" + text : text;
    // A decimal text with a leading zero would be read as octal in radix-0 form, so that check is
    // skipped for it.
    bool lead0 = base == 10 && text[0] == '0';
    // In one call out of four, a single trailing newline is added to the strict input, and it must
    // still parse.
    bool nl = rng() % 4 == 0;

    std::string lower = text;
    for (auto &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // above_u64 compares against a lowercase maximum, so hex digits are lowered first.
    bool over = above_u64(lower, base);
    // strtoull's result is used only when the text fits; overflowing texts are checked against
    // -ERANGE alone.
    unsigned long long want = std::strtoull(text.c_str(), nullptr, static_cast<int>(base));
    auto ctx = [&] { return testing::Message() << "'" << text << "' radix " << base; };

    unsigned long long got = SENTINEL;
    int r = varnu::kstrtoull(exact(text + (nl ? "\n" : "")).get(), base, &got);
    ASSERT_EQ(r, over ? -varnu::ERANGE : 0) << ctx();
    if (!over) ASSERT_EQ(got, want) << ctx();

    if (!lead0) {
      got = SENTINEL;
      r = varnu::kstrtoull(exact(prefixed).get(), 0, &got);
      ASSERT_EQ(r, over ? -varnu::ERANGE : 0) << prefixed;
      if (!over) ASSERT_EQ(got, want) << ctx();
    }

    if (!over) {
      char *end;
      // 'z' is no digit in bases 8, 10 or 16, so the lenient parser must stop there and return the
      // same value.
      ASSERT_EQ(varnu::simple_strtoull(exact(text + "z").get(), &end, base), want) << ctx();
    }

    // Signed and narrow forms against strtoll and the range of the type.
    if (base == 10 && len <= 20) {
      // Both signs of the same decimal text are tried against strtoll and against the int and
      // unsigned ranges.
      bool neg = rng() % 2;
      std::string s = (neg ? "-" : "") + text;
      long long ll;
      int rll = varnu::kstrtoll(exact(s).get(), 10, &ll);
      // A negative text fits when its magnitude is at most 2^63, so "-9223372036854775808" with
      // want = 2^63 fits, while the positive text needs want below 2^63.
      bool fits64 = !over && (neg ? want <= (1ull << 63) : want < (1ull << 63));
      ASSERT_EQ(rll, fits64 ? 0 : -varnu::ERANGE) << s;
      if (fits64) ASSERT_EQ(ll, std::strtoll(s.c_str(), nullptr, 10)) << s;
      int i;
      int ri = varnu::kstrtoint(exact(s).get(), 10, &i);
      // ll is read only when fits64 holds, since kstrtoll wrote it only then.
      bool fits32 = fits64 && ll >= -2147483648LL && ll <= 2147483647LL;
      ASSERT_EQ(ri, fits32 ? 0 : -varnu::ERANGE) << s;
      if (fits32) ASSERT_EQ(i, ll) << ctx();
      unsigned u;
      int ru = varnu::kstrtouint(exact(s).get(), 10, &u);
      // Any minus sign, even on zero, is refused with -EINVAL before range matters; otherwise
      // values above 0xffffffff give -ERANGE.
      ASSERT_EQ(ru, neg ? -varnu::EINVAL : (!over && want <= 0xffffffffu) ? 0 : -varnu::ERANGE) << s;
      if (ru == 0) ASSERT_EQ(u, want) << ctx();
    }
  }
}

TEST(KstrtoxDifferential, GarbageAnywhereIsRefused) {
  // A stray character at any position of a valid number is -EINVAL, unless
  // it is a single trailing newline.
  std::mt19937 rng(77);
  const char stray[] = " x-+.\t\n,g";
  for (int iter = 0; iter < 5000; iter++) {
    std::string text = std::to_string(rng() % 1000000);
    // pos runs from 0 to the text size inclusive, so the stray character may land before the first
    // digit or after the last.
    size_t pos = rng() % (text.size() + 1);
    char c = stray[rng() % (sizeof(stray) - 1)];
    std::string bad = text.substr(0, pos) + c + text.substr(pos);
    unsigned long long v = SENTINEL;
    int r = varnu::kstrtoull(exact(bad).get(), 10, &v);
    // Only two insertions are accepted: a newline at the very end and a '+' at the very front.
    bool ok = (c == '\n' && pos == text.size()) || (c == '+' && pos == 0);
    ASSERT_EQ(r, ok ? 0 : -varnu::EINVAL) << '"' << bad << '"';
    // A refused text must leave the sentinel in the output.
    if (!ok) ASSERT_EQ(v, SENTINEL);
  }
}

}  // namespace
