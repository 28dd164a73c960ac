// A fake module loader for tests of the code that requests modules: this
// program's own __request_module replaces the kernel's (which would start
// modprobe through the user-mode helper) and hands the formatted name to
// `request_module_fake`; unset, nothing can be loaded (-ENOENT).  Include
// it from exactly one file of a test program.
#pragma once

#include <cstdarg>
#include <cstdio>

#include <varnu/errno.h>

namespace varnu {

inline int (*request_module_fake)(const char *name);

int __request_module(bool, const char *fmt, ...) {
  if (!request_module_fake) return -ENOENT;
  char name[64];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(name, sizeof(name), fmt, ap);
  va_end(ap);
  return request_module_fake(name);
}

}  // namespace varnu
