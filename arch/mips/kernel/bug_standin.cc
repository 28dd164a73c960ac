// target-only
// PLACEHOLDER for the oops and warning reports, until the panic/oops code
// exists: a BUG stops the processor, a warning is ignored.
#include <varnu/bug.h>

namespace varnu {

void __bug(const char *, int) {
  for (;;) __asm__ __volatile__("wait");
}

void __warn(const char *, int, void *) {}

}  // namespace varnu
