// Test stand-ins for the reports the code generators make: the warning
// report, panic and the kernel bug report are recorded, and panic and BUG
// leave the generator through longjmp to the test.  Included by exactly one
// file of each test program.
//
// PLACEHOLDER: panic, warn_slowpath_fmt and __bug belong to the tasks and
// oops code; until the host port captures them, each generator test
// supplies these.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <varnu/bug.h>
#include <varnu/panic.h>

namespace codegen_test {

inline std::vector<std::string> warnings;  // formatted warning texts
inline std::string stop_message;           // the panic text, or "BUG at file:line"
inline std::jmp_buf *stop_target;

inline std::string vformat(const char *fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  return buf;
}

// Runs f; true when it stopped the system (panic or BUG), with the reason
// in stop_message.
template <typename F>
bool stops(F f) {
  std::jmp_buf here;
  std::jmp_buf *outer = stop_target;
  stop_target = &here;
  stop_message.clear();
  if (setjmp(here) == 0) {
    f();
    stop_target = outer;
    return false;
  }
  stop_target = outer;
  return true;
}

// Nothing with a destructor may live in the frames longjmp leaves.
[[noreturn]] inline void stop(const char *why) {
  stop_message = why;
  if (!stop_target) {
    fprintf(stderr, "unexpected stop: %s\n", why);
    abort();
  }
  std::longjmp(*stop_target, 1);
}

}  // namespace codegen_test

namespace varnu {

void warn_slowpath_fmt(const char *, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  codegen_test::warnings.push_back(codegen_test::vformat(fmt, ap));
  va_end(ap);
}

void panic(const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  codegen_test::stop(msg);
}

void __bug(const char *file, int line) {
  char msg[512];
  snprintf(msg, sizeof(msg), "BUG at %s:%d", file, line);
  codegen_test::stop(msg);
}

}  // namespace varnu
