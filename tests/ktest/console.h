// Lines straight to the console for in-image records: bench figures and
// the runner's own lines must start their line, so they bypass the kernel
// log (whose records carry a time stamp).
#pragma once

#include <mips/vazudav.h>
#include <varnu/sprintf.h>
#include <varnu/stdarg.h>

namespace ktest_console {

inline void write(const char *text) {
  for (const char *p = text; *p; p++) {
    if (*p == '\n') varnu::prom_putchar('\r');
    varnu::prom_putchar(*p);
  }
}

__attribute__((format(printf, 1, 2))) inline void printf(const char *fmt, ...) {
  char text[256];
  varnu::va_list args;
  va_start(args, fmt);
  varnu::vscnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  write(text);
}

}  // namespace ktest_console
