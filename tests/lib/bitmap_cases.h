// Bitmap text cases: hexadecimal and list parsing, and printing.  Plain
// constexpr tables, shared with the in-image test runner.
#pragma once

#include <varnu/errno.h>
#include <varnu/types.h>

namespace bitmap_cases {

using varnu::u32;

// Expected map: up to 4 words, bit n of the map is bit n % 32 of word n / 32.
struct parse_case {
  const char *text;
  int nbits;
  int err;  // 0 or the negative error
  u32 words[4];
};

constexpr parse_case hex_parse[] = {
    {"1,00000000", 64, 0, {0, 1}},
    {"1,00000000", 32, -varnu::EOVERFLOW, {}},
    {"123456789", 64, -varnu::EOVERFLOW, {}},  // nine significant digits in a chunk
    {"000000001", 32, 0, {1}},                 // leading zeros are not significant
    {"12 34", 64, -varnu::EINVAL, {}},         // blank between digits
    {" 12", 32, 0, {0x12}},                    // leading blank
    {"12\n", 32, 0, {0x12}},                   // trailing newline
    {"12 ,3", 64, -varnu::EINVAL, {}},         // blank then comma after digits
    {"ff", 8, 0, {0xff}},
    {"1ff", 8, -varnu::EOVERFLOW, {}},
    {"0,0,80", 8, 0, {0x80}},                  // leading zero chunks skipped
    {"0,ffffffff", 32, 0, {0xffffffff}},
    {"DEADbeef,0", 64, 0, {0, 0xdeadbeef}},
    {"3,fffffffe,1", 66, 0, {1, 0xfffffffe, 3}},
    {"7,fffffffe,1", 66, -varnu::EOVERFLOW, {}},
    {"g", 32, -varnu::EINVAL, {}},
    {"", 32, -varnu::EINVAL, {}},              // a chunk without digits
    {"1,,2", 64, -varnu::EINVAL, {}},
    {"-1", 32, -varnu::EINVAL, {}},
};

constexpr parse_case list_parse[] = {
    {"0-3,8", 64, 0, {0x10f}},
    {"3-1", 64, -varnu::EINVAL, {}},
    {"5-", 64, -varnu::EINVAL, {}},
    {"64", 64, -varnu::ERANGE, {}},
    {"63", 64, 0, {0, 0x80000000}},
    {"0-15:2/4", 64, 0, {0x3333}},
    {"0-3,8,10-15", 32, 0, {0xfd0f}},
    {"1-9:3/3", 32, 0, {0x3fe}},               // used = group: the whole range
    {"0-8:1/3", 32, 0, {0x49}},
    {"2-12:2/5", 32, 0, {0x118c}},             // counted from 1 at bit a: 2,3 7,8 12
    {"0-15:4/2", 32, -varnu::EINVAL, {}},      // group < used
    {"31-32", 32, -varnu::ERANGE, {}},
    {" 1 , 2 ", 32, 0, {0x6}},                 // leading and trailing blanks
    {"1 2", 32, -varnu::EINVAL, {}},           // blank between digits
    {"1,,2", 32, 0, {0x6}},                    // an empty item is skipped
    {"", 32, 0, {}},
    {"4\n5", 32, 0, {0x10}},                   // the text ends at its newline
    {"-3", 32, -varnu::EINVAL, {}},
    {"1-2-3", 32, -varnu::EINVAL, {}},
    {"1x", 32, -varnu::EINVAL, {}},
    {"0-3:2", 32, -varnu::EINVAL, {}},         // a grouped range without its group
    {"0-3:/2", 32, -varnu::EINVAL, {}},
    {"0-3/2", 32, -varnu::EINVAL, {}},
    {"4294967297", 32, -varnu::ERANGE, {}},    // does not wrap to bit 1
    {"99999999999999999999", 64, -varnu::ERANGE, {}},
    {"0-99", 100, 0, {0xffffffff, 0xffffffff, 0xffffffff, 0xf}},
};

struct print_case {
  u32 words[2];
  int nbits;
  const char *hex;
  const char *list;
};

constexpr print_case print[] = {
    {{0x00000001, 0x80}, 40, "80,00000001\n", "0,39\n"},
    {{0x3af, 0}, 32, "000003af\n", "0-3,5,7-9\n"},
    {{0, 0}, 40, "00,00000000\n", "\n"},
    {{0xff, 0}, 0, "\n", "\n"},
    {{0x5, 0}, 3, "5\n", "0,2\n"},
    {{0xffffffff, 0x1ff}, 41, "1ff,ffffffff\n", "0-40\n"},
    {{0xffffffff, 0xfffffe00}, 41, "000,ffffffff\n", "0-31\n"},  // bits past nbits ignored
    {{0x80000001, 0x1}, 64, "00000001,80000001\n", "0,31-32\n"},
};

}  // namespace bitmap_cases
