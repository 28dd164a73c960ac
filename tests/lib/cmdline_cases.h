// Case tables of the option parsers, shared by the host tests and the
// in-image test suite.  Plain data.
#pragma once

namespace cmdline_cases {

// get_option(text): result, value (when a number was read) and how far the
// text pointer moved.
struct get_option_case {
  const char *text;
  int ret;
  int value;
  int moved;
};
constexpr get_option_case get_option_table[] = {
    {"", 0, 0, 0},         {"abc", 0, 0, 0},     {"12", 1, 12, 2},    {"12,x", 2, 12, 3},
    {"12-5", 3, 12, 2},    {"-5", 1, -5, 2},     {"0x1f", 1, 31, 4},  {"010", 1, 8, 3},
    {"-", 0, 0, 0},        {"12 ", 1, 12, 2},    {"-0x10,", 2, -16, 6},
};

// get_options(text, n): the count, the values and where reading stopped.
struct get_options_case {
  const char *text;
  int nints;
  int count;
  int values[8];
  int stop;
};
constexpr get_options_case get_options_table[] = {
    {"4", 10, 1, {4}, 1},
    {"1,2,x", 10, 2, {1, 2}, 4},
    {"7-3", 10, 1, {7}, 2},  // an empty range keeps the number before it
    {"1-3,5", 10, 4, {1, 2, 3, 5}, 5},
    {"1-10", 3, 2, {1, 2}, 2},  // never more than the array holds
    {"1-3", 4, 3, {1, 2, 3}, 3},
    {"5-5", 10, 1, {5}, 3},
    {"", 10, 0, {}, 0},
    {"0x10,010,-5", 10, 3, {16, 8, -5}, 11},
    {"-2-1,9", 10, 5, {-2, -1, 0, 1, 9}, 6},
    {"1,2,3,4", 3, 2, {1, 2}, 4},
    {"3,", 10, 1, {3}, 2},
    {"8,9", 1, 0, {}, 0},
};

// memparse(text): value and how far the end moved.
struct memparse_case {
  const char *text;
  unsigned long long value;
  int end;
};
constexpr memparse_case memparse_table[] = {
    {"192M", 201326592ull, 4},
    {"0x10k", 16384ull, 5},
    {"64", 64ull, 2},
    {"1Q", 1ull, 1},
    {"1K", 1024ull, 2},
    {"1m", 1ull << 20, 2},
    {"3g", 3ull << 30, 2},
    {"5T", 5ull << 40, 2},
    {"7p", 7ull << 50, 2},
    {"1E", 1ull << 60, 2},
    {"15e", 15ull << 60, 3},
    {"16E", 0ull, 3},  // the bits shifted out are dropped
    {"", 0ull, 0},
    {"K", 0ull, 1},
    {"012k", 10240ull, 4},
    {"64MB", 64ull << 20, 3},
};

struct option_str_case {
  const char *list;
  const char *word;
  bool found;
};
constexpr option_str_case option_str_table[] = {
    {"ab,abc", "abc", true}, {"abcd", "abc", false}, {"", "abc", false},    {"abc", "abc", true},
    {"x,abc", "abc", true},  {"abc,x", "abc", true},  {"xabc", "abc", false}, {"abc", "ab", false},
    {"ab,c", "ab,c", true},
};

struct argv_case {
  const char *text;
  int argc;
  const char *argv[4];
};
constexpr argv_case argv_table[] = {
    {"  a  bb ", 2, {"a", "bb"}},
    {"", 0, {}},
    {"   ", 0, {}},
    {"\ta\nb\vc", 3, {"a", "b", "c"}},
    {"one", 1, {"one"}},
    {"x\xA0y", 2, {"x", "y"}},
};

struct wildcard_case {
  const char *pattern;
  const char *text;
  bool match;
};
constexpr wildcard_case wildcard_table[] = {
    {"a*c?", "abbcd", true}, {"a*c", "abd", false},  {"*", "", true},      {"", "", true},
    {"?", "", false},        {"a**", "a", true},     {"*a*", "bab", true}, {"a?c", "abc", true},
    {"a?c", "ac", false},    {"*.txt", "x.txt", true}, {"*.txt", "x.txt.gz", false},
};

}  // namespace cmdline_cases
