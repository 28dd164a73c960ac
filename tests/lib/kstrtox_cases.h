// Case tables of the strict and lenient text-to-integer converters, shared
// by the host tests and the in-image test suite.  Plain data.
#pragma once

#include <varnu/types.h>

namespace kstrtox_cases {

enum kind { ULL, LL, UL, L, UINT, INT, U16, S16, U8, S8 };

// ret 0: `value` is stored (as the kind's type); otherwise the output must
// keep its old value.
struct strict_case {
  kind k;
  const char *text;
  unsigned base;
  int ret;
  unsigned long long value;
};

constexpr int EINVAL_ = -22, ERANGE_ = -34;

constexpr strict_case strict_table[] = {
    // Trailing newline, white space, sign and empty texts.
    {UINT, "42\n", 10, 0, 42},
    {UINT, "42\n\n", 10, EINVAL_, 0},
    {UINT, "42 ", 10, EINVAL_, 0},
    {UINT, " 42", 10, EINVAL_, 0},
    {UINT, "", 10, EINVAL_, 0},
    {UINT, "\n", 10, EINVAL_, 0},
    {UINT, "+7", 10, 0, 7},
    {UINT, "-7", 10, EINVAL_, 0},
    {UINT, "++7", 10, EINVAL_, 0},
    {UINT, "+", 10, EINVAL_, 0},
    {UINT, "4294967295", 10, 0, 4294967295u},
    {UINT, "4294967296", 10, ERANGE_, 0},
    {INT, "-2147483648", 10, 0, static_cast<unsigned long long>(-2147483648LL)},
    {INT, "2147483648", 10, ERANGE_, 0},
    {INT, "2147483647", 10, 0, 2147483647},
    {INT, "-2147483649", 10, ERANGE_, 0},
    {INT, "-0", 10, 0, 0},
    {INT, "--5", 10, EINVAL_, 0},
    {INT, "-+5", 10, EINVAL_, 0},
    {INT, "+-5", 10, EINVAL_, 0},
    {INT, "-", 10, EINVAL_, 0},
    {INT, "-5\n", 10, 0, static_cast<unsigned long long>(-5LL)},
    // Radix detection and prefixes.
    {ULL, "0x", 0, EINVAL_, 0},
    {ULL, "0x", 16, EINVAL_, 0},
    {ULL, "0x1f", 16, 0, 31},
    {ULL, "0x1f", 10, EINVAL_, 0},
    {ULL, "0X1F", 0, 0, 31},
    {ULL, "1f", 16, 0, 31},
    {ULL, "0777", 0, 0, 511},
    {ULL, "08", 0, EINVAL_, 0},
    {ULL, "0", 0, 0, 0},
    {ULL, "101", 2, 0, 5},
    {ULL, "102", 2, EINVAL_, 0},
    {ULL, "+0x10", 0, 0, 16},
    {ULL, "0xg", 0, EINVAL_, 0},
    // 64-bit limits in every radix; overflow wins over trailing garbage.
    {ULL, "18446744073709551615", 10, 0, 18446744073709551615ull},
    {ULL, "18446744073709551616", 10, ERANGE_, 0},
    {ULL, "99999999999999999999", 10, ERANGE_, 0},
    {ULL, "99999999999999999999x", 10, ERANGE_, 0},
    {ULL, "000000000000000000000000018446744073709551615", 10, 0, 18446744073709551615ull},
    {ULL, "ffffffffffffffff", 16, 0, 18446744073709551615ull},
    {ULL, "10000000000000000", 16, ERANGE_, 0},
    {ULL, "01777777777777777777777", 0, 0, 18446744073709551615ull},
    {ULL, "2000000000000000000000", 8, ERANGE_, 0},
    {LL, "9223372036854775807", 10, 0, 9223372036854775807ull},
    {LL, "9223372036854775808", 10, ERANGE_, 0},
    {LL, "-9223372036854775808", 10, 0, 9223372036854775808ull},
    {LL, "-9223372036854775809", 10, ERANGE_, 0},
    {LL, "-0x8000000000000000", 0, 0, 9223372036854775808ull},
    {LL, "-18446744073709551616", 10, ERANGE_, 0},
    // Narrow types.
    {UL, "4294967295", 10, 0, 4294967295u},
    {UL, "4294967296", 10, ERANGE_, 0},
    {L, "-2147483648", 10, 0, static_cast<unsigned long long>(-2147483648LL)},
    {L, "2147483648", 10, ERANGE_, 0},
    {U16, "65535", 10, 0, 65535},
    {U16, "65536", 10, ERANGE_, 0},
    {S16, "-32768", 10, 0, static_cast<unsigned long long>(-32768LL)},
    {S16, "32768", 10, ERANGE_, 0},
    {U8, "255", 10, 0, 255},
    {U8, "256", 10, ERANGE_, 0},
    {U8, "-1", 10, EINVAL_, 0},
    {S8, "-128", 10, 0, static_cast<unsigned long long>(-128LL)},
    {S8, "-129", 10, ERANGE_, 0},
    {S8, "127", 10, 0, 127},
    {S8, "128", 10, ERANGE_, 0},
    {S8, "0x7f", 0, 0, 127},
};

struct bool_case {
  const char *text;
  int ret;
  bool value;
};
constexpr bool_case bool_table[] = {
    {"on", 0, true},     {"of", 0, false},    {"ox", EINVAL_, false}, {"yes", 0, true},
    {"1abc", 0, true},   {"offline", 0, false}, {"Y", 0, true},       {"N", 0, false},
    {"0", 0, false},     {"ON", 0, true},     {"OFF", 0, false},      {"o", EINVAL_, false},
    {"", EINVAL_, false}, {"true", EINVAL_, false}, {"2", EINVAL_, false}, {" y", EINVAL_, false},
};

// simple_strto*: value and how many characters the end pointer moved.
enum lenient_kind { SULL, SUL, SLL, SL };
struct lenient_case {
  lenient_kind k;
  const char *text;
  unsigned base;
  unsigned long long value;
  unsigned consumed;
};
constexpr lenient_case lenient_table[] = {
    {SUL, "0xg", 0, 0, 1},     // "0x" without a hex digit: the 0 alone, octal
    {SUL, "0xg", 16, 0, 2},    // explicit radix 16: the prefix is skipped
    {SUL, " 12", 0, 0, 0},     // no white space skipping
    {SUL, "+12", 0, 0, 0},     // no plus sign
    {SUL, "0x1fz", 0, 31, 4},
    {SUL, "017", 0, 15, 3},
    {SUL, "17", 0, 17, 2},
    {SUL, "19a", 8, 1, 1},
    {SUL, "4294967296", 10, 0, 10},  // cut to 32 bits
    {SULL, "18446744073709551617", 10, 1, 20},  // wraps modulo 2^64
    {SULL, "", 10, 0, 0},
    {SL, "-12abc", 10, static_cast<unsigned long long>(-12LL), 3},
    {SL, "-", 10, 0, 0},
    {SL, "-x", 0, 0, 0},
    {SL, "4294967295", 10, static_cast<unsigned long long>(-1LL), 10},
    {SLL, "-9223372036854775808", 10, 9223372036854775808ull, 20},
    {SLL, "-0x10", 0, static_cast<unsigned long long>(-16LL), 5},
    {SLL, "--1", 0, 0, 0},
};

}  // namespace kstrtox_cases
