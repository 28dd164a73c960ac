// jhash: the values published with the lookup3 reference driver
// (hashlittle of the empty string with seeds 0 and 0xdeadbeef, and of "Four
// score and seven years ago" with seeds 0 and 1).  Plain constexpr data,
// shared by the host test and the in-image runner.
#pragma once

#include <varnu/types.h>

namespace jhash_cases {

struct vector {
  const char *text;
  varnu::u32 seed;
  varnu::u32 hash;
};

constexpr vector published[] = {
    {"", 0, 0xdeadbeef},
    {"", 0xdeadbeef, 0xbd5b7dde},
    {"Four score and seven years ago", 0, 0x17770551},
    {"Four score and seven years ago", 1, 0xcd628161},
};

}  // namespace jhash_cases
