// Formatted output: the case table at every buffer size, the return-length
// conventions, the one-time warnings, a differential loop against the host
// C library's snprintf, and a property test that no format writes past the
// given size.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"

#include <varnu/ioport.h>
#include <varnu/lib_placeholders.h>
#include <varnu/sprintf.h>

#include "lib/vsprintf_cases.h"

namespace {

using vsprintf_cases::arg;
using vsprintf_cases::printf_case;

// Warnings taken from the host port so far in this test.
int warnings_taken() {
  static int taken;
  taken += static_cast<int>(varnu::host::take_warnings().size());
  return taken;
}

class Vsprintf : public ::testing::Test {
 protected:
  void SetUp() override { varnu::lib_placeholders = {}; }
};

// The one-time warnings and the clamping of argument widths and
// precisions.  One test, and the first of the program: each warning fires
// once per program, and the later tests trigger them too.
TEST_F(Vsprintf, WarningsFireOnceAndClamp) {
  char buf[32];
  int warns = warnings_taken();

  // A size above INT_MAX: nothing written, 0 returned, warned once.
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(varnu::snprintf(buf, static_cast<size_t>(INT_MAX) + 1, "abc"), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(warnings_taken(), warns + 1);
  EXPECT_EQ(varnu::snprintf(buf, static_cast<size_t>(-1), "abc"), 0);
  EXPECT_EQ(warnings_taken(), warns + 1);

  // %n: the output ends there, with one warning naming the conversion.
  EXPECT_EQ(varnu::snprintf(buf, sizeof(buf), "ab%ncd", nullptr), 2);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(varnu::snprintf(buf, sizeof(buf), "xy%ncd", nullptr), 2);
  EXPECT_STREQ(buf, "xy");
  EXPECT_EQ(varnu::host::printk_raw(), "\0014Please remove unsupported %n in format string\n");
  EXPECT_EQ(warnings_taken(), warns + 2);

  // Field width from an argument: clamped to 8388607, warned once.
  varnu::host::printk_clear();
  EXPECT_EQ(varnu::snprintf(buf, sizeof(buf), "%*d", 9000000, 1), 8388607);
  EXPECT_EQ(buf[0], ' ');
  EXPECT_EQ(varnu::snprintf(buf, sizeof(buf), "%*d", -9000000, 1), 8388607);
  EXPECT_EQ(buf[0], '1');
  EXPECT_EQ(varnu::host::printk_raw(), "\0014field width 9000000 too large");

  // Precision from an argument: clamped to 0..32767, warned once.
  varnu::host::printk_clear();
  EXPECT_EQ(varnu::snprintf(buf, sizeof(buf), "%.*d", 40000, 1), 32767);
  EXPECT_EQ(varnu::snprintf(buf, sizeof(buf), "%.*d|", -1, 7), 2);
  EXPECT_STREQ(buf, "7|");
  EXPECT_EQ(varnu::host::printk_raw(), "\0014precision 40000 too large");

  // A decimal precision above 16 bits is 0; a decimal width is capped.
  EXPECT_EQ(varnu::snprintf(buf, sizeof(buf), "%.40000s|", "abc"), 1);
  EXPECT_STREQ(buf, "|");
  EXPECT_EQ(varnu::snprintf(nullptr, 0, "%99999999d", 1), 8388607);

  // An unknown %G letter: nothing printed, warned once.
  varnu::host::printk_clear();
  unsigned long flags = 1;
  EXPECT_EQ(varnu::snprintf(buf, sizeof(buf), "<%pGx>", &flags), 2);
  EXPECT_EQ(varnu::snprintf(buf, sizeof(buf), "<%pGy>", &flags), 2);
  EXPECT_EQ(varnu::host::printk_raw(), "\0014Unsupported flags modifier: x\n");
  EXPECT_EQ(warnings_taken(), warns + 5);  // width, precision, flags
}

template <typename... Star>
int call_case(const printf_case &c, char *buf, size_t size, Star... star) {
  switch (c.kind) {
    case arg::none: return varnu::snprintf(buf, size, c.fmt, star...);
    case arg::i: return varnu::snprintf(buf, size, c.fmt, star..., static_cast<int>(c.value));
    case arg::u: return varnu::snprintf(buf, size, c.fmt, star..., static_cast<unsigned>(c.value));
    case arg::l: return varnu::snprintf(buf, size, c.fmt, star..., static_cast<long>(c.value));
    case arg::ul: return varnu::snprintf(buf, size, c.fmt, star..., static_cast<unsigned long>(c.value));
    case arg::ll: return varnu::snprintf(buf, size, c.fmt, star..., c.value);
    case arg::ull:
      return varnu::snprintf(buf, size, c.fmt, star..., static_cast<unsigned long long>(c.value));
    case arg::z: return varnu::snprintf(buf, size, c.fmt, star..., static_cast<size_t>(c.value));
    case arg::t: return varnu::snprintf(buf, size, c.fmt, star..., static_cast<ptrdiff_t>(c.value));
    case arg::c: return varnu::snprintf(buf, size, c.fmt, star..., static_cast<int>(c.value));
    case arg::s: return varnu::snprintf(buf, size, c.fmt, star..., c.str);
    case arg::p:
      return varnu::snprintf(buf, size, c.fmt, star...,
                             reinterpret_cast<void *>(static_cast<uintptr_t>(c.value)));
  }
  return -1;
}

int run_case(const printf_case &c, char *buf, size_t size) {
  switch (c.nstar) {
    case 1: return call_case(c, buf, size, c.star[0]);
    case 2: return call_case(c, buf, size, c.star[0], c.star[1]);
    default: return call_case(c, buf, size);
  }
}

// Every case at every size from 0 to one past its length: the return value
// never changes, the stored text is the prefix that fits, the NUL is in
// place and nothing after the given size is touched.
TEST_F(Vsprintf, CaseTableAtEverySize) {
  for (const printf_case &c : vsprintf_cases::cases) {
    SCOPED_TRACE(c.fmt);
    const std::string expect = c.expect;
    const size_t len = expect.size();
    for (size_t size = 0; size <= len + 1; ++size) {
      std::vector<char> buf(size + 8, '\x5a');
      int n = run_case(c, buf.data(), size);
      ASSERT_EQ(n, static_cast<int>(len)) << "size " << size;
      if (size) {
        size_t stored = std::min(len, size - 1);
        ASSERT_EQ(std::string(buf.data(), stored), expect.substr(0, stored)) << "size " << size;
        ASSERT_EQ(buf[stored], '\0') << "size " << size;
      }
      for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\x5a') << "size " << size;
    }
  }
}

int call_vscnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = varnu::vscnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

TEST_F(Vsprintf, ReturnLengths) {
  char buf[16];
  // Size 0: nothing written (the buffer may be NULL), full length returned.
  EXPECT_EQ(varnu::snprintf(nullptr, 0, "%s-%d", "abc", 42), 6);
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(varnu::snprintf(buf, 0, "hello"), 5);
  EXPECT_EQ(buf[0], 'x');
  // Size 1: only the NUL.
  EXPECT_EQ(varnu::snprintf(buf, 1, "hello"), 5);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');
  // scnprintf counts what was stored.
  EXPECT_EQ(varnu::scnprintf(buf, 4, "0123456789"), 3);
  EXPECT_STREQ(buf, "012");
  EXPECT_EQ(varnu::scnprintf(buf, sizeof(buf), "0123456789"), 10);
  EXPECT_EQ(call_vscnprintf(buf, 0, "0123456789"), 0);
  EXPECT_EQ(call_vscnprintf(buf, 1, "0123456789"), 0);
  EXPECT_EQ(call_vscnprintf(buf, 11, "0123456789"), 10);
  EXPECT_EQ(call_vscnprintf(buf, 10, "0123456789"), 9);
  // sprintf: no practical limit.
  char big[64];
  EXPECT_EQ(varnu::sprintf(big, "%s=%#x", "value", 0xbeef), 12);
  EXPECT_STREQ(big, "value=0xbeef");
}

TEST_F(Vsprintf, NumToStr) {
  char buf[24];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(varnu::num_to_str(buf, sizeof(buf), 0), 1);
  EXPECT_EQ(buf[0], '0');
  EXPECT_EQ(buf[1], 'x');  // no NUL
  EXPECT_EQ(varnu::num_to_str(buf, sizeof(buf), 18446744073709551615ULL), 20);
  EXPECT_EQ(std::string(buf, 20), "18446744073709551615");
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(varnu::num_to_str(buf, 5, 123456), 0);  // does not fit: nothing written
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(varnu::num_to_str(buf, 6, 123456), 6);
  EXPECT_EQ(std::string(buf, 6), "123456");
}

// ---------------------------------------------------------------------------
// Differential loop against the host C library.
//
// Formats of up to four conversions over the common subset of the two
// languages (d i u o x X c s %% with every flag, width, precision and the
// qualifiers hh h l ll z t L) and random values.  The arguments travel as
// 32-bit words, which is how both implementations read them on this
// 32-bit host (a long long takes two).  Conversions that fall under one of
// the deliberate differences are not compared; each difference has its own
// case in the table above and a count here.

enum class diff {
  none,
  precision0_of_zero,      // %.0d of 0: "0" here, nothing in C
  alt_hex_of_zero,         // %#x of 0: "0x0" here, "0" in C
  zero_pad_with_precision, // %08.3d: zero padding kept here, dropped in C
  negative_precision_arg,  // %.*s with -1: precision 0 here, none in C
  dot_alone,               // %.s: no precision here, 0 in C
  alt_octal_precision,     // %#.3o of 8: the "0" prefix is not merged with the zeros
  ptrdiff_sign_extended,   // %tx of -1: 64-bit here
};

const char *const diff_names[] = {
    "none", "precision0_of_zero", "alt_hex_of_zero", "zero_pad_with_precision",
    "negative_precision_arg", "dot_alone", "alt_octal_precision", "ptrdiff_sign_extended",
};

struct generated {
  std::string fmt;
  std::vector<uint32_t> slots;
  diff skip = diff::none;
};

const char *const sample_strings[] = {"", "a", "hello", "hello, world", "0123456789abcdef"};

long long random_value(std::mt19937 &rng) {
  static const long long edges[] = {0,          1,          -1,         7,         8,
                                    9,          10,         99,         100,       127,
                                    128,        255,        256,        32767,     32768,
                                    65535,      65536,      99999999,   100000000, INT_MAX,
                                    INT_MIN,    UINT_MAX,   LLONG_MAX,  LLONG_MIN, 1LL << 32,
                                    1LL << 48,  -(1LL << 40), 1000000000000000000LL};
  switch (rng() % 4) {
    case 0: return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
    case 1: return static_cast<int>(rng() % 2001) - 1000;
    case 2: return static_cast<int32_t>(rng());
    default: return static_cast<long long>((static_cast<uint64_t>(rng()) << 32) | rng());
  }
}

int octal_digits(unsigned long long v) {
  int n = 1;
  while (v >>= 3) ++n;
  return n;
}

void generate_conversion(std::mt19937 &rng, generated &g) {
  std::string text = "%";
  bool left = false, zero = false, alt = false;
  for (int i = 0; i < 5; ++i) {
    if (rng() % 5) continue;
    char f = "-+ #0"[rng() % 5];
    text += f;
    left |= f == '-';
    zero |= f == '0';
    alt |= f == '#';
  }
  std::vector<uint32_t> stars;
  switch (rng() % 6) {
    case 0: case 1: break;
    case 2: case 3: text += std::to_string(1 + rng() % 30); break;
    default: {
      text += '*';
      int w = static_cast<int>(rng() % 61) - 30;
      stars.push_back(static_cast<uint32_t>(w));
      left |= w < 0;
      break;
    }
  }
  // C's view and ours of the precision: -1 none, else the value.
  int cprec = -1, oprec = -1;
  bool dot_alone = false, neg_star = false;
  switch (rng() % 8) {
    case 0: case 1: case 2: case 3: break;
    case 4: case 5: {
      int p = rng() % 16;
      text += "." + std::to_string(p);
      cprec = oprec = p;
      break;
    }
    case 6: text += "."; cprec = 0; dot_alone = true; break;
    default: {
      text += ".*";
      int p = static_cast<int>(rng() % 21) - 5;
      stars.push_back(static_cast<uint32_t>(p));
      if (p < 0) {
        neg_star = true;
        oprec = 0;
      } else {
        cprec = oprec = p;
      }
      break;
    }
  }

  unsigned kind = rng() % 20;
  if (kind < 14) {
    static const char *const quals[] = {"", "", "", "hh", "h", "l", "ll", "z", "t", "L"};
    std::string q = quals[rng() % 10];
    char conv = "diuoxX"[rng() % 6];
    bool is_signed = conv == 'd' || conv == 'i';
    long long v = random_value(rng);
    long long shown;  // the value as the conversion sees it
    bool wide = q == "ll" || q == "L";
    if (q == "hh") shown = is_signed ? static_cast<int8_t>(v) : static_cast<uint8_t>(v);
    else if (q == "h") shown = is_signed ? static_cast<int16_t>(v) : static_cast<uint16_t>(v);
    else if (wide) shown = v;
    else shown = is_signed ? static_cast<int32_t>(v) : static_cast<uint32_t>(v);
    text += q;
    text += conv;
    g.fmt += text;
    g.slots.insert(g.slots.end(), stars.begin(), stars.end());
    g.slots.push_back(static_cast<uint32_t>(v));
    if (wide) g.slots.push_back(static_cast<uint32_t>(static_cast<unsigned long long>(v) >> 32));

    diff d = diff::none;
    bool is_zero = shown == 0;
    if (q == "t" && !is_signed && static_cast<int32_t>(v) < 0) d = diff::ptrdiff_sign_extended;
    else if (is_zero && cprec == 0 && !(alt && conv == 'o')) d = diff::precision0_of_zero;
    else if (alt && (conv == 'x' || conv == 'X') && is_zero) d = diff::alt_hex_of_zero;
    else if (zero && !left && cprec >= 0) d = diff::zero_pad_with_precision;
    else if (alt && conv == 'o' && !is_zero && oprec > octal_digits(static_cast<uint64_t>(shown) &
                                                                     (wide ? ~0ULL : 0xffffffffULL)))
      d = diff::alt_octal_precision;
    if (d != diff::none && g.skip == diff::none) g.skip = d;
  } else if (kind < 17) {
    text += 's';
    g.fmt += text;
    g.slots.insert(g.slots.end(), stars.begin(), stars.end());
    const char *s = sample_strings[rng() % 5];
    g.slots.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s)));
    diff d = neg_star ? diff::negative_precision_arg : dot_alone ? diff::dot_alone : diff::none;
    if (d != diff::none && g.skip == diff::none) g.skip = d;
  } else if (kind < 19) {
    text += 'c';
    g.fmt += text;
    g.slots.insert(g.slots.end(), stars.begin(), stars.end());
    g.slots.push_back(rng() % 256);
  } else {
    g.fmt += "%%";
  }
}

generated generate_format(std::mt19937 &rng) {
  static const char *const texts[] = {"", "", "x", "ab", " [", "] ", "text "};
  generated g;
  int n = 1 + rng() % 4;
  for (int i = 0; i < n; ++i) {
    g.fmt += texts[rng() % 7];
    generate_conversion(rng, g);
  }
  g.fmt += texts[rng() % 7];
  return g;
}

constexpr int MAX_SLOTS = 16;

#define SLOT_ARGS(s)                                                                          \
  s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], \
      s[14], s[15]

TEST_F(Vsprintf, DifferentialAgainstHostSnprintf) {
  std::mt19937 rng(20240601);
  std::map<diff, int> skipped;
  int compared = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    generated g = generate_format(rng);
    if (g.skip != diff::none) {
      ++skipped[g.skip];
      continue;
    }
    uint32_t s[MAX_SLOTS] = {};
    ASSERT_LE(g.slots.size(), static_cast<size_t>(MAX_SLOTS));
    std::copy(g.slots.begin(), g.slots.end(), s);

    char full_host[512], full_ours[512];
    int nh = ::snprintf(full_host, sizeof(full_host), g.fmt.c_str(), SLOT_ARGS(s));
    int no = varnu::snprintf(full_ours, sizeof(full_ours), g.fmt.c_str(), SLOT_ARGS(s));
    ASSERT_EQ(no, nh) << "format \"" << g.fmt << "\"";
    ASSERT_EQ(std::string(full_ours, no), std::string(full_host, nh)) << "format \"" << g.fmt << "\"";

    // And truncated, at a random size.
    size_t size = rng() % (nh + 3);
    char th[512], to[512];
    memset(th, 1, sizeof(th));
    memset(to, 1, sizeof(to));
    EXPECT_EQ(varnu::snprintf(to, size, g.fmt.c_str(), SLOT_ARGS(s)),
              ::snprintf(th, size, g.fmt.c_str(), SLOT_ARGS(s)));
    ASSERT_EQ(memcmp(to, th, sizeof(th)), 0) << "format \"" << g.fmt << "\" size " << size;
    ++compared;
  }
  EXPECT_GT(compared, 15000);
  // The generator reaches every deliberate difference.
  for (int d = 1; d <= static_cast<int>(diff::ptrdiff_sign_extended); ++d)
    EXPECT_GT(skipped[static_cast<diff>(d)], 0) << diff_names[d];
}

// Each deliberate difference, shown against the host C library.
TEST_F(Vsprintf, DeliberateDifferencesFromC) {
  struct {
    const char *fmt;
    int star;
    int value;
    const char *ours;
  } const int_diffs[] = {
      {"%.0d", 0, 0, "0"},     {"%#x", 0, 0, "0x0"},       {"%08.3d", 0, 5, "00000005"},
      {"%.*d", -1, 0, "0"},    {"%05.d", 0, 5, "00005"},   {"%#.3o", 0, 8, "0010"},
  };
  char ours[64], host[64];
  for (const auto &c : int_diffs) {
    if (c.fmt[2] == '*') {
      varnu::snprintf(ours, sizeof(ours), c.fmt, c.star, c.value);
      ::snprintf(host, sizeof(host), c.fmt, c.star, c.value);
    } else {
      varnu::snprintf(ours, sizeof(ours), c.fmt, c.value);
      ::snprintf(host, sizeof(host), c.fmt, c.value);
    }
    EXPECT_STREQ(ours, c.ours) << c.fmt;
    if (strcmp(c.fmt, "%.*d") != 0) EXPECT_STRNE(host, c.ours) << c.fmt;  // the C result differs
  }
  // Negative precision argument and "." alone for strings.
  varnu::snprintf(ours, sizeof(ours), "%.*s|", -1, "abc");
  ::snprintf(host, sizeof(host), "%.*s|", -1, "abc");
  EXPECT_STREQ(ours, "|");
  EXPECT_STREQ(host, "abc|");
  varnu::snprintf(ours, sizeof(ours), "%.s|", "abc");
  ::snprintf(host, sizeof(host), "%.s|", "abc");
  EXPECT_STREQ(ours, "abc|");
  EXPECT_STREQ(host, "|");
  // ptrdiff_t is sign-extended to 64 bits even for unsigned conversions.
  varnu::snprintf(ours, sizeof(ours), "%tx", static_cast<ptrdiff_t>(-1));
  ::snprintf(host, sizeof(host), "%tx", static_cast<ptrdiff_t>(-1));
  EXPECT_STREQ(ours, "ffffffffffffffff");
  EXPECT_STREQ(host, "ffffffff");
  // Pointers below 4096 print "(null)" for %s.
  EXPECT_EQ(varnu::snprintf(ours, sizeof(ours), "%s", reinterpret_cast<const char *>(16)), 6);
  EXPECT_STREQ(ours, "(null)");
  // %n and %j end the output (the C library would store or print).
  EXPECT_EQ(varnu::snprintf(ours, sizeof(ours), "a%jdb", static_cast<intmax_t>(5)), 1);
  // L means long long.
  varnu::snprintf(ours, sizeof(ours), "%Lx", 0x123456789abcULL);
  EXPECT_STREQ(ours, "123456789abc");
  // %p prints 8 zero-padded digits without a prefix.
  varnu::snprintf(ours, sizeof(ours), "%p", reinterpret_cast<void *>(0x1234));
  ::snprintf(host, sizeof(host), "%p", reinterpret_cast<void *>(0x1234));
  EXPECT_STREQ(ours, "00001234");
  EXPECT_STRNE(host, ours);
}

// ---------------------------------------------------------------------------
// Property: for every format and size, the stored text is the prefix of
// the full text that fits, the return value is the full length, and nothing
// beyond the size is written (the buffer is exactly size bytes of heap, so
// AddressSanitizer reports any write past it).

struct objects {
  uint8_t bytes[256];
  unsigned long bitmap[8];
  varnu::resource res;
  uint64_t word64;
  struct {
    uint16_t family, port;
    uint8_t addr[4];
    uint8_t zero[8];
  } sin;
  struct {
    uint16_t family, port;
    uint32_t flowinfo;
    uint8_t addr[16];
    uint32_t scope;
  } sin6;
  struct {
    uint16_t family;
    uint8_t pad[26];
  } bad_family;
};

constexpr uint32_t VAF_MARKER = 0xfeedf00d;

void generate_pointer_conversion(std::mt19937 &rng, generated &g, objects &o) {
  struct ext {
    const char *letters;
    int obj;  // 0 bytes, 1 bitmap, 2 resource, 3 word, 4 sin, 5 sin6, 6 bad family, 7 code, 8 null, 9 vaf
    int star_max;  // > 0: the width is a length passed as '*'
  };
  static const ext exts[] = {
      {"I4", 0, 0},   {"I4h", 0, 0},   {"i4", 0, 0},     {"I6", 0, 0},      {"i6", 0, 0},
      {"I6c", 0, 0},  {"ISpc", 5, 0},  {"iSpfs", 5, 0},  {"ISpfsc", 5, 0},  {"ISp", 4, 0},
      {"IS", 4, 0},   {"ISp", 6, 0},   {"M", 0, 0},      {"MF", 0, 0},      {"MR", 0, 0},
      {"m", 0, 0},    {"mR", 0, 0},    {"h", 0, 70},     {"hC", 0, 70},     {"hD", 0, 70},
      {"hN", 0, 70},  {"E", 0, 70},    {"Eap", 0, 70},   {"Eh", 0, 70},     {"Eo", 0, 70},
      {"Ens", 0, 70}, {"b", 1, 256},   {"bl", 1, 256},   {"U", 0, 0},       {"Ub", 0, 0},
      {"UB", 0, 0},   {"Ul", 0, 0},    {"UL", 0, 0},     {"R", 2, 0},       {"r", 2, 0},
      {"K", 0, 0},    {"NF", 3, 0},    {"N", 3, 0},      {"a", 3, 0},       {"C", 3, 0},
      {"Cr", 3, 0},   {"Gp", 3, 0},    {"Gv", 3, 0},     {"Gg", 3, 0},      {"S", 7, 0},
      {"sR", 7, 0},   {"B", 7, 0},     {"d2", 7, 0},     {"D", 7, 0},       {"g", 7, 0},
      {"", 7, 0},     {"", 8, 0},      {"h", 8, 10},     {"V", 9, 0},       {"K", 8, 0},
  };
  const ext &e = exts[rng() % (sizeof(exts) / sizeof(exts[0]))];
  std::string text = "%";
  if (rng() % 3 == 0) text += "-0"[rng() % 2];
  if (e.star_max) {
    text += '*';
    g.slots.push_back(rng() % (e.star_max + 1));
  } else {
    if (rng() % 3 == 0) text += std::to_string(rng() % 40);
    if (rng() % 4 == 0) text += "." + std::to_string(rng() % 20);
  }
  text += 'p';
  text += e.letters;
  g.fmt += text;
  const void *p = nullptr;
  switch (e.obj) {
    case 0: p = o.bytes; break;
    case 1: p = o.bitmap; break;
    case 2: p = &o.res; break;
    case 3: p = &o.word64; break;
    case 4: p = &o.sin; break;
    case 5: p = &o.sin6; break;
    case 6: p = &o.bad_family; break;
    case 7: p = reinterpret_cast<void *>(static_cast<uintptr_t>(rng())); break;
    case 8: p = nullptr; break;
    case 9: g.slots.push_back(VAF_MARKER); return;
  }
  g.slots.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

// Formats with a %pV whose nested format takes (int, const char *).
int format_slots(char *buf, size_t size, const char *fmt, const uint32_t *slots, const char *inner, ...) {
  va_list ap;
  va_start(ap, inner);
  varnu::va_format vaf{inner, &ap};
  uint32_t s[MAX_SLOTS];
  for (int i = 0; i < MAX_SLOTS; ++i)
    s[i] = slots[i] == VAF_MARKER ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&vaf)) : slots[i];
  int n = varnu::snprintf(buf, size, fmt, SLOT_ARGS(s));
  va_end(ap);
  return n;
}

TEST_F(Vsprintf, NoFormatWritesPastTheSize) {
  std::mt19937 rng(77);
  objects o;
  for (auto &b : o.bytes) b = static_cast<uint8_t>(rng());
  for (auto &w : o.bitmap) w = rng();
  o.res = {0x1000, 0x1fff, "r", 0, 0, nullptr, nullptr, nullptr};
  o.word64 = (static_cast<uint64_t>(rng()) << 32) | rng();
  o.sin = {2, 0x5000, {192, 168, 1, 2}, {}};
  o.sin6 = {10, 0x5000, 0x12345678, {}, 7};
  for (int i = 0; i < 16; ++i) o.sin6.addr[i] = i < 10 ? 0 : static_cast<uint8_t>(rng());
  o.bad_family = {99, {}};
  static const char *const inners[] = {"", "in<%d,%s>", "%08d%20s"};

  std::vector<char> full(70000);
  for (int iter = 0; iter < 20000; ++iter) {
    generated g;
    int n = 1 + rng() % 3;
    for (int i = 0; i < n; ++i) {
      g.fmt += "<> "[rng() % 3];  // never a letter: it would extend a %p
      if (rng() % 3)
        generate_pointer_conversion(rng, g, o);
      else
        generate_conversion(rng, g);
      if (g.slots.size() > MAX_SLOTS - 3) break;
    }
    uint32_t s[MAX_SLOTS] = {};
    ASSERT_LE(g.slots.size(), static_cast<size_t>(MAX_SLOTS));
    std::copy(g.slots.begin(), g.slots.end(), s);
    o.res.flags = std::vector<uint32_t>{0x100, 0x200, 0x400, 0x800, 0x1000, 0, 0x20302200}[rng() % 7] |
                  (rng() % 2 ? 0x20000000 : 0);
    varnu::kptr_restrict = rng() % 3;
    const char *inner = inners[rng() % 3];

    int len = format_slots(full.data(), full.size(), g.fmt.c_str(), s, inner, 42, "nested");
    ASSERT_GE(len, 0);
    ASSERT_LT(static_cast<size_t>(len), full.size()) << g.fmt;
    std::string expect(full.data(), len);

    size_t size = rng() % (len + 4);
    char *buf = size ? static_cast<char *>(malloc(size)) : nullptr;
    int got = format_slots(buf, size, g.fmt.c_str(), s, inner, 42, "nested");
    ASSERT_EQ(got, len) << g.fmt << " size " << size;
    if (size) {
      size_t stored = std::min(static_cast<size_t>(len), size - 1);
      ASSERT_EQ(std::string(buf, stored), expect.substr(0, stored)) << g.fmt << " size " << size;
      ASSERT_EQ(buf[stored], '\0');
    }
    free(buf);
  }
  varnu::kptr_restrict = 0;
}

}  // namespace
