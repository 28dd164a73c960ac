// Formatted-output cases: each a format with at most two '*' arguments and
// one value, and the exact text expected.  Plain constexpr data so the same
// table can run in the in-image test runner.
#pragma once

namespace vsprintf_cases {

enum class arg : unsigned char {
  none,
  i,    // int
  u,    // unsigned int
  l,    // long
  ul,   // unsigned long
  ll,   // long long
  ull,  // unsigned long long
  z,    // size_t / ssize_t
  t,    // ptrdiff_t
  c,    // char (passed as int)
  s,    // const char * (str)
  p,    // pointer (value as an address)
};

struct printf_case {
  const char *fmt;
  int nstar;     // '*' arguments before the value
  int star[2];
  arg kind;
  long long value;
  const char *str;
  const char *expect;
};

constexpr long long LLMIN = -9223372036854775807LL - 1;

constexpr printf_case cases[] = {
    // Strings: width, left, precision, NULL and low pointers.
    {"%5s", 0, {}, arg::s, 0, "abc", "  abc"},
    {"%-5s|", 0, {}, arg::s, 0, "abc", "abc  |"},
    {"%.2s", 0, {}, arg::s, 0, "abc", "ab"},
    {"%10.3s", 0, {}, arg::s, 0, "abcdef", "       abc"},
    {"%s", 0, {}, arg::s, 0, nullptr, "(null)"},
    {"%3s|", 0, {}, arg::p, 4095, nullptr, "(null)|"},  // below 4096: "(null)" too
    {"%.3s", 0, {}, arg::s, 0, nullptr, "(nu"},
    {"%*s|", 1, {-6}, arg::s, 0, "ab", "ab    |"},
    {"%.*s|", 1, {-1}, arg::s, 0, "abc", "|"},  // negative precision is 0, not "none"
    {"%.s|", 0, {}, arg::s, 0, "abc", "abc|"},  // "." alone leaves the precision at none
    {"%05s", 0, {}, arg::s, 0, "ab", "   ab"},  // strings pad with spaces
    // Characters: the low byte, padded; a NUL is stored like any byte.
    {"%c", 0, {}, arg::c, 'x', nullptr, "x"},
    {"%3c|", 0, {}, arg::c, 'x', nullptr, "  x|"},
    {"%-3c|", 0, {}, arg::c, 'x', nullptr, "x  |"},
    {"%.0c", 0, {}, arg::c, 'x', nullptr, "x"},
    {"%c", 0, {}, arg::c, 0x141, nullptr, "A"},
    // Signs and flags.
    {"%.0d", 0, {}, arg::i, 0, nullptr, "0"},        // C prints nothing
    {"%.d", 0, {}, arg::i, 0, nullptr, "0"},         // "." alone: no precision
    {"%.*d", 1, {0}, arg::i, 0, nullptr, "0"},
    {"%08.3d", 0, {}, arg::i, 5, nullptr, "00000005"},  // zero pad kept with a precision
    {"%05.d", 0, {}, arg::i, 5, nullptr, "00005"},
    {"%-08d|", 0, {}, arg::i, 5, nullptr, "5       |"},
    {"%+d", 0, {}, arg::i, 5, nullptr, "+5"},
    {"% d", 0, {}, arg::i, -5, nullptr, "-5"},
    {"% d", 0, {}, arg::i, 5, nullptr, " 5"},
    {"%+ d", 0, {}, arg::i, 5, nullptr, "+5"},
    {"%+05d", 0, {}, arg::i, 5, nullptr, "+0005"},
    {"%+5d", 0, {}, arg::i, -5, nullptr, "   -5"},
    {"%+u", 0, {}, arg::u, 5, nullptr, "5"},
    {"% x", 0, {}, arg::u, 255, nullptr, "ff"},
    {"%i", 0, {}, arg::i, -7, nullptr, "-7"},
    // Alternate form.
    {"%#x", 0, {}, arg::u, 0, nullptr, "0x0"},  // C prints 0
    {"%#X", 0, {}, arg::u, 0, nullptr, "0X0"},
    {"%#o", 0, {}, arg::u, 0, nullptr, "0"},
    {"%#o", 0, {}, arg::u, 8, nullptr, "010"},
    {"%#X", 0, {}, arg::u, 255, nullptr, "0XFF"},
    {"%#08x", 0, {}, arg::u, 255, nullptr, "0x0000ff"},
    {"%#-8x|", 0, {}, arg::u, 255, nullptr, "0xff    |"},
    {"%#8x", 0, {}, arg::u, 255, nullptr, "    0xff"},
    {"%#.3o", 0, {}, arg::u, 8, nullptr, "0010"},  // C: 010 (the prefix is not merged)
    {"%#.4x", 0, {}, arg::u, 255, nullptr, "0x00ff"},
    {"%#d", 0, {}, arg::i, 12, nullptr, "12"},
    // Bases and case.
    {"%o", 0, {}, arg::u, 8, nullptr, "10"},
    {"%x", 0, {}, arg::u, 0xabc, nullptr, "abc"},
    {"%X", 0, {}, arg::u, 0xabc, nullptr, "ABC"},
    {"%u", 0, {}, arg::u, 4294967295LL, nullptr, "4294967295"},
    {"%d", 0, {}, arg::i, -2147483647 - 1, nullptr, "-2147483648"},
    // Length qualifiers.
    {"%hhd", 0, {}, arg::i, 255, nullptr, "-1"},
    {"%hhu", 0, {}, arg::i, 257, nullptr, "1"},
    {"%hhx", 0, {}, arg::i, -1, nullptr, "ff"},
    {"%hu", 0, {}, arg::i, 65537, nullptr, "1"},
    {"%hd", 0, {}, arg::i, 32768, nullptr, "-32768"},
    {"%hx", 0, {}, arg::i, -1, nullptr, "ffff"},
    {"%ld", 0, {}, arg::l, -1, nullptr, "-1"},
    {"%lu", 0, {}, arg::ul, 4294967295LL, nullptr, "4294967295"},
    {"%lx", 0, {}, arg::l, -1, nullptr, "ffffffff"},
    {"%lld", 0, {}, arg::ll, LLMIN, nullptr, "-9223372036854775808"},
    {"%llu", 0, {}, arg::ull, -1, nullptr, "18446744073709551615"},
    {"%llx", 0, {}, arg::ull, -1, nullptr, "ffffffffffffffff"},
    {"%llo", 0, {}, arg::ull, -1, nullptr, "1777777777777777777777"},
    {"%Ld", 0, {}, arg::ll, -1099511627776LL, nullptr, "-1099511627776"},  // L is long long
    {"%Lu", 0, {}, arg::ull, 1099511627776LL, nullptr, "1099511627776"},
    {"%zu", 0, {}, arg::z, 4294967295LL, nullptr, "4294967295"},
    {"%zd", 0, {}, arg::z, -1, nullptr, "-1"},
    {"%Zd", 0, {}, arg::z, -2, nullptr, "-2"},
    {"%zx", 0, {}, arg::z, -1, nullptr, "ffffffff"},  // size: zero-extended unless signed
    {"%td", 0, {}, arg::t, -3, nullptr, "-3"},
    {"%tx", 0, {}, arg::t, -1, nullptr, "ffffffffffffffff"},  // ptrdiff: always sign-extended
    {"%tu", 0, {}, arg::t, 7, nullptr, "7"},
    // Decimal conversion at the digit-group boundaries.
    {"%llu", 0, {}, arg::ull, 99999999, nullptr, "99999999"},
    {"%llu", 0, {}, arg::ull, 100000000, nullptr, "100000000"},
    {"%llu", 0, {}, arg::ull, 1000000000000LL, nullptr, "1000000000000"},
    {"%llu", 0, {}, arg::ull, 10000000000000000LL, nullptr, "10000000000000000"},
    {"%llu", 0, {}, arg::ull, 281474976710656LL, nullptr, "281474976710656"},
    {"%llu", 0, {}, arg::ull, static_cast<long long>(9999999999999999999ULL), nullptr, "9999999999999999999"},
    {"%llu", 0, {}, arg::ull, static_cast<long long>(10000000000000000000ULL), nullptr, "10000000000000000000"},
    {"%d", 0, {}, arg::i, 1000000, nullptr, "1000000"},
    {"%d", 0, {}, arg::i, 9999, nullptr, "9999"},
    {"%d", 0, {}, arg::i, 10000, nullptr, "10000"},
    // Width and precision from arguments.
    {"%*d|", 1, {-4}, arg::i, 7, nullptr, "7   |"},
    {"%*d", 1, {4}, arg::i, 7, nullptr, "   7"},
    {"%.*d", 1, {-1}, arg::i, 7, nullptr, "7"},
    {"%.*d", 1, {-1}, arg::i, 0, nullptr, "0"},
    {"%*.*d", 2, {6, 3}, arg::i, 5, nullptr, "   005"},
    {"%-*.*d|", 2, {6, 3}, arg::i, -5, nullptr, "-005  |"},
    // Percent: width and flags ignored.
    {"%%", 0, {}, arg::none, 0, nullptr, "%"},
    {"%5%|", 0, {}, arg::none, 0, nullptr, "%|"},
    {"100%%", 0, {}, arg::none, 0, nullptr, "100%"},
    // Unsupported conversions end the output there.
    {"ab%ncd", 0, {}, arg::none, 0, nullptr, "ab"},
    {"ab%jdcd", 0, {}, arg::none, 0, nullptr, "ab"},
    {"ab%qd", 0, {}, arg::none, 0, nullptr, "ab"},
    {"ab%y", 0, {}, arg::none, 0, nullptr, "ab"},
    {"ab%", 0, {}, arg::none, 0, nullptr, "ab"},
    {"ab%-5", 0, {}, arg::none, 0, nullptr, "ab"},
    {"ab%f", 0, {}, arg::none, 0, nullptr, "ab"},
    // %p: 8 zero-padded digits by default, extension letters consumed.
    {"%p", 0, {}, arg::p, 0x1234, nullptr, "00001234"},
    {"%p", 0, {}, arg::p, 0, nullptr, "  (null)"},
    {"%p|", 0, {}, arg::p, 0xdeadbeef, nullptr, "deadbeef|"},
    {"%p4|", 0, {}, arg::p, 0x1234, nullptr, "00001234|"},
    {"%pS1|", 0, {}, arg::p, 0x7f012340, nullptr, "0x7f012340|"},  // no symbol there
    {"%pSR|", 0, {}, arg::p, 0x7f012341, nullptr, "0x7f012340|"},
    {"%pz|", 0, {}, arg::p, 0x10, nullptr, "00000010|"},  // unknown letter: the pointer
    {"%10p|", 0, {}, arg::p, 0xab, nullptr, "        ab|"},
    {"%-10p|", 0, {}, arg::p, 0xab, nullptr, "ab        |"},
    {"%010p|", 0, {}, arg::p, 0xab, nullptr, "00000000ab|"},
    {"%#p|", 0, {}, arg::p, 0xab, nullptr, "0x0000ab|"},
    {"%p\xc0" "b|", 0, {}, arg::p, 0xab, nullptr, "000000ab|"},  // Latin-1 letters too
    // Plain text.
    {"", 0, {}, arg::none, 0, nullptr, ""},
    {"plain text", 0, {}, arg::none, 0, nullptr, "plain text"},
};

}  // namespace vsprintf_cases
