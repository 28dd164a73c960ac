// Host port: panic and the formatted warning report.
// PLACEHOLDER for the tasks issue's panic and warning report, which
// replace this file.  Until then a panic fails the test unless
// host::catch_panic expected it, and a formatted warning is recorded for
// host::take_warning_texts.  Both are weak: a test program that defines
// its own keeps it.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <gtest/gtest.h>

#include "host/machine.h"
#include "host/standins.h"

#include <varnu/panic.h>

namespace varnu::host {

namespace {
std::string panic_text;
std::vector<std::string> warning_texts;
}  // namespace

std::optional<std::string> catch_panic(const std::function<void()> &fn) {
  panic_text.clear();
  if (run_escapable(fn)) return std::nullopt;
  return panic_text;
}

std::vector<std::string> take_warning_texts() {
  std::vector<std::string> w;
  w.swap(warning_texts);
  return w;
}

void panic_standin_reset() {
  panic_text.clear();
  warning_texts.clear();
}

}  // namespace varnu::host

namespace varnu {

__attribute__((weak)) void panic(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  host::panic_text = buf;
  if (host::escapable()) host::escape();
  ADD_FAILURE() << "Kernel panic - not syncing: " << buf;
  host::fatal("panic outside catch_panic: %s", buf);
}

__attribute__((weak)) void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  host::warning_texts.push_back(std::string(file) + ":" + std::to_string(line) + ": " + buf);
}

}  // namespace varnu
