// Case tables of the string routines, shared by the host tests and the
// in-image test suite.  Plain data: no library headers.
#pragma once

#include <varnu/types.h>

namespace string_cases {

using varnu::ssize_t;

// strscpy(dst, src, size): result and the text left in dst (nullptr: dst
// untouched).
struct strscpy_case {
  const char *src;
  size_t size;
  ssize_t ret;
  const char *dst;
};
constexpr strscpy_case strscpy_table[] = {
    {"abc", 4, 3, "abc"},
    {"abcd", 4, -7, "abc"},
    {"abcd", 0, -7, nullptr},
    {"", 1, 0, ""},
    {"a", 1, -7, ""},
    {"abcdefgh", 8, -7, "abcdefg"},
    {"abcdefgh", 9, 8, "abcdefgh"},
    {"abcdefghij", 6, -7, "abcde"},
    {"abcdefg", 16, 7, "abcdefg"},
};

// strlcpy(dst, src, size).
struct strlcpy_case {
  const char *src;
  size_t size;
  size_t ret;
  const char *dst;
};
constexpr strlcpy_case strlcpy_table[] = {
    {"hello", 3, 5, "he"},
    {"hello", 0, 5, nullptr},
    {"hello", 6, 5, "hello"},
    {"hello", 5, 5, "hell"},
    {"", 4, 0, ""},
};

// strlcat(dst, src, size), dst starting as `dst0`.
struct strlcat_case {
  const char *dst0;
  const char *src;
  size_t size;
  size_t ret;
  const char *dst;
};
constexpr strlcat_case strlcat_table[] = {
    {"ab", "cdef", 5, 6, "abcd"},
    {"ab", "cd", 5, 4, "abcd"},
    {"ab", "", 3, 2, "ab"},
    {"", "xyz", 1, 3, ""},
    {"ab", "cdef", 3, 6, "ab"},
};

// strncat(dst, src, count), dst starting as `dst0`.
struct strncat_case {
  const char *dst0;
  const char *src;
  size_t count;
  const char *dst;
};
constexpr strncat_case strncat_table[] = {
    {"a", "xyz", 0, "a"},
    {"a", "xyz", 2, "axy"},
    {"a", "xyz", 3, "axyz"},
    {"a", "xyz", 10, "axyz"},
    {"", "", 5, ""},
};

struct streq_case {
  const char *a;
  const char *b;
  bool equal;
};
constexpr streq_case sysfs_streq_table[] = {
    {"on", "on\n", true},  {"on\n", "on", true},   {"on\n", "on\n", true}, {"on", "on", true},
    {"on", "on\n\n", false}, {"on\n\n", "on", false}, {"on", "o", false},   {"o", "on", false},
    {"on", "on\nx", false}, {"", "\n", true},        {"\n", "", true},     {"", "", true},
    {"on", "off", false},
};

// strcasecmp and strncasecmp: sign of the result.
struct casecmp_case {
  const char *a;
  const char *b;
  size_t n;  // for strncasecmp
  int sign;
};
constexpr casecmp_case strcasecmp_table[] = {
    {"\xC0\x42", "\xE0\x62", 2, 0},  // 0xC0 folds to 0xE0, B to b
    {"\xD7", "\xF7", 1, -1},         // 0xD7 is not a letter and does not fold
    {"HeLLo", "hello", 5, 0},
    {"abc", "ABD", 3, -1},
    {"abc", "ab", 3, 1},
    {"ab", "abc", 3, -1},
    {"", "", 0, 0},
    {"\xDE", "\xFE", 1, 0},
    {"\xDF", "\xFF", 1, -1},  // both lower-case already
};

// strncasecmp specifics: equal bytes are passed without lowering; when one
// string ends first the raw bytes give the difference.
struct ncasecmp_case {
  const char *a;
  const char *b;
  size_t n;
  int ret;
};
constexpr ncasecmp_case strncasecmp_table[] = {
    {"abcX", "ABCy", 3, 0},
    {"abcX", "ABCy", 4, 'x' - 'y'},
    {"A", "", 1, 'A'},
    {"", "B", 1, -'B'},
    {"abc", "xyz", 0, 0},
    {"Q", "q", 1, 0},
};

// strim(s): offset of the returned pointer and the text from there on.
struct strim_case {
  const char *in;
  size_t offset;
  const char *out;
};
constexpr strim_case strim_table[] = {
    {"  a b\t\n", 2, "a b"},
    {"   ", 0, ""},
    {"", 0, ""},
    {"x", 0, "x"},
    {"\xA0x\xA0", 1, "x"},
    {"\v\fab\r", 2, "ab"},
};

// strnstr(s1, s2, len): offset of the match or -1.
struct strnstr_case {
  const char *s1;
  const char *s2;
  size_t len;
  int offset;
};
constexpr strnstr_case strnstr_table[] = {
    {"abcdef", "def", 5, -1},
    {"abcdef", "def", 6, 3},
    {"abcdef", "", 0, 0},
    {"abcdef", "abc", 3, 0},
    {"abcdef", "abc", 2, -1},
    {"abc", "abcd", 10, -1},
    {"aab", "ab", 100, 1},
};

// strnchr(s, count, c): offset of the match or -1.
struct strnchr_case {
  const char *s;
  size_t count;
  char c;
  int offset;
};
constexpr strnchr_case strnchr_table[] = {
    {"abc", 3, '\0', -1},  {"abc", 10, '\0', -1}, {"abc", 3, 'c', 2},
    {"abc", 2, 'c', -1},   {"abc", 0, 'a', -1},   {"abcabc", 6, 'b', 1},
};

// match_string over this array: {"a", "b", nullptr, "c"}.
struct match_string_case {
  size_t n;
  const char *s;
  int ret;
};
constexpr match_string_case match_string_table[] = {
    {4, "a", 0}, {4, "b", 1}, {4, "c", -22}, {2, "b", 1}, {1, "b", -22}, {0, "a", -22}, {4, "", -22},
};

}  // namespace string_cases
