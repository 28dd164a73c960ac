// Internal consistency checks.  BUG stops the current task through the
// oops path; WARN prints a warning report with its place (and a message)
// and goes on.  The reports are the panic/oops code's; on the host the
// port captures them for the tests instead (host::take_warnings,
// host::catch_bug).
#pragma once

#include <varnu/compiler.h>

namespace varnu {

// Declared [[noreturn]], so the compiler treats code after BUG() as unreachable and callers need
// no return value on that path.
[[noreturn]] void __bug(const char *file, int line);
void __warn(const char *file, int line, void *caller);
// __printf(4, 5) lets the compiler check the format against the variadic arguments.
void __warn_printf(const char *file, int line, void *caller, const char *fmt, ...) __printf(4, 5);

}  // namespace varnu

// Expands at the call site, so __FILE__ and __LINE__ name the place of the check, not this header.
#define BUG() ::varnu::__bug(__FILE__, __LINE__)
// The do-while(0) wrapper makes the macro one statement, so it nests under an unbraced if/else;
// cond is evaluated exactly once.
#define BUG_ON(cond)            \
  do {                          \
    if (unlikely(cond)) BUG();  \
  } while (0)

// A statement expression that yields the condition, so a caller can write if (WARN_ON(!p)) return
// -EINVAL; cond is read once into __w, and the caller's return address goes into the report.
#define WARN_ON(cond)                                                       \
  ({                                                                        \
    bool __w = !!(cond);                                                    \
    if (unlikely(__w)) ::varnu::__warn(__FILE__, __LINE__, __builtin_return_address(0)); \
    unlikely(__w);                                                          \
  })

// Each expansion has its own static flag, so each site reports at most once, yet it still returns
// true every time the condition holds.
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

// A warning whose report carries a formatted message.
#define WARN(cond, fmt, ...)                                                                   \
  ({                                                                                           \
    bool __w = !!(cond);                                                                       \
    if (unlikely(__w))                                                                         \
      ::varnu::__warn_printf(__FILE__, __LINE__, __builtin_return_address(0), fmt, ##__VA_ARGS__); \
    unlikely(__w);                                                                             \
  })

// ##__VA_ARGS__ drops the trailing comma when only a format is given.
#define WARN_ONCE(cond, fmt, ...)                                                                \
  ({                                                                                             \
    static bool __warned;                                                                        \
    bool __w = !!(cond);                                                                         \
    if (unlikely(__w) && !__warned) {                                                            \
      __warned = true;                                                                           \
      ::varnu::__warn_printf(__FILE__, __LINE__, __builtin_return_address(0), fmt, ##__VA_ARGS__); \
    }                                                                                            \
    unlikely(__w);                                                                               \
  })

// Fails the build when cond is true; cond must be a constant expression.
#define BUILD_BUG_ON(cond) static_assert(!(cond), "BUILD_BUG_ON: " #cond)
