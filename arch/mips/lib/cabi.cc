// target-only
// The C-linkage names the compiler itself calls.  memcpy, memmove and
// memset are the processor's assembly routines (memcpy.S, memset.S);
// memcmp is the library's.
#include <varnu/string.h>

extern "C" {

int memcmp(const void *a, const void *b, size_t n) { return varnu::memcmp(a, b, n); }

}
