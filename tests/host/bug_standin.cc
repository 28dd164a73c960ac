// Host port: PLACEHOLDER for the oops and warning reports until the host
// port's BUG/WARN capture (the host processor port issue) replaces this
// file.  A BUG ends the test program the way it stops the task on the
// target, so tests check it with death tests; a warning is printed.
#include <cstdio>
#include <cstdlib>

#include <varnu/bug.h>

namespace varnu {

void __bug(const char *file, int line) {
  std::fprintf(stderr, "kernel BUG at %s:%d\n", file, line);
  std::abort();
}

void __warn(const char *file, int line, void *) {
  std::fprintf(stderr, "WARNING at %s:%d\n", file, line);
}

}  // namespace varnu
