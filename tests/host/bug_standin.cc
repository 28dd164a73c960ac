// Host port: BUG and WARN capture.  On the host the hooks of <varnu/bug.h>
// do not print the kernel's reports (kernel/panic.cc has them; tests call
// it directly): a warning is recorded for the test (which must take it
// with host::take_warnings or fails), its message, if any, is printed, and
// a BUG fails the test and ends the thread that hit it, unless
// host::catch_bug expected it.
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "host/fiber.h"
#include "host/machine.h"
#include "host/standins.h"

#include <varnu/bug.h>
#include <varnu/printk.h>
#include <varnu/sprintf.h>

namespace varnu::host {

namespace {
std::vector<bug_report> warnings;
bug_report caught;
}

std::vector<bug_report> take_warnings() {
  std::vector<bug_report> w;
  w.swap(warnings);
  return w;
}

std::optional<bug_report> catch_bug(const std::function<void()> &fn) {
  caught = bug_report();
  if (run_escapable(fn)) return std::nullopt;
  return caught;
}

void bug_standin_reset() { warnings.clear(); }

}  // namespace varnu::host

namespace varnu {

using namespace varnu::host;

void __warn(const char *file, int line, void *caller) {
  (void)caller;
  warnings.push_back({file, line});
  fprintf(stderr, "host: WARNING at %s:%d on CPU %u\n", file, line, this_cpu());
}

void __warn_printf(const char *file, int line, void *caller, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_format vaf = {fmt, &args};
  printk(KERN_WARNING "%pV", &vaf);
  va_end(args);
  __warn(file, line, caller);
}

// Weak, like the port's panic: a test program that must catch a BUG in
// its own way (longjmp out of a code generator) defines its own.
__attribute__((weak)) void __bug(const char *file, int line) {
  if (escapable()) {
    caught = {file, line};
    escape();
  }
  fprintf(stderr, "host: BUG at %s:%d on CPU %u\n", file, line, this_cpu());
  ADD_FAILURE() << "BUG at " << file << ":" << line;
  if (fiber_self() == fiber_main()) fatal("BUG() in the test body at %s:%d", file, line);
  exit_thread_after_bug();
}

}  // namespace varnu
