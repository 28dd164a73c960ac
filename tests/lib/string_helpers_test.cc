// Human-readable sizes, escaping and unescaping, quotable copies and the
// allocating formatted-output wrappers.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host/test.h"
#include "host/standins.h"

#include <varnu/err.h>
#include <varnu/lib_placeholders.h>
#include <varnu/sprintf.h>
#include <varnu/string_helpers.h>

namespace {

using namespace varnu;

// What the allocator sees (through the host port's allocation hook, which
// the port removes after each test; the port also fails a test that leaks).
struct allocation_watch {
  size_t last_size = 0;
  bool fail_all = false;
  size_t fail_above = SIZE_MAX;
  void (*between)() = nullptr;  // called on allocation (between kvasprintf's passes)
} heap;

class StringHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_placeholders = {};
    heap = {};
    host::set_alloc_hook([](size_t size) {
      if (heap.fail_all || size > heap.fail_above) return false;
      if (heap.between) heap.between();
      heap.last_size = size;
      return true;
    });
  }
};

// ---------------------------------------------------------------------------
// string_get_size

std::string size_text(uint64_t size, uint64_t blk, string_size_units units, int len = 16) {
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  string_get_size(size, blk, units, buf, len);
  return buf;
}

TEST_F(StringHelpers, StringGetSizeCases) {
  struct {
    uint64_t size, blk;
    string_size_units units;
    const char *text;
  } const cases[] = {
      {1536, 1, STRING_UNITS_2, "1.50 KiB"},
      {512, 1, STRING_UNITS_2, "512 B"},
      {0, 4096, STRING_UNITS_2, "0 B"},
      {1, 0, STRING_UNITS_10, "0 B"},
      {999999, 1, STRING_UNITS_10, "1000 kB"},  // the carry stays in the unit
      {999, 1, STRING_UNITS_10, "999 B"},
      {1000, 1, STRING_UNITS_10, "1.00 kB"},
      {1023, 1, STRING_UNITS_2, "1023 B"},
      {1024, 1, STRING_UNITS_2, "1.00 KiB"},
      {12345, 1, STRING_UNITS_10, "12.3 kB"},
      {12355, 1, STRING_UNITS_10, "12.4 kB"},
      {123456, 1, STRING_UNITS_10, "123 kB"},
      {123500, 1, STRING_UNITS_10, "124 kB"},
      {8, 512, STRING_UNITS_2, "4.00 KiB"},
      {7814037168ULL, 512, STRING_UNITS_10, "4.00 TB"},
      {7814037168ULL, 512, STRING_UNITS_2, "3.64 TiB"},
      {1ULL << 40, 1ULL << 40, STRING_UNITS_2, "1.00 YiB"},
      {~0ULL, ~0ULL, STRING_UNITS_10, "340 UNK"},  // beyond the unit names
  };
  for (const auto &c : cases) EXPECT_EQ(size_text(c.size, c.blk, c.units), c.text) << c.size << "x" << c.blk;
  // The text is cut to the buffer length like any snprintf.
  EXPECT_EQ(size_text(1536, 1, STRING_UNITS_2, 5), "1.50");
}

// Independent check: the printed number times its unit is within the
// rounding of the printed decimals (plus the thousandths lost to the
// truncating divisions) of the true product.
TEST_F(StringHelpers, StringGetSizeIsCloseToTheTrueValue) {
  std::mt19937_64 rng(11);
  const char *const names10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  const char *const names2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  for (int i = 0; i < 20000; ++i) {
    uint64_t size = rng() >> (rng() % 64);
    uint64_t blk = rng() % 3 ? 1 + rng() % 4096 : rng() >> (rng() % 64);
    auto units = rng() % 2 ? STRING_UNITS_2 : STRING_UNITS_10;
    std::string t = size_text(size, blk, units);
    double value;
    char unit[8];
    ASSERT_EQ(sscanf(t.c_str(), "%lf %7s", &value, unit), 2) << t;
    if (!strcmp(unit, "UNK")) continue;
    int decimals = 0;
    if (const char *dot = strchr(t.c_str(), '.')) decimals = static_cast<int>(strchr(dot, ' ') - dot - 1);
    double div = units == STRING_UNITS_2 ? 1024.0 : 1000.0;
    int u = -1;
    for (int k = 0; k < 9; ++k)
      if (!strcmp(unit, (units == STRING_UNITS_2 ? names2 : names10)[k])) u = k;
    ASSERT_GE(u, 0) << t;
    double truth = static_cast<double>(size) * static_cast<double>(blk) / std::pow(div, u);
    if (blk == 0) truth = 0;
    double tolerance = 0.5 * std::pow(10.0, -decimals) + 0.003 * (truth > 1 ? 1 : 0) + 1e-9 * truth;
    ASSERT_NEAR(value, truth, tolerance) << size << " x " << blk << " -> " << t;
    // Below 1000 of a unit the number keeps three significant digits
    // (four when the rounding carried into a new digit).
    size_t digits = t.find(' ') - (decimals ? 1 : 0);
    bool carried = value == 10 || value == 100 || value == 1000;
    if (u > 0 && value < 1000) ASSERT_TRUE(digits == 3 || (carried && digits == 4)) << t;
  }
}

// ---------------------------------------------------------------------------
// Unescaping.

std::string unescape(const std::string &in, unsigned flags = UNESCAPE_ANY, size_t size = 0,
                     int *ret = nullptr) {
  std::string src = in;
  std::string dst(in.size() + 1, '\x7e');
  int n = string_unescape(src.data(), dst.data(), size, flags);
  if (ret) *ret = n;
  EXPECT_EQ(dst[n], '\0');
  return dst.substr(0, n);
}

TEST_F(StringHelpers, UnescapeCases) {
  EXPECT_EQ(unescape("a\\nb"), "a\nb");
  EXPECT_EQ(unescape("\\101"), "A");
  EXPECT_EQ(unescape("\\777"), std::string("\x3f") + "7");  // a third digit only below 32
  EXPECT_EQ(unescape("\\0"), std::string(1, '\0'));
  EXPECT_EQ(unescape("\\0123"), std::string("\n") + "3");
  EXPECT_EQ(unescape("\\x41"), "A");
  EXPECT_EQ(unescape("\\x4"), "\x04");
  EXPECT_EQ(unescape("\\x4g"), "\x04g");
  EXPECT_EQ(unescape("\\xg"), "\\xg");  // no hex digit: copied
  EXPECT_EQ(unescape("\\q"), "\\q");
  EXPECT_EQ(unescape("ab\\"), "ab\\");  // a lone backslash at the end stays
  EXPECT_EQ(unescape("\\\"\\\\\\a\\e"), "\"\\\a\033");
  EXPECT_EQ(unescape("\\r\\t\\v\\f"), "\r\t\v\f");
  // Only the enabled classes.
  EXPECT_EQ(unescape("\\n\\101\\x41\\a", UNESCAPE_SPACE), "\n\\101\\x41\\a");
  EXPECT_EQ(unescape("\\n\\101\\x41\\a", UNESCAPE_OCTAL), "\\nA\\x41\\a");
  EXPECT_EQ(unescape("\\n\\101\\x41\\a", UNESCAPE_HEX), "\\n\\101A\\a");
  EXPECT_EQ(unescape("\\n\\101\\x41\\a", UNESCAPE_SPECIAL), "\\n\\101\\x41\a");
  // The destination size leaves room for the NUL; an escape needs one more
  // byte of room after the backslash.
  int n;
  EXPECT_EQ(unescape("abcdef", UNESCAPE_ANY, 4, &n), "abc");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(unescape("ab\\ncd", UNESCAPE_ANY, 4), "ab\\");
  EXPECT_EQ(unescape("ab\\ncd", UNESCAPE_ANY, 5), "ab\n");  // the escape used two of the size
  // In place.
  char buf[] = "x\\ty\\x21";
  EXPECT_EQ(string_unescape(buf, buf, 0, UNESCAPE_ANY), 4);
  EXPECT_STREQ(buf, "x\ty!");
}

// ---------------------------------------------------------------------------
// Escaping.

std::string escape(const std::string &in, unsigned flags, const char *only = nullptr, size_t osz = 256,
                   int *ret = nullptr) {
  std::string out(osz + 4, '\x7e');
  int n = string_escape_mem(in.data(), in.size(), out.data(), osz, flags, only);
  if (ret) *ret = n;
  for (size_t i = osz; i < out.size(); ++i) EXPECT_EQ(out[i], '\x7e') << "written past the size";
  return out.substr(0, std::min(static_cast<size_t>(n), osz));
}

TEST_F(StringHelpers, EscapeCases) {
  EXPECT_EQ(escape("\n", ESCAPE_OCTAL), "\\012");
  EXPECT_EQ(escape("\n", ESCAPE_SPACE), "\\n");
  EXPECT_EQ(escape("a\x7f", ESCAPE_NP | ESCAPE_HEX), "a\\x7f");
  EXPECT_EQ(escape("\t\n\v\f\r", ESCAPE_SPACE), "\\t\\n\\v\\f\\r");
  EXPECT_EQ(escape("\\\a\033", ESCAPE_SPECIAL), "\\\\\\a\\e");
  EXPECT_EQ(escape(std::string("\0", 1), ESCAPE_NULL), "\\0");
  EXPECT_EQ(escape("ab", ESCAPE_SPACE), "ab");  // no class takes them
  EXPECT_EQ(escape("\x01", ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_NULL), "\x01");
  // Class order: space before octal, octal before hex.
  EXPECT_EQ(escape("\t\x01", ESCAPE_ANY | ESCAPE_HEX), "\\t\\001");
  EXPECT_EQ(escape("\x01", ESCAPE_HEX), "\\x01");
  // Printable: letters, digits, punctuation and the hard spaces (0x20, 0xa0).
  EXPECT_EQ(escape(" \xa0\xe9~\x80\x9f", ESCAPE_NP | ESCAPE_HEX), " \xa0\xe9~\\x80\\x9f");
  // With a set, only its bytes are escaped.
  EXPECT_EQ(escape("a\tb\nc", ESCAPE_SPACE, "\t"), "a\\tb\nc");
  // Size 0 writes nothing and returns the full length.
  int n;
  EXPECT_EQ(escape("\n\n", ESCAPE_OCTAL, nullptr, 0, &n), "");
  EXPECT_EQ(n, 8);
  EXPECT_EQ(string_escape_mem("\n\n", 2, nullptr, 0, ESCAPE_OCTAL, nullptr), 8);
  EXPECT_EQ(escape("\n\n", ESCAPE_OCTAL, nullptr, 5, &n), "\\012\\");
  EXPECT_EQ(n, 8);
}

// Escaping then unescaping gives the bytes back, when every backslash in
// the escaped text starts an escape.
TEST_F(StringHelpers, EscapeUnescapeRoundTrips) {
  std::mt19937 rng(3);
  std::string nonprint_and_backslash = "\\";
  for (int c = 1; c < 256; ++c)
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) nonprint_and_backslash += static_cast<char>(c);
  for (int i = 0; i < 3000; ++i) {
    std::string in(rng() % 40, '\0');
    for (auto &c : in) c = static_cast<char>(rng() % 4 ? rng() % 256 : "\\\t\n\0a7"[rng() % 6]);
    // Every byte escaped (octal takes whatever space and special leave).
    std::string all = escape(in, ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_OCTAL, nullptr, 1024);
    ASSERT_EQ(unescape(all), in);
    // Printable bytes kept, the others and the backslash escaped in hex.
    if (in.find('\0') != std::string::npos) continue;
    std::string some = escape(in, ESCAPE_SPACE | ESCAPE_SPECIAL | ESCAPE_HEX, nonprint_and_backslash.c_str(), 1024);
    ASSERT_EQ(unescape(some), in);
  }
}

// ---------------------------------------------------------------------------
// Quotable copies.

TEST_F(StringHelpers, KstrdupQuotable) {
  char *q = kstrdup_quotable("a\tb\"c\\d\x1b\x7f\n", GFP_KERNEL);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "a\\x09b\\x22c\\x5cd\\x1b\x7f\\x0a");
  EXPECT_EQ(heap.last_size, strlen(q) + 1);  // exactly the needed size
  kfree(q);
  EXPECT_EQ(kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);
  heap.fail_all = true;
  EXPECT_EQ(kstrdup_quotable("x", GFP_KERNEL), nullptr);
}

const char cmdline[] = "prog\0-v\0a\tb\0\0\0";
int fake_cmdline(task_struct *, char *buf, int len) {
  int n = std::min(len, static_cast<int>(sizeof(cmdline) - 1));
  memcpy(buf, cmdline, n);
  return n;
}

TEST_F(StringHelpers, KstrdupQuotableCmdline) {
  lib_placeholders.get_cmdline = fake_cmdline;
  char *q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "prog -v a\\x09b");
  kfree(q);
  heap.fail_all = true;
  EXPECT_EQ(kstrdup_quotable_cmdline(nullptr, GFP_KERNEL), nullptr);
}

char *fake_path(file *f, char *buf, int len) {
  if (reinterpret_cast<uintptr_t>(f) == 2) return ERR_PTR<char>(-ENAMETOOLONG);
  const char path[] = "/tmp/new\tfile";
  EXPECT_EQ(len, 4107);
  char *p = buf + len - sizeof(path);
  memcpy(p, path, sizeof(path));
  return p;
}

TEST_F(StringHelpers, KstrdupQuotableFile) {
  lib_placeholders.file_path = fake_path;
  auto *f1 = reinterpret_cast<file *>(1), *f2 = reinterpret_cast<file *>(2);
  char *q = kstrdup_quotable_file(f1, GFP_KERNEL);
  EXPECT_STREQ(q, "/tmp/new\\x09file");
  kfree(q);
  q = kstrdup_quotable_file(nullptr, GFP_KERNEL);
  EXPECT_STREQ(q, "<unknown>");
  kfree(q);
  q = kstrdup_quotable_file(f2, GFP_KERNEL);
  EXPECT_STREQ(q, "<too_long>");
  kfree(q);
  heap.fail_above = 4000;  // the work buffer cannot be had
  q = kstrdup_quotable_file(f1, GFP_KERNEL);
  EXPECT_STREQ(q, "<no_memory>");
  kfree(q);
}

// ---------------------------------------------------------------------------
// Allocating wrappers.

const char *call_kvasprintf_const(gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *p = kvasprintf_const(gfp, fmt, ap);
  va_end(ap);
  return p;
}

const char rodata_text[] = "in read-only data";

char changing[16] = "short";
void grow_changing() { strcpy(changing, "much longer"); }

TEST_F(StringHelpers, Kasprintf) {
  char *p = kasprintf(GFP_KERNEL, "%s-%04d", "abc", 42);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc-0042");
  EXPECT_EQ(heap.last_size, 9u);
  kfree(p);
  heap.fail_all = true;
  EXPECT_EQ(kasprintf(GFP_KERNEL, "x"), nullptr);
  heap.fail_all = false;

  // An argument that changes between the two passes: a warning, and the
  // text as the second pass made it.
  heap.between = grow_changing;
  host::printk_clear();
  p = kasprintf(GFP_KERNEL, "%s", changing);
  EXPECT_EQ(host::take_warnings().size(), 1u);
  EXPECT_EQ(host::printk_raw(), "\0014different return values (5 and 11) from vsnprintf(\"%s\", ...)");
  EXPECT_STREQ(p, "much ");
  kfree(p);
}

TEST_F(StringHelpers, KvasprintfConst) {
  host::set_kernel_rodata(rodata_text, sizeof(rodata_text));
  EXPECT_EQ(call_kvasprintf_const(GFP_KERNEL, rodata_text), rodata_text);  // no copy
  EXPECT_EQ(call_kvasprintf_const(GFP_KERNEL, "%s", rodata_text), rodata_text);
  kfree_const(rodata_text);  // not freed (the allocator would object)

  char stack_text[] = "on the stack";
  const char *p = call_kvasprintf_const(GFP_KERNEL, stack_text);
  EXPECT_NE(p, stack_text);
  EXPECT_STREQ(p, "on the stack");
  kfree_const(p);
  p = call_kvasprintf_const(GFP_KERNEL, "%s", stack_text);
  EXPECT_STREQ(p, "on the stack");
  kfree_const(p);
  p = call_kvasprintf_const(GFP_KERNEL, "%s!", rodata_text);  // a real format
  EXPECT_STREQ(p, "in read-only data!");
  kfree_const(p);
}

}  // namespace
