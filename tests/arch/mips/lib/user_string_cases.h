// Expected results of the user-string routines, shared by the MIPS test
// program under qemu-mipsel and the in-image suite: the oracle for a
// string of len characters read with a limit of n, and a table for a
// string whose bytes run into an inaccessible page after k characters.
// Plain constexpr code, no library: it builds freestanding.
#pragma once

namespace user_string_cases {

// strnlen of a len-character string with limit n: the length with the NUL
// if the NUL lies within n bytes, else n + 1.
constexpr long strnlen(long len, long n) { return len < n ? len + 1 : n + 1; }
// strncpy of the same: the characters copied without the NUL, n if no NUL
// was met; the bytes written are min(len + 1, n).
constexpr long strncpy(long len, long n) { return len < n ? len : n; }
constexpr long strncpy_written(long len, long n) { return len < n ? len + 1 : n; }

// The longest string and limit the tables walk.
constexpr long kMaxLen = 20;
constexpr long kMaxLimit = 25;

// A string of k readable characters (no NUL) followed by an unmapped page.
// The routine reads n = k + extra bytes at most (strlen: no limit, extra
// unused).  A read that reaches the unmapped page fails: 0 for the length
// routines, -EFAULT for the copy; otherwise the limit ends the walk first.
enum class op { strnlen, strlen, strncpy };
struct into_fault_case {
  op o;
  long extra;
  bool reaches_fault;
};
constexpr into_fault_case into_fault[] = {
    {op::strnlen, 5, true},  {op::strnlen, 1, true},  {op::strnlen, 0, false}, {op::strlen, 0, true},
    {op::strncpy, 5, true},  {op::strncpy, 1, true},  {op::strncpy, 0, false},
};
constexpr long kMaxReadable = 12;

// The expected result for k readable characters; efault is the routine's
// error value (-14 on this processor).
constexpr long into_fault_result(const into_fault_case &c, long k, long efault) {
  if (c.reaches_fault) return c.o == op::strncpy ? efault : 0;
  return c.o == op::strncpy ? k : k + 1;
}

}  // namespace user_string_cases
