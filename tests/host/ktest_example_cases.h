// Example of a shared case table: the atomic counter operations checked by
// one table of cases, as a GoogleTest test on the host (ktest_example_test.cc,
// the host atomics) and as an in-image suite on the target
// (ktest_example_ktest.cc, the load-linked/store-conditional atomics).
#pragma once

#include "host/ktest.h"

#include <varnu/atomic.h>

namespace ktest_example {

struct add_unless_case {
  int start, add, unless;
  int old;    // the value before, as __atomic_add_unless returns it
  int after;  // the value after
};

constexpr add_unless_case add_unless_cases[] = {
    {5, 1, 5, 5, 5},                              // equal to `unless`: unchanged
    {5, 1, 4, 5, 6},
    {0, -1, 0, 0, 0},                             // inc_not_zero's refusal
    {-1, 1, 0, -1, 0},
    {0x7ffffffe, 1, 0x7fffffff, 0x7ffffffe, 0x7fffffff},
    {-0x7fffffff, -1, 5, -0x7fffffff, -0x7fffffff - 1},
};

KTEST_TABLE(AtomicCases, AddUnless, add_unless_cases, c) {
  varnu::atomic_t v = ATOMIC_INIT(c.start);
  KTEST_EXPECT_EQ(varnu::__atomic_add_unless(&v, c.add, c.unless), c.old);
  KTEST_EXPECT_EQ(varnu::atomic_read(&v), c.after);
  varnu::atomic_set(&v, c.start);
  KTEST_EXPECT_EQ(varnu::atomic_add_unless(&v, c.add, c.unless), c.start != c.unless);
}

struct cmpxchg_case {
  unsigned word, old, nv;
  unsigned returned, after;
};

constexpr cmpxchg_case cmpxchg_cases[] = {
    {1, 1, 2, 1, 2},
    {1, 0, 2, 1, 1},                                   // no match: unchanged, returns what it found
    {0xffffffff, 0xffffffff, 0, 0xffffffff, 0},
    {0x80000000, 0x80000000, 0x7fffffff, 0x80000000, 0x7fffffff},
};

KTEST_TABLE(AtomicCases, Cmpxchg, cmpxchg_cases, c) {
  unsigned w = c.word;
  KTEST_EXPECT_EQ(varnu::cmpxchg(&w, c.old, c.nv), c.returned);
  KTEST_EXPECT_EQ(w, c.after);
  w = c.word;
  KTEST_EXPECT_EQ(varnu::xchg(&w, c.nv), c.word);
  KTEST_EXPECT_EQ(w, c.nv);
}

KTEST(AtomicCases, DecAndTestReachesZeroOnce) {
  varnu::atomic_t v = ATOMIC_INIT(2);
  KTEST_EXPECT_FALSE(varnu::atomic_dec_and_test(&v));
  KTEST_EXPECT_TRUE(varnu::atomic_dec_and_test(&v));
  KTEST_EXPECT_FALSE(varnu::atomic_dec_and_test(&v));
  KTEST_EXPECT_EQ(varnu::atomic_read(&v), -1);
}

}  // namespace ktest_example
