// PLACEHOLDER for the kernel log (printk issue): messages are formatted by
// the host C library and kept in memory for tests to read.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/standin.h"

#include <varnu/printk.h>

namespace varnu {

namespace {
std::string &log() {
  static std::string text;
  return text;
}
}  // namespace

int printk(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  log() += buf;
  return n;
}

namespace host {
const std::string &printk_log() { return log(); }
void printk_clear() { log().clear(); }
}  // namespace host

}  // namespace varnu
