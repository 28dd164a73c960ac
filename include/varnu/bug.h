// Internal consistency checks.  BUG stops the current task through the
// oops path; WARN prints a warning with its place and goes on.  The
// reporting functions belong to the panic/oops code; until that exists the
// target and the host port each supply a stand-in.
#pragma once

#include <varnu/compiler.h>

namespace varnu {

[[noreturn]] void __bug(const char *file, int line);
void __warn(const char *file, int line, void *caller);

}  // namespace varnu

#define BUG() ::varnu::__bug(__FILE__, __LINE__)
#define BUG_ON(cond)            \
  do {                          \
    if (unlikely(cond)) BUG();  \
  } while (0)

#define WARN_ON(cond)                                                       \
  ({                                                                        \
    bool __w = !!(cond);                                                    \
    if (unlikely(__w)) ::varnu::__warn(__FILE__, __LINE__, __builtin_return_address(0)); \
    unlikely(__w);                                                          \
  })

#define WARN_ON_ONCE(cond)                                                  \
  ({                                                                        \
    static bool __warned;                                                   \
    bool __w = !!(cond);                                                    \
    if (unlikely(__w) && !__warned) {                                       \
      __warned = true;                                                      \
      ::varnu::__warn(__FILE__, __LINE__, __builtin_return_address(0));     \
    }                                                                       \
    unlikely(__w);                                                          \
  })

#define BUILD_BUG_ON(cond) static_assert(!(cond), "BUILD_BUG_ON: " #cond)
