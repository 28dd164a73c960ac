// Host port: BUG and WARN reports.
//
// PLACEHOLDER for the oops and warning reports (the panic/oops issue), and
// an interim version of the host port's stand-in with the same interface
// (host/standins.h); the port's version replaces this file when both are
// merged.  A warning is recorded for the test; a BUG inside catch_bug
// returns there, anywhere else it stops the test program.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "host/standins.h"

#include <varnu/bug.h>

namespace varnu::host {

namespace {
std::vector<bug_report> warnings;
std::jmp_buf *catcher;
bug_report caught;
}  // namespace

std::vector<bug_report> take_warnings() {
  std::vector<bug_report> w;
  w.swap(warnings);
  return w;
}

std::optional<bug_report> catch_bug(const std::function<void()> &fn) {
  std::jmp_buf here;
  std::jmp_buf *outer = catcher;
  catcher = &here;
  if (setjmp(here)) {
    catcher = outer;
    return caught;
  }
  fn();
  catcher = outer;
  return std::nullopt;
}

}  // namespace varnu::host

namespace varnu {

void __warn(const char *file, int line, void *) {
  host::warnings.push_back({file, line});
  std::fprintf(stderr, "host: WARNING at %s:%d\n", file, line);
}

void __bug(const char *file, int line) {
  if (host::catcher) {
    host::caught = {file, line};
    std::longjmp(*host::catcher, 1);
  }
  std::fprintf(stderr, "host: BUG at %s:%d\n", file, line);
  std::abort();
}

}  // namespace varnu
