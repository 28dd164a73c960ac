// PLACEHOLDER for the warning and bug reports (panic/oops code of the tasks
// issue): a warning is counted and printed on stderr, a BUG prints its
// place and aborts the test program (tests catch it as a death).
#include <cstdio>
#include <cstdlib>

#include "host/standin.h"

#include <varnu/bug.h>

namespace varnu {

namespace {
int warnings;
}

void __bug(const char *file, int line) {
  std::fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
  std::abort();
}

void __warn(const char *file, int line, void *) {
  ++warnings;
  std::fprintf(stderr, "WARNING: at %s:%d\n", file, line);
}

namespace host {
int warn_count() { return warnings; }
void warn_reset() { warnings = 0; }
}  // namespace host

}  // namespace varnu
