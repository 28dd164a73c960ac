// The lock-reference and _atomic_dec_and_lock cases, shared by the host test
// and the in-image suite.
#pragma once

#include <varnu/lockref.h>

namespace lockref_cases {

// One case: the operation, the count before, its result, the count after
// and whether it returns with the lock held.
enum class op { get, get_not_zero, get_or_lock, put_return, put_or_lock, get_not_dead };
struct lockref_case {
  op o;
  int before;
  int result;  // ignored for get
  int after;
  bool held;
};

constexpr lockref_case cases[] = {
    {op::get, 0, 0, 1, false},
    {op::get, -128, 0, -127, false},  // get does not look at the count
    {op::get_not_zero, 0, 0, 0, false},
    {op::get_not_zero, 2, 1, 3, false},
    {op::get_not_zero, -1, 0, -1, false},
    {op::get_or_lock, 1, 1, 2, false},
    {op::get_or_lock, 0, 0, 0, true},
    {op::get_or_lock, -128, 0, -128, true},
    {op::put_return, 5, -1, 5, false},
    {op::put_or_lock, 2, 1, 1, false},
    {op::put_or_lock, 1, 0, 1, true},  // the last reference stays, lock held
    {op::put_or_lock, 0, 0, 0, true},
    {op::get_not_dead, 0, 1, 1, false},
    {op::get_not_dead, -128, 0, -128, false},
    {op::get_not_dead, -1, 0, -1, false},
};

struct dec_and_lock_case {
  int before;
  int result;
  int after;
  bool held;
};

constexpr dec_and_lock_case dec_and_lock_cases[] = {
    {2, 0, 1, false},  // not the last: the lock is never touched
    {1, 1, 0, true},   // the last: returned with the lock held
    {0, 0, -1, false},
    {-3, 0, -4, false},
};

// Runs one case's operation; its result (0 for get, which returns nothing).
inline int apply(varnu::lockref *lr, op o) {
  switch (o) {
    case op::get:
      varnu::lockref_get(lr);
      return 0;
    case op::get_not_zero:
      return varnu::lockref_get_not_zero(lr);
    case op::get_or_lock:
      return varnu::lockref_get_or_lock(lr);
    case op::put_return:
      return varnu::lockref_put_return(lr);
    case op::put_or_lock:
      return varnu::lockref_put_or_lock(lr);
    case op::get_not_dead:
      return varnu::lockref_get_not_dead(lr);
  }
  return 0;
}

}  // namespace lockref_cases
