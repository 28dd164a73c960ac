// Cases for the 64-bit atomics, kept as plain tables so that the in-image
// runner can use them on the target too.
#pragma once

#include <varnu/types.h>

namespace atomic64_cases {

using varnu::s64;

enum class op { add, sub, and_, or_, xor_ };

// v = start; result of the _return form, of the fetch_ form, and v after.
struct rmw_case {
  op o;
  s64 start, arg, after;
};

constexpr rmw_case rmw[] = {
    {op::add, 0x00000000FFFFFFFFLL, 1, 0x0000000100000000LL},  // carry into the high word
    {op::add, -1, 1, 0},
    {op::add, 0x7FFFFFFFFFFFFFFFLL, 1, static_cast<s64>(0x8000000000000000ULL)},  // wraps
    {op::sub, 0x0000000100000000LL, 1, 0x00000000FFFFFFFFLL},  // borrow from the high word
    {op::sub, 0, 1, -1},
    {op::sub, static_cast<s64>(0x8000000000000000ULL), 1, 0x7FFFFFFFFFFFFFFFLL},
    {op::and_, 0x123456789ABCDEF0LL, 0x0F0F0F0F0F0F0F0FLL, 0x020406080A0C0E00LL},
    {op::or_, 0x1000000000000001LL, 0x0100000000000010LL, 0x1100000000000011LL},
    {op::xor_, static_cast<s64>(0xFFFFFFFF00000000ULL), static_cast<s64>(0xFFFF0000FFFF0000ULL), 0x0000FFFFFFFF0000LL},
};

// atomic64_dec_if_positive: v = start; result, v after.
struct dec_case {
  s64 start, result, after;
};
constexpr dec_case dec_if_positive[] = {
    {0, -1, 0},
    {1, 0, 0},
    {0x0000000100000000LL, 0x00000000FFFFFFFFLL, 0x00000000FFFFFFFFLL},
    {-5, -6, -5},
    // The subtraction wraps like every 64-bit operation here, and the
    // wrapped result is not negative, so it is stored.
    {static_cast<s64>(0x8000000000000000ULL), 0x7FFFFFFFFFFFFFFFLL, 0x7FFFFFFFFFFFFFFFLL},
};

// atomic64_add_unless (v, a, u): v = start; result, v after.
struct add_unless_case {
  s64 start, a, u;
  int result;
  s64 after;
};
constexpr add_unless_case add_unless[] = {
    {5, 1, 5, 0, 5},
    {0x0000000500000005LL, 1, 5, 1, 0x0000000500000006LL},  // both words compared
    {0x0000000000000005LL, 1, 0x0000000500000005LL, 1, 6},
    {-1, 1, 0, 1, 0},
};

}  // namespace atomic64_cases
