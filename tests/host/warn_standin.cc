// PLACEHOLDER: host stand-ins for the warning and BUG reports of the
// panic/oops code, until the host port's capture replaces them.  A warning is
// counted and noted on stderr; a BUG ends the test program (death tests).
#include <cstdio>
#include <cstdlib>

#include "host/warn_standin.h"

#include <varnu/bug.h>

namespace varnu {

int host_warn_count;

void __warn(const char *file, int line, void *) {
  ++host_warn_count;
  std::fprintf(stderr, "WARNING at %s:%d\n", file, line);
}

void __bug(const char *file, int line) {
  std::fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
  std::abort();
}

}  // namespace varnu
